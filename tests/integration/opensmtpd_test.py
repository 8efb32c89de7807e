#!/usr/bin/env python3
"""dropkeep behind OpenSMTPD, as the README configures it: an mda action that
runs the installed dropkeep as the recipient,
`-t -w 2 -f %{mbox.from} -- %{user.username}`, for the local users of the
domain localhost. smtpd hands the mda the message without an envelope line;
%{mbox.from} is the sender, or MAILER-DAEMON for the null sender.

smtpd comes from Debian's opensmtpd, unpacked into a scratch directory (see
unpacked_packages.py), and runs in the foreground with a configuration and
loopback port of its own, in a private mount namespace, over an install of
its own whose spool is a small tmpfs. The paths built into it are laid over
with scratch directories in that namespace: its queue (/var/spool/smtpd),
its chroot (/var/lib/opensmtpd/empty) and /run, where its control socket
goes. Messages go in over SMTP:
- one for each of two users, one with body lines starting "From ", one from
  the null sender, and one for a user who does not exist, which smtpd must
  refuse;
- with the spool full, a large message for one user, and with the other's
  maildrop locked (fcntl) past the wait limit, one for them: both deferred
  (status 75, a temporary failure);
- with the space back and the lock given up, `smtpctl schedule all`: both
  delivered, once.
Each maildrop then holds each of its messages once, whole, under one From
line naming the envelope sender, with no ">From" line above its headers.

Needs root (it adds users and mounts a tmpfs); without it, or when OpenSMTPD
cannot be had, it says so and exits with status 77 (skipped).
"""

import grp
import os
import re
import subprocess
import sys
import time
import unittest

sys.dont_write_bytecode = True
import mail_rig  # noqa: E402
from mail_rig import ANN, BOB, NOBODY_HERE, SENDER, run

WAIT = 30
# The accounts Debian's binary is built to run as, and the directory it
# chroots its unprivileged processes to.
SMTPD_USER, QUEUE_USER = "opensmtpd", "opensmtpq"
EMPTY = "/var/lib/opensmtpd/empty"
COMMENT = "quvtools opensmtpd test"
SPOOL_SIZE = "256k"

ACCOUNTS = mail_rig.Accounts(COMMENT)
RIG = {}

FIRST, FULL_DISK, LOCKED = mail_rig.transport_messages()
ORDINARY = FIRST + [("a report", "", ANN, "Sent from the null sender.\n")]
REFUSED = ("nobody", SENDER, NOBODY_HERE, "Nobody gets this.\n")
DELIVERED = ORDINARY + [FULL_DISK, LOCKED]

# The action and its match, as the README gives them; the test cuts the
# wait to 2 seconds.
SMTPD_DELIVERY = """\
action "dropkeep" mda "/opt/quvtools/bin/dropkeep -t -f %{mbox.from} -- %{user.username}"
match from any for domain "localhost" action "dropkeep"
"""


def send(messages):
    """Sends each message; the recipients smtpd refused, with its replies."""
    return mail_rig.send_smtp(RIG["port"], messages)


def log():
    return mail_rig.read_log(os.path.join(RIG["work"], "smtpd.log"))


def reports():
    """smtpd's delivery lines: [(result, recipient, stat)], result Ok,
    TempFail or PermFail."""
    return re.findall(r" mda delivery .* to=<([^@>]+)@localhost> .* result=(\w+) stat=(.*)$",
                      log(), re.M)


def results():
    """The results for each recipient in order, a run of temporary failures
    counted as one: smtpd may try again on its own while the test holds the
    lock or the space."""
    found = {}
    for to, result, _ in reports():
        seen = found.setdefault(to, [])
        if not (result == "TempFail" and seen[-1:] == ["TempFail"]):
            seen.append(result)
    return found


def wait_for(done, what, deadline):
    while not done():
        if time.monotonic() > deadline:
            raise AssertionError(f"smtpd did not report {what}:\n" + log())
        time.sleep(0.2)


def stop_smtpd():
    if RIG.get("left") is not None:
        return
    smtpd = RIG.get("smtpd")
    if smtpd:
        smtpd.terminate()
    RIG["left"] = mail_rig.stop_children(time.monotonic() + WAIT)


def scratch_over(path, name, writable=False):
    """Lays a scratch directory named name over path, which gets the
    directories below it that path's own tree lacks; writable: what is made
    there goes to the scratch directory."""
    upper = os.path.join(RIG["work"], name)
    if not writable:
        mail_rig.overlay(upper, path)
        return
    os.makedirs(upper)
    os.makedirs(upper + ".work")
    run(["mount", "-t", "overlay", "-o", f"lowerdir={path},upperdir={upper},workdir={upper}.work",
         "overlay", path])
    unittest.addModuleCleanup(run, ["umount", path], check_status=False)


def setUpModule():
    work = RIG["work"]
    mail_rig.isolate(ACCOUNTS, RIG["root"])
    for user in (SMTPD_USER, QUEUE_USER):
        ACCOUNTS.add(user, system=True, home=EMPTY)
    for user in (ANN, BOB):
        ACCOUNTS.add(user)
    mail_rig.absent(NOBODY_HERE)
    prefix, RIG["spool"] = mail_rig.install_with_spool(os.path.join(work, "install"), SPOOL_SIZE)

    # smtpctl talks to smtpd only as the group of the queue, as the
    # package's postinst sets it up.
    smtpctl = os.path.join(RIG["root"], "usr/sbin/smtpctl")
    os.chown(smtpctl, 0, grp.getgrnam(QUEUE_USER).gr_gid)
    os.chmod(smtpctl, 0o2755)
    # The queue directory, its chroot and the control socket, at the paths
    # built in. smtpd makes the queue's directories and wants it 0711.
    os.makedirs(os.path.join(work, "var-spool/smtpd"))
    os.makedirs(os.path.join(work, "var-lib", EMPTY[len("/var/lib/"):]))
    scratch_over("/var/spool", "var-spool")
    scratch_over("/var/lib", "var-lib")
    queue = os.path.join(work, "queue")
    os.mkdir(queue, 0o711)
    run(["mount", "--bind", queue, "/var/spool/smtpd"])
    unittest.addModuleCleanup(run, ["umount", "/var/spool/smtpd"], check_status=False)
    scratch_over("/run", "run", writable=True)

    RIG["port"] = mail_rig.free_port()
    conf = os.path.join(work, "smtpd.conf")
    with open(conf, "w") as f:
        f.write(f"listen on 127.0.0.1 port {RIG['port']}\n"
                + SMTPD_DELIVERY.replace("/opt/quvtools", prefix).replace(" -t ", " -t -w 2 "))
    run(["/usr/sbin/smtpd", "-n", "-f", conf], timeout=WAIT)
    unittest.addModuleCleanup(lambda: print("smtpd log:\n" + log()))
    unittest.addModuleCleanup(stop_smtpd)
    with open(os.path.join(work, "smtpd.log"), "wb") as out:
        RIG["smtpd"] = subprocess.Popen(["/usr/sbin/smtpd", "-d", "-f", conf],
                                        stdin=subprocess.DEVNULL, stdout=out,
                                        stderr=subprocess.STDOUT)
    deadline = time.monotonic() + WAIT
    mail_rig.wait_for_port(RIG["port"], deadline, log)

    RIG["refused"] = send(ORDINARY + [REFUSED])
    wait_for(lambda: len(reports()) == len(ORDINARY), "the first deliveries", deadline)

    with mail_rig.full_spool_and_held_lock(RIG["spool"], BOB):
        send([FULL_DISK, LOCKED])
        wait_for(lambda: all(results()[to][-1] == "TempFail" for to in (ANN, BOB)),
                 "both deferrals", time.monotonic() + WAIT)
    run(["/usr/sbin/smtpctl", "schedule", "all"], timeout=WAIT)
    wait_for(lambda: all(results()[to][-1] == "Ok" for to in (ANN, BOB)),
             "the deferred deliveries", time.monotonic() + WAIT)
    stop_smtpd()


class OpenSMTPDDelivery(mail_rig.MaildropChecks, unittest.TestCase):
    RECIPIENTS = (ANN, BOB)
    DELIVERED = DELIVERED
    HEADER = rb"(Return-Path|Delivered-To): "
    RIG = RIG

    def test_smtpd_reports_every_delivery(self):
        self.assertEqual(results(), {ANN: ["Ok", "Ok", "Ok", "TempFail", "Ok"],
                                     BOB: ["Ok", "TempFail", "Ok"]})

    def test_unknown_user_is_refused(self):
        self.assertEqual(RIG["refused"], {
            f"{NOBODY_HERE}@localhost":
                (550, f"Invalid recipient: <{NOBODY_HERE}@localhost>".encode())})
        self.assertFalse(os.path.exists(os.path.join(RIG["spool"], NOBODY_HERE)))

    def test_deferrals_give_their_reasons(self):
        # smtpd logs the last line that dropkeep printed.
        deferred = {to: stat for to, result, stat in reports() if result == "TempFail"}
        maildrop = os.path.join(RIG["spool"], "")
        self.assertEqual(deferred, {
            ANN: f'Error (temporary failure: "An error occurred while writing {maildrop}{ANN}")',
            BOB: f'Error (temporary failure: "{maildrop}{BOB}: no lock within 2 s '
                 f'(fcntl lock held)")'})


def main():
    return mail_rig.main("OpenSMTPD", "it adds users and mounts a tmpfs", rig=RIG,
                         server=("OpenSMTPD", "quv-opensmtpd-", ["opensmtpd"],
                                 ["usr/sbin/smtpd", "usr/sbin/smtpctl"]))


if __name__ == "__main__":
    sys.exit(main())
