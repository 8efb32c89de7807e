#!/usr/bin/env python3
"""dropkeep with one system call failing at a time.

One delivery to three recipients (a maildrop with an entry, a missing one and
an empty one) runs once under strace to list every system call it makes. It
is then run again once for each occurrence of each call that matters, with
exactly that occurrence failing (strace -e inject=NAME:error=ERRNO:when=N),
each run in an install root of its own. A call that only an error path makes
(the cut-back after a failed write, say) is failed in turn on top of the
failure that led to it. After every run:

- the status is the number of recipients whose maildrop did not gain exactly
  one whole entry, or 1 with the message of an error that ends the run;
- a recipient counted as failed has its maildrop as it was, or its failed
  cut-back is reported;
- no temporary file and no process is left, nothing died by a signal, and
  no sanitizer reported an error (in the sanitizer build).

The same is done with -vvv, where the spool copy has a name that is removed at
once. The clean runs must also sync each maildrop before its lock goes, and the
spool directory after creating a maildrop.

The same again with -t, the mode for a mail transport, run as root: the
recipients are accounts made for the test (and removed at its end), whose
maildrops belong to them (mode 0600 and 0660), and the run has a umask that
leaves the owner no write bit. The calls to fail add fchown and fchmod of the
maildrop made for its recipient, and the dot lock's calls; the making of a
dot lock is also failed with EEXIST (held for a moment) and EACCES (refused),
which must cost nothing. After every run:

- the status is 0 when every recipient gained one whole entry and none was
  counted as failed, 67 (EX_NOUSER) when every failure reported is "no such
  local user", and 75 (EX_TEMPFAIL) otherwise, also after the messages that
  end the run;
- none of the real users is reported as no such local user;
- no NAME.lock is left in the spool directory, every maildrop there belongs
  to its recipient (uid and group) with its mode (0600 for the one made), and
  the one made is not left when nothing was written to it, unless its removal
  failed and says so;
- the rest as above.

The clean run must take every recipient's dot lock. Beside the others, one
run under -t -w 5 finds the first recipient's dot lock there at every try and
gone when looked at (strace -P fails the openat calls of that path alone): it
must give that recipient up within the limit, with status 75, its maildrop as
it was and no lock left, and serve the others.

Without strace, or where ptrace is refused, it says so and exits with status
77 (skipped). Not run as root, or without QUV_SYSTEM_TESTS=1 (the transport
mode runs make accounts), it says that the transport mode runs are skipped
and why, and runs the others.
"""

import argparse
import concurrent.futures
import difflib
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# The tests that change the machine run only when asked for.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import processes  # noqa: E402
from accounts import Accounts  # noqa: E402
import system_tests  # noqa: E402

SKIPPED = 77
RUN_LIMIT = 60  # seconds: a run that takes longer hangs
EX_NOUSER = 67
EX_TEMPFAIL = 75
RECIPIENTS = ("full", "missing", "empty")
OLD_MAIL = "From ann Mon Jan 01 00:00:00 2001\nSubject: old\n\nAlready here.\n"
OLD = {"full": OLD_MAIL, "missing": None, "empty": ""}

# (name, options): the anonymous spool copy, the named one at -vvv, and the
# mode for a mail transport, which delivers to real users only.
TRANSPORT = "transport mode"
SCENARIOS = (("anonymous spool copy", []), ("named spool copy", ["-vvv"]), (TRANSPORT, ["-t"]))

# The accounts that transport mode delivers to, one for each recipient, and
# the modes of the maildrops they already have. An account with this comment
# was made by this test, and one left by a run cut short is taken over.
ACCOUNTS = {"full": "quvfifull", "missing": "quvfimissing", "empty": "quvfiempty"}
ACCOUNT_COMMENT = "quvtools fault injection test"
MODES = {"full": 0o600, "empty": 0o660}
CREATED_MODE = 0o600
# Transport mode runs under a umask that leaves the owner no write bit, so
# that a maildrop it makes has its mode from the run and not from the umask.
TRANSPORT_UMASK = 0o277
# A dot lock that keeps coming and going is given up within -w seconds.
CHURN_WAIT = 5

# The failures tried on each call. EIO and ENOSPC on all of them; EINTR where
# a signal can cut the call short; EAGAIN where a non-blocking descriptor or a
# lease gives it; ENOLCK for the lock; the refusals that send a copy_file_range
# or a sendfile back to plain reads and writes.
BASE = ("EIO", "ENOSPC")
CALLS = {
    "read": BASE + ("EINTR", "EAGAIN"),
    "pread64": BASE + ("EINTR",),
    "readv": BASE + ("EINTR", "EAGAIN"),
    "write": BASE + ("EINTR", "EAGAIN"),
    "pwrite64": BASE + ("EINTR",),
    "writev": BASE + ("EINTR", "EAGAIN"),
    "open": BASE + ("EINTR", "EAGAIN"),
    "openat": BASE + ("EINTR", "EAGAIN"),
    "creat": BASE + ("EINTR",),
    "fstat": BASE,
    "newfstatat": BASE,
    "stat": BASE,
    "lstat": BASE,
    "statx": BASE,
    "fcntl": BASE + ("EINTR", "EAGAIN", "ENOLCK"),
    "flock": BASE + ("EINTR", "ENOLCK"),
    "lseek": BASE,
    "ftruncate": BASE + ("EINTR",),
    "fsync": BASE + ("EINTR",),
    "fdatasync": BASE + ("EINTR",),
    "sync_file_range": BASE,
    "close": BASE + ("EINTR",),
    "unlink": BASE,
    "unlinkat": BASE,
    "fchown": ("EIO", "EPERM", "EDQUOT"),
    "fchmod": ("EIO", "EPERM"),
    "linkat": BASE,
    "renameat": BASE,
    "renameat2": BASE,
    "copy_file_range": BASE + ("EINTR", "EXDEV", "ENOSYS", "EOPNOTSUPP"),
    "sendfile": BASE + ("EINTR", "EINVAL", "ENOSYS"),
    "splice": BASE + ("EINTR", "EINVAL"),
    "poll": ("EINTR", "ENOMEM"),
    "ppoll": ("EINTR", "ENOMEM"),
}

WRITES = {"write", "writev", "pwrite64", "pwritev", "pwritev2", "copy_file_range", "sendfile",
          "splice"}
SYNCS = {"fsync", "fdatasync"}

# More failures for the making of a dot lock: one held by another for a
# moment, and a directory that refuses lock files. Both must cost nothing.
DOT_LOCK_ERRNOS = ("EEXIST", "EACCES")

# Calls with a directory descriptor and a path: the path is what they work on.
AT_CALLS = {"openat", "newfstatat", "statx", "unlinkat", "linkat", "renameat", "renameat2",
            "faccessat", "faccessat2", "readlinkat", "mkdirat", "fchmodat", "utimensat"}
PATH_CALLS = {"open", "creat", "stat", "lstat", "unlink", "rename", "access", "link", "readlink",
              "mkdir", "chmod", "truncate"}

# Occurrences that are not failed on purpose, by what they work on:
# - the shared objects and the loader's cache, read by the dynamic loader
#   before main (or by a name service module the C library loads): a failure
#   there ends the program before it is ours, with the loader's own message;
# - the registry value: a failed read leaves no install root, and by design
#   the program then uses the host's own paths, outside this test's root;
# - the process's own files in /proc, which the sanitizer runtimes read.
NOT_FAILED = re.compile(r'(\.so(\.[0-9]+)*|/etc/ld\.so\.(cache|preload))(>|$)|^RUN/registry/|'
                        r'^[0-9]*<?/proc/')

# Messages that end the run with status 1. The spooler's leave every maildrop
# as it was; the delivery's leave the recipients before as served and the
# ones after as they were.
SPOOL_FATAL = ("fgets(stdin): ", "fflush(): ", "fopen(tempfile): ", "tempnam: ", "fseek failed\n")
DELIVERY_FATAL = (
    "An error occurred while reading the temp file containing the mail message;\n"
    "mail may or may not have been sent. Terminating.\n",
    "fseek on temp file failed\n",
)

DATE = (r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
        r"[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}")


def message():
    """Over 256 KiB, so the body takes more than one read and one write, with
    lines that need the escape and some that do not. Every line is shorter
    than a 2047-byte piece, so the escape is a rule on line starts; the last
    line has no newline, so the program adds one."""
    lines = ["Subject: faults\n", "\n", ">From stays as it is\n", "From: not escaped\n"]
    for i in range(5500):
        lines.append(f"From here on, line {i}, is escaped\n" if i % 50 == 0 else
                     f"line {i} of the body, with some text to fill it out\n")
    return "".join(lines) + "the end, without a newline"


MESSAGE = message()
BODY = re.sub(r"(?m)^From ", ">From ", MESSAGE) + "\n"


def senders():
    uid = os.getuid()
    names = [f"(uid {uid})"]  # the user database may fail to answer
    try:
        names.append(pwd.getpwuid(uid).pw_name)
    except KeyError:
        pass
    return names


ENTRY = re.compile(r"From (" + "|".join(re.escape(s) for s in senders()) + ") " + DATE +
                   r"\n" + re.escape(BODY) + r"\Z")


# ------------------------------------------------------------ traces


class Call:
    def __init__(self, name, args, result):
        self.name = name
        self.args = args
        self.result = result
        self.injected = result.endswith("(INJECTED)")
        self.target = target(name, args)

    def __str__(self):
        return f"{self.name}({self.args[:100]}) = {self.result}"


def quoted(text):
    m = re.search(r'"((?:[^"\\]|\\.)*)"', text)
    return m.group(1) if m else ""


def target(name, args):
    """What the call works on: a path, or a descriptor as strace -y shows it."""
    first = args.split(", ", 1)[0]
    if name in PATH_CALLS:
        return quoted(args)
    if name in AT_CALLS:
        rest = args.split(", ", 1)[1] if ", " in args else ""
        path = quoted(rest)
        if path:
            return path
    return first


LINE = re.compile(r"^(\d+) +(\w+)\((.*)\) += (.*)$")
EXIT = re.compile(r"^(\d+) +\+\+\+ (exited with (\d+)|killed by (SIG\w+).*) \+\+\+$")


def normalise(text, run_dir):
    """The same call in another run, or with another name from tempnam."""
    text = text.replace(run_dir, "RUN")
    text = re.sub(r"#[0-9]+", "#N", text)
    text = re.sub(r":\[[0-9]+\]", ":[N]", text)
    text = re.sub(r"/tmpf[A-Za-z0-9]{6}", "/tmpfXXXXXX", text)
    return re.sub(r"MDA[^/\">]*", "MDA*", text)


def what(target):
    """The file a descriptor shows, whatever its number, and whether or not
    another process has removed it meanwhile (/etc/passwd, say)."""
    return re.sub(r"^[0-9]+<", "<", target).removesuffix("(deleted)")


UNFINISHED = re.compile(r"^(\d+) +(.*) <unfinished \.\.\.>$")
RESUMED = re.compile(r"^(\d+) +<\.\.\. \w+ resumed>(.*)$")


def parse_trace(path, run_dir):
    calls, exits, killed = [], [], []
    pending = {}  # a call that another process's line cut in two, by process
    with open(path, errors="replace") as trace:
        for line in trace:
            line = line.rstrip("\n")
            m = UNFINISHED.match(line)
            if m:
                pending[m.group(1)] = m.group(2)
                continue
            m = RESUMED.match(line)
            if m and m.group(1) in pending:
                line = f"{m.group(1)} {pending.pop(m.group(1))}{m.group(2)}"
            m = LINE.match(line)
            if m:
                call = Call(m.group(2), m.group(3), m.group(4))
                call.path = call.target
                call.args = normalise(call.args, run_dir)
                call.target = normalise(call.target, run_dir)
                calls.append(call)
                continue
            m = EXIT.match(line)
            if m:
                if m.group(4):
                    killed.append(m.group(4))
                else:
                    exits.append(int(m.group(3)))
    return calls, exits, killed


def ordinals(calls):
    """Each call with its number among the calls of its name, from 1."""
    seen = {}
    for call in calls:
        seen[call.name] = seen.get(call.name, 0) + 1
        yield seen[call.name], call


# ------------------------------------------------------------- runs


class Run:
    """One run of the delivery and what it left."""

    def __init__(self, scenario, faults, expected, accounts):
        self.scenario = scenario
        self.transport = scenario == TRANSPORT
        # Each recipient's user name, and in transport mode its (uid, gid).
        self.accounts = accounts if self.transport else {}
        self.users = ACCOUNTS if self.transport else {name: name for name in RECIPIENTS}
        self.faults = faults  # [(name, errno, when)]
        self.expected = expected  # [target of each injected call]
        self.status = None
        self.signal = None
        self.stderr = ""
        self.calls = []
        self.killed = []
        self.maildrops = {}
        self.owners = {}  # (uid, gid, mode) of each maildrop there after the run
        self.locks = []  # dot locks left in the spool directory
        self.leftovers = []
        self.stray = []
        self.hung = False
        self.problems = []

    def injections(self):
        return " ".join(f"-e inject={n}:error={e}:when={w}" for n, e, w in self.faults)


def make_root(run_dir, run):
    registry = os.path.join(run_dir, "registry", "Machine", "SOFTWARE", "Vestorin", "Tarmel")
    os.makedirs(registry)
    with open(os.path.join(registry, "InstallRoot"), "w") as value:
        value.write(f"1\n{run_dir}/root/")
    for d in ("root/tmp", "root/spool/mail", "tmpdir"):
        os.makedirs(os.path.join(run_dir, d))
    for name, text in OLD.items():
        if text is not None:
            path = os.path.join(run_dir, "root/spool/mail", run.users[name])
            with open(path, "w") as f:
                f.write(text)
            if run.transport:
                os.chown(path, *run.accounts[name])
                os.chmod(path, MODES[name])


def session_processes(sid):
    """The processes still in the run's session."""
    # The session comes after state, ppid and pgrp.
    return [pid for pid, fields in processes.listed() if int(fields[3]) == sid]


def deliver(args, run_dir, scenario, faults, expected, trace_all=False, tracing=None,
            options=(), limit=RUN_LIMIT):
    """One run; `tracing` replaces the choice of calls to trace and fail,
    and `options` are added to the scenario's."""
    run = Run(scenario, faults, expected, args.accounts)
    run.directory = run_dir
    run.limit = limit
    make_root(run_dir, run)
    trace_path = os.path.join(run_dir, "trace")
    # Without address randomisation the sanitizer runtimes read the same
    # bytes of /proc/self/maps in every run, so the calls stay the same.
    command = args.setarch + [args.strace, "-f", "-y", "-s", "24", "-o", trace_path]
    if tracing is not None:
        command += tracing(run_dir)
    elif not trace_all:
        command += ["-e", "trace=%file,%desc"]
    for name, errno, when in faults:
        command += ["-e", f"inject={name}:error={errno}:when={when}"]
    command += [args.dropkeep] + dict(SCENARIOS)[scenario] + list(options)
    command += [run.users[name] for name in RECIPIENTS]
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "LC_ALL": "C",
        "QUV_REGISTRY": os.path.join(run_dir, "registry"),
        "TMPDIR": os.path.join(run_dir, "tmpdir"),
        # The leak check stops the process with ptrace, which strace holds.
        "ASAN_OPTIONS": "detect_leaks=0",
    }
    began = time.monotonic()
    with open(args.message) as stdin:
        process = subprocess.Popen(command, stdin=stdin, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, env=env, cwd=run_dir,
                                   start_new_session=True,
                                   umask=TRANSPORT_UMASK if run.transport else -1)
        try:
            _, err = process.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            run.hung = True
            os.killpg(process.pid, signal.SIGKILL)
            _, err = process.communicate()
    run.elapsed = time.monotonic() - began
    run.stray = session_processes(process.pid)
    for pid in run.stray:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    run.stderr = err.decode(errors="replace")
    run.calls, exits, run.killed = parse_trace(trace_path, run_dir)
    if exits:
        run.status = exits[-1]
    if process.returncode < 0:
        run.signal = signal.Signals(-process.returncode).name
    spool_dir = os.path.join(run_dir, "root/spool/mail")
    for name in RECIPIENTS:
        path = os.path.join(spool_dir, run.users[name])
        try:
            with open(path, errors="replace") as f:
                run.maildrops[name] = f.read()
                st = os.fstat(f.fileno())
                run.owners[name] = (st.st_uid, st.st_gid, st.st_mode & 0o7777)
        except FileNotFoundError:
            run.maildrops[name] = None
    run.locks = sorted(f"RUN/root/spool/mail/{entry}" for entry in os.listdir(spool_dir)
                       if entry.endswith(".lock"))
    for d in ("root/tmp", "tmpdir"):
        for entry in os.listdir(os.path.join(run_dir, d)):
            run.leftovers.append(os.path.join(run_dir, d, entry))
    # A file the run made elsewhere, such as a fallback temporary file in the
    # host's /tmp, is looked for by its name in the trace; one in the host's
    # temporary directory is removed.
    mail_dir = os.path.join(run_dir, "root/spool/mail/")
    for call in run.calls:
        if (call.name in ("open", "openat", "creat") and "O_CREAT" in call.args and
                call.result[:1].isdigit() and not call.path.startswith(mail_dir) and
                os.path.lexists(call.path) and call.path not in run.leftovers):
            run.leftovers.append(call.path)
            if os.path.dirname(call.path) in ("/tmp", tempfile.gettempdir()):
                os.unlink(call.path)
    run.stderr = run.stderr.replace(run_dir, "RUN")
    run.leftovers = [p.replace(run_dir, "RUN") for p in run.leftovers]
    return run


# ----------------------------------------------------------- checks


def outcome(name, after):
    """'whole' when the maildrop gained exactly one whole entry, 'unchanged'
    when it is as it was (a missing maildrop may have been made and cut back
    to nothing), else 'partial'."""
    before = OLD[name]
    if after == before or (before is None and after == ""):
        return "unchanged"
    if after is None:
        return "partial"
    base = before or ""
    separator = "\n" if base else ""
    if after.startswith(base + separator) and ENTRY.match(after[len(base + separator):]):
        return "whole"
    return "partial"


def maildrop_path(run, name):
    return f"RUN/root/spool/mail/{run.users[name]}"


def transient(run):
    """Failures that must cost nothing: a non-blocking or interrupted read of
    standard input waits and reads again, and an open of an existing maildrop
    that meets a lease opens it again and waits for the lease to go. A dot
    lock that another held for a moment is waited for, and one that the
    directory refuses is done without."""
    if len(run.faults) != 1:
        return False
    name, errno, _ = run.faults[0]
    target = run.expected[0]
    if name in ("read", "readv") and errno in ("EAGAIN", "EINTR") and target.startswith("0<"):
        return True
    if name == "openat" and errno in DOT_LOCK_ERRNOS and target.endswith(".lock"):
        return True
    return (name in ("open", "openat") and errno == "EAGAIN" and
            target in (maildrop_path(run, "full"), maildrop_path(run, "empty")))


def counted_whole(run, name):
    """A whole entry that may still be counted as failed: its write error is
    reported, and either its cut-back failed (reported too), or the close of
    the maildrop failed, after which the entry may or may not be in the file.
    A transport that retries then delivers twice, which is better than losing
    the message."""
    path = maildrop_path(run, name)
    if f"An error occurred while writing {path}\n" not in run.stderr:
        return False
    closed = any(n == "close" and t.endswith(f"<{path}>") for (n, _, _), t in
                 zip(run.faults, run.expected))
    return closed or f"An error occurred while truncating {path}\n" in run.stderr


def must_count(run):
    """The recipients whose delivery an injected failure must cost: a failed
    sync of the maildrop (or of its directory, after creating it) leaves an
    entry that is not known to be on disk, and a failed close one that may
    not be in the file."""
    names = []
    current = None  # the maildrop being delivered to
    for call in run.calls:
        for name in RECIPIENTS:
            if opened(call, maildrop_path(run, name)):
                current = name
        if not call.injected:
            continue
        for name in RECIPIENTS:
            if (call.name in SYNCS or call.name == "close") and call.target.endswith(
                    f"<{maildrop_path(run, name)}>"):
                names.append((name, call.name))
        if call.name in SYNCS and call.target.endswith("<RUN/root/spool/mail>") and current:
            names.append((current, call.name))
    return names


def check(run):
    p = run.problems
    if run.hung:
        p.append(f"did not finish within {run.limit} seconds")
    if run.signal or run.killed:
        p.append(f"died by a signal: {run.signal or ', '.join(run.killed)}")
    if run.stray:
        p.append(f"processes left: {run.stray}")
    if "Sanitizer" in run.stderr or "runtime error: " in run.stderr:
        p.append("a sanitizer report on standard error")
    if run.status is None:
        p.append("no exit status in the trace")
        return

    # The injections landed where the listing said.
    for (name, errno, when), expected in zip(run.faults, run.expected):
        numbered = [c for n, c in ordinals(run.calls) if c.name == name and n == when]
        if not numbered:
            p.append(f"the trace has no call {name} number {when}")
        elif not numbered[0].injected or what(numbered[0].target) != what(expected):
            p.append(f"{name} number {when} is {numbered[0]}, not the listed call on {expected}")

    outcomes = {name: outcome(name, run.maildrops[name]) for name in RECIPIENTS}
    entries = {run.maildrops[n][len(OLD[n] or ""):].lstrip("\n") for n in RECIPIENTS
               if outcomes[n] == "whole"}
    if len(entries) > 1:
        p.append("the recipients' entries differ")

    for name in RECIPIENTS:
        if outcomes[name] == "partial":
            truncating = f"An error occurred while truncating {maildrop_path(run, name)}\n"
            if truncating not in run.stderr:
                p.append(f"{name}: neither one whole entry nor as it was, and no failed "
                         f"cut-back reported")

    spool_fatal = [m for m in SPOOL_FATAL if m in run.stderr]
    delivery_fatal = [m for m in DELIVERY_FATAL if m in run.stderr]
    if spool_fatal or delivery_fatal:
        # A transport tries such a message again later.
        if run.status != (EX_TEMPFAIL if run.transport else 1):
            p.append(f"status {run.status} after a message that ends the run")
        if spool_fatal:
            for name in RECIPIENTS:
                if run.maildrops[name] != OLD[name]:
                    p.append(f"{name}: touched although the message could not be spooled")
        # Recipients are served in order until the run ends: none after one
        # that was left as it was.
        order = [outcomes[n] for n in RECIPIENTS]
        if "unchanged" in order and "whole" in order[order.index("unchanged"):]:
            p.append("a recipient was served after the run should have ended")
    else:
        failed = [n for n in RECIPIENTS if outcomes[n] != "whole" or counted_whole(run, n)]
        if run.transport:
            wanted = transport_status(run, failed)
            if run.status != wanted:
                p.append(f"status {run.status}, not {wanted}, with " +
                         (", ".join(failed) + " failed" if failed else "every recipient served"))
        elif run.status != len(failed):
            p.append(f"status {run.status}, but {len(failed)} recipients did not gain one "
                     f"whole entry")
    for name, call in must_count(run):
        if outcomes[name] == "whole" and not counted_whole(run, name):
            p.append(f"{name}: the failed {call} was not counted")
    if transient(run) and run.status != 0:
        p.append(f"{run.faults[0][1]} on this call must be waited out, not cost a recipient")

    for path in run.leftovers:
        if f"{path}: " not in run.stderr:
            p.append(f"temporary file left without a report: {path}")
    if run.transport:
        check_transport(run, outcomes)


def transport_status(run, failed):
    """0 when every recipient was served; EX_NOUSER only when every failure
    will fail again the same way, else EX_TEMPFAIL."""
    if not failed:
        return 0
    if all(f"Not delivering to {run.users[n]}; no such local user.\n" in run.stderr
           for n in failed):
        return EX_NOUSER
    return EX_TEMPFAIL


def removal_reported(run, path):
    """Whether a failure to remove the file was reported, as "PATH: error"."""
    return re.search(rf"^{re.escape(path)}: (?!not owned by |no maildrop; |no lock within |"
                     rf"replaced while being locked; )", run.stderr,
                     re.MULTILINE) is not None


def check_transport(run, outcomes):
    """No dot lock is left, every maildrop belongs to its recipient, and one
    made by the run that nothing was written to is not left behind: a file
    whose removal failed, and says so, is all that may stay otherwise."""
    p = run.problems
    for lock in run.locks:
        if not removal_reported(run, lock):
            p.append(f"dot lock left without a report: {lock}")
    for name, (uid, gid, mode) in run.owners.items():
        path = maildrop_path(run, name)
        if removal_reported(run, path):
            continue
        if (uid, gid) != run.accounts[name]:
            p.append(f"{name}: owned by {uid}:{gid}, not by its recipient "
                     f"{run.accounts[name][0]}:{run.accounts[name][1]}")
        if mode != MODES.get(name, CREATED_MODE):
            p.append(f"{name}: mode {mode:04o}, not {MODES.get(name, CREATED_MODE):04o}")
    # Every recipient is a real user: a failure to read the user database
    # must never pass for an answer that bounces the message.
    for name in RECIPIENTS:
        if f"Not delivering to {run.users[name]}; no such local user.\n" in run.stderr:
            p.append(f"{name}: reported as no such local user")
    path = maildrop_path(run, "missing")
    written = any(c.name in WRITES and f"{path}>" in c.args for c in run.calls)
    # When neither fstat nor lseek can tell its size, the run cannot know
    # that no other delivery wrote to it meanwhile, and keeps it.
    unmeasured = any(c.injected and c.name == "lseek" and c.target.endswith(f"<{path}>")
                     for c in run.calls)
    if (run.maildrops["missing"] == "" and not written and not removal_reported(run, path)
            and outcomes["missing"] == "unchanged" and not unmeasured):
        p.append("missing: made, and left behind although nothing was written to it")


def check_dot_locks(run):
    """Every recipient's dot lock is made, and removed again."""
    for name in RECIPIENTS:
        lock = maildrop_path(run, name) + ".lock"
        made = any(opened(c, lock) and "O_EXCL" in c.args for c in run.calls)
        removed = any(c.name in ("unlink", "unlinkat") and c.target == lock and c.result == "0"
                      for c in run.calls)
        if not (made and removed):
            run.problems.append(f"{name}: dot lock {'not removed' if made else 'never made'}")


def opened(call, path):
    return call.name in ("open", "openat") and call.target == path and call.result[:1].isdigit()


def check_durable(run):
    """Every maildrop is synced after its last write and before its lock goes
    (the lock is released or the descriptor closed, whichever is first); the
    spool directory is synced after a maildrop is made in it."""
    p = run.problems
    for name in RECIPIENTS:
        path = maildrop_path(run, name)
        if not any(opened(c, path) for c in run.calls):
            p.append(f"{name}: never opened")
            continue
        mine = [c for c in run.calls if path + ">" in c.args]
        last_write = max((i for i, c in enumerate(mine) if c.name in WRITES), default=None)
        if last_write is None:
            p.append(f"{name}: never written")
            continue
        release = next((i for i, c in enumerate(mine) if i > last_write and (
            c.name == "close" or (c.name == "fcntl" and "F_UNLCK" in c.args))), len(mine))
        if not any(c.name in SYNCS for c in mine[last_write:release]):
            p.append(f"{name}: not synced between its last write and the release of its lock")
    spool_dir = "RUN/root/spool/mail>"
    created = next((i for i, c in enumerate(run.calls)
                    if opened(c, maildrop_path(run, "missing")) and "O_CREAT" in c.args), None)
    if created is not None and not any(
            c.name in SYNCS and c.target.endswith(spool_dir) for c in run.calls[created:]):
        p.append("missing: created, but the spool directory was not synced after it")


def churn_run(args, run_dir):
    """The first recipient's dot lock is never had: each try to make it
    finds one there, which is gone again when looked at. strace -P fails the
    calls on that path alone, so the others are served as usual. The run
    gives that recipient up within the wait limit, not the run limit."""
    lock = os.path.join(run_dir, "root/spool/mail", ACCOUNTS["full"] + ".lock")
    run = deliver(args, run_dir, TRANSPORT, [], [],
                  tracing=lambda _: ["-P", lock, "-e", "trace=openat",
                                     "-e", "inject=openat:error=EEXIST"],
                  options=["-w", str(CHURN_WAIT)], limit=CHURN_WAIT + 3)
    check(run)
    p = run.problems
    if run.status != EX_TEMPFAIL:
        p.append(f"status {run.status}, not {EX_TEMPFAIL}, for a dot lock never had")
    if outcome("full", run.maildrops["full"]) != "unchanged":
        p.append("full: changed without its dot lock")
    for name in ("missing", "empty"):
        if outcome(name, run.maildrops[name]) != "whole":
            p.append(f"{name}: not served after the recipient before it was given up")
    if len(run.calls) < 2 or not all(c.name == "openat" and c.path == lock and c.injected
                                     for c in run.calls):
        p.append(f"the trace is not of failed tries at the dot lock alone: "
                 f"{', '.join(map(str, run.calls[:3])) or 'no calls'}")
    return run


# ---------------------------------------------------------- reports


def clip(text, lines=30, width=160):
    rows = text.splitlines()
    out = [r if len(r) <= width else r[:width] + "..." for r in rows[:lines]]
    if len(rows) > lines:
        out.append(f"... ({len(rows) - lines} more lines)")
    return "\n".join(out)


def report(run):
    injected = ", ".join(f"{n} number {w} on {t}" for (n, _, w), t in zip(run.faults, run.expected))
    if run.faults:
        print(f"\nBAD RUN [{run.scenario}]: strace -f {run.injections()}   ({injected})")
    else:
        print(f"\nBAD RUN [{run.scenario}]: the clean run")
    print(f"  status: {run.status}" + (f", signal {run.signal}" if run.signal else ""))
    for problem in run.problems:
        print(f"  - {problem}")
    print("  stderr:" + ("\n" + clip(run.stderr) if run.stderr else " (empty)"))
    for lock in run.locks:
        print(f"  left: {lock}")
    for name in RECIPIENTS:
        before, after = OLD[name], run.maildrops.get(name)
        if after == before:
            continue
        if outcome(name, after) == "whole":
            print(f"  maildrop {name}: gained one whole entry")
            continue
        if name in run.owners:
            uid, gid, mode = run.owners[name]
            print(f"  maildrop {name}: owner {uid}:{gid}, mode {mode:04o}")
        diff = list(difflib.unified_diff((before or "").splitlines(keepends=True),
                                         (after or "").splitlines(keepends=True),
                                         f"{name} before", f"{name} after", n=1))
        if len(diff) > 16:
            diff = diff[:12] + [f"... {len(diff) - 16} lines ...\n"] + diff[-4:]
        print(f"  maildrop {name}: {'absent' if after is None else f'{len(after)} bytes'}")
        print(clip("".join("    " + line for line in diff), 20))


def summary(bad):
    """The kinds of problem, with the number of runs that showed each."""
    kinds = {}
    for run in bad:
        for problem in {re.sub(r"\b[0-9]+\b", "N", re.sub(r"(MDA|/tmpf)\w+", r"\1*", p))
                        for p in run.problems}:
            kinds[problem] = kinds.get(problem, 0) + 1
    print("\nProblems found, by kind (runs):")
    for problem, count in sorted(kinds.items(), key=lambda k: -k[1]):
        print(f"  {count:5}  {problem}")


# --------------------------------------------------------- accounts


def make_accounts(accounts):
    """The recipients' accounts as {recipient: (uid, gid)}, made or taken over
    through accounts. None and why, when one cannot be had."""
    found = {}
    for name, user in ACCOUNTS.items():
        try:
            entry = accounts.add(user)
        except AssertionError as e:
            return None, str(e)
        found[name] = (entry.pw_uid, entry.pw_gid)
    return found, None


# ------------------------------------------------------------- main


def usable_strace(strace):
    """None when strace can trace and inject here, else why not."""
    if strace is None:
        return "strace is not installed"
    results = []
    for inject in ([], ["-e", "inject=write:error=ENOSPC"]):
        try:
            results.append(subprocess.run([strace, "-f", "-o", "/dev/null"] + inject +
                                          ["/bin/echo", "x"], stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, timeout=60))
        except (OSError, subprocess.TimeoutExpired) as e:
            return f"strace cannot run: {e}"
    plain, failing = results
    if plain.returncode != 0 or plain.stdout != b"x\n":
        return f"strace cannot trace here (ptrace refused?): {plain.stderr.decode().strip()}"
    if failing.returncode == 0 or failing.stdout:
        return "strace traces but does not inject failures"
    return None


def confining_path_filter(strace, work):
    """None when strace -P fails the calls on its path alone, else why not:
    cat must show the first file and fail to open the second."""
    first, second = os.path.join(work, "first"), os.path.join(work, "second")
    for path in (first, second):
        with open(path, "w") as f:
            f.write("x\n")
    try:
        result = subprocess.run([strace, "-f", "-o", "/dev/null", "-P", second, "-e",
                                 "trace=openat", "-e", "inject=openat:error=EEXIST", "cat", first,
                                 second], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"strace -P cannot run: {e}"
    if result.stdout != b"x\n" or result.returncode == 0:
        return (f"strace -P does not confine the failure to its path (cat printed "
                f"{result.stdout!r}, status {result.returncode})")
    return None


def plan(listing):
    """The calls to fail, from a clean run: (name, errno, when, target)."""
    for when, call in ordinals(listing.calls):
        if call.name in CALLS and not NOT_FAILED.search(call.target):
            errnos = CALLS[call.name]
            if call.name == "openat" and call.target.endswith(".lock") and "O_CREAT" in call.args:
                errnos += DOT_LOCK_ERRNOS
            for errno in errnos:
                yield call.name, errno, when, call.target


def error_paths(listing, runs, module_walk=True):
    """The calls that only a failure's error path makes, after it: a call on
    something the clean run never touched that way, or the call right after
    the failed one where the clean run goes on with another (a lock file
    removed again at once, say, which the clean run removes later too). A
    failed diagnostic cannot be reported, so those are left alone; and strace
    takes one failure per call name. Without `module_walk`, neither are the
    calls of the systemd module that the user database falls back to when
    its files fail: it looks for records of its own in userdb directories,
    walked one step at a time through O_PATH descriptors, which the program
    never uses. Transport mode looks up every recipient, and the walk after
    each lookup is the one that the other scenarios fail after the sender's.
    Each as (first failure, its target, name, when, target)."""
    listed = {(c.name, what(c.target)) for c in listing.calls}
    failable = [c for c in listing.calls if c.name in CALLS]
    # The call that comes next in the clean run, after each (name, when).
    goes_on = {(c.name, when): failable[i + 1] if i + 1 < len(failable) else None
               for i, (when, c) in enumerate(ordinals(failable))}
    for run in runs:
        after = False
        walked = set()  # what the module's O_PATH descriptors show
        clean_next = goes_on.get((run.faults[0][0], run.faults[0][2]))
        right_after = False
        for when, call in ordinals(run.calls):
            if "O_PATH" in call.args:
                walked.add(what(call.result.split(" ", 1)[0]))
            if call.injected:
                after = right_after = True
                continue
            if call.name not in CALLS:
                continue
            new = (call.name, what(call.target)) not in listed or (
                right_after and (clean_next is None or (call.name, what(call.target)) !=
                                 (clean_next.name, what(clean_next.target))))
            right_after = False
            if (after and new and call.name != run.faults[0][0] and
                    not NOT_FAILED.search(call.target) and
                    not call.target.startswith(("1<", "2<")) and
                    (module_walk or ("O_PATH" not in call.args and "userdb" not in call.target and
                                     what(call.target) not in walked))):
                yield tuple(run.faults[0]), run.expected[0], call.name, when, call.target


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dropkeep", required=True)
    parser.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1))
    parser.add_argument("--keep", action="store_true", help="keep the runs' directories")
    args = parser.parse_args()
    args.dropkeep = os.path.abspath(args.dropkeep)

    # Where the personality call is refused (some containers), runs go
    # without it.
    args.setarch = []
    if shutil.which("setarch") and subprocess.run(["setarch", "-R", "true"],
                                                   stderr=subprocess.DEVNULL).returncode == 0:
        args.setarch = ["setarch", "-R"]
    args.strace = shutil.which("strace")
    why = usable_strace(args.strace)
    if why:
        print(f"SKIPPED: {why}")
        return SKIPPED

    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="dropkeep_faults.")
    os.chmod(work, 0o755)
    args.message = os.path.join(work, "message")
    with open(args.message, "w") as f:
        f.write(MESSAGE)

    scenarios = [name for name, _ in SCENARIOS]
    args.accounts, made, account_problems = {}, Accounts(ACCOUNT_COMMENT), []
    if not system_tests.wanted():
        print(f"[{TRANSPORT}] SKIPPED: {system_tests.REASON}")
        scenarios.remove(TRANSPORT)
    elif os.geteuid() != 0:
        print(f"[{TRANSPORT}] SKIPPED: making the recipients' accounts needs root")
        scenarios.remove(TRANSPORT)
    else:
        args.accounts, why = make_accounts(made)
        if why:
            account_problems.append(f"no accounts for the recipients: {why}")
            scenarios.remove(TRANSPORT)
    try:
        runs = run_scenarios(args, scenarios, work)
    finally:
        account_problems += made.remove()

    bad = [run for run in runs if run.problems]
    for run in bad:
        report(run)
    if bad:
        summary(bad)
    for problem in account_problems:
        print(f"\nACCOUNTS: {problem}")
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    else:
        print(f"runs kept in {work}")
    print(f"\n{len(runs)} runs in {time.monotonic() - started:.0f} s, {len(bad)} bad")
    return 1 if bad or account_problems else 0


def run_scenarios(args, scenarios, work):
    """Every run of the scenarios, each checked."""
    counter = iter(range(1, 1 << 30))

    def new_dir():
        return os.path.join(work, f"run{next(counter):05d}")

    def checked(scenario, faults, expected):
        run = deliver(args, new_dir(), scenario, faults, expected)
        check(run)
        # What a good run left is not needed again.
        if not run.problems:
            run.maildrops = {}
        if not args.keep:
            shutil.rmtree(run.directory, ignore_errors=True)
        return run

    def run_all(pool, scenario, plans):
        """The runs of (faults, expected targets), each checked."""
        futures = [pool.submit(checked, scenario, faults, expected) for faults, expected in plans]
        return [future.result() for future in futures]

    runs = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        churn = None
        if TRANSPORT in scenarios:
            why = confining_path_filter(args.strace, work)
            if why:
                print(f"[{TRANSPORT}] the dot lock that comes and goes is SKIPPED: {why}")
            else:
                # Its wait goes on beside the other runs.
                churn = pool.submit(churn_run, args, new_dir())
        for scenario in scenarios:
            listing = deliver(args, new_dir(), scenario, [], [], trace_all=True)
            check(listing)
            check_durable(listing)
            if scenario == TRANSPORT:
                check_dot_locks(listing)
            runs.append(listing)
            counts = {}
            for call in listing.calls:
                counts[call.name] = counts.get(call.name, 0) + 1
            print(f"[{scenario}] the clean run makes {len(listing.calls)} system calls: " +
                  ", ".join(f"{n} {c}" for n, c in sorted(counts.items())))
            if any(outcome(n, listing.maildrops[n]) != "whole" for n in RECIPIENTS):
                continue  # without a clean run there is nothing to compare against

            planned = list(plan(listing))
            print(f"[{scenario}] failing {len(planned)} call and error pairs, on " +
                  ", ".join(sorted({n for n, _, _, _ in planned})))
            firsts = run_all(pool, scenario, [([(n, e, w)], [t]) for n, e, w, t in planned])
            seconds = sorted(set(error_paths(listing, firsts, scenario != TRANSPORT)))
            print(f"[{scenario}] failing {len(seconds)} calls of error paths on top: " +
                  ", ".join(sorted({s[2] for s in seconds})))
            runs += firsts + run_all(pool, scenario,
                                     [([fault, (name, CALLS[name][0], when)], [t1, t2])
                                      for fault, t1, name, when, t2 in seconds])
        if churn is not None:
            run = churn.result()
            print(f"[{TRANSPORT}] a dot lock that comes and goes: {len(run.calls)} tries in "
                  f"{run.elapsed:.1f} s, status {run.status}")
            if not args.keep:
                shutil.rmtree(run.directory, ignore_errors=True)
            runs.append(run)
    return runs


if __name__ == "__main__":
    sys.exit(main())
