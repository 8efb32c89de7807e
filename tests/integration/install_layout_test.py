#!/usr/bin/env python3
"""The installed tree and the Debian package.

Installs the build tree into scratch prefixes (with DESTDIR, and with a
relative prefix) and checks every file, link and mode; runs the installed
programs with an empty environment; renders the installed pages with man;
builds the .deb with cpack, checks its file list and control fields and, as
root, installs, removes and purges it in a scratch root with dpkg --root.
"""

import argparse
import os
import pwd
import re
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import unittest

ARGS = None
SKIPPED = 77

VALUE = "etc/quv/registry/Machine/SOFTWARE/Vestorin/Tarmel/InstallRoot"

# Every entry of an installed tree, relative to its prefix: a directory or a
# file with its mode, or a symbolic link with its target.
LAYOUT = {
    "bin": ("dir", 0o755),
    "bin/dropkeep": ("file", 0o755),
    "bin/test": ("file", 0o755),
    "bin/[": ("link", "test"),
    "bin/ringlore": ("file", 0o755),
    "bin/idiomake": ("file", 0o755),
    "share": ("dir", 0o755),
    "share/man": ("dir", 0o755),
    "share/man/man1": ("dir", 0o755),
    "share/man/man1/test.1": ("file", 0o644),
    "share/man/man1/[.1": ("link", "test.1"),
    "share/man/man1/ringlore.1": ("file", 0o644),
    "share/man/man1/idiomake.1": ("file", 0o644),
    "share/man/man8": ("dir", 0o755),
    "share/man/man8/dropkeep.8": ("file", 0o644),
    "etc": ("dir", 0o755),
    "etc/quv": ("dir", 0o755),
    "etc/quv/registry": ("dir", 0o755),
    "etc/quv/registry/Machine": ("dir", 0o755),
    "etc/quv/registry/Machine/SOFTWARE": ("dir", 0o755),
    "etc/quv/registry/Machine/SOFTWARE/Vestorin": ("dir", 0o755),
    "etc/quv/registry/Machine/SOFTWARE/Vestorin/Tarmel": ("dir", 0o755),
    VALUE: ("file", 0o644),
    "var": ("dir", 0o755),
    "var/quv": ("dir", 0o755),
    "var/quv/tmp": ("dir", 0o1777),
    "var/quv/spool": ("dir", 0o755),
    "var/quv/spool/mail": ("dir", 0o1777),
}

PAGES = [
    ("share/man/man1/test.1", "TEST(1)"),
    ("share/man/man1/[.1", "TEST(1)"),
    ("share/man/man1/ringlore.1", "RINGLORE(1)"),
    ("share/man/man1/idiomake.1", "IDIOMAKE(1)"),
    ("share/man/man8/dropkeep.8", "DROPKEEP(8)"),
]


def run(cmd, **kwargs):
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    kwargs.setdefault("timeout", 120)
    return subprocess.run(cmd, **kwargs)


def install(prefix, cwd=None, destdir=None, umask=0o022):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir is not None:
        env["DESTDIR"] = destdir
    old = os.umask(umask)
    try:
        result = run([ARGS.cmake, "--install", ARGS.build, "--prefix", prefix], cwd=cwd, env=env)
    finally:
        os.umask(old)
    if result.returncode != 0:
        raise AssertionError("cmake --install failed:\n" + result.stdout.decode()
                             + result.stderr.decode())


def tree(top):
    """The entries below `top` in the form of LAYOUT."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, top)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                found[rel] = ("link", os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                found[rel] = ("dir", stat.S_IMODE(st.st_mode))
            else:
                found[rel] = ("file", stat.S_IMODE(st.st_mode))
    return found


def show(layout):
    return "\n".join(f"{k}: {v[0]} {oct(v[1]) if isinstance(v[1], int) else v[1]}"
                     for k, v in sorted(layout.items()))


class InstallTree(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="quv-install-")
        os.chmod(self.work, 0o755)
        self.addCleanup(shutil.rmtree, self.work)

    def assertLayout(self, top):
        self.assertEqual(show(tree(top)), show(LAYOUT))

    def test_destdir_install_under_a_strict_umask(self):
        # Under umask 077 the directories would be private to root unless the
        # install opens them itself; the value names the prefix, not DESTDIR.
        destdir = os.path.join(self.work, "stage")
        prefix = "/srv/quv-final/prefix"
        install(prefix, destdir=destdir, umask=0o077)
        staged = destdir + prefix
        self.assertLayout(staged)
        with open(os.path.join(staged, VALUE), "rb") as f:
            self.assertEqual(f.read(), b"1\n/srv/quv-final/prefix/var/quv/")
        self.assertFalse(os.path.exists(prefix))

    def test_relative_prefix_gives_an_absolute_root(self):
        install("rel/prefix", cwd=self.work)
        prefix = os.path.join(self.work, "rel/prefix")
        self.assertLayout(prefix)
        with open(os.path.join(prefix, VALUE), "rb") as f:
            self.assertEqual(f.read(), ("1\n" + prefix + "/var/quv/").encode())

    def test_installed_programs_run_with_an_empty_environment(self):
        prefix = os.path.join(self.work, "prefix")
        install(prefix)
        bindir = os.path.join(prefix, "bin")

        # dropkeep finds the registry beside its own bin/ with no QUV_REGISTRY.
        entry = pwd.getpwuid(os.getuid())
        result = run([os.path.join(bindir, "dropkeep"), entry.pw_name], env={},
                     input=b"Subject: hi\n\nFrom here on\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        with open(os.path.join(prefix, "var/quv/spool/mail", entry.pw_name), "rb") as f:
            maildrop = f.read()
        self.assertRegex(maildrop, re.compile(
            rb"\AFrom " + re.escape(entry.pw_name.encode())
            + rb" [A-Z][a-z]{2} [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d{4}\n"
            rb"Subject: hi\n\n>From here on\n\Z"))

        # The bracket form works through the installed link.
        cases = [
            ("[", ["-n", "x", "]"], 0),
            ("[", ["-z", "x", "]"], 1),
            ("[", ["-n", "x"], 2),
            ("test", ["-n", "x"], 0),
            ("test", ["x", "=", "y"], 1),
        ]
        for program, args, status in cases:
            with self.subTest(program=program, args=args):
                result = run([os.path.join(bindir, program)] + args, env={})
                self.assertEqual(result.returncode, status, result.stderr)

    def test_man_renders_every_installed_page(self):
        man = shutil.which("man")
        if man is None:
            self.skipTest("man is not installed")
        prefix = os.path.join(self.work, "prefix")
        install(prefix)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C",
               "MANPAGER": "cat", "MANWIDTH": "80"}
        for page, title in PAGES:
            with self.subTest(page=page):
                result = run([man, "-l", os.path.join(prefix, page)], env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
                text = result.stdout.decode(errors="replace")
                self.assertIn(title, text.splitlines()[0] if text else "")
                self.assertIn("NAME", text)
                self.assertIn("SYNOPSIS", text)


class DefaultPrefix(unittest.TestCase):
    def configured_prefix(self, *options):
        with tempfile.TemporaryDirectory(prefix="quv-configure-") as build:
            result = run([ARGS.cmake, "-S", ARGS.source, "-B", build,
                          "-DCMAKE_BUILD_TYPE=Release"] + list(options))
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            with open(os.path.join(build, "CMakeCache.txt")) as f:
                return re.search(r"^CMAKE_INSTALL_PREFIX:PATH=(.*)$", f.read(), re.M).group(1)

    def test_opt_quvtools_unless_the_user_names_a_prefix(self):
        # Below /usr/local our test and [ would shadow the system's.
        self.assertEqual(self.configured_prefix(), "/opt/quvtools")
        self.assertEqual(self.configured_prefix("-DCMAKE_INSTALL_PREFIX=/usr/local"),
                         "/usr/local")


def listing(deb):
    """dpkg-deb -c of `deb` as {path: (kind, mode or target, owner)}."""
    result = run(["dpkg-deb", "-c", deb])
    assert result.returncode == 0, result.stderr
    entries = {}
    for line in result.stdout.decode().splitlines():
        # drwxr-xr-x root/root 0 2026-12-21 09:06 ./opt/quvtools/bin/
        fields = line.split(None, 5)
        perms, owner, name = fields[0], fields[1], fields[5]
        kind = {"d": "dir", "l": "link", "-": "file"}[perms[0]]
        if kind == "link":
            name, target = name.split(" -> ")
            value = target
        else:
            value = 0
            for i, ch in enumerate(perms[1:]):
                if ch not in "-ST":
                    value |= 1 << (8 - i)
            for i, ch, bit in ((3, "sS", 0o4000), (6, "sS", 0o2000), (9, "tT", 0o1000)):
                if perms[i] in ch:
                    value |= bit
        entries[name.rstrip("/")] = (kind, value, owner)
    return entries


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("dpkg-deb") is None:
            raise unittest.SkipTest("dpkg-deb is not installed (Debian's dpkg-dev)")
        cls.work = tempfile.mkdtemp(prefix="quv-deb-")
        os.chmod(cls.work, 0o755)
        config = os.path.join(ARGS.build, "CPackConfig.cmake")
        # cpack first brings the build tree up to date, so it runs under the
        # usual umask, whatever the test's own.
        old = os.umask(0o022)
        try:
            result = run([ARGS.cpack, "-G", "DEB", "--config", config, "-B", cls.work],
                         timeout=200)
        finally:
            os.umask(old)
        if result.returncode != 0:
            shutil.rmtree(cls.work)
            raise AssertionError("cpack failed:\n" + result.stdout.decode()
                                 + result.stderr.decode())
        debs = [n for n in os.listdir(cls.work) if n.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(cls.work, debs[0])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def field(self, name):
        result = run(["dpkg-deb", "-f", self.deb, name])
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.decode().strip()

    def test_file_list_is_the_install_below_the_prefix(self):
        entries = listing(self.deb)
        expected = {}
        d = ARGS.prefix
        while d != "/":
            expected["." + d] = ("dir", 0o755, "root/root")
            d = os.path.dirname(d)
        for rel, (kind, value) in LAYOUT.items():
            expected["." + ARGS.prefix + "/" + rel] = (kind, value, "root/root")
        self.assertEqual(show({k: v[:2] for k, v in entries.items()}),
                         show({k: v[:2] for k, v in expected.items()}))
        self.assertEqual({v[2] for v in entries.values()}, {"root/root"})

    def test_control_fields(self):
        arch = run(["dpkg", "--print-architecture"]).stdout.decode().strip()
        self.assertEqual(self.field("Package"), "quvtools")
        self.assertEqual(self.field("Architecture"), arch)
        # dropkeep is linked dynamically against the C library.
        self.assertRegex(self.field("Depends"), r"(^|, )libc6( \(>= [^)]+\))?(,|$)")
        result = run(["dpkg-deb", "-I", self.deb, "conffiles"])
        self.assertEqual(result.stdout.decode(), ARGS.prefix + "/" + VALUE + "\n")

    def test_registry_value_names_the_packaged_root(self):
        result = run(["dpkg-deb", "--fsys-tarfile", self.deb])
        path = os.path.join(self.work, "fsys.tar")
        with open(path, "wb") as f:
            f.write(result.stdout)
        with tarfile.open(path) as tar:
            value = tar.extractfile("." + ARGS.prefix + "/" + VALUE).read()
        self.assertEqual(value, ("1\n" + ARGS.prefix + "/var/quv/").encode())

    def test_dpkg_installs_removes_and_purges_in_a_scratch_root(self):
        if os.geteuid() != 0:
            self.skipTest("dpkg --root needs root")
        root = os.path.join(self.work, "root")
        for d in ("var/lib/dpkg/info", "var/lib/dpkg/updates"):
            os.makedirs(os.path.join(root, d))
        open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
        # The scratch root holds no C library package, so dependencies are
        # not what this checks.
        dpkg = ["dpkg", "--root", root, "--force-depends"]
        prefix = root + ARGS.prefix

        result = run(dpkg + ["-i", self.deb])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        status = run(dpkg + ["-s", "quvtools"]).stdout.decode()
        self.assertIn("Status: install ok installed", status)
        self.assertEqual(show(tree(prefix)), show(LAYOUT))

        # Removal keeps the administrator's registry value alone, the purge
        # takes it too.
        result = run(dpkg + ["-r", "quvtools"])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        left = [k for k, v in tree(prefix).items() if v[0] != "dir"]
        self.assertEqual(left, [VALUE])
        result = run(dpkg + ["-P", "quvtools"])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertFalse(os.path.exists(prefix))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    ARGS, rest = parser.parse_known_args()
    # The packaged prefix, as the configure step settled it.
    with open(os.path.join(ARGS.build, "CPackConfig.cmake")) as f:
        ARGS.prefix = re.search(r'^set\(CPACK_PACKAGING_INSTALL_PREFIX "([^"]+)"\)$', f.read(),
                                re.M).group(1)
    # CTest runs one test at a time (tests/integration/CMakeLists.txt); one
    # that cannot run here ends with status 77, which CTest reports skipped.
    result = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False).result
    if not result.wasSuccessful():
        return 1
    if result.skipped and len(result.skipped) >= result.testsRun:
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())
