"""What the tests of dropkeep behind real mail servers share: an install of
its own with a tmpfs spool of the group mail, in a private mount namespace,
accounts made for the run and removed after it, and the runs of the
servers' commands."""

import argparse
import contextlib
import ctypes
import fcntl
import grp
import mailbox
import os
import pwd
import re
import shutil
import smtplib
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from configured_install import configured_install
import unpacked_packages

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import accounts  # noqa: E402
import processes  # noqa: E402
import system_tests  # noqa: E402

# The tests' accounts, made and removed by the rig's users.
Accounts = accounts.Accounts

SKIPPED = 77
# The options the test was run with, once main has read them.
OPTIONS = None

# The names of a transport's scenario: its envelope sender, the two users it
# delivers to and one that has no account.
SENDER = "sender@localhost"
ANN, BOB = "quveann", "quvebob"
NOBODY_HERE = "quvenosuch"


def arguments():
    """The options every such test is run with, and the rest for unittest."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--source", required=True)
    return parser.parse_known_args()


def why_not(test, what_it_does):
    """Why the test cannot run on this machine now, or None."""
    if not system_tests.wanted():
        return system_tests.REASON
    if os.geteuid() != 0:
        return f"the {test} test needs root ({what_it_does})"
    return None


def unpacked_server(name, prefix, packages, programs):
    """A scratch directory with a server's Debian packages unpacked in it,
    and the root of what was unpacked, whose programs must find their
    libraries; None, with the reason printed, when they cannot be had."""
    work = scratch(prefix)
    try:
        root = unpacked_packages.unpack(packages, work)
        unpacked_packages.check_libraries(root, programs)
    except unpacked_packages.Unavailable as e:
        shutil.rmtree(work)
        print(f"SKIPPED: {name} cannot be had here: {e}")
        return None
    return work, root


def main(test, what_it_does, installed=(), server=None, rig=None):
    """Runs a server's test module and returns its exit status. It is
    skipped, with the reason printed, where the machine cannot run it, where
    a program of installed, [(program, package)], is missing, or where the
    server's packages, server=(name, scratch prefix, packages, programs),
    cannot be had; rig then gets their "work" and "root"."""
    global OPTIONS
    OPTIONS, rest = arguments()
    why = why_not(test, what_it_does)
    for program, package in installed:
        if why is None and find(program) is None:
            why = f"{program} is not installed (apt-get install {package})"
    if why:
        print(f"SKIPPED: {why}")
        return SKIPPED
    if server is not None:
        unpacked = unpacked_server(*server)
        if unpacked is None:
            return SKIPPED
        rig["work"], rig["root"] = unpacked
    return run_tests(rest)


def run_tests(rest):
    program = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False)
    return 0 if program.result.wasSuccessful() else 1


def quoted(body):
    """A body as the maildrop holds it: each "From " line escaped."""
    return re.sub(r"(?m)^From ", ">From ", body)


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
    for pid, fields in processes.listed():
        if int(fields[1]) == me and fields[0] != "Z":
            cmdline = processes.command(pid)
            if cmdline is not None:
                found.append((pid, cmdline))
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


def isolate(accounts, usr_root=None):
    """The set-up of a server's test: a private mount namespace, this process
    as the reaper of every process the server leaves, the unpacked packages
    below usr_root laid over /usr, and the accounts the test makes removed at
    the end."""
    enter_private_mount_namespace()
    become_subreaper()
    if usr_root is not None:
        overlay(os.path.join(usr_root, "usr"), "/usr")
    unittest.addModuleCleanup(accounts.remove)


def overlay(tree, target):
    """Lays the directory tree over target, read-only, until the test ends."""
    unpacked_packages.overlay(tree, target)
    unittest.addModuleCleanup(run, ["umount", target], check_status=False)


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


def install_with_spool(work, size, build=None):
    """dropkeep built (in build, by default one in work) and installed for a
    prefix in work, as root installs it (set-group-ID mail), over a tmpfs
    spool of the given size, mode 2775 root:mail. The prefix and the spool."""
    prefix, _ = configured_install(OPTIONS.cmake, OPTIONS.source, work, build)
    spool = install_root(prefix) + "spool/mail"
    run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=2775", "quvspool", spool])
    unittest.addModuleCleanup(run, ["umount", spool], check_status=False)
    os.chown(spool, 0, grp.getgrnam("mail").gr_gid)
    os.chmod(spool, 0o2775)
    return prefix, spool


# What the messages of a transport's test carry: a body with From lines,
# which MaildropChecks looks for quoted, and one too large for a full spool.
ESCAPE_BODY = ("Dear Ann,\n"
               "From here on the line is quoted in the maildrop,\n"
               ">From was quoted already and stays as it is.\n")
LARGE_BODY = "".join(f"line {n} of a message that waited for space\n" for n in range(2000))


def transport_messages():
    """The messages of a transport's test, as (subject, envelope sender,
    recipient, body): the ordinary ones, the one for ANN sent while the
    spool is full, and the one for BOB sent while its maildrop is locked."""
    ordinary = [("first for ann", SENDER, ANN, "Hello Ann.\n"),
                ("first for bob", SENDER, BOB, "Hello Bob.\n"),
                ("from lines", SENDER, ANN, ESCAPE_BODY)]
    return (ordinary, ("on a full disk", SENDER, ANN, LARGE_BODY),
            ("while locked", SENDER, BOB, "Bob's lock was held.\n"))


def send_smtp(port, messages):
    """Sends each (subject, envelope sender, recipient or recipients, body) to
    the recipients @localhost; the recipients refused, with the replies. The
    message bytes go out as they are, with CRLF line ends: a body line
    "From ..." reaches the delivery agent unquoted."""
    refused = {}
    with smtplib.SMTP("127.0.0.1", port, timeout=30) as smtp:
        for subject, sender, to, body in messages:
            addresses = [f"{name}@localhost" for name in ([to] if isinstance(to, str) else to)]
            text = (f"From: Test Sender <{SENDER}>\nTo: {', '.join(addresses)}\n"
                    f"Subject: {subject}\n\n{body}").replace("\n", "\r\n").encode()
            try:
                refused.update(smtp.sendmail(sender, addresses, text))
            except smtplib.SMTPRecipientsRefused as e:
                refused.update(e.recipients)
    return refused


def read_log(path):
    """A server's log as it stands, empty while there is none."""
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except (TypeError, FileNotFoundError):
        return ""


def fill(path):
    """Fills the file system of `path` with a file of that name."""
    with open(path, "wb", buffering=0) as f:
        for size in (65536, 4096, 1):
            try:
                while True:
                    f.write(b"x" * size)
            except OSError as e:
                if e.errno != 28:  # ENOSPC
                    raise


@contextlib.contextmanager
def full_spool_and_held_lock(spool, user, dot_lock=False):
    """For the body of a with statement: the spool's file system full, and
    user's maildrop locked by a reader that does not let go, with fcntl or
    with a dot lock. After it the lock is given up, then the space."""
    filler = os.path.join(spool, "filler")
    maildrop = os.path.join(spool, user)
    try:
        with open(maildrop + ".lock" if dot_lock else maildrop, "wb" if dot_lock else "r+b") as held:
            if not dot_lock:
                fcntl.lockf(held, fcntl.LOCK_EX)
            fill(filler)
            yield
    finally:
        if dot_lock and os.path.exists(maildrop + ".lock"):
            os.unlink(maildrop + ".lock")
        if os.path.exists(filler):
            os.unlink(filler)


def make_maildrop(spool, user):
    path = os.path.join(spool, user)
    run(["install", "-m", "0660", "-o", user, "-g", "mail", "/dev/null", path])
    return path


class MaildropChecks:
    """What a transport's maildrops must show whatever the transport, for a
    test case that also derives from unittest.TestCase and sets RECIPIENTS,
    DELIVERED ((subject, envelope sender, recipient, body) of every message
    that must be there), HEADER (the first header line the transport writes
    below the From line, as a pattern) and RIG (its "spool" and the processes
    "left" when the server stopped)."""

    @staticmethod
    def from_line_sender(sender):
        return sender or "MAILER-DAEMON"

    def maildrop(self, name):
        return os.path.join(self.RIG["spool"], name)

    def test_each_message_delivered_once_whole(self):
        for name in self.RECIPIENTS:
            with self.subTest(recipient=name):
                box = mailbox.mbox(self.maildrop(name), create=False)
                try:
                    entries = sorted((str(m["Subject"]), m.get_from(), m.get_payload())
                                     for m in box)
                finally:
                    box.close()
                expected = sorted((s, self.from_line_sender(sender), quoted(body))
                                  for s, sender, to, body in self.DELIVERED if to == name)
                self.assertEqual([e[0] for e in entries], [e[0] for e in expected])
                for (subject, from_line, payload), (_, sender, body) in zip(entries, expected):
                    self.assertTrue(from_line.startswith(sender + " "), from_line)
                    self.assertEqual(payload, body, subject)

    def test_one_from_line_above_the_headers(self):
        for name in self.RECIPIENTS:
            with self.subTest(recipient=name):
                with open(self.maildrop(name), "rb") as f:
                    data = f.read()
                count = sum(to == name for _, _, to, _ in self.DELIVERED)
                self.assertEqual(re.findall(rb"(?m)^From .*\n>From ", data), [])
                self.assertEqual(len(re.findall(rb"(?m)^From \S+ .*\n" + self.HEADER, data)),
                                 count)
                if name == self.RECIPIENTS[0]:
                    self.assertIn(b"\n>From here on the line is quoted", data)

    def test_maildrops_belong_to_their_users(self):
        for name in self.RECIPIENTS:
            st = os.stat(self.maildrop(name))
            self.assertEqual((st.st_uid, st.st_mode & 0o7777), (pwd.getpwnam(name).pw_uid, 0o660))

    def test_no_lock_file_or_process_left(self):
        self.assertEqual(sorted(os.listdir(self.RIG["spool"])), sorted(self.RECIPIENTS))
        self.assertEqual(self.RIG["left"], [])
