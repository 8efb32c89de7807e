#!/usr/bin/env python3
"""dropkeep against power loss on a real ext4: its block writes and flushes
logged, and every disk a crash may leave replayed, mounted and checked.

The existing-maildrop and new-maildrop deliveries of the crash test's table
(maildrop_states.CASES) each run on an ext4 of 16 MiB whose spool directory
holds the maildrops as they were. The image is served by qemu-nbd through
its write-logging driver (blklogwrites, which appends every write and flush
that reaches the disk to a log in dm-log-writes' format), exposed again as a
file by nbdfuse, and loop-mounted: the kernel has neither nbd nor device
mapper here, but it has loop devices and FUSE. The log starts at the mount
and ends after the unmount.

A crash keeps every write that a flush has covered and any subset of the
writes after it: for each flush, all subsets of the writes that follow it up
to the next one when there are at most 8, otherwise every prefix of them and
every set with one missing. Each such disk is written into a copy of the
image as it was before the log began, mounted (which replays the journal),
its spool checked as in the crash test with the ordered model's allowances
(a piece of a file may read as zeros), unmounted, and checked with
e2fsck -fn. A disk whose last flush came before the run's exit is checked as
one before the exit; from the last flush before the exit on, as one after
it.

It is a system test: it mounts file systems and attaches loop devices, in a
private mount namespace, and runs only as root with QUV_SYSTEM_TESTS=1;
elsewhere, or without qemu-nbd, nbdfuse, FUSE or loop devices, it says why and
exits with status 77 (skipped).
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))
import system_tests  # noqa: E402
from crash_states_test import Unit, closed_subsets  # noqa: E402
from mail_rig import enter_private_mount_namespace  # noqa: E402
from maildrop_states import (AFTER_EXIT, BEFORE_EXIT, CREATED_MODE, SKIPPED,  # noqa: E402
                             Expected, InstallRoot, Stored, case_named, entry_date, entry_for,
                             expected_status, message, read_tree, run, users_for, write_file)

# The deliveries replayed: a case of the table, and the calls strace skips
# in it (making them return 0 unmade). The one with its fdatasync skipped
# must give bad disks, so that the replay shows it can fail.
RUNS = (("existing maildrop", None), ("new maildrop", None),
        ("existing maildrop", "fdatasync"))
IMAGE_SIZE = 16 << 20
TOOLS = ("qemu-nbd", "nbdfuse", "fusermount3", "losetup", "mount", "umount", "mkfs.ext4",
         "e2fsck")
STEP_LIMIT = 60  # seconds for one tool's run

# The log: a super block (magic, version, entries, sector size), then each
# entry as a sector of its own (sector, sectors, flags, data length), the
# data of a write after it.
LOG_MAGIC = 0x6a736677736872
FLUSH, FUA, DISCARD, MARK = 1, 2, 4, 8


def tool(*command, check=True):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            timeout=STEP_LIMIT)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(command)}: {result.stdout.decode().strip()}")
    return result


def why_not():
    """Why the test cannot run here, or None."""
    if not system_tests.wanted():
        return system_tests.REASON
    if os.geteuid() != 0:
        return "mounting the images needs root"
    missing = [name for name in TOOLS if shutil.which(name) is None]
    if missing:
        return f"{', '.join(missing)} not installed (qemu-utils, libnbd-bin, fuse3, e2fsprogs)"
    if not os.path.exists("/dev/fuse"):
        return "the kernel has no FUSE device"
    if not os.path.exists("/dev/loop-control"):
        return "the kernel has no loop devices"
    return None


def read_log(path):
    """The log's entries as (flags, byte offset, data)."""
    with open(path, "rb") as f:
        log = f.read()
    if len(log) < 28:
        return []
    magic, _, _, sector = struct.unpack_from("<QQQI", log, 0)
    if magic != LOG_MAGIC:
        raise AssertionError(f"{path}: not a write log")
    entries, at = [], sector
    while at + 32 <= len(log):
        first, count, flags, _ = struct.unpack_from("<QQQQ", log, at)
        data = log[at + sector:at + sector + count * sector]
        if len(data) < count * sector:
            break  # written while it was read
        if flags & (DISCARD | MARK):
            raise AssertionError(f"{path}: a discard or mark, which the replay does not know")
        entries.append((flags, first * sector, data))
        at += sector + count * sector
    return entries


def epochs(entries):
    """For each flush and the start: the writes before it, and those in doubt
    after it until the next flush. A write with FUA is on the disk once it
    is done, like the writes before a flush."""
    flushes = [i for i, (flags, _, _) in enumerate(entries) if flags & FLUSH]
    starts = [0] + [i + 1 for i in flushes]
    ends = flushes + [len(entries)]
    for start, end in zip(starts, ends):
        durable = [e for e in entries[:start] if not e[0] & FLUSH]
        doubt = [e for e in entries[start:end] if not e[0] & FLUSH]
        yield durable + [e for e in doubt if e[0] & FUA], [e for e in doubt if not e[0] & FUA]


class Image:
    """The disk image of one case, served and mounted through the write log."""

    def __init__(self, work):
        self.work = work
        self.image = os.path.join(work, "disk.img")
        self.before = os.path.join(work, "before.img")
        self.log = os.path.join(work, "writes.log")
        self.socket = os.path.join(work, "nbd.sock")
        self.fuse = os.path.join(work, "fuse")
        self.mount = os.path.join(work, "mnt")
        self.processes = []
        self.loop = None
        self.mounted = False

    def make(self, old_files):
        """A fresh ext4 holding the spool directory `mail` with the files."""
        with open(self.image, "wb") as f:
            f.truncate(IMAGE_SIZE)
        # Inode tables and the journal are written now, not by the kernel in
        # the background while the log runs.
        tool("mkfs.ext4", "-q", "-F", "-b", "4096", "-E",
             "lazy_itable_init=0,lazy_journal_init=0,nodiscard", self.image)
        os.makedirs(self.mount)
        tool("mount", "-o", "loop", self.image, self.mount)
        os.mkdir(os.path.join(self.mount, "mail"))
        for name, stored in old_files.items():
            write_file(os.path.join(self.mount, "mail", name), stored)
        tool("umount", self.mount)
        shutil.copyfile(self.image, self.before)

    def serve(self):
        """Mounts the image through the write log."""
        open(self.log, "wb").close()
        options = (f"driver=blklogwrites,file.driver=file,file.filename={self.image},"
                   f"log.driver=file,log.filename={self.log}")
        self.processes.append(subprocess.Popen(["qemu-nbd", "--image-opts", options, "-k",
                                                self.socket], stdout=subprocess.DEVNULL))
        wait_for(lambda: os.path.exists(self.socket), "qemu-nbd's socket")
        os.mkdir(self.fuse)
        disk = os.path.join(self.fuse, "disk")
        self.processes.append(subprocess.Popen(["nbdfuse", disk, "--unix", self.socket],
                                               stdout=subprocess.DEVNULL))
        wait_for(lambda: os.path.exists(disk), "nbdfuse's file")
        self.loop = tool("losetup", "-f", "--show", disk).stdout.decode().strip()
        tool("mount", "-t", "ext4", self.loop, self.mount)
        self.mounted = True

    def stop(self):
        """Unmounts and ends the servers, in that order: a loop device whose
        file went first would be left behind."""
        if self.mounted:
            tool("umount", self.mount, check=False)
            self.mounted = False
        if self.loop:
            tool("losetup", "-d", self.loop, check=False)
            wait_for(lambda: not os.path.exists(f"/sys/block/{os.path.basename(self.loop)}"
                                                "/loop/backing_file"), "the loop device to go")
            self.loop = None
        if os.path.ismount(self.fuse):
            tool("fusermount3", "-u", self.fuse, check=False)
        for process in reversed(self.processes):
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.terminate()
                process.wait(timeout=10)
        self.processes = []


def wait_for(ready, what, limit=10):
    deadline = time.monotonic() + limit
    while not ready():
        if time.monotonic() > deadline:
            raise AssertionError(f"no {what} within {limit} s")
        time.sleep(0.02)


def replay(image, entries, path):
    """A copy of the image as it was before the log, with the writes."""
    shutil.copyfile(image.before, path)
    with open(path, "r+b") as f:
        for _, offset, data in entries:
            f.seek(offset)
            f.write(data)


def check_disk(path, mount, expected, phase):
    """Mounts a replayed disk and checks its spool, then the file system; the
    problems and the notes."""
    mounted = tool("mount", "-o", "loop", path, mount, check=False)
    if mounted.returncode != 0:
        return [f"the disk does not mount: {mounted.stdout.decode().strip()}"], []
    try:
        problems, notes = expected.check(read_tree(os.path.join(mount, "mail")), phase,
                                         zero_pieces=True)
    finally:
        tool("umount", mount)
    checked = tool("e2fsck", "-fn", path, check=False)
    if checked.returncode != 0:
        problems.append(f"e2fsck -fn: status {checked.returncode}: "
                        f"{checked.stdout.decode().strip()[-300:]}")
    return problems, notes


def replay_case(dropkeep, wrapper, work, name):
    """The problems of the case's disks, and how many disks and bad ones."""
    case = case_named(name)
    users = users_for(case)
    image = Image(work)
    image.make({users[key][0]: Stored(old, *users[key][1:], CREATED_MODE)
                for key, old in case.recipients if old is not None})
    root = InstallRoot(os.path.join(work, "install"), case._replace(recipients=()), users,
                       spool=os.path.join(image.mount, "mail"))
    try:
        image.serve()
        status, err = run(wrapper + root.command(dropkeep, case), message(case.size),
                          root.env(), work)
        flushes_at_exit = sum(1 for flags, _, _ in read_log(image.log) if flags & FLUSH)
        live = {key: open(root.path(key), "rb").read() for key, _ in case.recipients}
    finally:
        image.stop()
    problems = []
    if status != expected_status(case):
        problems.append(f"status {status}: {err.strip()}")
    date = entry_date(b"".join(live.values()))
    if date is None:
        return problems + ["no From line of the test's sender in the maildrops"], 0, 0
    expected = Expected(case, root, entry_for(date, message(case.size)), delivered=status == 0)

    entries = read_log(image.log)
    states = bad = 0
    notes = set()
    disk, mount = os.path.join(work, "state.img"), os.path.join(work, "state")
    os.mkdir(mount)
    for number, (durable, doubt) in enumerate(epochs(entries)):
        phase = AFTER_EXIT if number >= flushes_at_exit else BEFORE_EXIT
        units = [Unit(i, i, None) for i in range(len(doubt))]
        for chosen in closed_subsets(units):
            replay(image, durable + [doubt[i] for i in sorted(chosen)], disk)
            found, noted = check_disk(disk, mount, expected, phase)
            states += 1
            notes.update(noted)
            if found:
                bad += 1
                if bad <= 3:
                    problems.append(f"after flush {number} ({phase}), {len(chosen)} of the "
                                    f"{len(doubt)} writes after it: {'; '.join(found)}")
    print(f"    {len(entries)} log entries, "
          f"{sum(1 for f, _, _ in entries if f & FLUSH)} of them flushes "
          f"({flushes_at_exit} before the exit): {states} disks, {bad} bad" +
          (f"; noted: {', '.join(sorted(notes))}" if notes else ""))
    return problems, states, bad


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dropkeep", required=True)
    args = parser.parse_args()
    why = why_not()
    if why:
        print(f"SKIPPED: {why}")
        return SKIPPED
    enter_private_mount_namespace()
    started = time.monotonic()
    work = os.path.realpath(tempfile.mkdtemp(prefix="dropkeep_ext4."))
    os.chmod(work, 0o755)
    strace = shutil.which("strace")
    failures = []
    try:
        for number, (name, skipped) in enumerate(RUNS):
            label = name + (f", {skipped} skipped" if skipped else "")
            if skipped and strace is None:
                print(f"[{label}] SKIPPED: strace is not installed")
                continue
            wrapper = [strace, "-f", "-o", "/dev/null", "-e",
                       f"inject={skipped}:retval=0"] if skipped else []
            case_work = os.path.join(work, f"run{number}")
            os.makedirs(case_work)
            print(f"[{label}]")
            problems, _, bad = replay_case(os.path.abspath(args.dropkeep), wrapper, case_work,
                                           name)
            if skipped:
                problems = [p for p in problems if p.startswith("status")]
                if bad == 0:
                    problems.append("the replay found no bad disk")
            for problem in problems:
                print(f"    PROBLEM: {problem}")
            if problems:
                failures.append(label)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{len(RUNS)} runs in {time.monotonic() - started:.1f} s: "
          + ("; ".join(failures) or "no problem"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
