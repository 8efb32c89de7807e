#!/usr/bin/env python3
"""Record the status that a build of test gives every argument vector of up to
four arguments over a fixed alphabet, for forms_test.cpp
(TestForms.NoRecordedStatusChanges) to compare a later build with.

    record_short_vectors.py PROGRAM COMMIT OUT.tar.xz

short_vectors_a1799cd.tar.xz is the table of a Release build of commit
a1799cd (its bin/test as PROGRAM), made in about two minutes on 15 cores.

PROGRAM runs in a scratch directory that holds only "full", a file of 150
bytes, mode 0644, as the tests' file fixture makes it, with standard input,
output and error on /dev/null. The archive holds one text file: a comment
line, the number of symbols, the symbols one a line (the empty one as an empty
line), then for each argument count from 0 to 4 one line with a status digit
for each vector, the vectors in the order of their symbols' numbers, the last
argument counting fastest.
"""

import io
import itertools
import multiprocessing
import os
import sys
import tarfile
import tempfile

SPELLINGS = ["!", "-b", "-c", "-d", "-e", "-f", "-g", "-h", "-L", "-n", "-p", "-r", "-S", "-s",
             "-t", "-u", "-w", "-x", "-z", "-o", "|", "-a", "&", "=", "!=", "<", ">", "-eq",
             "-ne", "-gt", "-lt", "-le", "-ge", "-ef", "-nt", "-ot"]
ALPHABET = SPELLINGS + ["(", ")", "", "x", "full", "0", "1"]
LONGEST = 4

NULL_STREAMS = [(os.POSIX_SPAWN_OPEN, fd, "/dev/null", os.O_RDWR, 0) for fd in (0, 1, 2)]


def status(job):
    program, args = job
    pid = os.posix_spawn(program, [program, *args], {}, file_actions=NULL_STREAMS)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


def main():
    program, commit, out = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3]
    lines = ["# test of commit %s, every vector of up to %d arguments" % (commit, LONGEST),
             str(len(ALPHABET)), *ALPHABET]
    with tempfile.TemporaryDirectory() as scratch:
        with open(os.path.join(scratch, "full"), "wb") as f:
            f.write(b"x" * 150)
        os.chmod(os.path.join(scratch, "full"), 0o644)
        os.chdir(scratch)
        with multiprocessing.Pool() as pool:
            for count in range(LONGEST + 1):
                jobs = [(program, list(v)) for v in itertools.product(ALPHABET, repeat=count)]
                lines.append("".join(str(s) for s in pool.map(status, jobs, chunksize=500)))
    data = ("\n".join(lines) + "\n").encode()
    name = os.path.basename(out).removesuffix(".tar.xz") + ".txt"
    info = tarfile.TarInfo(name)
    info.size = len(data)
    with tarfile.open(out, "w:xz") as archive:
        archive.addfile(info, io.BytesIO(data))


if __name__ == "__main__":
    main()
