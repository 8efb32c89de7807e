"""What the crash tests of dropkeep share: the deliveries they run, the install
root each runs in, and the checks of a state of the spool directory that a
crash may leave.

A state is {name: Stored(data, uid, gid, mode)}, the regular files of the
spool directory. It is checked as it was written into a scratch tree, and
in one of two phases: before the run's exit, a delivery may be anywhere on
its way; after it, the status the run gave must hold.

    case = case_named("new maildrop")
    root = InstallRoot(work, case, users_for(case))
    ... run dropkeep with root.env(), record what it did ...
    expected = Expected(case, root, entry)
    problems, notes = expected.check(read_tree(root.spool), AFTER_EXIT, zero_pieces=False)
"""

import collections
import os
import pwd
import re
import shutil
import subprocess

SKIPPED = 77
PIECE = 4096
SENDER = "crash@example.org"
OLD_MAIL = b"From ann Mon Jan 01 00:00:00 2001\nSubject: old\n\nAlready here.\n"
EX_TEMPFAIL = 75
# A transport's umask may leave the owner no write bit: a maildrop made then
# has its mode from the run's fchmod, which must reach the disk too.
UMASK = 0o277
CREATED_MODE = 0o600
RUN_LIMIT = 60  # seconds: a run that takes longer hangs

BEFORE_EXIT, AFTER_EXIT = "before exit", "after exit"

DATE = (rb"(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun) (?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
        rb"[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}")
FROM_LINE = re.compile(rb"From " + re.escape(SENDER.encode()) + rb" (" + DATE + rb")\n")

Stored = collections.namedtuple("Stored", "data uid gid mode")

# One delivery: its options, its recipients as (key, the mail in the maildrop
# before the run or None when there is none), the size of the message, and a
# write that fails part way: (call, error, which call of that name on a
# maildrop, counted from 1). The recipient TRANSPORT_USER is a real user,
# which -t needs; the others are names in the spool alone.
Case = collections.namedtuple("Case", "name options recipients size failing_write")
TRANSPORT_USER = "user"
CASES = (
    Case("existing maildrop", (), (("full", OLD_MAIL),), 200, None),
    Case("new maildrop", (), (("new", None),), 200, None),
    Case("existing maildrop, -t", ("-t",), ((TRANSPORT_USER, OLD_MAIL),), 200, None),
    Case("new maildrop, -t", ("-t",), ((TRANSPORT_USER, None),), 200, None),
    Case("three recipients, one created", (),
         (("full", OLD_MAIL), ("new", None), ("empty", b"")), 200, None),
    Case("64 KiB entry", (), (("full", OLD_MAIL),), 64 * 1024, None),
    # The separator and the first 256 KiB of the entry go in, the next
    # write finds the disk full, and the entry is cut back.
    Case("ENOSPC part way, cut back", (), (("full", OLD_MAIL),), 300 * 1024,
         ("write", "ENOSPC", 3)),
)


def case_named(name):
    return next(case for case in CASES if case.name == name)


def message(size):
    """A message of about `size` bytes, with body lines that the From line
    escape changes and some it leaves, and a last line without a newline."""
    lines = [b"Subject: crash\n", b"\n", b">From stays as it is\n"]
    number = 0
    while sum(map(len, lines)) < size:
        lines.append(b"From here on, line %d, is escaped\n" % number if number % 40 == 0 else
                     b"line %d of the body, with some text to fill it out\n" % number)
        number += 1
    return b"".join(lines) + b"the end"


def entry_for(date, text):
    """The entry a delivery of `text` appends: its From line with the date,
    the body with "From " escaped at each line start, and a last newline."""
    body = re.sub(rb"(?m)^From ", b">From ", text)
    return b"From " + SENDER.encode() + b" " + date + b"\n" + body + (
        b"" if body.endswith(b"\n") else b"\n")


def separator(old):
    """What goes before an entry: nothing in an empty maildrop, else an empty
    line after what is there, whatever it ends with."""
    if not old:
        return b""
    return b"\n" if old.endswith(b"\n") else b"\n\n"


def transport_user():
    """The real user that -t delivers to, as (name, uid, gid), or why there is
    none. Root delivers to nobody, so that the maildrop it makes changes
    owner; anyone else to itself."""
    try:
        if os.geteuid() == 0:
            entry = pwd.getpwnam("nobody")
            return (entry.pw_name, entry.pw_uid, entry.pw_gid), None
        return (pwd.getpwuid(os.getuid()).pw_name, os.geteuid(), os.getegid()), None
    except KeyError:
        return None, "no user database entry to deliver to under -t"


def users_for(case):
    """Each recipient key's (user name, uid, gid): for -t the real user,
    otherwise the name alone and the caller's IDs, which a maildrop it makes
    gets."""
    users = {}
    for key, _ in case.recipients:
        if key == TRANSPORT_USER:
            users[key], _ = transport_user()
        else:
            users[key] = (key, os.geteuid(), os.getegid())
    return users


class InstallRoot:
    """A scratch install root with a registry: the maildrops of the case as
    they were before the run, each its user's, in `spool`."""

    def __init__(self, work, case, users, spool=None):
        self.work = work
        self.users = users
        registry = os.path.join(work, "registry", "Machine", "SOFTWARE", "Vestorin", "Tarmel")
        os.makedirs(registry)
        with open(os.path.join(registry, "InstallRoot"), "w") as value:
            value.write(f"1\n{work}/root/")
        os.makedirs(os.path.join(work, "root", "tmp"))
        # The spool directory may be elsewhere, on a file system of its own.
        self.spool = os.path.join(work, "root", "spool", "mail")
        if spool is None:
            os.makedirs(self.spool)
        else:
            os.makedirs(os.path.dirname(self.spool))
            os.symlink(spool, self.spool)
        for key, old in case.recipients:
            if old is not None:
                self.put(key, old)

    def path(self, key):
        return os.path.join(self.spool, self.users[key][0])

    def put(self, key, data):
        _, uid, gid = self.users[key]
        write_file(self.path(key), Stored(data, uid, gid, CREATED_MODE))

    def env(self):
        return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C",
                "QUV_REGISTRY": os.path.join(self.work, "registry"),
                # The leak check stops the process with ptrace, which strace holds.
                "ASAN_OPTIONS": "detect_leaks=0"}

    def command(self, dropkeep, case, keys=None):
        names = [self.users[key][0] for key in keys or [key for key, _ in case.recipients]]
        return [dropkeep, *case.options, "-f", SENDER, *names]


def run(command, stdin, env, cwd):
    """Runs a delivery with the crash tests' umask: (status, standard error)."""
    process = subprocess.run(command, input=stdin, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, env=env, cwd=cwd, umask=UMASK,
                             timeout=RUN_LIMIT)
    return process.returncode, process.stderr.decode(errors="replace")


def expected_status(case):
    """The status of a run whose recipients were all delivered, or all failed."""
    if case.failing_write is None:
        return 0
    return EX_TEMPFAIL if "-t" in case.options else len(case.recipients)


def read_tree(directory):
    """The regular files of a directory as a state."""
    state = {}
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        st = os.lstat(path)
        if not os.path.isfile(path) or os.path.islink(path):
            raise AssertionError(f"{path} is not a regular file")
        with open(path, "rb") as f:
            state[name] = Stored(f.read(), st.st_uid, st.st_gid, st.st_mode & 0o7777)
    return state


def write_tree(state, directory):
    """Makes the directory hold the state, and nothing else."""
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    for name, stored in state.items():
        write_file(os.path.join(directory, name), stored)


def write_file(path, stored):
    with open(path, "wb") as f:
        f.write(stored.data)
    os.chmod(path, stored.mode)
    if (stored.uid, stored.gid) != (os.geteuid(), os.getegid()):
        os.chown(path, stored.uid, stored.gid)


def pieces(offset, data):
    """Bytes at a file offset cut at the file's 4 KiB boundaries, as
    (offset, data) parts."""
    at = 0
    while at < len(data):
        end = min(len(data), at + PIECE - (offset + at) % PIECE)
        yield offset + at, data[at:end]
        at = end


def torn_mismatch(tail, whole, start, zero_pieces):
    """None when `tail`, written at file offset `start`, is `whole` with a
    tail cut off and, where zero_pieces, any of the file's 4 KiB pieces read
    as zero bytes; else where it is not."""
    if len(tail) > len(whole):
        return f"{len(tail) - len(whole)} bytes more than the separator and the entry"
    for offset, piece in pieces(start, tail):
        at = offset - start
        zeros = zero_pieces and piece == bytes(len(piece))
        if piece != whole[at:at + len(piece)] and not zeros:
            return f"the bytes at offset {offset} are not those of the entry"
    return None


class Expected:
    """What a state of the case's spool directory may hold."""

    def __init__(self, case, root, entry, delivered):
        self.recipients = []
        for key, old in case.recipients:
            name, uid, gid = root.users[key]
            self.recipients.append((name, old, (uid, gid)))
        self.entry = entry
        self.delivered = delivered

    def check(self, state, phase, zero_pieces):
        """The problems of a state, and its notes: a lock file is only noted,
        since the next delivery removes a stale one."""
        problems, notes = [], []
        names = set()
        for name, old, owner in self.recipients:
            names.add(name)
            stored = state.get(name)
            base = old or b""
            whole = base + separator(base) + self.entry
            if old and (stored is None or not stored.data.startswith(old)):
                problems.append(f"{name}: the mail that was there before the run is not")
                continue
            if old is not None and stored is None:
                problems.append(f"{name}: the maildrop that was there before the run is gone")
                continue
            if phase == AFTER_EXIT and self.delivered:
                if stored is None:
                    problems.append(f"{name}: delivered, and no maildrop")
                    continue
                if stored.data != whole:
                    problems.append(f"{name}: delivered, and {len(stored.data)} bytes, not the "
                                    f"{len(whole)} of the mail before and the whole entry once")
                if old is None and (stored.uid, stored.gid, stored.mode) != (*owner,
                                                                           CREATED_MODE):
                    problems.append(f"{name}: made by the run with owner {stored.uid}:"
                                    f"{stored.gid} and mode {stored.mode:04o}, not {owner[0]}:"
                                    f"{owner[1]} and {CREATED_MODE:04o}")
            elif stored is not None:
                mismatch = torn_mismatch(stored.data[len(base):], whole[len(base):], len(base),
                                         zero_pieces)
                if mismatch:
                    problems.append(f"{name}: {mismatch}")
        for name in sorted(set(state) - names):
            if name.endswith(".lock") and name[:-len(".lock")] in names:
                notes.append(f"{name} is left")
            else:
                problems.append(f"{name}: a file the run should not have made")
        return problems, notes


def entry_date(data):
    """The date of the first From line of the test's sender in the bytes."""
    found = FROM_LINE.search(data)
    return found.group(1) if found else None


def torn(stored, old, whole):
    """Whether a maildrop ends in an entry that a crash cut off or left with
    zero bytes: neither as it was nor with the whole entry."""
    return stored is not None and stored.data not in (old or b"", whole)


def next_delivery(dropkeep, work, case, key, stored):
    """A delivery to the recipient after a crash left its maildrop as
    `stored`; the problems: its entry must start after an empty line, with
    what was there kept byte for byte."""
    root = InstallRoot(work, case._replace(recipients=()), users_for(case))
    write_file(root.path(key), stored)
    second = message(100).replace(b"crash", b"after the crash")
    status, err = run(root.command(dropkeep, case, [key]), second, root.env(), work)
    with open(root.path(key), "rb") as f:
        after = f.read()
    problems = []
    if status != 0:
        problems.append(f"status {status}: {err.strip()}")
    date = entry_date(after[len(stored.data):])
    wanted = stored.data + separator(stored.data) + entry_for(date or b"?", second)
    if after != wanted:
        cut = after[max(0, len(stored.data) - 4):len(stored.data) + 8]
        problems.append(f"after {len(stored.data)} bytes ending in {stored.data[-4:]!r}, the next "
                        f"entry begins {cut!r}, not after an empty line")
    shutil.rmtree(work, ignore_errors=True)
    return problems
