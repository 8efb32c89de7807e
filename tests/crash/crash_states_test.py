#!/usr/bin/env python3
"""dropkeep against power loss at any instant, on two models of a file system.

Each delivery of the case table (maildrop_states.CASES) runs once under
strace, which records its calls on files and descriptors with every byte
they write. From the record the test builds every state of the spool
directory that each model allows at a crash after any call, with the tree
before the run durable:

- posix: a file keeps its content as of its last fsync or fdatasync and any
  prefix of the writes since (cut at 4 KiB file offsets); a name made,
  renamed or removed is durable once its directory was synced; an owner or
  mode change once the file was fsynced, not by fdatasync.
- ordered (ext4's default journal mode): names, sizes, owners and modes reach
  the disk in the order they were made, and a sync of any file makes all
  earlier ones durable; data written since a file's last sync survives in
  any subset of its 4 KiB pieces, and a size may be durable before the data
  it covers, which then reads as zero bytes.

Where a crash point has more than 8 changes in doubt, every prefix of them
and every state with one missing (and what depends on it) stand in for all
subsets. Each state is written into a scratch tree and checked
(maildrop_states.Expected): the mail from before the run is there byte for
byte; after the run's exit every recipient the status counts as delivered
has its whole entry there once, and a maildrop the run made is there with
its recipient's owner and mode; before that, a maildrop holds its old mail
and the separator and entry with a tail cut off (in the ordered model with
any of its pieces read as zeros). A lock file that survives is noted.

A call that changes the spool and that the models do not know (pwrite,
copy_file_range, fallocate, linkat and the like) fails the test; a call whose
failure strace injected counts as not made. The live spool after each run
must be what the record says.

The checker must be able to fail: the existing-maildrop delivery with its
fdatasync skipped (strace makes it return 0 unmade) must give bad states
under both models, and the new-maildrop delivery with its directory's fsync
skipped bad states under posix.

Every torn maildrop a state shows then gets a second delivery, for real: its
entry must start after an empty line, whatever the crash left.

Without strace, or where ptrace is refused, it says so and exits with
status 77 (skipped).
"""

import argparse
import collections
import hashlib
import itertools
import os
import re
import shutil
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dropkeep"))
from fault_injection_test import usable_strace  # noqa: E402
from maildrop_states import (AFTER_EXIT, BEFORE_EXIT, CASES, CREATED_MODE, PIECE,  # noqa: E402
                             SKIPPED, Expected, InstallRoot, Stored, UMASK, case_named,
                             entry_date, entry_for, expected_status, message, next_delivery,
                             pieces, read_tree, run, separator, torn, transport_user,
                             users_for, write_tree)

# The changes in doubt at one crash point beyond which prefixes and states
# with one missing stand in for every subset.
ALL_SUBSETS_UP_TO = 8
# The checker's own faults, each a case with a call skipped: the call, what
# strace makes it return unmade, whether only the one on the spool directory
# is skipped (else every one), and the models that must find a bad state.
Mutant = collections.namedtuple("Mutant", "name case call inject spool_directory models")
MUTANTS = (
    Mutant("fdatasync skipped", "existing maildrop", "fdatasync", "retval=0", False,
           ("posix", "ordered")),
    Mutant("the directory's fsync skipped", "new maildrop", "fsync", "retval=0", True,
           ("posix",)),
)

# ------------------------------------------------------------- the record

HEX = r"(?:\\x[0-9a-f]{2})*"
STRING = re.compile(r'"(' + HEX + r')"(\.\.\.)?')
DESCRIPTOR = re.compile(r"^(-?\d+|AT_FDCWD)<(" + HEX + r")>")
LINE = re.compile(r"^(\d+) +(\w+)\((.*)\) += (.*)$")
EXIT = re.compile(r"^(\d+) +\+\+\+ (?:exited with (\d+)|killed by (\w+).*) \+\+\+$")


def unhex(text):
    return bytes.fromhex(text.replace("\\x", ""))


class Call:
    """One call of the trace: its name, its arguments (each string as its
    bytes, the rest as strace shows them) and what it returned."""

    def __init__(self, pid, name, args, result):
        self.pid, self.name, self.result = pid, name, result
        self.injected = result.endswith("(INJECTED)")
        value = re.match(r"^(-?\d+)", result)
        self.value = int(value.group(1)) if value else None
        self.made = not self.injected and self.value is not None and self.value >= 0
        strings = []

        def keep(m):
            if m.group(2):
                raise AssertionError(f"{name}: a string cut short; strace -s is too small")
            strings.append(unhex(m.group(1)))
            return f"\0{len(strings) - 1}\0"

        masked = STRING.sub(keep, args)
        self.args = []
        for arg in split_top_level(masked):
            whole = re.fullmatch(r"\0(\d+)\0", arg)
            self.args.append(strings[int(whole.group(1))] if whole else arg)
        self.strings = strings

    def fd(self, i=0):
        """The descriptor in argument i, and the path strace shows for it."""
        m = DESCRIPTOR.match(self.args[i]) if isinstance(self.args[i], str) else None
        if m is None:
            return None, None
        number = m.group(1)
        return (None if number == "AT_FDCWD" else int(number)), unhex(m.group(2))

    def __str__(self):
        shown = []
        for i, arg in enumerate(self.args):
            fd, path = self.fd(i)
            if path is not None:
                arg = f"{'AT_FDCWD' if fd is None else fd}<{os.fsdecode(path)}>"
            elif isinstance(arg, bytes) and arg.isascii() and arg.decode().isprintable():
                arg = f'"{arg.decode()}"'
            elif isinstance(arg, bytes):
                arg = repr(arg[:40]) + ("..." if len(arg) > 40 else "")
            shown.append(arg)
        result = DESCRIPTOR.sub(r"\1", self.result)
        return f"{self.name}({', '.join(shown)}) = {result}"


def split_top_level(text):
    parts, depth, start = [], 0, 0
    for i, c in enumerate(text):
        if c in "[{(":
            depth += 1
        elif c in "]})":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    if text.strip():
        parts.append(text[start:].strip())
    return parts


def parse_trace(path):
    """The calls of a trace, and the exit status (None when it was killed).
    The delivery is one process, so no call of it is cut in two by another's."""
    calls, status = [], None
    with open(path, encoding="ascii", errors="replace") as trace:
        for line in trace:
            line = line.rstrip("\n")
            if line.endswith("<unfinished ...>"):
                raise AssertionError(f"a second process in the trace: {line[:100]}")
            m = LINE.match(line)
            if m:
                calls.append(Call(int(m.group(1)), m.group(2), m.group(3), m.group(4)))
                continue
            m = EXIT.match(line)
            if m and m.group(2) is not None:
                status = int(m.group(2))
    return calls, status


# Calls that change nothing a crash could keep.
READS = {"read", "pread64", "readv", "preadv", "preadv2", "lseek", "fstat", "newfstatat",
         "stat", "lstat", "statx", "fstatfs", "statfs", "access", "faccessat", "faccessat2",
         "readlink", "readlinkat", "getdents64", "flock", "close", "fadvise64", "poll",
         "ppoll", "select", "pselect6", "execve", "getcwd", "chdir", "fchdir", "mmap",
         "munmap", "fcntl", "sync_file_range", "ioctl", "getxattr", "fgetxattr",
         "lgetxattr", "listxattr", "flistxattr", "llistxattr", "inotify_add_watch"}
# Calls the models know, when they are on the spool.
MODELLED = {"open", "openat", "creat", "write", "writev", "ftruncate", "truncate", "unlink",
            "unlinkat", "rename", "renameat", "renameat2", "fchown", "fchmod", "chown",
            "lchown", "fchownat", "chmod", "fchmodat", "fsync", "fdatasync", "sync", "syncfs"}
AT_CALLS = {"openat", "unlinkat", "renameat", "renameat2", "fchownat", "fchmodat"}


class Unmodelled(Exception):
    pass


class Open:
    """An open descriptor of the spool: its file (None for the directory),
    whether it appends, and its offset."""

    def __init__(self, ino, append):
        self.ino, self.append, self.offset = ino, append, 0


class Recorder:
    """Follows the calls of a run on the spool directory, as the changes the
    models are built from:

        ("create", name, ino, (uid, gid, mode)), ("unlink", name),
        ("rename", old, new), ("write", ino, offset, data),
        ("truncate", ino, size), ("attrs", ino, (uid, gid, mode)),
        ("sync", ino, with_attrs), ("sync directory",), ("sync all",)

    and keeps the spool as the calls left it, to be compared with the live
    one."""

    def __init__(self, spool, tree, cwd):
        self.spool = os.fsencode(spool)
        self.cwd = os.fsencode(cwd)
        self.names = {}
        self.files = {}  # ino: [data, (uid, gid, mode)]
        self.before = {}  # ino: Stored, as the run found it
        for ino, (name, stored) in enumerate(sorted(tree.items())):
            self.names[name] = ino
            self.files[ino] = [bytearray(stored.data), stored[1:]]
            self.before[ino] = stored
        self.initial = dict(self.names)
        # A file made in a set-group-ID directory takes the directory's group.
        st = os.stat(spool)
        self.group = st.st_gid if st.st_mode & 0o2000 else os.getegid()
        self.fds = {}
        self.pid = None

    def where(self, path, base=None):
        """("file", name), ("directory", None) or None for a path outside the
        spool; a path below it is a change the models do not know."""
        full = os.path.normpath(os.path.join(base or self.cwd, path))
        if full == self.spool:
            return "directory", None
        if os.path.dirname(full) == self.spool:
            return "file", os.fsdecode(os.path.basename(full))
        if full.startswith(self.spool + b"/"):
            raise Unmodelled(f"a path below the spool directory: {full!r}")
        return None

    def path_arg(self, call, i):
        """Where the path in argument i of an *at call (or of a plain one)
        points."""
        base = None
        if call.name in AT_CALLS:
            _, base = call.fd(i - 1)
        return self.where(call.args[i], base)

    def touches(self, call):
        """Whether any descriptor or string of the call is of the spool."""
        for i, arg in enumerate(call.args):
            if isinstance(arg, bytes):
                try:
                    if self.where(arg) is not None:
                        return True
                except Unmodelled:
                    return True
            else:
                fd, path = call.fd(i)
                if path is not None and (fd in self.fds or self.where(path) is not None):
                    return True
        return False

    def open_of(self, call, i=0):
        fd, path = call.fd(i)
        if fd in self.fds:
            return self.fds[fd]
        if path is not None and self.where(path.removesuffix(b"(deleted)")) is not None:
            raise Unmodelled(f"{call}: a descriptor of the spool that the record never opened")
        return None

    def record(self, call):
        """The changes one call made."""
        if self.pid is None:
            self.pid = call.pid
        if call.name not in READS | MODELLED:
            if self.touches(call):
                raise Unmodelled(f"{call}: a call on the spool that the models do not know")
            return []
        if call.name == "mmap" and len(call.args) > 4 and "PROT_WRITE" in call.args[2] and \
                "MAP_SHARED" in call.args[3] and self.open_of(call, 4) is not None:
            raise Unmodelled(f"{call}: a writable shared mapping of the spool")
        if call.name == "fcntl" and "F_DUPFD" in call.args[1] and self.open_of(call) is not None:
            raise Unmodelled(f"{call}: a second descriptor of a spool file")
        if call.name in READS and call.name not in ("close", "lseek", "read", "readv", "fcntl"):
            return []
        if call.pid != self.pid and self.touches(call):
            raise Unmodelled(f"{call}: another process on the spool")
        if not call.made:
            return []
        handler = getattr(self, "on_" + call.name, None)
        return handler(call) if handler else []

    # -- opening and closing

    def on_openat(self, call, path_index=1, flags_index=2, mode_index=3):
        flags = call.args[flags_index]
        place = self.path_arg(call, path_index)
        if place is None:
            self.fds.pop(call.value, None)
            return []
        kind, name = place
        changes = []
        if kind == "directory":
            if "O_CREAT" in flags or "O_TRUNC" in flags or "O_TMPFILE" in flags:
                raise Unmodelled(f"{call}: a file made in the spool without a name")
            self.fds[call.value] = Open(None, False)
            return []
        if name not in self.names:
            if "O_CREAT" not in flags:
                raise AssertionError(f"{call}: opened a file the record does not have")
            mode = int(call.args[mode_index], 8) & ~UMASK & 0o7777
            ino = len(self.files)
            self.files[ino] = [bytearray(), (os.geteuid(), self.group, mode)]
            self.names[name] = ino
            changes.append(("create", name, ino, self.files[ino][1]))
        elif "O_EXCL" in flags and "O_CREAT" in flags:
            raise AssertionError(f"{call}: made a file the record already has")
        ino = self.names[name]
        if "O_TRUNC" in flags and self.files[ino][0]:
            changes += self.truncate(ino, 0)
        self.fds[call.value] = Open(ino, "O_APPEND" in flags)
        return changes

    def on_open(self, call):
        return self.on_openat(call, 0, 1, 2)

    def on_creat(self, call):
        call.args[1:1] = ["O_CREAT|O_WRONLY|O_TRUNC"]
        return self.on_openat(call, 0, 1, 2)

    def on_close(self, call):
        fd, _ = call.fd()
        self.fds.pop(fd, None)
        return []

    def on_fcntl(self, call):
        opened = self.open_of(call)
        if opened is not None and call.args[1] == "F_SETFL":
            opened.append = "O_APPEND" in call.args[2]
        return []

    # -- data

    def on_lseek(self, call):
        opened = self.open_of(call)
        if opened is not None:
            opened.offset = call.value
        return []

    def on_read(self, call):
        opened = self.open_of(call)
        if opened is not None:
            opened.offset += call.value
        return []

    on_readv = on_read

    def on_write(self, call, data=None):
        opened = self.open_of(call)
        if opened is None:
            return []
        if opened.ino is None:
            raise Unmodelled(f"{call}: a write to the spool directory")
        if data is None:
            data = call.args[1]
        data = data[:call.value]
        file = self.files[opened.ino][0]
        at = len(file) if opened.append else opened.offset
        put(file, at, data)
        opened.offset = at + len(data)
        return [("write", opened.ino, at, bytes(data))]

    def on_writev(self, call):
        return self.on_write(call, b"".join(call.strings))

    def truncate(self, ino, size):
        cut(self.files[ino][0], size)
        return [("truncate", ino, size)]

    def on_ftruncate(self, call):
        opened = self.open_of(call)
        if opened is None:
            return []
        return self.truncate(opened.ino, int(call.args[1]))

    def on_truncate(self, call):
        place = self.where(call.args[0])
        return self.truncate(self.names[place[1]], int(call.args[1])) if place else []

    # -- names

    def on_unlinkat(self, call, path_index=1):
        place = self.path_arg(call, path_index)
        if place is None:
            return []
        if place[0] == "directory" or "AT_REMOVEDIR" in "".join(map(str, call.args[2:])):
            raise Unmodelled(f"{call}: a directory removed")
        del self.names[place[1]]
        return [("unlink", place[1])]

    def on_unlink(self, call):
        return self.on_unlinkat(call, 0)

    def on_renameat2(self, call, old_index=1, new_index=3):
        old, new = self.path_arg(call, old_index), self.path_arg(call, new_index)
        if old is None and new is None:
            return []
        if old is None or new is None or "directory" in (old[0], new[0]) or \
                "RENAME_EXCHANGE" in "".join(map(str, call.args[4:])):
            raise Unmodelled(f"{call}: a rename the models do not know")
        self.names[new[1]] = self.names.pop(old[1])
        return [("rename", old[1], new[1])]

    on_renameat = on_renameat2

    def on_rename(self, call):
        return self.on_renameat2(call, 0, 1)

    # -- owners and modes

    def attrs(self, ino, uid=None, gid=None, mode=None):
        old = self.files[ino][1]
        new = (old[0] if uid in (None, -1) else uid, old[1] if gid in (None, -1) else gid,
               old[2] if mode is None else mode)
        self.files[ino][1] = new
        return [("attrs", ino, new)]

    def ino_at(self, call, i):
        """The file a path or a descriptor argument names, or None."""
        if isinstance(call.args[i], bytes):
            place = self.path_arg(call, i)
        else:
            opened = self.open_of(call, i)
            return None if opened is None else opened.ino
        if place is None:
            return None
        if place[0] == "directory":
            raise Unmodelled(f"{call}: the spool directory's owner or mode")
        return self.names[place[1]]

    def on_fchown(self, call, i=0):
        ino = self.ino_at(call, i)
        if ino is None:
            return []
        return self.attrs(ino, uid=int(call.args[i + 1]), gid=int(call.args[i + 2]))

    on_chown = on_lchown = on_fchown

    def on_fchownat(self, call):
        return self.on_fchown(call, 1)

    def on_fchmod(self, call, i=0):
        ino = self.ino_at(call, i)
        return [] if ino is None else self.attrs(ino, mode=int(call.args[i + 1], 8))

    on_chmod = on_fchmod

    def on_fchmodat(self, call):
        return self.on_fchmod(call, 1)

    # -- syncs

    def on_fsync(self, call, with_attrs=True):
        opened = self.open_of(call)
        if opened is None:
            return []
        if opened.ino is None:
            return [("sync directory",)]
        return [("sync", opened.ino, with_attrs)]

    def on_fdatasync(self, call):
        return self.on_fsync(call, with_attrs=False)

    def on_sync(self, call):
        return [("sync all",)]

    on_syncfs = on_sync

    def state(self):
        return {name: Stored(bytes(self.files[ino][0]), *self.files[ino][1])
                for name, ino in self.names.items()}


# ------------------------------------------------------------- the models

Unit = collections.namedtuple("Unit", "seq key after")


def closed_subsets(units):
    """The sets of changes in doubt that may have reached the disk: each
    needs the one it comes after. All of them up to ALL_SUBSETS_UP_TO
    changes; beyond, every prefix in the order they were made and every
    state with one missing, and what needs it."""
    units = sorted(units)
    if len(units) <= ALL_SUBSETS_UP_TO:
        for mask in range(1 << len(units)):
            chosen = {u.key for i, u in enumerate(units) if mask >> i & 1}
            if all(u.after is None or u.after in chosen for u in units if u.key in chosen):
                yield frozenset(chosen)
        return
    for k in range(len(units) + 1):
        yield frozenset(u.key for u in units[:k])
    for missing in units:
        gone, chosen = {missing.key}, set()
        for u in units:
            if u.key in gone or u.after in gone:
                gone.add(u.key)
            else:
                chosen.add(u.key)
        yield frozenset(chosen)


def put(file, offset, data):
    if offset > len(file):
        file.extend(bytes(offset - len(file)))
    file[offset:offset + len(data)] = data


def cut(file, size):
    del file[size:]
    file.extend(bytes(size - len(file)))


NAME_CHANGES = ("create", "unlink", "rename")


def change_names(names, op):
    kind = op[0]
    if kind == "create":
        names[op[1]] = op[2]
    elif kind == "unlink":
        names.pop(op[1], None)
    elif kind == "rename" and op[1] in names:
        names[op[2]] = names.pop(op[1])


class Posix:
    """A file keeps what its last sync saw and any prefix of the changes to
    its data since; a name change waits for its directory's sync, an owner or
    mode change for the file's fsync. It is fed each change as the recorder
    makes it, and reads what a sync makes durable from the recorder."""

    name = "posix"
    zero_pieces = False

    def __init__(self, recorder):
        self.now = recorder
        self.seq = itertools.count()
        self.durable_names, self.name_changes = dict(recorder.names), []
        self.durable_data, self.data_changes = {}, {}
        self.durable_attrs, self.attr_changes = {}, {}
        for ino, stored in recorder.before.items():
            self.new_file(ino, stored.data, stored[1:])

    def new_file(self, ino, data, attrs):
        self.durable_data[ino], self.data_changes[ino] = bytes(data), []
        self.durable_attrs[ino], self.attr_changes[ino] = attrs, []

    def change(self, op):
        kind = op[0]
        if kind in NAME_CHANGES:
            if kind == "create":
                self.new_file(op[2], b"", op[3])
            self.name_changes.append((next(self.seq), op))
        elif kind == "write":
            for offset, part in pieces(op[2], op[3]):
                self.data_changes[op[1]].append((next(self.seq), ("write", offset, part)))
        elif kind == "truncate":
            self.data_changes[op[1]].append((next(self.seq), ("truncate", op[2])))
        elif kind == "attrs":
            self.attr_changes[op[1]].append((next(self.seq), op[2]))
        elif kind == "sync":
            self.sync(op[1], with_attrs=op[2])
        elif kind == "sync directory":
            self.durable_names, self.name_changes = dict(self.now.names), []
        elif kind == "sync all":
            self.durable_names, self.name_changes = dict(self.now.names), []
            for ino in self.now.files:
                self.sync(ino, with_attrs=True)

    def sync(self, ino, with_attrs):
        data, attrs = self.now.files[ino]
        self.durable_data[ino], self.data_changes[ino] = bytes(data), []
        if with_attrs:
            self.durable_attrs[ino], self.attr_changes[ino] = attrs, []

    def units(self):
        units = [Unit(seq, ("name", i), None) for i, (seq, _) in enumerate(self.name_changes)]
        for ino, changes in self.attr_changes.items():
            units += [Unit(seq, ("attrs", ino, i), None) for i, (seq, _) in enumerate(changes)]
        for ino, changes in self.data_changes.items():
            units += [Unit(seq, ("data", ino, i), ("data", ino, i - 1) if i else None)
                      for i, (seq, _) in enumerate(changes)]
        return units

    def state(self, chosen):
        names = dict(self.durable_names)
        for i, (_, op) in enumerate(self.name_changes):
            if ("name", i) in chosen:
                change_names(names, op)
        state = {}
        for name, ino in names.items():
            data = bytearray(self.durable_data[ino])
            for i, (_, change) in enumerate(self.data_changes[ino]):
                if ("data", ino, i) in chosen:
                    if change[0] == "write":
                        put(data, change[1], change[2])
                    else:
                        cut(data, change[1])
            attrs = self.durable_attrs[ino]
            for i, (_, changed) in enumerate(self.attr_changes[ino]):
                if ("attrs", ino, i) in chosen:
                    attrs = changed
            state[name] = Stored(bytes(data), *attrs)
        return state


class Ordered:
    """Names, sizes, owners and modes go to the journal in order, and any sync
    commits all of them; a file's data since its last sync is there piece by
    piece, or reads as zeros under a size already committed. Fed like
    Posix."""

    name = "ordered"
    zero_pieces = True

    def __init__(self, recorder):
        self.now = recorder
        self.seq = itertools.count()
        self.committed_names, self.journal = dict(recorder.names), []
        self.committed_meta, self.sizes = {}, {}
        self.durable_data, self.versions = {}, {}
        for ino, stored in recorder.before.items():
            self.committed_meta[ino] = (len(stored.data), stored[1:])
            self.new_file(ino, stored.data)

    def new_file(self, ino, data):
        self.sizes[ino] = len(data)
        self.durable_data[ino], self.versions[ino] = bytes(data), {}

    def log(self, op):
        self.journal.append((next(self.seq), op))

    def keep_pieces(self, ino, numbers):
        data = self.now.files[ino][0]
        for piece in numbers:
            self.versions[ino][piece] = (next(self.seq),
                                         bytes(data[piece * PIECE:(piece + 1) * PIECE]))

    def change(self, op):
        kind = op[0]
        if kind in NAME_CHANGES or kind == "attrs":
            if kind == "create":
                self.new_file(op[2], b"")
            self.log(op)
        elif kind in ("write", "truncate"):
            ino, size = op[1], len(self.now.files[op[1]][0])
            old_size, self.sizes[ino] = self.sizes[ino], size
            if size != old_size:
                self.log(("size", ino, size))
            if kind == "write":
                self.keep_pieces(ino, {offset // PIECE for offset, _ in pieces(op[2], op[3])})
            elif size > old_size:
                # The zeros of a file made longer are data like any other;
                # what a shorter one cut off may still be on the disk.
                self.keep_pieces(ino, range(old_size // PIECE, (size - 1) // PIECE + 1))
        elif kind == "sync":
            self.commit()
            self.durable_data[op[1]], self.versions[op[1]] = bytes(self.now.files[op[1]][0]), {}
        elif kind in ("sync directory", "sync all"):
            self.commit()
            for ino in self.now.files if kind == "sync all" else ():
                self.durable_data[ino], self.versions[ino] = bytes(self.now.files[ino][0]), {}

    def commit(self):
        self.committed_names, self.committed_meta = self.replay(len(self.journal))
        self.journal = []

    def replay(self, count):
        names, meta = dict(self.committed_names), dict(self.committed_meta)
        for _, op in self.journal[:count]:
            if op[0] == "create":
                meta[op[2]] = (0, op[3])
            elif op[0] == "size":
                meta[op[1]] = (op[2], meta[op[1]][1])
            elif op[0] == "attrs":
                meta[op[1]] = (meta[op[1]][0], op[2])
            change_names(names, op)
        return names, meta

    def units(self):
        units = [Unit(seq, ("journal", i), ("journal", i - 1) if i else None)
                 for i, (seq, _) in enumerate(self.journal)]
        for ino, versions in self.versions.items():
            units += [Unit(seq, ("piece", ino, piece), None)
                      for piece, (seq, _) in versions.items()]
        return units

    def state(self, chosen):
        count = sum(1 for key in chosen if key[0] == "journal")
        names, meta = self.replay(count)
        state = {}
        for name, ino in names.items():
            size, attrs = meta[ino]
            durable = self.durable_data[ino]
            data = bytearray()
            for piece in range((size + PIECE - 1) // PIECE):
                version = self.versions[ino].get(piece)
                if version is not None and ("piece", ino, piece) in chosen:
                    data += version[1].ljust(PIECE, b"\0")
                else:
                    data += durable[piece * PIECE:(piece + 1) * PIECE].ljust(PIECE, b"\0")
            state[name] = Stored(bytes(data[:size]), *attrs)
        return state


MODELS = (Posix, Ordered)


def state_key(state):
    return tuple(sorted((name, hashlib.sha1(s.data).digest(), s.uid, s.gid, s.mode)
                        for name, s in state.items()))


# --------------------------------------------------------------- the runs


class Delivery:
    """One traced run of a case and what was found in its crash states."""

    def __init__(self, case, label):
        self.case, self.label = case, label
        self.problems = []  # of the run itself
        self.counts = {}  # model: (states, bad states, states after exit)
        self.bad = []  # (model, phase, crash point, problems, state)
        self.notes = collections.Counter()
        self.torn = {}  # the torn maildrops, for the next delivery


def traced_run(args, work, case, injections=()):
    """Runs the case under strace in a fresh install root: the root, the
    calls, the status and standard error."""
    users = users_for(case)
    root = InstallRoot(work, case, users)
    trace = os.path.join(work, "trace")
    command = [args.strace, "-f", "-y", "-xx", "-s", str(1 << 20), "-e", "signal=none",
               "-e", "trace=%file,%desc,sync", "-o", trace]
    for injection in injections:
        command += ["-e", f"inject={injection}"]
    command += root.command(args.dropkeep, case)
    tree = read_tree(root.spool)
    status, err = run(command, message(case.size), root.env(), work)
    calls, traced_status = parse_trace(trace)
    if traced_status != status:
        raise AssertionError(f"strace gave status {status}, the trace {traced_status}")
    return root, tree, calls, status, err


def ordinal(calls, name, wanted):
    """The number strace's when= gives the first call of the name for which
    wanted(call) holds, counted among the calls of that name."""
    number = 0
    for call in calls:
        if call.name == name:
            number += 1
            if wanted(call):
                return number
    raise AssertionError(f"no {name} call to inject a failure into")


def explore(args, work, case, label, injections=()):
    """The case's run, and every crash state of it under each model, checked."""
    delivery = Delivery(case, label)
    root, tree, calls, status, err = traced_run(args, work, case, injections)
    if status != expected_status(case):
        delivery.problems.append(f"status {status}, not {expected_status(case)}: {err.strip()}")
    # The spool copy is written piece by piece, the maildrops whole.
    date = entry_date(b"".join(b"".join(c.strings) for c in calls
                               if c.name in ("write", "writev") and c.made))
    if date is None:
        delivery.problems.append("no From line of the test's sender was written")
        return delivery
    entry = entry_for(date, message(case.size))
    expected = Expected(case, root, entry, delivered=status == 0)
    recorder = Recorder(root.spool, tree, work)
    models = [model_class(recorder) for model_class in MODELS]
    seen = {model.name: set() for model in models}  # (state, phase)
    bad = {model.name: set() for model in models}
    scratch = os.path.join(work, "state")

    def crash(where, phase):
        """Checks every state each model allows at a crash after `where`."""
        for model in models:
            for chosen in closed_subsets(model.units()):
                state = model.state(chosen)
                key = (state_key(state), phase)
                if key in seen[model.name]:
                    continue
                seen[model.name].add(key)
                write_tree(state, scratch)
                found = read_tree(scratch)
                problems, notes = expected.check(found, phase, model.zero_pieces)
                delivery.notes.update(f"{model.name}: {note}" for note in notes)
                if problems:
                    if key[0] not in bad[model.name]:
                        delivery.bad.append((model.name, phase, where.replace(work, "RUN"),
                                             problems, found))
                    bad[model.name].add(key[0])
                else:
                    keep_torn(delivery, expected, found, model.name)

    # The models are one crash point behind the recorder: each reads what a
    # change leaves from it as the change comes.
    where = "the start"
    try:
        for call in calls:
            made = recorder.record(call)
            if not made:
                continue
            crash(where, BEFORE_EXIT)
            for op in made:
                for model in models:
                    model.change(op)
            where = str(call)
    except Unmodelled as e:
        delivery.problems.append(f"not modelled: {e}")
        return delivery
    crash(where, AFTER_EXIT)
    live = read_tree(root.spool)
    if state_key(live) != state_key(recorder.state()):
        delivery.problems.append("the spool after the run is not what the record says: "
                                 f"{summary(live)} against {summary(recorder.state())}")
    for model in models:
        delivery.counts[model.name] = (len({k for k, _ in seen[model.name]}),
                                       len(bad[model.name]),
                                       sum(1 for _, phase in seen[model.name]
                                           if phase == AFTER_EXIT))
    shutil.rmtree(scratch, ignore_errors=True)
    return delivery


def keep_torn(delivery, expected, found, model):
    """Keeps each maildrop of a good state that a crash tore, for the next
    delivery; notes one left with another owner or mode than its user's."""
    for (key, _), (recipient, old, owner) in zip(delivery.case.recipients,
                                                 expected.recipients):
        stored = found.get(recipient)
        whole = (old or b"") + separator(old or b"") + expected.entry
        # A crash before the new maildrop's sync may leave it with the owner
        # and mode it was made with.
        if stored and (stored.uid, stored.gid, stored.mode) != (*owner, CREATED_MODE):
            delivery.notes[f"{model}: {recipient} is left with owner {stored.uid}:"
                           f"{stored.gid} and mode {stored.mode:04o}"] += 1
        elif torn(stored, old, whole):
            delivery.torn[(key, stored)] = True


def summary(state):
    return ", ".join(f"{name} {len(s.data)} bytes {s.uid}:{s.gid} {s.mode:04o}"
                     for name, s in sorted(state.items())) or "nothing"


def report(delivery, shown=3):
    counts = "; ".join(f"{model}: {states} states ({after} after the exit), {bad} bad"
                       for model, (states, bad, after) in delivery.counts.items())
    print(f"[{delivery.label}] {counts or 'no states'}")
    for note, count in sorted(delivery.notes.items()):
        print(f"    note, {note} in {count} states")
    for problem in delivery.problems:
        print(f"    PROBLEM: {problem}")
    for model, phase, where, problems, state in delivery.bad[:shown]:
        print(f"    bad {model} state {phase}, crash after {where[:120]}:")
        for problem in problems:
            print(f"        {problem}")
        print(f"        the spool: {summary(state)}")
    if len(delivery.bad) > shown:
        print(f"    ... and {len(delivery.bad) - shown} more bad states")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dropkeep", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the runs' directories")
    args = parser.parse_args()
    args.dropkeep = os.path.abspath(args.dropkeep)
    args.strace = shutil.which("strace")
    why = usable_strace(args.strace)
    if why:
        print(f"SKIPPED: {why}")
        return SKIPPED

    started = time.monotonic()
    work = os.path.realpath(tempfile.mkdtemp(prefix="dropkeep_crash."))
    counter = itertools.count(1)

    def new_dir():
        path = os.path.join(work, f"run{next(counter):03d}")
        os.makedirs(path)
        return path

    failures = []
    deliveries = {}
    _, why_not_transport = transport_user()
    for case in CASES:
        if "-t" in case.options and why_not_transport:
            print(f"[{case.name}] SKIPPED: {why_not_transport}")
            continue
        injections = ()
        if case.failing_write:
            name, error, nth = case.failing_write
            _, _, calls, _, _ = traced_run(args, new_dir(), case._replace(failing_write=None))
            maildrop_writes = itertools.count(1)
            number = ordinal(calls, name, lambda c: b"/spool/mail/" in (c.fd()[1] or b"") and
                             next(maildrop_writes) == nth)
            injections = (f"{name}:error={error}:when={number}",)
        delivery = explore(args, new_dir(), case, case.name, injections)
        deliveries[case.name] = delivery
        report(delivery)
        if delivery.problems or delivery.bad:
            failures.append(case.name)

    for mutant in MUTANTS:
        case = case_named(mutant.case)
        _, _, calls, _, _ = traced_run(args, new_dir(), case)
        when = ""
        if mutant.spool_directory:
            when = ":when=%d" % ordinal(calls, mutant.call,
                                       lambda c: (c.fd()[1] or b"").endswith(b"/spool/mail"))
        delivery = explore(args, new_dir(), case, f"{case.name}, {mutant.name}",
                           (f"{mutant.call}:{mutant.inject}{when}",))
        report(delivery, shown=1)
        missed = [model for model in mutant.models
                  if delivery.counts.get(model, (0, 0, 0))[1] == 0]
        print(f"    bad states must be found under {' and '.join(mutant.models)}: " +
              (f"PROBLEM: none under {' and '.join(missed)}" if missed else "they are"))
        if missed or delivery.problems:
            failures.append(f"{case.name}, {mutant.name}")

    for name, delivery in deliveries.items():
        wrong = 0
        for key, stored in delivery.torn:
            problems = next_delivery(args.dropkeep, new_dir(), delivery.case, key, stored)
            wrong += bool(problems)
            for problem in problems[:1] if wrong <= 3 else []:
                print(f"[{name}] the next delivery after a torn entry: {problem}")
        print(f"[{name}] {len(delivery.torn)} torn maildrops, each given the next delivery: "
              f"{wrong} wrong")
        if wrong:
            failures.append(f"{name}: {wrong} next deliveries after a torn entry")

    if args.keep:
        print(f"runs kept in {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{len(deliveries)} cases and {len(MUTANTS)} mutants in "
          f"{time.monotonic() - started:.1f} s: " + ("; ".join(failures) or "no problem"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
