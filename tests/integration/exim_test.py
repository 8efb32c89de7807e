#!/usr/bin/env python3
"""dropkeep behind Exim4, as the README configures it: a router that accepts
local users (check_local_user) and a pipe transport that runs the installed
dropkeep as the recipient, `-t -w 2 -- $local_part_data`, with
temp_errors = 75. Exim refuses the sender (tainted data) on a command line,
so the envelope line that the transport writes first (its message_prefix,
"From sender date") names it.

Exim comes from Debian's exim4-base and exim4-daemon-light, unpacked into a
scratch directory (see unpacked_packages.py), and runs with a configuration,
spool, log and loopback port of its own, in a private mount namespace, over
an install of its own whose spool is a small tmpfs. Messages go in over SMTP:
- one for each of two users, one with body lines starting "From ", and one
  for a user who does not exist, which must be bounced;
- with the spool full, a large message for one user, and with the other's
  maildrop locked (fcntl) past the wait limit, one for them: both deferred;
- with the space back and the lock given up, `exim -qff`: both delivered,
  once.
Each maildrop then holds each of its messages once, whole, under one From
line naming the envelope sender, with no ">From" line above its headers.

Needs root (it adds users and mounts a tmpfs); without it, or when Exim
cannot be had, it says so and exits with status 77 (skipped).
"""

import os
import pwd
import re
import sys
import time
import unittest

sys.dont_write_bytecode = True
import mail_rig  # noqa: E402
from mail_rig import ANN, BOB, NOBODY_HERE, run

WAIT = 30
EXIM_USER = "Debian-exim"  # the account the Debian binary is built to run as
COMMENT = "quvtools exim test"
SPOOL_SIZE = "256k"

ACCOUNTS = mail_rig.Accounts(COMMENT)
RIG = {}

FIRST, FULL_DISK, LOCKED = mail_rig.transport_messages()
ORDINARY = FIRST + [("nobody", "", NOBODY_HERE, "Nobody gets this.\n")]
DELIVERED = FIRST + [FULL_DISK, LOCKED]

# The router and the transport, as the README gives them; the test cuts the
# wait to 2 seconds.
EXIM_DELIVERY = """\
begin routers

dropkeep_user:
  driver = accept
  domains = +local_domains
  check_local_user
  transport = dropkeep_pipe

begin transports

dropkeep_pipe:
  driver = pipe
  command = /opt/quvtools/bin/dropkeep -t -- $local_part_data
  current_directory = /
  message_suffix =
  return_path_add
  delivery_date_add
  envelope_to_add
  temp_errors = 75
  log_defer_output
  log_fail_output
"""


def send(messages):
    refused = mail_rig.send_smtp(RIG["port"], messages)
    if refused:
        raise AssertionError(f"refused: {refused}")


def log():
    return mail_rig.read_log(os.path.join(RIG["work"], "log/mainlog"))


def reports():
    """Exim's delivery lines: [(mark, recipient, text)], mark => ** or ==.
    A bounce of the null sender's message is frozen and tried again by the
    queue run, and reported again: once is enough."""
    found = []
    for line in re.findall(r"^\S+ \S+ (\S+ (=>|\*\*|==) ([^@\s<]+)@?\S* (.*))$", log(), re.M):
        if line[1] != "**" or line not in found:
            found.append(line)
    return [line[1:] for line in found]


def wait_for(count, deadline):
    while len(reports()) < count:
        if time.monotonic() > deadline:
            raise AssertionError(f"Exim reported {len(reports())} of {count} deliveries:\n"
                                 + log())
        time.sleep(0.2)


def exim(*args):
    return run(["/usr/sbin/exim4", *args], timeout=WAIT)


def stop_exim():
    if RIG.get("left") is not None:
        return
    pid = RIG.get("pid")
    if pid:
        try:
            os.kill(pid, 15)
        except ProcessLookupError:
            pass
    RIG["left"] = mail_rig.stop_children(time.monotonic() + WAIT)


def setUpModule():
    work = RIG["work"]
    mail_rig.isolate(ACCOUNTS, RIG["root"])
    ACCOUNTS.add(EXIM_USER, system=True)
    for user in (ANN, BOB):
        ACCOUNTS.add(user)
    mail_rig.absent(NOBODY_HERE)
    prefix, RIG["spool"] = mail_rig.install_with_spool(os.path.join(work, "install"), SPOOL_SIZE)

    exim_user = pwd.getpwnam(EXIM_USER)
    for d in ("spool", "log"):
        os.mkdir(os.path.join(work, d), 0o750)
        os.chown(os.path.join(work, d), exim_user.pw_uid, exim_user.pw_gid)
    RIG["port"] = mail_rig.free_port()
    # The configuration file that Debian's binary reads (one named with -C
    # would cost Exim its root privilege): laid over /etc below.
    etc = os.path.join(work, "etc")
    os.makedirs(os.path.join(etc, "exim4"))
    with open(os.path.join(etc, "exim4/exim4.conf"), "w") as f:
        f.write(f"""\
primary_hostname = quvtest.localdomain
domainlist local_domains = localhost
qualify_domain = localhost
spool_directory = {work}/spool
log_file_path = {work}/log/%slog
pid_file_path = {work}/exim.pid
daemon_smtp_ports = {RIG["port"]}
local_interfaces = 127.0.0.1
host_lookup =
keep_environment =
acl_smtp_rcpt = accept_loopback
# Deferred mail waits for the queue run that the test asks for.
queue_run_in_order

begin acl

accept_loopback:
  accept hosts = 127.0.0.1

""" + EXIM_DELIVERY.replace("/opt/quvtools", prefix).replace(" -t ", " -t -w 2 ") + """
begin retry

*  *  F,1d,1h
""")
    mail_rig.overlay(etc, "/etc")
    exim("-bV")
    unittest.addModuleCleanup(lambda: print("Exim log:\n" + log()))
    unittest.addModuleCleanup(stop_exim)
    exim("-bd")
    deadline = time.monotonic() + WAIT
    mail_rig.wait_for_port(RIG["port"], deadline, log)
    with open(os.path.join(work, "exim.pid")) as f:
        RIG["pid"] = int(f.read().split()[0])

    send(ORDINARY)
    wait_for(len(ORDINARY), deadline)

    with mail_rig.full_spool_and_held_lock(RIG["spool"], BOB):
        send([FULL_DISK, LOCKED])
        wait_for(len(ORDINARY) + 2, time.monotonic() + WAIT)
    exim("-qff")
    wait_for(len(ORDINARY) + 4, time.monotonic() + WAIT)
    stop_exim()


class EximDelivery(mail_rig.MaildropChecks, unittest.TestCase):
    RECIPIENTS = (ANN, BOB)
    DELIVERED = DELIVERED
    HEADER = rb"Return-path: <"
    RIG = RIG

    def test_exim_reports_every_delivery(self):
        marks = {}
        for mark, to, _ in reports():
            marks.setdefault(to, []).append(mark)
        self.assertEqual(marks, {ANN: ["=>", "=>", "==", "=>"], BOB: ["=>", "==", "=>"],
                                 NOBODY_HERE: ["**"]})

    def test_unknown_user_is_bounced(self):
        bounced = [text for mark, to, text in reports() if to == NOBODY_HERE]
        self.assertIn("Unrouteable address", bounced[0])
        self.assertFalse(os.path.exists(os.path.join(RIG["spool"], NOBODY_HERE)))

    def test_deferrals_give_their_reasons(self):
        deferred = {to: text for mark, to, text in reports() if mark == "=="}
        for name in (ANN, BOB):
            self.assertIn("returned 75 (could mean temporary error)", deferred[name])
        # dropkeep's reason, logged by log_defer_output.
        output = dict(re.findall(r"<([^@>]+)@localhost>: dropkeep_pipe transport output: (.*)",
                                 log()))
        maildrop = os.path.join(RIG["spool"], "")
        self.assertEqual(output, {
            ANN: f"An error occurred while writing {maildrop}{ANN}",
            BOB: f"{maildrop}{BOB}: no lock within 2 s (fcntl lock held)"})


def main():
    return mail_rig.main("Exim", "it adds users and mounts a tmpfs", rig=RIG,
                         server=("Exim", "quv-exim-", ["exim4-base", "exim4-daemon-light"],
                                 ["usr/sbin/exim4"]))


if __name__ == "__main__":
    sys.exit(main())
