#!/usr/bin/env python3
"""Mail readers that rewrite the maildrop while deliveries go on.

16 delivery loops of 200 messages each (3,200 in all) run the installed,
set-group-ID dropkeep as a delivery account of the group mail, `-t -w
LIMIT`, into one user's maildrop, while a reader takes every message it
finds out of it, over and over:

1. Dovecot's IMAP server, its INBOX the maildrop in the spool, with the
   lock settings that the README gives (fcntl then dot lock for writing,
   fcntl for reading, a dot lock taken as stale after 300 seconds, the
   dot lock made through the group mail). The client is Python's imaplib
   over 127.0.0.1: it fetches each message, flags it, marks it deleted and
   expunges, then looks again.
2. s-nail, run as the user with the maildrop as its system mailbox (MAIL),
   as a user reads new mail: each run copies every message it sees to a
   file of its own, deletes them all and writes the maildrop back (`keep`:
   emptied, not removed). It holds its fcntl write lock from its look for
   mail that came meanwhile to the end of the rewrite. Not with -f: then
   it copies that mail under a read lock, lets go of it and empties the
   file under a write lock taken afresh, so a message delivered in between
   is lost, by the reader.

At the end every message was seen exactly once, none lost, doubled or cut,
every delivery succeeded within its limit, the reader reported no error and
no lock file is left.

Dovecot comes from Debian's dovecot-core and dovecot-imapd, unpacked into a
scratch directory (see unpacked_packages.py) and run with a configuration,
state and log of its own, in a private mount namespace. Needs root and
s-nail; without them, or when the packages cannot be had, it says so and
exits with status 77 (skipped).
"""

import concurrent.futures
import email
import imaplib
import grp
import mailbox
import os
import pwd
import re
import subprocess
import sys
import threading
import time
import unittest

sys.dont_write_bytecode = True
import mail_rig  # noqa: E402
from mail_rig import run

WORKERS, PER_WORKER = 16, 200
LIMIT = 30  # dropkeep's -w: a delivery that waits longer has failed
WAIT = 60  # seconds: the bound of every wait for a server
SENDER = "load@localhost"
IMAP_USER, SNAIL_USER = "quvdana", "quvsnail"
SERVICE, LOGIN = "quvdovecot", "quvdovenull"  # Dovecot's own accounts
DELIVERY = "quvdeliver"  # a delivery account, as a transport runs dropkeep
COMMENT = "quvtools mail reader test"
PASSWORD = "reader-test"

ACCOUNTS = mail_rig.Accounts(COMMENT)
RIG = {}
RESULTS = {}  # reader: Result


class Result:
    def __init__(self):
        self.seen = {}  # message id: [(subject, body)]
        self.passes = 0
        self.unflagged = 0  # messages whose flag change the server did not confirm
        self.busy_passes = 0  # passes that found mail before the deliveries ended
        self.deliveries = []  # (worker, number, status, seconds, output)
        self.errors = []  # what the reader reported
        self.left = []  # messages found in the maildrop afterwards


def message_id(worker, number):
    return f"<w{worker:02}.m{number:03}@quvtest>"


def body(worker, number):
    """Sizes from one line to about 40 KB, a few spanning many pages."""
    lines = 1 + (worker * 7 + number * 13) % 41
    if number % 50 == 7:
        lines *= 25
    return "".join(f"w{worker:02} m{number:03} line {k} of {lines}: "
                   f"{'abcdefghij' * (1 + k % 3)}\n" for k in range(lines))


def message(worker, number, to):
    return (f"From: Load <{SENDER}>\nTo: {to}@localhost\n"
            f"Subject: load w{worker:02} m{number:03}\n"
            f"Message-ID: {message_id(worker, number)}\n\n" + body(worker, number)).encode()


def deliver_all(to, result):
    """The 16 delivery loops; returns when every one has ended."""
    dropkeep = os.path.join(RIG["prefix"], "bin/dropkeep")
    account = pwd.getpwnam(DELIVERY)
    # The set-group-ID dropkeep delivers for others to members of the
    # spool's group alone, as a transport's delivery account is.
    mail_group = grp.getgrnam("mail").gr_gid
    lock = threading.Lock()

    def loop(worker):
        for number in range(PER_WORKER):
            started = time.monotonic()
            done = subprocess.run([dropkeep, "-t", "-w", str(LIMIT), "-f", SENDER, "--", to],
                                  input=message(worker, number, to), capture_output=True,
                                  user=account.pw_uid, group=account.pw_gid,
                                  extra_groups=[mail_group],
                                  timeout=LIMIT + 30)
            seconds = time.monotonic() - started
            with lock:
                result.deliveries.append((worker, number, done.returncode, seconds,
                                          (done.stdout + done.stderr).decode(errors="replace")))

    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        for f in [pool.submit(loop, w) for w in range(WORKERS)]:
            f.result()


def record(result, raw):
    """One message as the reader handed it over."""
    raw = raw.replace(b"\r\n", b"\n")
    parsed = email.message_from_bytes(raw)
    _, _, text = raw.partition(b"\n\n")
    result.seen.setdefault(str(parsed["Message-ID"]), []).append(
        (str(parsed["Subject"]), text.decode(errors="replace")))


def read_concurrently(name, to, reader):
    """Runs the deliveries in the background and the reader's pass until
    they are over and a pass finds nothing."""
    result = Result()
    RESULTS[name] = result
    mail_rig.make_maildrop(RIG["spool"], to)
    delivering = threading.Thread(target=deliver_all, args=(to, result))
    deadline = time.monotonic() + 600
    delivering.start()
    try:
        while True:
            over = not delivering.is_alive()
            found = reader(result)
            result.passes += 1
            result.busy_passes += found and not over
            if over and not found:
                break
            if time.monotonic() > deadline:
                raise AssertionError(f"{name} still finds mail after 600 seconds")
    finally:
        delivering.join()
    # Dovecot keeps its own data in a first message of its own.
    box = mailbox.mbox(os.path.join(RIG["spool"], to), create=False)
    try:
        result.left = [m["Message-ID"] for m in box if "X-IMAP" not in m]
    finally:
        box.close()


class Imap:
    """One IMAP session, kept across the passes."""

    def __init__(self):
        self.client = imaplib.IMAP4("127.0.0.1", RIG["port"], timeout=WAIT)
        self.client.login(IMAP_USER, PASSWORD)
        status, _ = self.client.select("INBOX")
        if status != "OK":
            raise AssertionError("SELECT INBOX failed")

    def check(self, response):
        status, data = response
        if status != "OK":
            raise AssertionError(f"IMAP: {status} {data}")
        return data

    def __call__(self, result):
        # NOOP lets the server find new mail; UID FETCH 1:* then lists it.
        self.check(self.client.noop())
        data = self.check(self.client.uid("FETCH", "1:*", "(UID BODY.PEEK[])"))
        found = [(int(re.search(rb"UID (\d+)", item[0]).group(1)), item[1])
                 for item in data if isinstance(item, tuple)]
        uids = [str(uid) for uid, _ in found]
        for _, raw in found:
            record(result, raw)
        if not uids:
            return False
        listed = ",".join(uids)
        # The server answers a flag change with each message's new flags.
        flags = {}
        for item in self.check(self.client.uid("STORE", listed, "+FLAGS", r"(\Seen \Flagged)")):
            m = re.search(rb"UID (\d+) FLAGS \(([^)]*)\)|FLAGS \(([^)]*)\) UID (\d+)", item)
            if m is None:
                result.errors.append(f"STORE: {item!r}")
                continue
            uid = int(m.group(1) or m.group(4))
            flags.setdefault(uid, set()).update((m.group(2) or m.group(3)).split())
        # Now and then Dovecot answers for the first message of the file
        # with its old flags, having read the file again under the change:
        # counted and shown, the messages are marked deleted all the same.
        result.unflagged += sum(not {b"\\Seen", b"\\Flagged"} <= flags.get(uid, set())
                                for uid, _ in found)
        self.check(self.client.uid("STORE", listed, "+FLAGS", r"(\Deleted)"))
        self.check(self.client.expunge())
        return True

    def close(self):
        self.client.logout()


def snail_pass(result):
    """One run of s-nail as the user on its system mailbox: copy
    everything, delete everything."""
    user = pwd.getpwnam(SNAIL_USER)
    path = os.path.join(RIG["spool"], SNAIL_USER)
    out = os.path.join(user.pw_dir, f"copied-{result.passes}")
    done = subprocess.run(
        [mail_rig.find("s-nail"), "-N", "-n", "-Shold", "-Skeep", "-Sfolder=" + user.pw_dir],
        env={"PATH": "/usr/bin:/bin", "HOME": user.pw_dir, "LC_ALL": "C", "MAIL": path,
             "USER": SNAIL_USER, "LOGNAME": SNAIL_USER},
        input=f"copy * {out}\ndelete *\nquit\n".encode(), capture_output=True,
        user=user.pw_uid, group=user.pw_gid, extra_groups=[], timeout=WAIT)
    text = (done.stdout + done.stderr).decode(errors="replace")
    if not os.path.exists(out):
        # The maildrop was empty when s-nail read it; a delivery may have
        # added to it since. A message never copied shows in the final count.
        return False
    if done.returncode != 0:
        result.errors.append(f"s-nail exited with {done.returncode}: {text}")
    box = mailbox.mbox(out, create=False)
    try:
        for m in box:
            record(result, m.as_bytes(unixfrom=False))
    finally:
        box.close()
    os.unlink(out)
    return True


def start_dovecot(work):
    port = mail_rig.free_port()
    d = os.path.join(work, "dovecot")
    for sub in ("run", "state"):
        os.makedirs(os.path.join(d, sub), 0o755)
    conf = os.path.join(d, "dovecot.conf")
    log = os.path.join(d, "log")
    with open(conf, "w") as f:
        f.write(f"""\
protocols = imap
listen = 127.0.0.1
base_dir = {d}/run
state_dir = {d}/state
log_path = {log}
default_internal_user = {SERVICE}
default_internal_group = {SERVICE}
default_login_user = {LOGIN}
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
passdb {{
  driver = static
  args = password={PASSWORD}
}}
userdb {{
  driver = passwd
}}
service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {port}
  }}
  inet_listener imaps {{
    port = 0
  }}
}}
""" + DOVECOT_MAIL.replace("/var/opt/quvtools/spool/mail", RIG["spool"]))
    RIG.update(port=port, dovecot_conf=conf, dovecot_log=log)
    unittest.addModuleCleanup(stop_dovecot)
    run(["/usr/sbin/dovecot", "-c", conf], timeout=WAIT)
    mail_rig.wait_for_port(port, time.monotonic() + WAIT, dovecot_log)


# The maildrop settings, as the README gives them.
DOVECOT_MAIL = """\
mail_location = mbox:~/mail:INBOX=/var/opt/quvtools/spool/mail/%u
mail_privileged_group = mail
mbox_write_locks = fcntl dotlock
mbox_read_locks = fcntl
mbox_lock_timeout = 5 mins
mbox_dotlock_change_timeout = 5 mins
"""


def dovecot_log():
    return mail_rig.read_log(RIG.get("dovecot_log"))


def stop_dovecot():
    if RIG.get("stopped"):
        return
    RIG["stopped"] = True
    run(["/usr/bin/doveadm", "-c", RIG["dovecot_conf"], "stop"], check_status=False)
    RIG["left"] = mail_rig.stop_children(time.monotonic() + WAIT)


def setUpModule():
    work = RIG["work"]
    mail_rig.isolate(ACCOUNTS, RIG["root"])
    ACCOUNTS.add(DELIVERY, system=True)
    ACCOUNTS.add(SERVICE, system=True)
    ACCOUNTS.add(LOGIN, system=True)
    for user in (IMAP_USER, SNAIL_USER):
        home = os.path.join(work, "home", user)
        os.makedirs(home)
        entry = ACCOUNTS.add(user, home=home)
        os.chown(home, entry.pw_uid, entry.pw_gid)
        os.chmod(home, 0o700)
    RIG["prefix"], RIG["spool"] = mail_rig.install_with_spool(os.path.join(work, "install"),
                                                              "128m")

    start_dovecot(work)
    started = time.monotonic()
    imap = Imap()
    try:
        read_concurrently("dovecot", IMAP_USER, imap)
    finally:
        imap.close()
    stop_dovecot()
    RESULTS["dovecot"].errors += [line for line in dovecot_log().splitlines()
                               if re.search(r": (Error|Panic|Fatal|Warning):", line)
                               and "master: Warning: Killed with signal 15 (by pid=" not in line]
    RESULTS["dovecot"].seconds = time.monotonic() - started

    started = time.monotonic()
    read_concurrently("s-nail", SNAIL_USER, snail_pass)
    RESULTS["s-nail"].seconds = time.monotonic() - started
    for name, result in RESULTS.items():
        print(f"{name}: {result.passes} passes in {result.seconds:.0f} s, longest delivery "
              f"{max(d[3] for d in result.deliveries):.1f} s, {result.unflagged} flag changes not "
              "confirmed", flush=True)


class ReadersDuringDeliveries(unittest.TestCase):
    def test_every_delivery_succeeded_within_its_limit(self):
        for name, result in RESULTS.items():
            with self.subTest(reader=name):
                self.assertEqual(len(result.deliveries), WORKERS * PER_WORKER)
                failed = [d for d in result.deliveries if d[2] != 0]
                self.assertEqual(failed[:5], [])
                # -w bounds the wait for the locks; a second more for the rest.
                slow = [d[:4] for d in result.deliveries if d[3] > LIMIT + 1]
                self.assertEqual(slow, [])

    def test_every_message_seen_exactly_once(self):
        expected = {message_id(w, n) for w in range(WORKERS) for n in range(PER_WORKER)}
        for name, result in RESULTS.items():
            with self.subTest(reader=name):
                self.assertEqual(set(result.seen) - expected, set())
                # A message never seen may still be in the maildrop.
                self.assertEqual(sorted(expected - set(result.seen))[:10], [],
                                 f"left in the maildrop: {result.left[:10]}")
                doubled = {k: len(v) for k, v in result.seen.items() if len(v) != 1}
                self.assertEqual(doubled, {})
                self.assertEqual(result.left, [])
                # The reader took mail out while the deliveries went on, not
                # only after them.
                self.assertGreater(result.busy_passes, 1)

    def test_no_message_cut(self):
        for name, result in RESULTS.items():
            with self.subTest(reader=name):
                cut = []
                for w in range(WORKERS):
                    for n in range(PER_WORKER):
                        for subject, text in result.seen.get(message_id(w, n), []):
                            want = body(w, n)
                            # The readers differ on whether the line end
                            # before a separator belongs to the message
                            # before it; nothing else may differ.
                            if (subject != f"load w{w:02} m{n:03}"
                                    or text.rstrip("\n") != want.rstrip("\n")):
                                cut.append((message_id(w, n), subject, len(text), len(want)))
                self.assertEqual(cut[:5], [])

    def test_readers_reported_no_error(self):
        for name, result in RESULTS.items():
            with self.subTest(reader=name):
                self.assertEqual(result.errors, [])

    def test_no_lock_file_or_process_left(self):
        self.assertEqual(sorted(os.listdir(RIG["spool"])), sorted([IMAP_USER, SNAIL_USER]))
        self.assertEqual(RIG["left"], [])
        self.assertEqual(mail_rig.children(), [])


def main():
    return mail_rig.main("mail reader", "it adds users, mounts a tmpfs and runs Dovecot",
                         installed=[("s-nail", "s-nail")], rig=RIG,
                         server=("Dovecot", "quv-readers-", ["dovecot-core", "dovecot-imapd"],
                                 ["usr/sbin/dovecot", "usr/lib/dovecot/imap",
                                  "usr/lib/dovecot/auth"]))


if __name__ == "__main__":
    sys.exit(main())
