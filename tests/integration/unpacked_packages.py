"""Debian's mail servers without installing them: their .debs are fetched
with `apt-get download`, unpacked with `dpkg-deb -x` into a scratch
directory, and that tree's usr laid over /usr (an overlay mount) inside the
private mount namespace of the test, so that the servers find their helpers
and libraries where they were built to; a server that reads its
configuration from a path built in gets it the same way. Nothing of it is seen outside that
namespace; the machine's packages, and its mail transport, stay as they are.
Their configuration, queue and spool are the test's own, named on their
command lines."""

import ctypes
import os
import re
import subprocess


class Unavailable(Exception):
    """The packages cannot be had here: the reason, for a skipped test."""


def unpack(packages, work):
    """Downloads and unpacks the packages into work/root; that root."""
    debs = os.path.join(work, "debs")
    root = os.path.join(work, "root")
    os.makedirs(debs, exist_ok=True)
    os.makedirs(root, exist_ok=True)
    # apt's download user must be able to write there.
    os.chmod(debs, 0o777)
    result = subprocess.run(["apt-get", "download", "-q", *packages], cwd=debs,
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    if result.returncode != 0:
        raise Unavailable(f"apt-get download {' '.join(packages)} failed (run apt-get update?):\n"
                          + result.stderr.decode(errors="replace").strip())
    for name in sorted(os.listdir(debs)):
        subprocess.run(["dpkg-deb", "-x", os.path.join(debs, name), root], check=True,
                       timeout=120)
    return root


def overlay(tree, target):
    """Lays the directory tree over target, read-only; call inside a private
    mount namespace."""
    options = f"lowerdir={tree}:{target}".encode()
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.mount(b"overlay", target.encode(), b"overlay", 0, options) != 0:
        raise AssertionError(f"overlay mount on {target}: {os.strerror(ctypes.get_errno())}")


def check_libraries(root, programs):
    """Raises Unavailable when the unpacked programs (paths below root)
    need a shared library that this machine lacks, to be installed as the
    ordinary package it comes in."""
    libdirs = [os.path.join(dirpath) for dirpath, _, files in os.walk(os.path.join(root, "usr/lib"))
               if any(".so" in f for f in files)]
    env = dict(os.environ, LD_LIBRARY_PATH=":".join(libdirs))
    missing = set()
    for program in programs:
        result = subprocess.run(["ldd", os.path.join(root, program)], capture_output=True,
                                env=env, timeout=60)
        missing.update(re.findall(r"^\s*(\S+) => not found", result.stdout.decode(), re.M))
    if missing:
        raise Unavailable("missing shared libraries: " + ", ".join(sorted(missing)))
