"""An install into the very prefix its build was configured for, in a scratch
directory: the programs are built from the source tree once more with that
prefix, and `cmake --install` lays the tree out as it does for the configured
prefix (run as root where a group mail exists: the spool 2775 root:mail and
dropkeep set-group-ID mail), without touching the machine's own /opt."""

import os
import subprocess

def configured_install(cmake, source, work, build=None):
    """Builds the programs in build (by default work/build) for the prefix
    work/prefix and installs them there. The prefix and what cmake --install
    printed. A build directory used before is configured for the new prefix,
    which rebuilds only what the prefix changes."""
    build = build or os.path.join(work, "build")
    prefix = os.path.join(work, "prefix")
    steps = (
        [cmake, "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DQUV_TESTS=OFF",
         f"-DCMAKE_INSTALL_PREFIX={prefix}"],
        [cmake, "--build", build, "-j", "4"],
        [cmake, "--install", build],
    )
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    for step in steps:
        result = subprocess.run(step, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                                timeout=600)
        if result.returncode != 0:
            raise AssertionError(f"{' '.join(step)} failed:\n{result.stdout.decode()}")
    return prefix, result.stdout.decode()
