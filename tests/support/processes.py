"""The processes of this machine as /proc lists them, for the tests that
must find every process a run left behind.

    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
    import processes
    left = [pid for pid, fields in processes.listed() if int(fields[3]) == sid]
"""

import os


def listed():
    """Every living process as (pid, the fields of /proc/PID/stat after the
    command: state, ppid, pgrp, session, ...); one that went while it was
    read is left out."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        found.append((int(name), fields))
    return found


def command(pid):
    """The process's command line, its arguments joined by spaces; None when
    it has gone."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode().strip()
    except (FileNotFoundError, ProcessLookupError):
        return None
