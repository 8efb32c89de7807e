#!/usr/bin/env python3
"""Prints why each test of the last ctest run was skipped, or skipped a part
of its work, from the test log in the build tree. CTest runs it after the
tests (CTestCustom.cmake, written by tests/CMakeLists.txt), since it shows a
skipped test as "(Skipped)" alone.

    ctest --test-dir build          the reasons follow the summary
    tests/skip_reasons.py build     the reasons of the last run again
"""

import os
import re
import sys

TEST = re.compile(r"^\d+/\d+ Testing: (.+)$")
GTEST_SKIP = re.compile(r"^.*:\d+: Skipped$")
SAID_SKIPPED = re.compile(r"^(.*?)\bSKIPPED: (.+)$")
UNITTEST_SKIP = re.compile(r" \.\.\. skipped '(.*)'$")


def reasons(lines):
    """(test, reason) for every skip that the tests' output explains."""
    found = []
    test, output, gtest_reason = None, False, None
    for line in lines:
        line = line.rstrip("\n")
        started = TEST.match(line)
        if started:
            test, output, gtest_reason = started.group(1), False, None
        elif test is None:
            continue
        elif line == "Output:":
            output = True
        elif line == "<end of output>":
            output = False
        elif not output:
            continue
        elif gtest_reason is not None:
            if line.startswith("[  SKIPPED ]"):
                found.append((test, " ".join(gtest_reason) or "(no reason given)"))
                gtest_reason = None
            elif line.strip():
                gtest_reason.append(line.strip())
        elif GTEST_SKIP.match(line):
            gtest_reason = []
        elif said := SAID_SKIPPED.match(line):
            part = said.group(1).strip()
            found.append((test, f"{part} {said.group(2)}" if part else said.group(2)))
        elif skipped := UNITTEST_SKIP.search(line):
            found.append((test, skipped.group(1)))
    return found


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    # During the run (when CTest calls this) the log has its temporary name.
    log = os.path.join(build, "Testing", "Temporary", "LastTest.log")
    if os.path.exists(log + ".tmp"):
        log += ".tmp"
    try:
        with open(log, errors="replace") as f:
            found = reasons(f)
    except OSError:
        return 0
    if found:
        print("\nSkipped, with the reason:")
        for test, reason in found:
            print(f"\t{test}: {reason}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
