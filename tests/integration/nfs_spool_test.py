#!/usr/bin/env python3
"""A spool shared by two hosts over NFS.

The server is nfs-ganesha with its VFS back end, from Debian's packages
unpacked into a scratch directory (see unpacked_packages.py), never
installed. It runs in a private network namespace that only this test's
processes share, exporting a tmpfs of this test's private mount namespace
as the spool (numeric owners, root squashed), with its recovery directory in
scratch and lease and grace times short enough for a test.

The clients are two guests under qemu-system-x86_64 (KVM where /dev/kvm
opens and they boot under it, software emulation otherwise), started in the
same network namespace and reaching the server through qemu's user network:
both have the address 10.0.2.15 there and come to the server from
127.0.0.1, so each has a hostname and nfs.nfs4_unique_id of its own. Each
boots Debian's kernel (linux-image-amd64, unpacked) with an initramfs made
here from busybox-static, which loads the modules the kernel needs in the
order of their dependencies, brings the network up and hands over to this
very file, run by /usr/bin/python3 over the host's root, shared read-only
over 9p. That agent mounts a tmpfs on /tmp and on the install root's tmp
(where the spool copies go) and the scratch directory again over 9p; the
export is mounted on the install root's spool/mail with the options the
README gives, for each NFS version in turn. The agent runs the commands
that come over the guest's second serial port, each a line of JSON, and
answers each with a line of JSON; there is no shell or sshd in between.

Each case runs on NFSv4.0 and on NFSv4.1 mounts, deliveries made as a
transport makes them (the delivery account, a member of the group mail,
`-t -w`, tried again on 75 until 0) unless a case says otherwise, readers
locking as Debian's do (fcntl, then a dot lock made with link(2)), and a
message that a reader took out counted as delivered. Needs root, qemu and
the packages; without them it says so and exits with status 77 (skipped).
"""

import argparse
import contextlib
import ctypes
import fcntl
import grp
import json
import os
import pwd
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import tty
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mail_rig  # noqa: E402
import unpacked_packages  # noqa: E402

ADDRESS, SERVER_ADDRESS = "10.0.2.15", "10.0.2.2"  # qemu's user network, seen from a guest
NFS_PORT = 2049
LEASE, GRACE = 10, 15  # seconds: the server's lease and grace times
STALE_AFTER = 300  # seconds: a dot lock older than this is stale
WAIT = 120  # seconds: the bound of every wait for a guest or the server
KVM_BOOT_WAIT = 20  # seconds: a guest under KVM that takes longer has not booted
GUESTS = ("quvnfs1", "quvnfs2")  # their hostnames and NFS client names
DELIVERY = "quvnfsdeliver"  # the delivery account of a transport
USERS = ("quvnfsann", "quvnfsbob")  # the recipients
COMMENT = "quvtools NFS spool test"
SENDER = "load@localhost"
# The modules a guest loads, with what they need first.
MODULES = ("virtio_pci", "virtio_net", "9pnet_virtio", "9p", "nfsv4")

RIG = {}
# The Python that runs in the guests, one that every user may run.
PYTHON = "/usr/bin/python3"


# ---- what runs in a guest ------------------------------------------------

LIBC = ctypes.CDLL(None, use_errno=True)


def checked(result, what):
    if result != 0:
        errno = ctypes.get_errno()
        raise OSError(errno, f"{what}: {os.strerror(errno)}")


def mount(source, target, fstype, options="", flags=0):
    checked(LIBC.mount(source.encode(), target.encode(), fstype.encode(), flags,
                       options.encode() or None), f"mount {target}")


def guest_main(args):
    """The guest's first process: the file systems, then the commands of the
    serial port, then the power off."""
    MS_RDONLY = 1
    for target, fstype in (("/proc", "proc"), ("/sys", "sysfs"), ("/dev", "devtmpfs"),
                           ("/tmp", "tmpfs"), ("/run", "tmpfs")):
        mount(fstype, target, fstype)
    work, install_root = args["work"], args["install_root"]
    os.makedirs(work, exist_ok=True)
    mount("work", work, "9p", "trans=virtio,version=9p2000.L,cache=loose,msize=262144", MS_RDONLY)
    mount("tmpfs", os.path.join(install_root, "tmp"), "tmpfs", "mode=1777")
    with open("/proc/sys/kernel/hostname", "w") as f:
        f.write(args["hostname"])
    server = os.fork()
    if server == 0:
        try:
            serve(os.open("/dev/ttyS1", os.O_RDWR | os.O_NOCTTY))
        finally:
            os._exit(0)
    # As the first process it reaps every orphan until the server is done.
    while os.wait()[0] != server:
        pass
    os.sync()
    RB_POWER_OFF = 0x4321FEDC
    LIBC.reboot(RB_POWER_OFF)


def serve(port):
    """Runs each request of the serial port in a thread of its own."""
    # Raw: no echo, no line editing, every byte as it came.
    tty.setraw(port)
    lock = threading.Lock()

    def answer(reply):
        data = (json.dumps(reply) + "\n").encode()
        with lock:
            while data:
                data = data[os.write(port, data):]

    def handle(request):
        try:
            reply = perform(request)
        except Exception as e:  # told to the host, which fails the test
            reply = {"error": f"{type(e).__name__}: {e}"}
        reply["id"] = request["id"]
        answer(reply)

    answer({"ready": os.uname().release})
    pending = b""
    while True:
        chunk = os.read(port, 65536)
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            if not line.strip():
                continue
            request = json.loads(line)
            if request["op"] == "poweroff":
                answer({"id": request["id"]})
                return
            threading.Thread(target=handle, args=(request,), daemon=True).start()


def perform(request):
    op = request["op"]
    if op == "mount":
        mount(request["source"], request["target"], request["fstype"], request["options"])
        return {}
    if op == "umount":
        checked(LIBC.umount2(request["target"].encode(), 0), f"umount {request['target']}")
        return {}
    if op == "clock":
        # The clock put ahead or back by so many seconds.
        now = time.clock_gettime(time.CLOCK_REALTIME)
        time.clock_settime(time.CLOCK_REALTIME, now + request["ahead"])
        return {}
    if op == "await":
        deadline = time.monotonic() + request["seconds"]
        while not os.path.exists(request["path"]):
            if time.monotonic() > deadline:
                raise TimeoutError(f"no {request['path']} after {request['seconds']} s")
            time.sleep(0.05)
        return {}
    if op == "run":
        return run_here(request)
    raise ValueError(f"no operation {op}")


def run_here(request):
    """Runs a command as the user and groups named, its output captured."""
    ids = {}
    if request.get("user") is not None:
        entry = pwd.getpwnam(request["user"])
        ids = dict(user=entry.pw_uid, group=grp.getgrnam(request["group"]).gr_gid,
                   extra_groups=[grp.getgrnam(g).gr_gid for g in request.get("groups", [])])
    started = time.monotonic()
    done = subprocess.run(request["argv"], input=request.get("input", "").encode(),
                          capture_output=True, timeout=request.get("timeout", WAIT),
                          env=request.get("env", {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}),
                          **ids)
    return {"status": done.returncode, "seconds": time.monotonic() - started,
            "out": done.stdout.decode(errors="replace"),
            "err": done.stderr.decode(errors="replace")}


def message(number, to):
    """Message number for to: from one line to about 17 KB, so that some
    span several pages, with a From line in the body."""
    lines = 1 + number * 37 % 300
    body = "".join(f"m{number:04} line {k} of {lines}: {'0123456789' * (1 + k % 5)}\n"
                   for k in range(lines))
    return (f"From: Load <{SENDER}>\nTo: {to}@localhost\nSubject: load {number}\n"
            f"Message-ID: {message_id(number)}\n\nFrom here on, mail.\n" + body)


def message_id(number):
    return f"<m{number:04}@quvnfs>"


def entry_text(number, to):
    """The message as its entry holds it, below the From line."""
    return re.sub(r"(?m)^From ", ">From ", message(number, to))


def entries(data):
    """The entries of a maildrop's text, as (message id or None, whole)."""
    found = []
    for text in re.split(r"(?<=\n\n)(?=From )", data) if data else []:
        head, _, rest = text.partition("\n")
        number = re.search(r"^Message-ID: <m(\d+)@quvnfs>$", rest, re.M)
        to = re.search(r"^To: (\S+)@localhost$", rest, re.M)
        # The empty line that ends every entry but the last is the next
        # one's separator.
        whole = (head.startswith(f"From {SENDER} ") and number is not None and to is not None
                 and rest in [entry_text(int(number.group(1)), to.group(1)) + end
                              for end in ("", "\n")])
        found.append((message_id(int(number.group(1))) if number else None, whole))
    return found


def job_deliver(args):
    """Delivers the messages args["numbers"] to args["to"] in turn as the
    delivery account, each tried again on a status other than 0 until it
    is 0 or args["tries"] runs out; each as (number, recipient, statuses,
    seconds, last output)."""
    done = []
    recipients = args["to"]
    for k, number in enumerate(args["numbers"]):
        to = recipients[k % len(recipients)]
        statuses, started = [], time.monotonic()
        while len(statuses) < args["tries"]:
            ran = subprocess.run([args["dropkeep"], *args["options"], "-f", SENDER, "--", to],
                                 input=message(number, to).encode(), capture_output=True,
                                 user=args["user"], group=args["group"], extra_groups=[],
                                 env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"}, timeout=WAIT)
            statuses.append(ran.returncode)
            if ran.returncode == 0:
                break
            time.sleep(0.2)
        done.append((number, to, statuses, time.monotonic() - started,
                     (ran.stdout + ran.stderr).decode(errors="replace")))
    return done


def dot_lock(path):
    """Makes path.lock as Debian's readers do on NFS: a file of a unique
    name, linked to the lock's name, which is ours when the file then has
    two links. False while someone else holds it."""
    unique = f"{path}.{os.uname().nodename}.{os.getpid()}"
    fd = os.open(unique, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    os.write(fd, b"%d\n" % os.getpid())
    os.close(fd)
    try:
        os.link(unique, path + ".lock")
    except FileExistsError:
        pass
    ours = os.stat(unique).st_nlink == 2
    os.unlink(unique)
    return ours


def read_from(fd, offset):
    """What the file holds from offset on."""
    return os.pread(fd, max(0, os.fstat(fd).st_size - offset), offset).decode()


def job_read(args):
    """Takes every message out of the maildrop, pass after pass until the
    file args["stop"] is there: under its fcntl lock and dot lock, then
    replaces it by an empty file renamed over it, or truncates it. The
    replaced file is kept open until the next pass, which reads what came
    into it after it was replaced. What was taken, what came too late."""
    path, taken, late = args["path"], [], ""
    replaced = None  # (descriptor, what was read of it) of the file renamed over
    passes = 0
    while True:
        stopping = os.path.exists(args["stop"])
        with open(path, "r+b", buffering=0) as f:
            fcntl.lockf(f, fcntl.LOCK_EX)
            while not dot_lock(path):
                time.sleep(0.1)
            data = f.read()
            if args["mode"] == "rename":
                new = path + ".new"
                fd = os.open(new, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o660)
                os.fchmod(fd, 0o660)
                os.fsync(fd)
                os.close(fd)
                os.rename(new, path)
            else:
                f.truncate(0)
                os.fsync(f.fileno())
            os.unlink(path + ".lock")
            fcntl.lockf(f, fcntl.LOCK_UN)
            taken += entries(data.decode())
            if replaced is not None:
                late += read_from(*replaced)
                os.close(replaced[0])
                replaced = None
            if args["mode"] == "rename":
                replaced = (os.dup(f.fileno()), len(data))
        passes += 1
        if stopping:
            break
        time.sleep(args["pause"])
    if replaced is not None:
        late += read_from(*replaced)
    return {"taken": taken, "late": late, "passes": passes}


def job_hold(args):
    """Holds the maildrop's fcntl lock or its dot lock for args["seconds"],
    or leaves the dot lock as a client that died; says when it holds it
    with the file args["held"]."""
    path = args["path"]
    if args["lock"] == "dot":
        if not dot_lock(path):
            raise AssertionError(f"{path}.lock is held already")
        open(args["held"], "w").close()
        # A holder that dies leaves it.
        if "seconds" in args:
            time.sleep(args["seconds"])
            os.unlink(path + ".lock")
        return {}
    with open(path, "r+b") as f:
        fcntl.lockf(f, fcntl.LOCK_EX)
        open(args["held"], "w").close()
        time.sleep(args["seconds"])
    return {}


JOBS = {"deliver": job_deliver, "read": job_read, "hold": job_hold}


def job_main(name, args):
    print(json.dumps(JOBS[name](json.loads(args))))
    return 0


# ---- the host: packages, server, guests -----------------------------------

def arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmake")
    parser.add_argument("--source")
    parser.add_argument("--guest", help=argparse.SUPPRESS)
    parser.add_argument("--job", nargs=2, help=argparse.SUPPRESS)
    return parser.parse_known_args()


def kernel_package():
    """The kernel package that linux-image-amd64 stands for."""
    result = subprocess.run(["apt-cache", "depends", "linux-image-amd64"], capture_output=True,
                            text=True, timeout=60)
    found = re.findall(r"^\s*Depends: (linux-image-\S+)$", result.stdout, re.M)
    if not found:
        raise unpacked_packages.Unavailable("apt-cache knows no linux-image-amd64 (run "
                                            "apt-get update?)")
    return found[0]


def module_order(root, wanted):
    """The module files below root's lib/modules that wanted needs, each
    after those it depends on, as the modinfo of each file names them."""
    files = {}
    for directory, _, names in os.walk(os.path.join(root, "lib/modules")):
        for name in names:
            if name.endswith(".ko"):
                files[name[:-3].replace("-", "_")] = os.path.join(directory, name)
    order = []

    def visit(module):
        if module in order:
            return
        with open(files[module], "rb") as f:
            depends = re.search(rb"\0depends=([^\0]*)\0", f.read())
        for needed in depends.group(1).decode().split(",") if depends and depends.group(1) else []:
            visit(needed.replace("-", "_"))
        order.append(module)

    for module in wanted:
        visit(module)
    return [files[m] for m in order]


def cpio_newc(entries):
    """An initramfs image: entries of (name, mode, data or None for a
    directory)."""
    out = bytearray()
    for number, (name, mode, data) in enumerate(entries + [("TRAILER!!!", 0, b"")], 1):
        data = data or b""
        encoded = name.encode() + b"\0"
        fields = (number, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(encoded), 0)
        out += b"070701" + b"".join(b"%08X" % v for v in fields) + encoded
        out += b"\0" * (-len(out) % 4)
        out += data + b"\0" * (-len(data) % 4)
    return bytes(out)


INIT = """\
#!/bin/busybox sh
/bin/busybox mkdir -p /proc /newroot
/bin/busybox mount -t proc proc /proc
export PATH=/bin
unique_id=$(sed -n 's/.*nfs\\.nfs4_unique_id=\\([^ ]*\\).*/\\1/p' /proc/cmdline)
for module in $(cat /modules); do
  case $module in
  */nfs.ko) insmod "$module" nfs4_unique_id="$unique_id" ;;
  *) insmod "$module" ;;
  esac || echo "insmod $module failed"
done
ip link set lo up
ip link set eth0 up
ip addr add {address}/24 dev eth0
ip route add default via {server}
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=262144 hostroot /newroot ||
  poweroff -f
umount /proc
exec switch_root /newroot {python} {agent} --guest "$(cat /guest)"
"""


def initramfs(root, agent):
    """What the guests' initramfs holds: busybox, the modules in order, and
    the init above."""
    busybox = os.path.join(root, "bin/busybox")
    with open(busybox, "rb") as f:
        entries = [("bin", 0o40755, None), ("lib", 0o40755, None),
                   ("bin/busybox", 0o100755, f.read())]
    entries += [(f"bin/{applet}", 0o120777, b"busybox")
                for applet in ("sh", "sed", "cat", "mkdir", "mount", "umount", "insmod", "ip",
                               "echo", "switch_root", "poweroff")]
    modules = []
    for path in module_order(root, MODULES):
        with open(path, "rb") as f:
            entries.append((f"lib/{os.path.basename(path)}", 0o100644, f.read()))
        modules.append(f"/lib/{os.path.basename(path)}")
    init = INIT.format(address=ADDRESS, server=SERVER_ADDRESS, python=PYTHON,
                       agent=agent)
    entries += [("init", 0o100755, init.encode()), ("modules", 0o100644,
                                                    "\n".join(modules).encode() + b"\n")]
    return entries


def accelerator():
    """KVM where /dev/kvm opens, else qemu's software emulation."""
    try:
        os.close(os.open("/dev/kvm", os.O_RDWR))
        return "kvm"
    except OSError:
        return "tcg"


class Guest:
    """One guest and its command channel."""

    def __init__(self, name, work, image, accel, boot_wait):
        self.name, self.work = name, os.path.join(work, name)
        os.makedirs(self.work, exist_ok=True)
        self.console = os.path.join(self.work, "console.log")
        channel = os.path.join(self.work, "channel")
        with open(os.path.join(self.work, "initrd"), "wb") as f:
            f.write(image + cpio_newc([("guest", 0o100644, json.dumps(
                {"work": RIG["work"], "install_root": RIG["install_root"],
                 "hostname": name}).encode())]))
        cpu = ["-cpu", "host"] if accel == "kvm" else ["-cpu", "max"]
        log = open(os.path.join(self.work, "qemu.log"), "wb")
        self.qemu = subprocess.Popen(
            ["qemu-system-x86_64", "-nodefaults", "-no-reboot", "-machine", f"q35,accel={accel}",
             *cpu, "-smp", "2", "-m", "768", "-display", "none", "-monitor", "none",
             "-kernel", RIG["kernel"], "-initrd", f.name,
             "-append", f"console=ttyS0 panic=-1 quiet nfs.nfs4_unique_id={name}",
             "-serial", f"file:{self.console}",
             "-chardev", f"socket,id=channel,path={channel},server=on,wait=off",
             "-serial", "chardev:channel",
             "-netdev", "user,id=net", "-device", "virtio-net-pci,netdev=net",
             "-fsdev", "local,id=hostroot,path=/,security_model=passthrough,readonly=on,multidevs=remap",
             "-device", "virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot",
             "-fsdev", f"local,id=work,path={RIG['work']},security_model=passthrough,readonly=on,multidevs=remap",
             "-device", "virtio-9p-pci,fsdev=work,mount_tag=work"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        self.replies, self.next_id = {}, 0
        self.arrived = threading.Condition()
        try:
            self.connect(channel, time.monotonic() + boot_wait)
        except AssertionError:
            self.qemu.kill()
            self.qemu.wait()
            self.channel.close()
            raise

    def connect(self, channel, deadline):
        while True:
            try:
                self.channel = socket.socket(socket.AF_UNIX)
                self.channel.connect(channel)
                break
            except OSError:
                self.channel.close()
                if time.monotonic() > deadline or self.qemu.poll() is not None:
                    raise AssertionError(f"{self.name}: qemu did not start\n" + self.log())
                time.sleep(0.1)
        threading.Thread(target=self.receive, daemon=True).start()
        self.wait_for("ready", deadline)

    def log(self):
        """What qemu and the guest's console said last, less a panic's
        trace."""
        text = ""
        for name in ("qemu.log", "console.log"):
            with open(os.path.join(self.work, name), errors="replace") as f:
                lines = [line for line in f.read().splitlines()
                         if not re.match(r"\[ *[0-9.]+\] ( |R[A-Z0-9]{2}: |Code: )", line)]
            text += f"--- {self.name}'s {name}\n" + "\n".join(lines[-40:]) + "\n"
        return text

    def receive(self):
        pending = b""
        while True:
            chunk = self.channel.recv(65536)
            if not chunk:
                break
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                reply = json.loads(line)
                with self.arrived:
                    self.replies[reply.get("id", "ready")] = reply
                    self.arrived.notify_all()
        with self.arrived:
            self.replies["gone"] = True
            self.arrived.notify_all()

    def wait_for(self, key, deadline):
        with self.arrived:
            while key not in self.replies:
                if "gone" in self.replies or time.monotonic() > deadline:
                    raise AssertionError(f"{self.name}: no answer to {key}\n" + self.log())
                self.arrived.wait(1)
            return self.replies.pop(key)

    def call(self, op, timeout=WAIT, **fields):
        with self.arrived:
            self.next_id += 1
            key = self.next_id
        request = dict(fields, op=op, id=key, timeout=timeout)
        self.channel.sendall((json.dumps(request) + "\n").encode())
        reply = self.wait_for(key, time.monotonic() + timeout + 10)
        if "error" in reply:
            raise AssertionError(f"{self.name}: {op} {fields}: {reply['error']}")
        return reply

    def job(self, name, timeout=WAIT, as_user=None, **args):
        """Runs a job of this file in the guest, as root or as the user
        as_user with the group mail besides its own; what it returned."""
        ids = dict(user=as_user, group=as_user, groups=["mail"]) if as_user else {}
        reply = self.call("run", timeout=timeout, argv=[PYTHON, RIG["agent"], "--job",
                                                        name, json.dumps(args)], **ids)
        if reply["status"] != 0:
            raise AssertionError(f"{self.name}: job {name} exited with {reply['status']}:\n"
                                 + reply["err"])
        return json.loads(reply["out"])

    def stop(self):
        try:
            self.call("poweroff", timeout=10)
            self.qemu.wait(timeout=30)
        except (AssertionError, OSError, subprocess.TimeoutExpired):
            self.qemu.kill()
            self.qemu.wait()
        self.channel.close()


def readme_block(first_line):
    """The README block that begins with first_line."""
    sys.path.insert(0, os.path.join(OPTIONS.source, "tests", "examples"))
    import examples_test
    for lines in examples_test.blocks_of(os.path.join(OPTIONS.source, "README.md")):
        if lines[0] == first_line:
            return "\n".join(lines) + "\n"
    raise AssertionError(f"README.md has no block that begins {first_line!r}")


EXPORT_BLOCK = "EXPORT {"
MOUNT_BLOCK = "nfsserver:/spool  /var/opt/quvtools/spool/mail  nfs4  \\"


def server_configuration():
    """The README's export, its path the rig's, with the lease and grace
    times, recovery directory and listening address of the rig."""
    export = readme_block(EXPORT_BLOCK).replace("/srv/spool/mail", RIG["export"])
    rig = (f"    Lease_Lifetime = {LEASE};\n    Grace_Period = {GRACE};\n"
           f"    RecoveryBackend = fs;\n    RecoveryRoot = {RIG['recovery']};\n")
    export, count = re.subn(r"(?m)^(NFSV4 \{\n(?:    .*\n)*)\}", lambda m: m.group(1) + rig + "}",
                            export)
    if count != 1:
        raise AssertionError("the README's export has no NFSV4 block")
    return export + f"""\
NFS_CORE_PARAM {{
    NFS_Port = {NFS_PORT};
    Protocols = 4;
    Enable_NLM = false;
    Enable_RQUOTA = false;
    Enable_UDP = false;
    Plugins_Dir = {RIG['root']}/usr/lib/x86_64-linux-gnu/ganesha;
}}
NFS_KRB5 {{
    Active_krb5 = false;
}}
"""


def mount_options(version):
    """The README's mount options for this version, with the address that
    the mount program would have looked up."""
    fields = readme_block(MOUNT_BLOCK).replace("\\\n", " ").split()
    options = re.sub(r"vers=[0-9.]+", f"vers={version}", fields[3])
    return f"{options},addr={SERVER_ADDRESS},clientaddr={ADDRESS}"


def start_server():
    log = os.path.join(RIG["work"], "ganesha.log")
    conf = os.path.join(RIG["work"], "ganesha.conf")
    with open(conf, "w") as f:
        f.write(server_configuration())
    env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(RIG["root"], "usr/lib/ganesha"))
    RIG["server"] = subprocess.Popen(
        [os.path.join(RIG["root"], "usr/bin/ganesha.nfsd"), "-F", "-f", conf, "-L", log,
         "-p", os.path.join(RIG["work"], "ganesha.pid"), "-N", "NIV_EVENT"],
        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    RIG["server_log"] = log
    deadline = time.monotonic() + WAIT
    while True:
        try:
            socket.create_connection(("127.0.0.1", NFS_PORT), timeout=2).close()
            return
        except OSError:
            if RIG["server"].poll() is not None or time.monotonic() > deadline:
                raise AssertionError("ganesha.nfsd does not listen:\n" + server_log())
            time.sleep(0.2)


def server_log():
    return mail_rig.read_log(RIG.get("server_log"))[-6000:]


def stop_server():
    server = RIG.pop("server", None)
    if server is not None and server.poll() is None:
        server.terminate()
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def enter_private_network_namespace():
    """The server and the guests' user networks only reach each other."""
    CLONE_NEWNET = 0x40000000
    checked(LIBC.unshare(CLONE_NEWNET), "unshare(CLONE_NEWNET)")
    mail_rig.run(["ip", "link", "set", "lo", "up"])


ACCOUNTS = mail_rig.Accounts(COMMENT)
OPTIONS = None
SERVER_PACKAGES = ["nfs-ganesha", "nfs-ganesha-vfs"]
SERVER_PROGRAMS = ["usr/bin/ganesha.nfsd", "usr/lib/x86_64-linux-gnu/ganesha/libfsalvfs.so"]


def set_up(work, root):
    """The accounts, the install, the export, the server and both guests."""
    RIG.update(work=work, root=root, accel=accelerator())
    mail_rig.isolate(ACCOUNTS)
    ACCOUNTS.add(DELIVERY, system=True)
    for user in USERS:
        ACCOUNTS.add(user)
    mail_rig.OPTIONS = OPTIONS
    prefix, _ = mail_rig.configured_install(OPTIONS.cmake, OPTIONS.source,
                                            os.path.join(work, "install"))
    RIG["dropkeep"] = os.path.join(prefix, "bin/dropkeep")
    # As a user's own build or install would be.
    RIG["unprivileged"] = os.path.join(prefix, "bin/dropkeep-unprivileged")
    shutil.copy(RIG["dropkeep"], RIG["unprivileged"])
    RIG["install_root"] = mail_rig.install_root(prefix).rstrip("/")
    RIG["spool"] = os.path.join(RIG["install_root"], "spool/mail")
    # The guests run this file, and what it imports, from the scratch
    # directory, which they see wherever the source tree is.
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    for part in ("integration", "support"):
        shutil.copytree(os.path.join(tests, part), os.path.join(work, "tests", part),
                        ignore=shutil.ignore_patterns("__pycache__"))
    RIG["agent"] = os.path.join(work, "tests", "integration", os.path.basename(__file__))
    RIG["export"] = os.path.join(work, "export")
    RIG["recovery"] = os.path.join(work, "recovery")
    os.makedirs(RIG["export"])
    os.makedirs(RIG["recovery"])
    mail_rig.run(["mount", "-t", "tmpfs", "-o", "size=256m,mode=2775", "quvnfsexport",
                  RIG["export"]])
    unittest.addModuleCleanup(mail_rig.run, ["umount", RIG["export"]], check_status=False)
    os.chown(RIG["export"], 0, grp.getgrnam("mail").gr_gid)
    os.chmod(RIG["export"], 0o2775)
    kernels = [n for n in os.listdir(os.path.join(root, "boot")) if n.startswith("vmlinuz-")]
    RIG["kernel"] = os.path.join(root, "boot", kernels[0])
    image = cpio_newc(initramfs(root, RIG["agent"]))

    enter_private_network_namespace()
    unittest.addModuleCleanup(stop_all)
    start_server()
    booting = time.monotonic()
    try:
        boot_guests(work, image, RIG["accel"], KVM_BOOT_WAIT if RIG["accel"] == "kvm" else WAIT)
    except AssertionError as e:
        if RIG["accel"] != "kvm":
            raise
        # A /dev/kvm that opens may still not run this kernel (nested
        # virtualisation that lacks a feature it needs).
        print(f"the guests did not start under KVM: {str(e).splitlines()[0]}; software "
              "emulation instead", flush=True)
        RIG["accel"] = "tcg"
        boot_guests(work, image, RIG["accel"], WAIT)
    print(f"guests up under {RIG['accel']} in {time.monotonic() - booting:.1f} s", flush=True)


def boot_guests(work, image, accel, boot_wait):
    guests = RIG["guests"] = [None, None]
    errors = []

    def boot(k):
        try:
            guests[k] = Guest(GUESTS[k], work, image, accel, boot_wait)
        except AssertionError as e:
            errors.append(e)

    threads = [threading.Thread(target=boot, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        for guest in RIG.pop("guests"):
            if guest is not None:
                guest.stop()
        raise errors[0]


def stop_all():
    for guest in RIG.pop("guests", []):
        if guest is not None:
            guest.stop()
    stop_server()
    mail_rig.stop_children(time.monotonic() + 30)




# ---- the cases --------------------------------------------------------------

VERSIONS = ("4.0", "4.1")
TRANSPORT = ["-t", "-w", "30"]  # as a transport runs it; 75 is tried again
PLAIN = []  # a plain run; any failure is tried again


def maildrop(user):
    """The user's maildrop on the server."""
    return os.path.join(RIG["export"], user)


def in_guests(user):
    """The user's maildrop as the guests name it."""
    return os.path.join(RIG["spool"], user)


def fresh_spool():
    """The export emptied, and each recipient's maildrop made anew, as the
    administrator makes it: the user's, group mail, mode 0660."""
    for name in os.listdir(RIG["export"]):
        os.unlink(os.path.join(RIG["export"], name))
    for user in USERS:
        fd = os.open(maildrop(user), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o660)
        os.fchown(fd, pwd.getpwnam(user).pw_uid, grp.getgrnam("mail").gr_gid)
        os.fchmod(fd, 0o660)
        os.close(fd)


@contextlib.contextmanager
def mounted(version):
    """A fresh spool that both guests mount with the README's options."""
    fresh_spool()
    for guest in RIG["guests"]:
        guest.call("mount", source=f"{SERVER_ADDRESS}:/spool", target=RIG["spool"],
                   fstype="nfs4", options=mount_options(version))
    try:
        yield
    finally:
        for guest in RIG["guests"]:
            guest.call("umount", target=RIG["spool"])


def in_maildrops():
    """The entries the server holds in each maildrop, and any other file."""
    found, others = {}, []
    for name in sorted(os.listdir(RIG["export"])):
        if name in USERS:
            with open(maildrop(name), errors="replace") as f:
                found[name] = entries(f.read())
        else:
            others.append(name)
    return found, others


def delivery(guest, numbers, options, to=USERS, tries=40, by=(DELIVERY, "mail"), program=None):
    """A job for a thread: the messages delivered from guest by the user
    and group `by`, as job_deliver gives them."""
    return guest.job("deliver", timeout=WAIT * 4, dropkeep=program or RIG["dropkeep"],
                     numbers=numbers, options=options, to=list(to), tries=tries,
                     user=pwd.getpwnam(by[0]).pw_uid, group=grp.getgrnam(by[1]).gr_gid)


def at_once(*calls):
    """Runs each (function, arguments...) in a thread of its own; their
    results in order. An exception in one is raised after all have ended."""
    results, errors = [None] * len(calls), []

    def run(k):
        try:
            results[k] = calls[k][0](*calls[k][1:])
        except Exception as e:  # raised below, once every call has ended
            errors.append(e)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(len(calls))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results


def deliver_once(guest, to, options, seconds=WAIT):
    """One run of dropkeep by the delivery account: (status, seconds,
    standard error)."""
    reply = guest.call("run", argv=[RIG["dropkeep"], *options, "-f", SENDER, "--", to],
                       input=message(9999, to), user=DELIVERY, group="mail", timeout=seconds)
    return reply["status"], reply["seconds"], reply["err"]


class SharedSpool(unittest.TestCase):
    """Each case on an NFSv4.0 and on an NFSv4.1 mount of both guests."""

    def assertDeliveredOnce(self, delivered, taken=()):
        """Every message that was delivered (status 0 at last), is in a
        maildrop or was taken out by a reader, exactly once and whole; none
        is there that was not."""
        failed = [d for d in delivered if d[2][-1] != 0]
        self.assertEqual(failed[:3], [])
        found, others = in_maildrops()
        every = list(taken) + [e for name in USERS for e in found[name]]
        self.assertEqual([e for e in every if not e[1]][:3], [], "entries not whole")
        counted = {}
        for number, _ in every:
            counted[number] = counted.get(number, 0) + 1
        expected = {message_id(number): 1 for number, _, _, _, _ in delivered}
        self.assertEqual(counted, expected)
        # Each in the maildrop it was meant for.
        for name in USERS:
            meant = {message_id(number) for number, to, _, _, _ in delivered if to == name}
            self.assertLessEqual({e[0] for e in found[name]}, meant)
        self.assertEqual(others, [])

    def test_both_clients_deliver_at_once(self):
        for version in VERSIONS:
            with self.subTest(nfs=version), mounted(version):
                for mode, options in (("-t", TRANSPORT), ("plain", PLAIN)):
                    with self.subTest(mode=mode):
                        fresh_spool()
                        base = 1000 if mode == "-t" else 2000
                        g1, g2 = RIG["guests"]
                        runs = at_once(*[(delivery, guest, list(range(base + 100 * k,
                                                                      base + 100 * k + 12)), options)
                                         for k, guest in enumerate((g1, g2, g1, g2))])
                        self.assertDeliveredOnce([d for run in runs for d in run])

    def test_reader_replaces_or_truncates_while_the_other_client_delivers(self):
        reader_guest, delivering_guest = RIG["guests"]
        user = USERS[0]
        # The delivery account's runs take the dot lock; the recipient's own
        # run of a dropkeep without the set-group-ID bit may not make it in
        # the spool, and delivers under the fcntl lock alone.
        modes = (("-t", TRANSPORT, {}), ("plain", PLAIN, {}),
                 ("fcntl lock alone", PLAIN, dict(by=(user, user), program=RIG["unprivileged"])))
        for version in VERSIONS:
            with self.subTest(nfs=version), mounted(version):
                for k, (replace, mode, options, how) in enumerate(
                        [(r, *m) for r in ("rename", "truncate") for m in modes]):
                    with self.subTest(reader=replace, mode=mode):
                        fresh_spool()
                        stop = f"/tmp/stop-reader-{version}-{k}"
                        base = 3000 + 100 * k

                        def deliver_then_stop():
                            try:
                                return delivery(delivering_guest, list(range(base, base + 30)),
                                                options, to=[user], **how)
                            finally:
                                reader_guest.call("run", argv=["touch", stop])

                        read, delivered = at_once(
                            (lambda: reader_guest.job("read", as_user=user, timeout=WAIT * 4,
                                                      path=in_guests(user),
                                                      mode=replace, stop=stop, pause=0.1),),
                            (deliver_then_stop,))
                        self.assertEqual(re.findall(r"(?m)^Message-ID: (.*)$", read["late"]),
                                         [], "delivered into a replaced file")
                        self.assertEqual(read["late"], "")
                        self.assertGreater(len(read["taken"]), 0)
                        self.assertDeliveredOnce(delivered, read["taken"])

    def test_a_lock_held_on_one_client_holds_up_the_other(self):
        holder, waiter = RIG["guests"]
        user = USERS[1]
        path = in_guests(user)
        for version in VERSIONS:
            with self.subTest(nfs=version), mounted(version):
                for lock in ("fcntl", "dot"):
                    with self.subTest(lock=lock):
                        held = f"/tmp/held-{version}-{lock}"
                        holding = threading.Thread(target=holder.job, args=("hold",),
                                                   kwargs=dict(as_user=user, path=path, lock=lock,
                                                               held=held, seconds=8))
                        holding.start()
                        try:
                            holder.call("await", path=held, seconds=WAIT)
                            status, seconds, err = deliver_once(waiter, user, ["-t", "-w", "2"])
                        finally:
                            holding.join()
                        self.assertEqual((status, err), (75, f"{path}: no lock within 2 s ({lock} "
                                                             "lock held)\n"))
                        self.assertGreaterEqual(seconds, 2)
                        self.assertEqual(in_maildrops()[0][user], [])
                        # Once the holder has let go, the other client sees it.
                        self.assertEqual(deliver_once(waiter, user, ["-t", "-w", "2"])[:3:2],
                                         (0, ""))
                        self.assertEqual(in_maildrops(), ({user: [(message_id(9999), True)],
                                                           USERS[0]: []}, []))
                        fresh_spool()

    def test_a_dead_clients_dot_lock_is_stale_after_its_time(self):
        dead, other = RIG["guests"]
        user = USERS[0]
        path = in_guests(user)
        for version in VERSIONS:
            with self.subTest(nfs=version), mounted(version):
                held = f"/tmp/dead-{version}"
                dead.job("hold", as_user=user, path=path, lock="dot", held=held)
                # Still fresh: the delivery waits for it, and gives up.
                self.assertEqual(deliver_once(other, user, ["-t", "-w", "2"])[0], 75)
                other.call("clock", ahead=STALE_AFTER + 60)
                try:
                    status, _, err = deliver_once(other, user, ["-t", "-w", "10"])
                finally:
                    other.call("clock", ahead=-(STALE_AFTER + 60))
                self.assertEqual((status, err), (0, ""))
                found, others = in_maildrops()
                self.assertEqual(found[user], [(message_id(9999), True)])
                self.assertEqual(others, [])

    def test_server_restarted_while_both_clients_deliver(self):
        g1, g2 = RIG["guests"]
        ann, bob = USERS
        options = ["-t", "-w", "5"]
        hold = 30  # seconds: a lock held over the restart and the grace after it
        for version in VERSIONS:
            with self.subTest(nfs=version), mounted(version):
                base = 5000 if version == "4.0" else 6000
                held = f"/tmp/held-over-restart-{version}"
                holding = threading.Thread(target=g1.job, args=("hold",), kwargs=dict(
                    as_user=bob, path=in_guests(bob), lock="fcntl", held=held,
                    seconds=hold))
                holding.start()
                try:
                    g1.call("await", path=held, seconds=WAIT)

                    def restart():
                        # Once the deliveries are under way.
                        deadline = time.monotonic() + WAIT
                        while len(in_maildrops()[0][ann]) < 8 and time.monotonic() < deadline:
                            time.sleep(0.05)
                        stop_server()
                        start_server()

                    *runs, _ = at_once(
                        *[(delivery, guest, list(range(base + 100 * k, base + 100 * k + 40)),
                           options, [ann]) for k, guest in enumerate((g1, g2))],
                        (delivery, g2, [base + 999], options, [bob]), (restart,))
                finally:
                    holding.join()
                delivered = [d for run in runs for d in run]
                self.assertEqual({s for d in delivered for s in d[2]} - {0, 75}, set())
                # The delivery to bob could not finish while the lock taken
                # before the restart was held: the lock was reclaimed, not lost.
                _, _, statuses, seconds, _ = runs[2][0]
                self.assertEqual((set(statuses[:-1]), statuses[-1]), ({75}, 0))
                self.assertGreater(seconds, hold - 5)
                self.assertDeliveredOnce(delivered)


def main():
    global OPTIONS
    OPTIONS, rest = arguments()
    if OPTIONS.guest:
        guest_main(json.loads(OPTIONS.guest))
        return 0
    if OPTIONS.job:
        return job_main(*OPTIONS.job)
    why = mail_rig.why_not("NFS spool", "it adds users, mounts file systems and runs an NFS "
                           "server and two virtual machines")
    if why is None and shutil.which("qemu-system-x86_64") is None:
        why = "qemu-system-x86_64 is not installed (apt-get install qemu-system-x86)"
    if why is None and not os.access(PYTHON, os.X_OK):
        why = f"the guests run {PYTHON}, which is not installed (apt-get install python3)"
    if why:
        print(f"SKIPPED: {why}")
        return mail_rig.SKIPPED
    work = mail_rig.scratch("quv-nfs-")
    try:
        root = unpacked_packages.unpack([kernel_package(), "busybox-static"] + SERVER_PACKAGES,
                                        work)
        unpacked_packages.check_libraries(root, SERVER_PROGRAMS)
    except unpacked_packages.Unavailable as e:
        print(f"SKIPPED: the NFS rig cannot be had here: {e}")
        return mail_rig.SKIPPED
    RIG["set_up"] = lambda: set_up(work, root)
    return mail_rig.run_tests(rest)


def setUpModule():
    RIG.pop("set_up")()


if __name__ == "__main__":
    sys.exit(main())
