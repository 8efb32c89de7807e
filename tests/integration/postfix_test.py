#!/usr/bin/env python3
"""dropkeep behind a real mail transport.

Installs the project into a scratch prefix and runs a Postfix instance of its
own (its own configuration, queue and log in a temporary directory, listening
on 127.0.0.1 only, on an unprivileged port) whose local transport is a pipe
that runs the installed dropkeep once per recipient, as one test user. Several
messages go in over SMTP, one of them to both test users, one with a body line
starting "From ", and one to a recipient whose maildrop cannot be opened. Then
Postfix is stopped by its own command, and what it left is examined: its log,
each maildrop through a real mail reader (s-nail) and Python's mbox parser,
and that no process of it is left.

Needs root (it adds two users and runs Postfix) and Debian's postfix and
s-nail; without them it says so and exits with status 77 (skipped).
"""

import argparse
import collections
import ctypes
import mailbox
import os
import pwd
import re
import shutil
import signal
import smtplib
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

SKIPPED = 77
WAIT = 30  # seconds: the bound of every wait for Postfix

SENDER = "sender@localhost"
ANN, BOB = "quvann", "quvbob"
USER_COMMENT = "quvtools postfix test"
# A user database entry whose maildrop the test makes a directory, so that
# dropkeep cannot open it.
BLOCKED = "nobody"

ARGS = None
RUN = None  # what the Postfix run left behind, filled by setUpModule


def message(subject, to, body):
    """The message as it goes over SMTP, with CRLF line ends: smtplib leaves
    the bytes of a bytes message alone."""
    text = f"From: Test Sender <{SENDER}>\nTo: {', '.join(to)}\nSubject: {subject}\n\n{body}"
    return text.replace("\n", "\r\n").encode()


ESCAPE_BODY = ("Dear Ann,\n"
               "From here on the line is quoted in the maildrop,\n"
               "from here on (lower case) it is not,\n"
               " From with a space before it is not,\n"
               "From: is not,\n"
               ">From was quoted already and stays as it is.\n")

# (subject, envelope sender, recipients, body)
MESSAGES = [
    ("first for ann", SENDER, [ANN], "Hello Ann.\n"),
    ("first for bob", SENDER, [BOB], "Hello Bob.\nTwo lines.\n"),
    ("for both", SENDER, [ANN, BOB], "One message, two maildrops.\n\nA second paragraph.\n"),
    ("from lines", SENDER, [ANN], ESCAPE_BODY),
    # The null sender: its failure makes no bounce message.
    ("blocked", "", [BLOCKED], "Nobody gets this.\n"),
]


def quoted(body):
    return re.sub(r"(?m)^From ", ">From ", body)


class Run:
    def __init__(self, work):
        self.work = work
        self.prefix = os.path.join(work, "prefix")
        self.spool = os.path.join(self.prefix, "var/quv/spool/mail")
        self.conf = os.path.join(work, "conf")
        self.queue = os.path.join(work, "queue")
        self.data = os.path.join(work, "data")
        self.maillog = os.path.join(work, "maillog")
        self.postfix = None
        self.started = False
        self.stopped = False
        self.created_users = []
        self.left_processes = None  # after the stop: [(pid, command)]

    def log(self):
        try:
            with open(self.maillog, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def deliveries(self):
        """The pipe transport's reports: {recipient: [(status, text)]}."""
        found = collections.defaultdict(list)
        for line in self.log().splitlines():
            m = re.search(r"postfix/pipe\[\d+\]: \w+: to=<([^@>]*)@localhost>, "
                          r"relay=dropkeep, .*status=(\w+) \((.*)\)$", line)
            if m:
                found[m.group(1)].append((m.group(2), m.group(3)))
        return found


def run(cmd, check_status=True, **kwargs):
    # Output goes to a file, not a pipe: a daemon that keeps the descriptor
    # must not hold up the wait for its starter.
    with tempfile.TemporaryFile() as out:
        kwargs.setdefault("timeout", 120)
        result = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, **kwargs)
        out.seek(0)
        result.stdout = out.read()
    if check_status and result.returncode != 0:
        raise AssertionError(f"{cmd} exited with {result.returncode}:\n"
                             + result.stdout.decode(errors="replace"))
    return result


def find(program):
    return shutil.which(program, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")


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


def reap_until_none(deadline):
    """Reaps every child until none is left or the deadline passes; True if
    none is left."""
    while True:
        try:
            while os.waitpid(-1, os.WNOHANG)[0] != 0:
                pass
        except ChildProcessError:
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)


def add_user(name):
    try:
        entry = pwd.getpwnam(name)
    except KeyError:
        run(["useradd", "--no-create-home", "--no-user-group", "--home-dir", "/nonexistent",
             "--shell", "/usr/sbin/nologin", "--comment", USER_COMMENT, name])
        RUN.created_users.append(name)
        return
    if entry.pw_gecos != USER_COMMENT:
        raise AssertionError(f"user {name} exists already and is not this test's own")
    # Left by an earlier run of this test that was cut short.
    RUN.created_users.append(name)


def remove_users():
    for name in RUN.created_users:
        run(["userdel", name], check_status=False)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def configure(port):
    for d in (RUN.conf, RUN.queue, RUN.data):
        os.mkdir(d, 0o755)
    postfix_user = pwd.getpwnam("postfix")
    os.chown(RUN.data, postfix_user.pw_uid, postfix_user.pw_gid)
    dropkeep = os.path.join(RUN.prefix, "bin/dropkeep")
    main_cf = f"""\
compatibility_level = 3.6
queue_directory = {RUN.queue}
data_directory = {RUN.data}
mail_owner = postfix
setgid_group = postdrop
maillog_file = {RUN.maillog}
maillog_file_prefixes = {RUN.work}
myhostname = quvtest.localdomain
mydomain = localdomain
myorigin = localhost
mydestination = localhost
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
smtpd_peername_lookup = no
biff = no
alias_maps =
alias_database =
local_recipient_maps = proxy:unix:passwd.byname
local_transport = dropkeep
dropkeep_destination_recipient_limit = 1
# Nothing ever leaves this machine.
default_transport = error:no mail leaves this test
relay_transport = error:no mail leaves this test
"""
    # Without the F flag Postfix adds no envelope From line: dropkeep writes
    # its own. D needs the recipient limit of 1 above.
    master_cf = f"""\
127.0.0.1:{port} inet n - n - - smtpd
cleanup   unix n - n - 0 cleanup
qmgr      unix n - n 300 1 qmgr
rewrite   unix - - n - - trivial-rewrite
bounce    unix - - n - 0 bounce
defer     unix - - n - 0 bounce
trace     unix - - n - 0 bounce
verify    unix - - n - 1 verify
proxymap  unix - - n - - proxymap
error     unix - - n - - error
retry     unix - - n - - error
discard   unix - - n - - discard
anvil     unix - - n - 1 anvil
scache    unix - - n - 1 scache
postlog   unix-dgram n - n - 1 postlogd
dropkeep  unix - n n - - pipe
  flags=DRX user={ANN} argv={dropkeep} ${{user}}
"""
    with open(os.path.join(RUN.conf, "main.cf"), "w") as f:
        f.write(main_cf)
    with open(os.path.join(RUN.conf, "master.cf"), "w") as f:
        f.write(master_cf)


def wait_for_port(port, deadline):
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2):
                return
        except OSError:
            if time.monotonic() > deadline:
                raise AssertionError(f"Postfix does not listen on 127.0.0.1:{port}\n"
                                     + RUN.log())
            time.sleep(0.2)


def send(port):
    with smtplib.SMTP("127.0.0.1", port, timeout=WAIT) as smtp:
        for subject, sender, to, body in MESSAGES:
            addresses = [f"{name}@localhost" for name in to]
            # The message bytes go out as they are: a body line "From ..."
            # reaches dropkeep unquoted.
            refused = smtp.sendmail(sender, addresses, message(subject, addresses, body))
            if refused:
                raise AssertionError(f"refused: {refused}")


def wait_for_delivery(deadline):
    expected = sum(len(to) for _, _, to, _ in MESSAGES)
    while True:
        done = sum(1 for reports in RUN.deliveries().values()
                   for status, _ in reports if status in ("sent", "bounced"))
        if done >= expected or time.monotonic() > deadline:
            return
        time.sleep(0.2)


def stop_postfix():
    """Stops Postfix by its own command and reaps every process it left; a
    process still there after the bound is recorded, then killed by its pid."""
    if not RUN.started or RUN.stopped:
        return
    RUN.stopped = True
    run([RUN.postfix, "-c", RUN.conf, "stop"], check_status=False, timeout=WAIT)
    if not reap_until_none(time.monotonic() + WAIT):
        RUN.left_processes = children()
        for pid, _ in RUN.left_processes:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        reap_until_none(time.monotonic() + WAIT)
    else:
        RUN.left_processes = []


def setUpModule():
    global RUN
    work = tempfile.mkdtemp(prefix="quv-postfix-")
    RUN = Run(work)
    unittest.addModuleCleanup(shutil.rmtree, work)
    # The pipe runs dropkeep as a test user, who must reach the prefix.
    os.chmod(work, 0o755)
    d = work
    while d != "/":
        d = os.path.dirname(d)
        if not os.stat(d).st_mode & stat.S_IXOTH:
            raise AssertionError(f"{d} is not searchable by other users")

    env = dict(os.environ)
    env.pop("DESTDIR", None)
    run([ARGS.cmake, "--install", ARGS.build, "--prefix", RUN.prefix], env=env)
    unittest.addModuleCleanup(remove_users)
    add_user(ANN)
    add_user(BOB)
    try:
        pwd.getpwnam(BLOCKED)
    except KeyError:
        raise AssertionError(f"the user database has no {BLOCKED}") from None
    os.mkdir(os.path.join(RUN.spool, BLOCKED))

    port = free_port()
    configure(port)
    RUN.postfix = find("postfix")
    run([RUN.postfix, "-c", RUN.conf, "check"])
    # Every process Postfix leaves when its master goes becomes this
    # process's child, so that the test can see and reap all of them.
    PR_SET_CHILD_SUBREAPER = 36
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise AssertionError("prctl(PR_SET_CHILD_SUBREAPER) failed")
    # Cleanups run last first: the log is shown after Postfix has stopped.
    unittest.addModuleCleanup(lambda: print("Postfix log:\n" + RUN.log()))
    unittest.addModuleCleanup(stop_postfix)
    RUN.started = True
    run([RUN.postfix, "-c", RUN.conf, "start"], timeout=WAIT)
    deadline = time.monotonic() + WAIT
    wait_for_port(port, deadline)
    send(port)
    wait_for_delivery(deadline)
    stop_postfix()


class PostfixDelivery(unittest.TestCase):
    def maildrop(self, name):
        with open(os.path.join(RUN.spool, name), "rb") as f:
            return f.read()

    def expected(self, name):
        return sorted((s, sender, body) for s, sender, to, body in MESSAGES if name in to)

    def test_transport_reports_every_delivery(self):
        reports = RUN.deliveries()
        for name in (ANN, BOB):
            with self.subTest(recipient=name):
                self.assertEqual([status for status, _ in reports[name]],
                                 ["sent"] * len(self.expected(name)))

    def test_unopenable_maildrop_is_reported_as_failed(self):
        path = os.path.join(RUN.spool, BLOCKED)
        self.assertEqual(len(RUN.deliveries()[BLOCKED]), 1)
        status, text = RUN.deliveries()[BLOCKED][0]
        self.assertEqual(status, "bounced")
        self.assertIn("Command died with status 1", text)
        self.assertIn(f"Can't open/lock {path}; skipping recipient {BLOCKED}", text)
        self.assertEqual(os.listdir(path), [])

    def test_no_other_maildrop_appears(self):
        self.assertEqual(sorted(os.listdir(RUN.spool)), sorted([ANN, BOB, BLOCKED]))

    def test_mail_reader_lists_one_line_per_message(self):
        reader = find("s-nail")
        env = {"PATH": "/usr/bin:/bin", "HOME": RUN.work, "LC_ALL": "C"}
        for name in (ANN, BOB):
            with self.subTest(recipient=name):
                path = os.path.join(RUN.spool, name)
                result = subprocess.run([reader, "-n", "-R", "-H", "-f", path], env=env,
                                        stdin=subprocess.DEVNULL, capture_output=True,
                                        timeout=WAIT)
                self.assertEqual(result.returncode, 0, result.stderr)
                lines = result.stdout.decode().splitlines()
                subjects = [s for s, _, _ in self.expected(name)]
                self.assertEqual(len(lines), len(subjects), lines)
                # Each line: status, number, sender, date, size, subject.
                listed = sorted(re.split(r"\s+\d+/\d+\s+", line, maxsplit=1)[1].strip()
                                for line in lines)
                self.assertEqual(listed, subjects)

    def test_maildrops_parse_as_mbox_with_bodies_intact(self):
        for name in (ANN, BOB):
            with self.subTest(recipient=name):
                box = mailbox.mbox(os.path.join(RUN.spool, name), create=False)
                try:
                    entries = sorted(((str(m["Subject"]), m) for m in box),
                                     key=lambda e: e[0])
                finally:
                    box.close()
                expected = self.expected(name)
                self.assertEqual([s for s, _ in entries], [s for s, _, _ in expected])
                for (subject, entry), (_, sender, body) in zip(entries, expected):
                    # dropkeep's own From line: the pipe's user and the date.
                    self.assertRegex(entry.get_from(),
                                     rf"^{ANN} [A-Z][a-z]{{2}} [A-Z][a-z]{{2}} \d\d "
                                     r"\d\d:\d\d:\d\d \d{4}$")
                    # One recipient per run: each entry carries its own.
                    self.assertEqual(entry.get_all("Delivered-To"), [f"{name}@localhost"])
                    self.assertEqual(entry["Return-Path"], f"<{sender}>")
                    self.assertEqual(entry.get_payload(), quoted(body))

    def test_maildrop_layout_between_entries(self):
        for name in (ANN, BOB):
            with self.subTest(recipient=name):
                data = self.maildrop(name)
                count = len(self.expected(name))
                self.assertTrue(data.startswith(f"From {ANN} ".encode()), data[:80])
                # Each "From " at a line start begins an entry, and each entry
                # after the first follows one empty line.
                self.assertEqual(data.count(b"\nFrom "), count - 1)
                self.assertEqual(data.count(f"\n\nFrom {ANN} ".encode()), count - 1)
                self.assertNotIn(b"\n\n\nFrom ", data)
                # The message follows dropkeep's From line at once: Postfix
                # added no envelope line of its own.
                self.assertEqual(len(re.findall(rb"(?m)^From .*\nReturn-Path: <", data)), count)
                self.assertTrue(data.endswith(b"\n") and not data.endswith(b"\n\n"))
                self.assertEqual(os.stat(os.path.join(RUN.spool, name)).st_uid,
                                 pwd.getpwnam(ANN).pw_uid)

    def test_escape_reaches_the_maildrop(self):
        data = self.maildrop(ANN).decode()
        self.assertIn("\n>From here on the line is quoted in the maildrop,\n", data)
        self.assertIn("\nfrom here on (lower case) it is not,\n", data)
        self.assertIn("\n From with a space before it is not,\n", data)
        self.assertIn("\nFrom: is not,\n", data)
        self.assertIn("\n>From was quoted already and stays as it is.\n", data)

    def test_postfix_leaves_no_process(self):
        self.assertTrue(RUN.stopped)
        self.assertEqual(RUN.left_processes, [])
        self.assertEqual(children(), [])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--build", required=True)
    ARGS, rest = parser.parse_known_args()
    if os.geteuid() != 0:
        print("SKIPPED: the Postfix test needs root (it adds two users and runs Postfix)")
        return SKIPPED
    for program, package in (("postfix", "postfix"), ("s-nail", "s-nail")):
        if find(program) is None:
            print(f"SKIPPED: {program} is not installed (apt-get install {package})")
            return SKIPPED
    program = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
