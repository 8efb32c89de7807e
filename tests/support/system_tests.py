"""Tests that change this machine outside the build tree (accounts in the
user database, the installed package, a mail transport, sysctls) run only
when asked for with QUV_SYSTEM_TESTS=1, as .ci/run does; elsewhere they report
themselves skipped, so that the suite leaves the machine as it was.

    sys.dont_write_bytecode = True
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
    import system_tests
    if not system_tests.wanted():
        print(f"SKIPPED: {system_tests.REASON}")
"""

import os

REASON = "a system test (it changes this machine); run it with QUV_SYSTEM_TESTS=1"


def wanted():
    return os.environ.get("QUV_SYSTEM_TESTS") == "1"
