#!/usr/bin/env python3
"""dropkeep behind a real mail transport, in the two deployments the README
documents:

1. "pipe": Postfix's local transport is pipe(8), running the installed
   dropkeep as the delivery account `dropkeep` (made here when the machine
   lacks it) with the group mail, user=dropkeep:mail, since the set-group-ID
   dropkeep delivers for others only to root and that group's members,
   flags=DRXhu, argv=.../dropkeep -t -w 2 -f ${sender} -- ${user}, one
   recipient per run; the maildrops are made ahead for their users, mode
   0660, group mail.
2. "mailbox_command": Postfix's own local delivery agent runs
   .../dropkeep -t -w 2 "$USER" as the recipient; maildrops are created on
   first mail, and Postfix's envelope line heads every message.

The lock wait is cut to 2 seconds from the 300 of -t alone.

Each deployment is a Postfix instance of its own (configuration, queue and log
in a temporary directory, listening on 127.0.0.1 only, on an unprivileged
port) over an install of its own whose spool is a small tmpfs. Everything runs
in a private mount namespace, so nothing of it is seen on the host. Messages
go in over SMTP in three rounds:
- ordinary mail, one message to two users, one with body lines starting
  "From ", and one to a user who does not exist, which must be bounced;
- with the spool full, a large message for one user, which must be deferred;
  with that user's lock held (an fcntl lock in the first deployment, a dot
  lock in the second), one for another, which must be deferred; in the first,
  one for a user whose maildrop was not made ahead, which must be deferred;
- with the space back, the lock given up and the missing maildrop made, the
  queue is flushed: every deferred message must now be delivered, whole.
Then Postfix is stopped by its own command, and what it left is examined: its
log, each maildrop through a real mail reader (s-nail) and Python's mbox
parser (nothing lost, nothing doubled, the envelope sender in every From
line), owners and modes, and that no lock file or process is left.

A system test, run only with QUV_SYSTEM_TESTS=1. Needs root (it adds users,
mounts a tmpfs and runs Postfix) and Debian's postfix and s-nail; without
them it says so and exits with status 77 (skipped).
"""

import collections
import grp
import mailbox
import os
import pwd
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True
import mail_rig  # noqa: E402
from mail_rig import SENDER, children, find, free_port, quoted, run  # noqa: E402

WAIT = 30  # seconds: the bound of every wait for Postfix

# A valid address whose local part holds a space; the From line shows it as
# one word.
QUOTED_SENDER = '"john doe"@localhost'
# Aliases of the local delivery agent, which both deployments keep.
ALIASES = {"postmaster": "quvann"}
ANN, BOB, CY = "quvann", "quvbob", "quvcy"
NOBODY_HERE = "quvnosuch"  # no such account
DELIVERY = "dropkeep"  # the pipe's account, as the Debian package makes it
USER_COMMENT = "quvtools postfix test"
SPOOL_SIZE = "256k"

RUNS = {}  # deployment name: what its Postfix run left behind


ESCAPE_BODY = ("Dear Ann,\n"
               "From here on the line is quoted in the maildrop,\n"
               "from here on (lower case) it is not,\n"
               " From with a space before it is not,\n"
               "From: is not,\n"
               ">From was quoted already and stays as it is.\n")

# Far more than the free tail of a page of the spool's tmpfs.
LARGE_BODY = "".join(f"line {n} of a message that waited for space\n" for n in range(800))
LARGE_BODY += "From the middle of it, a quoted line.\n" + LARGE_BODY

# (subject, envelope sender, recipients, body)
ORDINARY = [
    ("first for ann", SENDER, [ANN], "Hello Ann.\n"),
    ("first for bob", SENDER, [BOB], "Hello Bob.\nTwo lines.\n"),
    ("for both", SENDER, [ANN, BOB], "One message, two maildrops.\n\nA second paragraph.\n"),
    ("from lines", SENDER, [ANN], ESCAPE_BODY),
    ("for the postmaster", SENDER, ["postmaster"], "Mail for the postmaster, read by Ann.\n"),
    ("from a quoted local part", QUOTED_SENDER, [BOB], "A sender with a space in it.\n"),
    # The null sender: its bounce makes no message of its own.
    ("nobody", "", [NOBODY_HERE], "Nobody gets this.\n"),
]
FULL_DISK = ("on a full disk", SENDER, [ANN], LARGE_BODY)
LOCKED = ("while locked", SENDER, [BOB], "Bob's lock was held.\n")
NOT_MADE = ("before its maildrop", SENDER, [CY], "Cy's maildrop was made late.\n")


def from_line_sender(sender, deployment):
    """The sender as dropkeep -t writes it in the From line: one word. The
    pipe's ${sender} is Postfix's own form of the address, without quotes;
    the local delivery agent's envelope line quotes the local part."""
    if deployment == "pipe":
        sender = re.sub(r'^"(.*)"@', r"\1@", sender)
    return re.sub(r"[\x00-\x20\x7f]", "_", sender) if sender else "MAILER-DAEMON"


class Deployment:
    def __init__(self, name, work):
        self.name = name
        self.work = os.path.join(work, name)
        self.prefix = os.path.join(self.work, "prefix")
        self.spool = None  # found from the installed registry value
        self.conf = os.path.join(self.work, "conf")
        self.queue = os.path.join(self.work, "queue")
        self.data = os.path.join(self.work, "data")
        self.maillog = os.path.join(self.work, "maillog")
        self.started = False
        self.stopped = False
        self.left_processes = None  # after the stop: [(pid, command)]
        self.messages = ORDINARY + [FULL_DISK, LOCKED] + ([NOT_MADE] if name == "pipe" else [])
        self.recipients = [ANN, BOB] + ([CY] if name == "pipe" else [])

    @property
    def dropkeep(self):
        return os.path.join(self.prefix, "bin/dropkeep")

    def log(self):
        return mail_rig.read_log(self.maillog)

    def deliveries(self):
        """The delivery agent's reports: {recipient: [(status, text)]}."""
        found = collections.defaultdict(list)
        for line in self.log().splitlines():
            m = re.search(r"postfix/(?:pipe|local)\[\d+\]: \w+: to=<([^@>]*)@localhost>, "
                          r".*status=(\w+) \((.*)\)$", line)
            if m:
                found[m.group(1)].append((m.group(2), m.group(3)))
        return found

    def expected(self, name):
        return sorted((s, sender, body) for s, sender, to, body in self.messages
                      if name in [ALIASES.get(t, t) for t in to])

    def delivered_to(self, subject, name):
        """The Delivered-To address of a message: the recipient's own, or
        for a mailbox command the address it was sent to, an alias too."""
        if self.name == "pipe":
            return f"{name}@localhost"
        to = next(to for s, _, to, _ in self.messages if s == subject)
        return next(f"{t}@localhost" for t in to if ALIASES.get(t, t) == name)

    def maildrop(self, name):
        return os.path.join(self.spool, name)


ACCOUNTS = mail_rig.Accounts(USER_COMMENT)


def configure(run_, port):
    for d in (run_.conf, run_.queue, run_.data):
        os.mkdir(d, 0o755)
    postfix_user = pwd.getpwnam("postfix")
    os.chown(run_.data, postfix_user.pw_uid, postfix_user.pw_gid)
    main_cf = f"""\
compatibility_level = 3.6
queue_directory = {run_.queue}
data_directory = {run_.data}
mail_owner = postfix
setgid_group = postdrop
maillog_file = {run_.maillog}
maillog_file_prefixes = {run_.work}
myhostname = quvtest.localdomain
mydomain = localdomain
myorigin = localhost
mydestination = localhost
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
smtpd_peername_lookup = no
biff = no
alias_maps = inline:{{ {", ".join(f"{a}={u}" for a, u in ALIASES.items())} }}
alias_database =
# Every name is accepted, so that an unknown one reaches the delivery agent,
# which bounces it.
local_recipient_maps =
# Deferred mail waits for the flush that the test asks for.
queue_run_delay = 3600s
minimal_backoff_time = 3600s
maximal_backoff_time = 7200s
# Nothing ever leaves this machine.
default_transport = error:no mail leaves this test
relay_transport = error:no mail leaves this test
"""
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
# postqueue -f takes a mail system without pickup for one that is down.
pickup    unix n - n 60 1 pickup
"""
    # The local delivery agent expands aliases in both, then hands mailbox
    # delivery to the pipe or runs the command.
    master_cf += "local     unix - n n - - local\n"
    if run_.name == "pipe":
        # Without the F flag Postfix adds no envelope line, and without ">"
        # it quotes nothing: dropkeep does both. D needs the recipient limit
        # of 1.
        main_cf += """\
mailbox_transport = dropkeep
dropkeep_destination_recipient_limit = 1
"""
        master_cf += f"""\
dropkeep  unix - n n - - pipe
  flags=DRXhu user={DELIVERY}:mail argv={run_.dropkeep} -t -w 2 -f ${{sender}} -- ${{user}}
"""
    else:
        main_cf += f"""\
mailbox_command = {run_.dropkeep} -t -w 2 "$USER"
"""
    with open(os.path.join(run_.conf, "main.cf"), "w") as f:
        f.write(main_cf)
    with open(os.path.join(run_.conf, "master.cf"), "w") as f:
        f.write(master_cf)


def send(port, messages):
    refused = mail_rig.send_smtp(port, messages)
    if refused:
        raise AssertionError(f"refused: {refused}")


def wait_for_reports(run_, wanted, deadline):
    """Waits until each recipient has reports of these statuses, in order:
    wanted is {recipient: [status, ...]}."""
    while True:
        reports = run_.deliveries()
        if all([s for s, _ in reports[name]][:len(statuses)] == statuses
               for name, statuses in wanted.items()):
            return
        if time.monotonic() > deadline:
            raise AssertionError(f"waited for {wanted}, found {dict(reports)}\n" + run_.log())
        time.sleep(0.2)


def stop_postfix(run_):
    """Stops Postfix by its own command and reaps every process it left; a
    process still there after the bound is recorded, then killed by its pid."""
    if not run_.started or run_.stopped:
        return
    run_.stopped = True
    run([find("postfix"), "-c", run_.conf, "stop"], check_status=False, timeout=WAIT)
    run_.left_processes = mail_rig.stop_children(time.monotonic() + WAIT)


def deploy(name, work):
    run_ = Deployment(name, work)
    RUNS[name] = run_
    os.makedirs(run_.work, 0o755)
    # Installed as the package installs it: built for its own prefix, so that
    # the set-group-ID program takes that install's registry. The deployments
    # share one build, which the second one's prefix rebuilds only in part.
    run_.prefix, run_.spool = mail_rig.install_with_spool(run_.work, SPOOL_SIZE,
                                                          os.path.join(work, "build"))
    if name == "pipe":
        for user in (ANN, BOB):
            mail_rig.make_maildrop(run_.spool, user)

    port = free_port()
    configure(run_, port)
    postfix = find("postfix")
    run([postfix, "-c", run_.conf, "check"])
    # Cleanups run last first: the log is shown after Postfix has stopped.
    unittest.addModuleCleanup(lambda: print(f"Postfix log ({name}):\n" + run_.log()))
    unittest.addModuleCleanup(stop_postfix, run_)
    run_.started = True
    run([postfix, "-c", run_.conf, "start"], timeout=WAIT)
    deadline = time.monotonic() + WAIT
    mail_rig.wait_for_port(port, deadline, run_.log)

    send(port, ORDINARY)
    wait_for_reports(run_, {ANN: ["sent"] * 4, BOB: ["sent"] * 3, NOBODY_HERE: ["bounced"]},
                     deadline)

    # A full spool and a lock held by a reader that does not let go.
    deferred = {ANN: ["sent"] * 4 + ["deferred"], BOB: ["sent"] * 3 + ["deferred"]}
    if name == "pipe":
        deferred[CY] = ["deferred"]
    with mail_rig.full_spool_and_held_lock(run_.spool, BOB, dot_lock=name == "mailbox_command"):
        send(port, [FULL_DISK, LOCKED] + ([NOT_MADE] if name == "pipe" else []))
        wait_for_reports(run_, deferred, time.monotonic() + WAIT)
    if name == "pipe":
        mail_rig.make_maildrop(run_.spool, CY)
    run([find("postqueue"), "-c", run_.conf, "-f"], timeout=WAIT)
    delivered = {r: s + ["sent"] for r, s in deferred.items()}
    wait_for_reports(run_, delivered, time.monotonic() + WAIT)
    stop_postfix(run_)


def setUpModule():
    # The agents run dropkeep as other users, who must reach the prefix.
    work = mail_rig.scratch("quv-postfix-")
    mail_rig.isolate(ACCOUNTS)
    ACCOUNTS.add(DELIVERY, system=True)
    for user in (ANN, BOB, CY):
        ACCOUNTS.add(user)
    mail_rig.absent(NOBODY_HERE)
    for name in ("pipe", "mailbox_command"):
        deploy(name, work)


class PostfixDelivery(unittest.TestCase):
    def each(self):
        for name, run_ in RUNS.items():
            with self.subTest(deployment=name):
                yield run_

    def each_maildrop(self):
        for run_ in self.each():
            for name in run_.recipients:
                with self.subTest(recipient=name):
                    yield run_, name

    def test_transport_reports_every_delivery(self):
        for run_ in self.each():
            reports = run_.deliveries()
            expected = {ANN: ["sent"] * 4 + ["deferred", "sent"],
                        BOB: ["sent"] * 3 + ["deferred", "sent"],
                        NOBODY_HERE: ["bounced"]}
            if run_.name == "pipe":
                expected[CY] = ["deferred", "sent"]
            self.assertEqual({r: [s for s, _ in reports[r]] for r in reports}, expected)

    def test_unknown_user_is_bounced(self):
        for run_ in self.each():
            status, text = run_.deliveries()[NOBODY_HERE][0]
            self.assertEqual(status, "bounced")
            if run_.name == "pipe":
                # Handed on as a mailbox delivery, it is dropkeep's own
                # refusal, read as permanent (EX_NOUSER).
                self.assertIn(f"Not delivering to {NOBODY_HERE}; no such local user.", text)
            else:
                self.assertIn("unknown user", text)
            self.assertFalse(os.path.exists(run_.maildrop(NOBODY_HERE)))

    def test_deferrals_give_their_reasons(self):
        for run_ in self.each():
            reports = run_.deliveries()
            self.assertIn(f"An error occurred while writing {run_.maildrop(ANN)}",
                          reports[ANN][4][1])
            # The mailbox_command deployment meets a reader's dot lock.
            held = "dot" if run_.name == "mailbox_command" else "fcntl"
            self.assertIn(f"{run_.maildrop(BOB)}: no lock within 2 s ({held} lock held)",
                          reports[BOB][3][1])
            if run_.name == "pipe":
                self.assertIn(f"{run_.maildrop(CY)}: no maildrop; create it for {CY}",
                              reports[CY][0][1])

    def test_no_other_file_is_left_in_the_spool(self):
        # No lock file, no filler, no maildrop for the unknown user.
        for run_ in self.each():
            self.assertEqual(sorted(os.listdir(run_.spool)), sorted(run_.recipients))

    def test_maildrops_belong_to_their_users(self):
        # As made ahead by the administrator for the pipe, and as dropkeep
        # makes them in the spool of the group mail for a mailbox command.
        for run_, name in self.each_maildrop():
            st = os.stat(run_.maildrop(name))
            self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)),
                             (pwd.getpwnam(name).pw_uid, grp.getgrnam("mail").gr_gid, 0o660))

    def test_mail_reader_expunges_as_the_user(self):
        # s-nail, run as the maildrop's user, deletes the first message and
        # writes the maildrop back under its fcntl lock; it is put back as
        # it was afterwards.
        reader = find("s-nail")
        for run_ in self.each():
            path = run_.maildrop(ANN)
            with open(path, "rb") as f:
                before = f.read()
            user = pwd.getpwnam(ANN)
            home = tempfile.mkdtemp(prefix="quv-reader-")
            os.chown(home, user.pw_uid, user.pw_gid)
            try:
                result = subprocess.run(
                    [reader, "-n", "-N", "-Shold", "-f", path],
                    env={"PATH": "/usr/bin:/bin", "HOME": home, "LC_ALL": "C"},
                    input=b"delete 1\nquit\n", capture_output=True, timeout=WAIT,
                    preexec_fn=lambda: (os.setgroups([]), os.setgid(user.pw_gid),
                                        os.setuid(user.pw_uid)))
                with open(path, "rb") as f:
                    after = f.read()
            finally:
                shutil.rmtree(home)
                with open(path, "r+b") as f:
                    f.write(before)
                    f.truncate()
            self.assertEqual(result.returncode, 0, result.stderr)
            # The reader marks the messages it kept as seen (a Status
            # header); their bodies stay as they were.
            kept = [(str(m["Subject"]), m.get_payload()) for m in mbox_of(after)]
            self.assertEqual(kept, [(str(m["Subject"]), m.get_payload())
                                    for m in mbox_of(before)][1:])
            self.assertFalse(os.path.exists(path + ".lock"))

    def test_mail_reader_lists_one_line_per_message(self):
        reader = find("s-nail")
        env = {"PATH": "/usr/bin:/bin", "HOME": tempfile.gettempdir(), "LC_ALL": "C"}
        for run_, name in self.each_maildrop():
            result = subprocess.run([reader, "-n", "-R", "-H", "-f", run_.maildrop(name)],
                                    env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                    timeout=WAIT)
            self.assertEqual(result.returncode, 0, result.stderr)
            lines = result.stdout.decode().splitlines()
            subjects = [s for s, _, _ in run_.expected(name)]
            self.assertEqual(len(lines), len(subjects), lines)
            # Each line: status, number, sender, date, size, subject.
            listed = sorted(re.split(r"\s+\d+/\d+\s+", line, maxsplit=1)[1].strip()
                            for line in lines)
            self.assertEqual(listed, subjects)
            for line in lines:
                self.assertIn(SENDER, line)

    def test_maildrops_parse_as_mbox_with_bodies_intact(self):
        for run_, name in self.each_maildrop():
            box = mailbox.mbox(run_.maildrop(name), create=False)
            try:
                entries = sorted(((str(m["Subject"]), m) for m in box), key=lambda e: e[0])
            finally:
                box.close()
            expected = run_.expected(name)
            # Nothing lost, nothing doubled.
            self.assertEqual([s for s, _ in entries], [s for s, _, _ in expected])
            for (subject, entry), (_, sender, body) in zip(entries, expected):
                with self.subTest(subject=subject):
                    # The envelope sender and the date.
                    self.assertRegex(entry.get_from(),
                                     rf"^{re.escape(from_line_sender(sender, run_.name))} "
                                     r"[A-Z][a-z]{2} [A-Z][a-z]{2} "
                                     r"\d\d \d\d:\d\d:\d\d \d{4}$")
                    self.assertEqual(entry.get_all("Delivered-To"),
                                     [run_.delivered_to(subject, name)])
                    self.assertEqual(entry["Return-Path"], f"<{sender}>")
                    self.assertEqual(entry.get_payload(), quoted(body))

    def test_maildrop_layout_between_entries(self):
        for run_, name in self.each_maildrop():
            with open(run_.maildrop(name), "rb") as f:
                data = f.read()
            count = len(run_.expected(name))
            self.assertTrue(data.startswith(f"From {SENDER} ".encode()), data[:80])
            # Each "From " at a line start begins an entry, and each entry
            # after the first follows one empty line.
            self.assertEqual(data.count(b"\nFrom "), count - 1)
            self.assertEqual(len(re.findall(rb"\n\nFrom \S+ ", data)), count - 1)
            self.assertNotIn(b"\n\n\nFrom ", data)
            # The headers follow dropkeep's From line at once: no envelope
            # line of Postfix's is left above them as a ">From" line.
            self.assertEqual(re.findall(rb"(?m)^From .*\n>From ", data), [])
            self.assertEqual(len(re.findall(rb"(?m)^From .*\n(Return-Path|Delivered-To): ",
                                            data)), count)
            self.assertTrue(data.endswith(b"\n") and not data.endswith(b"\n\n"))

    def test_escape_reaches_the_maildrop(self):
        for run_ in self.each():
            with open(run_.maildrop(ANN), "rb") as f:
                data = f.read().decode()
            self.assertIn("\n>From here on the line is quoted in the maildrop,\n", data)
            self.assertIn("\nfrom here on (lower case) it is not,\n", data)
            self.assertIn("\n From with a space before it is not,\n", data)
            self.assertIn("\nFrom: is not,\n", data)
            self.assertIn("\n>From was quoted already and stays as it is.\n", data)
            self.assertIn("\n>From the middle of it, a quoted line.\n", data)

    def test_postfix_leaves_no_process(self):
        for run_ in self.each():
            self.assertTrue(run_.stopped)
            self.assertEqual(run_.left_processes, [])
        self.assertEqual(children(), [])


def mbox_of(data):
    """The messages of an mbox held in memory, in their order."""
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        box = mailbox.mbox(f.name, create=False)
        try:
            return list(box)
        finally:
            box.close()


def main():
    return mail_rig.main("Postfix", "it adds users, mounts a tmpfs and runs Postfix",
                         installed=[("postfix", "postfix"), ("s-nail", "s-nail")])


if __name__ == "__main__":
    sys.exit(main())
