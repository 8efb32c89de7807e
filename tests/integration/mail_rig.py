"""What the tests of dropkeep behind real mail servers share: an install of
its own with a tmpfs spool of the group mail, in a private mount namespace,
accounts made for the run and removed after it, and the runs of the
servers' commands."""

import ctypes
import grp
import os
import pwd
import shutil
import socket
import stat
import subprocess
import tempfile
import time
import unittest

from configured_install import configured_install

SKIPPED = 77


def run(cmd, check_status=True, **kwargs):
    # Output goes to a file, not a pipe: a daemon that keeps the descriptor
    # must not hold up the wait for its starter.
    with tempfile.TemporaryFile() as out:
        kwargs.setdefault("timeout", 120)
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        result = subprocess.run(cmd, stdout=out, stderr=subprocess.STDOUT, **kwargs)
        out.seek(0)
        result.stdout = out.read()
    if check_status and result.returncode != 0:
        raise AssertionError(f"{cmd} exited with {result.returncode}:\n"
                             + result.stdout.decode(errors="replace"))
    return result


def find(program):
    return shutil.which(program, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, deadline, log=lambda: ""):
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2):
                return
        except OSError:
            if time.monotonic() > deadline:
                raise AssertionError(f"nothing listens on 127.0.0.1:{port}\n" + log())
            time.sleep(0.2)


class Accounts:
    """Accounts made for one test run, each with a group of its own, marked
    by their comment so that a run cut short leaves none that the next run
    cannot take over."""

    def __init__(self, comment):
        self.comment = comment
        self.made = []

    def add(self, name, system=False, home="/nonexistent"):
        try:
            entry = pwd.getpwnam(name)
        except KeyError:
            run(["useradd", "--no-create-home", "--user-group", "--home-dir", home,
                 "--shell", "/usr/sbin/nologin", "--comment", self.comment]
                + (["--system"] if system else []) + [name])
            self.made.append(name)
            return pwd.getpwnam(name)
        if entry.pw_gecos == self.comment:
            self.made.append(name)
            if entry.pw_dir != home:
                run(["usermod", "--home", home, name])
        elif not system:
            raise AssertionError(f"user {name} exists already and is not this test's own")
        return pwd.getpwnam(name)

    def remove(self):
        for name in reversed(self.made):
            run(["userdel", name], check_status=False)
            # A group that outlived its user (a run cut short).
            run(["groupdel", name], check_status=False)
        self.made = []


def absent(name):
    try:
        pwd.getpwnam(name)
    except KeyError:
        return
    raise AssertionError(f"the user database has {name}")


def scratch(prefix):
    """A scratch directory that the servers' other users can reach."""
    work = tempfile.mkdtemp(prefix=prefix)
    unittest.addModuleCleanup(shutil.rmtree, work, ignore_errors=True)
    os.chmod(work, 0o755)
    d = work
    while d != "/":
        d = os.path.dirname(d)
        if not os.stat(d).st_mode & stat.S_IXOTH:
            raise AssertionError(f"{d} is not searchable by other users")
    return work


def enter_private_mount_namespace():
    """Mounts made from here on, and by the servers, stay in this process's
    namespace and go with it."""
    CLONE_NEWNS, MS_REC, MS_PRIVATE = 0x00020000, 0x4000, 0x40000
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        raise AssertionError(f"unshare: {os.strerror(ctypes.get_errno())}")
    if libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        raise AssertionError(f"mount --make-rprivate /: {os.strerror(ctypes.get_errno())}")


def become_subreaper():
    """Every process a server leaves when its master goes becomes this
    process's child, so that the test can see and reap all of them."""
    PR_SET_CHILD_SUBREAPER = 36
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise AssertionError("prctl(PR_SET_CHILD_SUBREAPER) failed")


def children():
    """This process's living children, as (pid, command)."""
    me = os.getpid()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) != me or fields[0] == "Z":
                continue
            with open(f"/proc/{name}/cmdline", "rb") as f:
                found.append((int(name), f.read().replace(b"\0", b" ").decode().strip()))
        except (FileNotFoundError, ProcessLookupError, IndexError):
            continue
    return found


def stop_children(deadline):
    """Waits for this process's children to go until the deadline, then
    kills those left; the ones that were left, as (pid, command)."""
    while True:
        try:
            while os.waitpid(-1, os.WNOHANG)[0] != 0:
                pass
        except ChildProcessError:
            pass
        left = children()
        if not left or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    for pid, _ in left:
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass
    try:
        while os.waitpid(-1, 0):
            pass
    except ChildProcessError:
        pass
    return left


def install_root(prefix):
    """The install root that the installed registry value names."""
    for directory, _, files in os.walk(prefix):
        if "InstallRoot" in files and directory.endswith("Vestorin/Tarmel"):
            with open(os.path.join(directory, "InstallRoot"), "rb") as f:
                kind, _, text = f.read().partition(b"\n")
            if kind != b"1":
                raise AssertionError(f"the installed InstallRoot has type {kind}")
            return text.rstrip(b"\0").decode().rstrip("/") + "/"
    raise AssertionError(f"no InstallRoot value below {prefix}")


def install_with_spool(cmake, source, work, size):
    """dropkeep built and installed for a prefix in work, as root installs
    it (set-group-ID mail), over a tmpfs spool of the given size, mode 2775
    root:mail. The prefix and the spool."""
    prefix, _ = configured_install(cmake, source, work)
    spool = install_root(prefix) + "spool/mail"
    run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=2775", "quvspool", spool])
    unittest.addModuleCleanup(run, ["umount", spool], check_status=False)
    os.chown(spool, 0, grp.getgrnam("mail").gr_gid)
    os.chmod(spool, 0o2775)
    return prefix, spool


def make_maildrop(spool, user):
    path = os.path.join(spool, user)
    run(["install", "-m", "0660", "-o", user, "-g", "mail", "/dev/null", path])
    return path
