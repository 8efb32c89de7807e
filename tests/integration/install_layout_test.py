#!/usr/bin/env python3
"""The installed tree and the Debian package.

Installs the build tree into scratch prefixes (with DESTDIR, and with a
relative prefix) and into the configured /opt/quvtools below DESTDIR, and
checks every file, link and mode; runs the installed programs with an empty
environment; renders the installed pages with man; builds the .deb with cpack
and checks its file list, control fields and documents; as root, and only as
a system test (QUV_SYSTEM_TESTS=1), installs it on this machine with dpkg,
delivers with the installed dropkeep, installs it again over itself, removes
and purges it, and restores the machine.
"""

import argparse
import contextlib
import fcntl
import grp
import gzip
import io
import os
import pwd
import re
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

# The tests that change the machine run only when asked for.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import system_tests  # noqa: E402
from configured_install import configured_install  # noqa: E402

ARGS = None
SKIPPED = 77

KEY = "Machine/SOFTWARE/Vestorin/Tarmel"
VALUE = "etc/quv/registry/" + KEY + "/InstallRoot"

# The programs and their pages, relative to the prefix: a directory or a file
# with its mode, or a symbolic link with its target.
PROGRAMS = {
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
}


def registry(top):
    dirs = [top]
    for part in KEY.split("/"):
        dirs.append(dirs[-1] + "/" + part)
    layout = {d: ("dir", 0o755) for d in dirs}
    layout[dirs[-1] + "/InstallRoot"] = ("file", 0o644)
    return layout


def install_root(top):
    return {
        top: ("dir", 0o755),
        top + "/tmp": ("dir", 0o1777),
        top + "/spool": ("dir", 0o755),
        top + "/spool/mail": ("dir", 0o1777),
    }


# Every entry of a tree installed into a prefix other than the configured
# one, relative to that prefix: all of it below the prefix.
LAYOUT = dict(PROGRAMS)
LAYOUT.update({"etc": ("dir", 0o755), "etc/quv": ("dir", 0o755)})
LAYOUT.update(registry("etc/quv/registry"))
LAYOUT.update({"var": ("dir", 0o755)})
LAYOUT.update(install_root("var/quv"))

# The configured prefix /opt/quvtools, relative to /: the programs below it,
# the registry below /etc/opt/quvtools and the install root
# /var/opt/quvtools, as the FHS places an /opt package's host configuration
# and variable data.
FHS_PREFIX = "/opt/quvtools"
FHS_VALUE = "etc/opt/quvtools/registry/" + KEY + "/InstallRoot"
FHS_ROOT = b"1\n/var/opt/quvtools/"
FHS = {"opt": ("dir", 0o755), "opt/quvtools": ("dir", 0o755)}
FHS.update({"opt/quvtools/" + k: v for k, v in PROGRAMS.items()})
FHS.update({d: ("dir", 0o755) for d in ("etc", "etc/opt", "etc/opt/quvtools")})
FHS.update(registry("etc/opt/quvtools/registry"))
FHS.update({d: ("dir", 0o755) for d in ("var", "var/opt")})
FHS.update(install_root("var/opt/quvtools"))

# What the package ships: the spool closed, for its postinst to give to the
# group mail; and what the machine has once postinst ran: the spool and the
# program set-group-ID mail, as Debian lays out /var/mail.
PACKAGED = dict(FHS)
PACKAGED["var/opt/quvtools/spool/mail"] = ("dir", 0o755)
CONFIGURED = dict(FHS)
CONFIGURED["var/opt/quvtools/spool/mail"] = ("dir", 0o2775)
CONFIGURED["opt/quvtools/bin/dropkeep"] = ("file", 0o2755)
SET_GROUP_MAIL = ("/var/opt/quvtools/spool/mail", "/opt/quvtools/bin/dropkeep")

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
    return result.stdout.decode()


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
        said = install("rel/prefix", cwd=self.work)
        prefix = os.path.join(self.work, "rel/prefix")
        self.assertLayout(prefix)
        # Any prefix but the configured one keeps a spool any user adds
        # maildrops to, and says so.
        self.assertIn(f"Mode 1777: {prefix}/var/quv/spool/mail, and dropkeep a plain program "
                      f"(not the configured prefix {ARGS.prefix})", said)
        with open(os.path.join(prefix, VALUE), "rb") as f:
            self.assertEqual(f.read(), ("1\n" + prefix + "/var/quv/").encode())

    def test_configured_opt_prefix_follows_the_fhs(self):
        # The prefix the build was configured for, staged: the registry and
        # the install root go to /etc/opt and /var/opt, the value names the
        # final root.
        if ARGS.prefix != FHS_PREFIX:
            self.skipTest(f"the build is configured for {ARGS.prefix}, not {FHS_PREFIX}")
        destdir = os.path.join(self.work, "stage")
        install(FHS_PREFIX, destdir=destdir)
        self.assertEqual(show(tree(destdir)), show(FHS))
        with open(os.path.join(destdir, FHS_VALUE), "rb") as f:
            self.assertEqual(f.read(), FHS_ROOT)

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


class SetGroupIdSpool(unittest.TestCase):
    """An install into the prefix its build was configured for, made as root,
    gives the spool to the group mail (2775) and makes dropkeep set-group-ID
    mail. Then no other local user can make a maildrop or a lock file in the
    spool, read or lock someone's maildrop, deliver to someone else through
    the program (and so hold its locks), or hand the program a registry of
    their own; the recipient, root and a delivery account of the group mail
    still deliver, and a plain run waits for a reader's dot lock."""

    def test_no_local_user_can_squat_read_or_hold_up_anothers_mail(self):
        if os.geteuid() != 0:
            self.skipTest("an install owned by root:mail and runs as other users need root")
        try:
            mail = grp.getgrnam("mail").gr_gid
            recipient, delivery, other, unmade = (pwd.getpwnam(n) for n in
                                                  ("daemon", "bin", "nobody", "sys"))
        except KeyError as e:
            self.skipTest(f"this machine lacks an account or group the test runs as: {e}")
        work = tempfile.mkdtemp(prefix="quv-setgid-")
        self.addCleanup(shutil.rmtree, work)
        os.chmod(work, 0o755)
        prefix, said = configured_install(ARGS.cmake, ARGS.source, work)
        program = prefix + "/bin/dropkeep"
        spool = prefix + "/var/quv/spool/mail"
        self.assertIn(f"Mode 2775, owner root, group mail: {spool}", said)
        self.assertIn(f"Set-group-ID mail (2755): {program}", said)
        for path, mode in ((spool, 0o2775), (program, 0o2755)):
            st = os.stat(path)
            self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (0, mail, mode))
        self.assertEqual(stat.S_IMODE(os.stat(prefix + "/var/quv/tmp").st_mode), 0o1777)

        message = b"Subject: hi\n\nFrom here on\n"

        def as_user(user, command, env=None, groups=()):
            return run(command, env=env or {}, input=message,
                       preexec_fn=become(user, groups))

        def entries(name):
            with open(os.path.join(spool, name), "rb") as f:
                return re.findall(rb"^From (\S+) ", f.read(), re.M)

        # Another user makes nothing in the spool, neither by hand nor
        # through the program, which makes no maildrop for them.
        for name in ("daemon", "daemon.lock"):
            result = as_user(other, ["/bin/sh", "-c", f": > {spool}/{name}"])
            self.assertNotEqual(result.returncode, 0, name)
        refused = b"Not delivering to daemon: only root, the recipient or group mail may\n"
        for options, status in (([], 1), (["-t"], 75)):
            result = as_user(other, [program] + options + ["daemon"])
            self.assertEqual((result.returncode, result.stderr), (status, refused), options)
        self.assertEqual(os.listdir(spool), [])

        # The recipient makes its own, root makes one for its recipient, each
        # mode 0660 with the group mail; a delivery account of the group mail
        # appends to it, and makes none.
        result = as_user(recipient, [program, "daemon"])
        self.assertEqual(result.returncode, 0, result.stderr)
        result = run([program, "-t", "bin"], env={}, input=message)
        self.assertEqual(result.returncode, 0, result.stderr)
        result = as_user(delivery, [program, "-t", "-f", "sender@example.org", "--", "daemon"],
                         groups=[mail])
        self.assertEqual(result.returncode, 0, result.stderr)
        result = as_user(delivery, [program, "-t", unmade.pw_name], groups=[mail])
        self.assertEqual((result.returncode, result.stderr), (75, (
            f"{spool}/{unmade.pw_name}: no maildrop; create it for {unmade.pw_name}\n").encode()))
        for name, user in (("daemon", recipient), ("bin", delivery)):
            st = os.stat(os.path.join(spool, name))
            self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)),
                             (user.pw_uid, mail, 0o660), name)
        self.assertEqual(entries("daemon"), [b"daemon", b"sender@example.org"])

        # Another user can neither read nor lock it.
        peek = ("import fcntl, sys\n"
                "with open(sys.argv[1], 'rb') as f:\n"
                "    fcntl.lockf(f, fcntl.LOCK_SH | fcntl.LOCK_NB)\n")
        # The system's Python: the one running this test may be out of the
        # other user's reach.
        result = as_user(other, ["/usr/bin/python3", "-c", peek, os.path.join(spool, "daemon")])
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(b"Permission denied", result.stderr)

        # A reader that trusts the dot lock alone (made for it by a helper of
        # the group mail, here by the test) rewrites the maildrop while a
        # plain run of the recipient's waits: the entry lands after the
        # rewrite, not in what the reader then writes over.
        maildrop, dot_lock = os.path.join(spool, "daemon"), os.path.join(spool, "daemon.lock")
        with open(dot_lock, "x"):
            pass
        os.chown(dot_lock, recipient.pw_uid, mail)
        with open(maildrop, "rb") as f:
            kept = f.read()
        waiting = subprocess.Popen([program, "-w", "20", "daemon"], env={},
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, preexec_fn=become(recipient))
        waiting.stdin.write(message)
        waiting.stdin.close()
        time.sleep(1.5)
        self.assertIsNone(waiting.poll(), "the plain run did not wait for the dot lock")
        with open(maildrop, "r+b") as f:
            f.truncate(0)
            f.write(kept)
        os.unlink(dot_lock)
        self.assertEqual(waiting.wait(timeout=30), 0, waiting.stderr.read())
        waiting.stdout.close()
        waiting.stderr.close()
        self.assertEqual(entries("daemon"), [b"daemon", b"sender@example.org", b"daemon"])

        # A registry of the caller's own is not taken: not by QUV_REGISTRY,
        # nor beside a hard link to the program in the caller's directory;
        # nor is a TMPDIR of the caller's, the named spool copy going to the
        # install root's tmp.
        own = os.path.join(work, "own")
        value = os.path.join(own, "etc/quv/registry", KEY)
        for d in (own + "/bin", value, own + "/root/tmp", own + "/root/spool/mail"):
            os.makedirs(d)
        with open(os.path.join(value, "InstallRoot"), "w") as f:
            f.write(f"1\n{own}/root/")
        for dirpath, _, filenames in os.walk(own):
            for path in [dirpath] + [os.path.join(dirpath, n) for n in filenames]:
                os.chown(path, other.pw_uid, other.pw_gid)
        # The caller delivers to itself.
        result = as_user(other, [program, "nobody"],
                         env={"QUV_REGISTRY": own + "/etc/quv/registry"})
        self.assertEqual(result.returncode, 0, result.stderr)
        result = as_user(other, [program, "-vvv", "nobody"], env={"TMPDIR": own})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stderr.decode(),
                         rf"^Note: temporary file is {re.escape(prefix)}/var/quv/tmp/MDA")
        self.assertEqual(os.listdir(own + "/root/spool/mail"), [])
        self.assertEqual(entries("nobody"), [b"nobody", b"nobody"])
        # The hard link needs fs.protected_hardlinks at 0 for the time of the
        # test, a setting of the whole machine.
        if not system_tests.wanted():
            self.skipTest(f"the hard link to the program: {system_tests.REASON}")
        with protected_hardlinks(0):
            linked = own + "/bin/dropkeep"
            result = as_user(other, ["/bin/ln", program, linked])
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertTrue(os.stat(linked).st_mode & stat.S_ISGID)
            result = as_user(other, [linked, "nobody"])
            self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(os.listdir(own + "/root/spool/mail"), [])
        self.assertEqual(entries("nobody"), [b"nobody", b"nobody", b"nobody"])


@contextlib.contextmanager
def protected_hardlinks(value):
    """fs.protected_hardlinks set for the time of a test, and put back."""
    path = "/proc/sys/fs/protected_hardlinks"
    with open(path) as f:
        saved = f.read().strip()
    with open(path, "w") as f:
        f.write(str(value))
    try:
        yield
    finally:
        with open(path, "w") as f:
            f.write(saved)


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


# The comment of the account that postinst makes.
ACCOUNT_COMMENT = "dropkeep mail delivery"

# The package's own files besides the install tree.
DOCUMENTS = {
    "usr": ("dir", 0o755),
    "usr/share": ("dir", 0o755),
    "usr/share/doc": ("dir", 0o755),
    "usr/share/doc/quvtools": ("dir", 0o755),
    "usr/share/doc/quvtools/copyright": ("file", 0o644),
    "usr/share/doc/quvtools/changelog.Debian.gz": ("file", 0o644),
    "usr/share/doc/quvtools/examples": ("dir", 0o755),
    "usr/share/doc/quvtools/examples/adduser.local": ("file", 0o644),
    "usr/share/lintian": ("dir", 0o755),
    "usr/share/lintian/overrides": ("dir", 0o755),
    "usr/share/lintian/overrides/quvtools": ("file", 0o644),
}


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("dpkg-deb") is None:
            raise unittest.SkipTest("dpkg-deb is not installed (Debian's dpkg-dev)")
        if ARGS.prefix != FHS_PREFIX:
            raise unittest.SkipTest(f"the build is configured for {ARGS.prefix}, "
                                    f"the package is checked for {FHS_PREFIX}")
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

    def member(self, path):
        result = run(["dpkg-deb", "--fsys-tarfile", self.deb])
        with tarfile.open(fileobj=io.BytesIO(result.stdout)) as tar:
            return tar.extractfile("./" + path).read()

    def test_file_list_is_the_fhs_tree_and_the_documents(self):
        entries = listing(self.deb)
        expected = dict(PACKAGED)
        expected.update(DOCUMENTS)
        self.assertEqual(show({k[2:]: v[:2] for k, v in entries.items() if k != "."}),
                         show(expected))
        self.assertEqual({v[2] for v in entries.values()}, {"root/root"})

    def test_programs_are_stripped(self):
        with tempfile.TemporaryDirectory(prefix="quv-deb-x-") as out:
            result = run(["dpkg-deb", "-x", self.deb, out])
            self.assertEqual(result.returncode, 0, result.stderr)
            for program in ("dropkeep", "test", "ringlore", "idiomake"):
                with self.subTest(program=program):
                    sections = run(["readelf", "-S", "-W", os.path.join(out, "opt/quvtools/bin",
                                                                      program)])
                    self.assertEqual(sections.returncode, 0, sections.stderr)
                    self.assertNotIn(b".symtab", sections.stdout)
                    self.assertNotIn(b".debug", sections.stdout)

    def test_control_fields_and_scripts(self):
        arch = run(["dpkg", "--print-architecture"]).stdout.decode().strip()
        self.assertEqual(self.field("Package"), "quvtools")
        self.assertEqual(self.field("Version"), "0.1.0-1")
        self.assertEqual(self.field("Architecture"), arch)
        # dropkeep is linked dynamically against the C library; postinst runs
        # groupadd and useradd.
        depends = self.field("Depends").split(", ")
        self.assertEqual(len([d for d in depends if re.fullmatch(r"libc6( \(>= [^)]+\))?", d)]),
                         1, depends)
        self.assertIn("passwd", depends)
        self.assertRegex(self.field("Maintainer"), r"^[^<]+ <[^@<>]+@[^@<>]+\.[a-z]+>$")
        result = run(["dpkg-deb", "-I", self.deb, "conffiles"])
        self.assertEqual(result.stdout.decode(), "/" + FHS_VALUE + "\n")
        with tempfile.TemporaryDirectory(prefix="quv-deb-control-") as out:
            result = run(["dpkg-deb", "-e", self.deb, out])
            self.assertEqual(result.returncode, 0, result.stderr)
            for script in ("postinst", "postrm"):
                with self.subTest(script=script):
                    path = os.path.join(out, script)
                    self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o755)
                    result = run(["sh", "-n", path])
                    self.assertEqual(result.returncode, 0, result.stderr)

    def test_documents(self):
        copyright = self.member("usr/share/doc/quvtools/copyright").decode()
        self.assertTrue(copyright.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        self.assertIn("\nFiles: *\n", copyright)
        changelog = self.member("usr/share/doc/quvtools/changelog.Debian.gz")
        # Compressed without a name or time stamp, so that builds repeat.
        self.assertEqual(changelog[3] & 0x08, 0)
        self.assertEqual(changelog[4:8], b"\0\0\0\0")
        text = gzip.decompress(changelog).decode()
        self.assertTrue(text.startswith("quvtools (0.1.0-1) unstable; urgency=medium\n"), text)
        self.assertRegex(text, r"\n -- " + re.escape(self.field("Maintainer"))
                         + r"  \w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4}\n$")
        overrides = self.member("usr/share/lintian/overrides/quvtools").decode().splitlines()
        # Each override follows a line that gives its reason, or an override
        # of the same tag (for another file) that does.
        for i, line in enumerate(overrides):
            if not line.startswith("#"):
                with self.subTest(override=line):
                    self.assertTrue(line.startswith("quvtools: "))
                    tag = line.split(" [")[0]
                    j = i - 1
                    while j >= 0 and overrides[j].split(" [")[0] == tag:
                        j -= 1
                    self.assertTrue(j >= 0 and overrides[j].startswith("# "))

    def test_registry_value_names_the_packaged_root(self):
        self.assertEqual(self.member(FHS_VALUE), FHS_ROOT)

    def test_dpkg_installs_delivers_removes_and_purges_on_this_machine(self):
        if not system_tests.wanted():
            self.skipTest(system_tests.REASON)
        if os.geteuid() != 0:
            self.skipTest("installing a package on this machine needs root")
        with machine_lock():
            installed = run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", "quvtools"])
            if installed.returncode == 0 and not installed.stdout.startswith(b"un"):
                self.skipTest("quvtools is known to dpkg here: "
                              + installed.stdout.decode().strip())
            for path in ("/opt/quvtools", "/etc/opt/quvtools", "/var/opt/quvtools"):
                if os.path.lexists(path):
                    self.skipTest(f"{path} exists already")
            # dpkg takes the package's empty directories with it, /etc/opt and
            # /var/opt too when no other package has them.
            shared = {d: stat.S_IMODE(os.stat(d).st_mode) if os.path.isdir(d) else None
                      for d in ("/opt", "/etc/opt", "/var/opt")}
            existed = account_exists()
            self.account_existed = existed[0]
            self.addCleanup(restore_machine, existed, shared)
            self.check_real_install()

    def check_layout(self):
        fhs_dirs = ("opt/quvtools", "etc/opt/quvtools", "var/opt/quvtools")
        self.assertEqual(show(tree_of("/", fhs_dirs)),
                         show({k: v for k, v in CONFIGURED.items() if k.startswith(fhs_dirs)}))
        mail = grp.getgrnam("mail").gr_gid
        for path in SET_GROUP_MAIL:
            st = os.stat(path)
            self.assertEqual((st.st_uid, st.st_gid), (0, mail), path)

    def check_real_install(self):
        dpkg(["-i", self.deb])
        self.assertEqual(status(), "ii")
        self.check_layout()

        # The account that a mail transport runs dropkeep as: a system
        # account with a group of its own, no home and no login shell.
        user = pwd.getpwnam("dropkeep")
        self.assertEqual(grp.getgrgid(user.pw_gid).gr_name, "dropkeep")
        self.assertLess(user.pw_uid, 1000)
        self.assertEqual(user.pw_shell, "/usr/sbin/nologin")
        if not self.account_existed:
            self.assertEqual(user.pw_gecos, ACCOUNT_COMMENT)
        self.assertFalse(os.path.exists(user.pw_dir), user.pw_dir)
        entries = account_entries()

        # Installed again over itself, postinst runs a second time and finds
        # the account made; the upgrade keeps the spool's layout.
        dpkg(["-i", self.deb])
        self.assertEqual(status(), "ii")
        self.assertEqual(account_entries(), entries)
        self.check_layout()

        # The installed dropkeep, run as that account with no environment and
        # delivering to the account itself, finds its registry in /etc/opt
        # and makes the account's maildrop below /var/opt, readable by the
        # group mail alone besides its owner. A name that is no user gets no
        # file in the spool.
        maildrop = "/var/opt/quvtools/spool/mail/dropkeep"
        result = run(["/opt/quvtools/bin/dropkeep", "dropkeep", "quvtools-test"], env={},
                     input=b"Subject: hi\n\nFrom here on\n", preexec_fn=become(user))
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr,
                         b"Not delivering to quvtools-test; no such local user.\n")
        with open(maildrop, "rb") as f:
            self.assertRegex(f.read(), re.compile(
                rb"\AFrom dropkeep [A-Z][a-z]{2} [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d{4}\n"
                rb"Subject: hi\n\n>From here on\n\Z"))
        st = os.stat(maildrop)
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)),
                         (user.pw_uid, grp.getgrnam("mail").gr_gid, 0o660))
        self.assertFalse(os.path.exists("/var/opt/quvtools/spool/mail/quvtools-test"))

        # The example adduser.local makes a user's maildrop as the pipe's
        # delivery account needs it, and leaves one that is there alone.
        example = "/usr/share/doc/quvtools/examples/adduser.local"
        for _ in range(2):
            result = run(["sh", example, "daemon", "1", "1", "/usr/sbin"])
            self.assertEqual(result.returncode, 0, result.stderr)
        st = os.stat("/var/opt/quvtools/spool/mail/daemon")
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode), st.st_size),
                         (pwd.getpwnam("daemon").pw_uid, grp.getgrnam("mail").gr_gid, 0o660, 0))

        # Removal leaves the configuration, the mail and the account.
        dpkg(["-r", "quvtools"])
        self.assertEqual(status(), "rc")
        self.assertFalse(os.path.lexists("/opt/quvtools"))
        with open("/" + FHS_VALUE, "rb") as f:
            self.assertEqual(f.read(), FHS_ROOT)
        self.assertTrue(os.path.isfile(maildrop))
        self.assertEqual(account_entries(), entries)

        # The purge takes the configuration, the administrator's own values
        # too, and still leaves the mail and the account.
        extra = "/etc/opt/quvtools/registry/" + KEY + "/Extra"
        with open(extra, "w") as f:
            f.write("1\nsomething\n")
        dpkg(["-P", "quvtools"])
        self.assertEqual(status(), "un")
        self.assertFalse(os.path.lexists("/etc/opt/quvtools"))
        self.assertTrue(os.path.isfile(maildrop))
        self.assertEqual(account_entries(), entries)


@contextlib.contextmanager
def machine_lock():
    """Keeps two runs of this test (from two build trees) from installing the
    package at once. The lock is on dpkg's own directory, which stays, so
    that the test leaves no lock file behind; dpkg's locks are record locks
    on files inside it, which this one never meets."""
    fd = os.open("/var/lib/dpkg", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


def dpkg(args):
    """Runs dpkg, waiting while another dpkg or apt holds its lock."""
    deadline = time.monotonic() + 120
    while True:
        result = run(["dpkg"] + args)
        if result.returncode == 0:
            return
        if b"lock" not in result.stderr or time.monotonic() > deadline:
            raise AssertionError(f"dpkg {' '.join(args)} failed:\n"
                                 + (result.stdout + result.stderr).decode())
        time.sleep(1)


def status():
    """dpkg's two-letter state of quvtools ("un" when it knows none)."""
    result = run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", "quvtools"])
    return result.stdout.decode().strip()[:2] if result.returncode == 0 else "un"


def tree_of(top, dirs):
    """tree() of the directories `dirs` below `top`, named from `top`."""
    found = {}
    for d in dirs:
        path = os.path.join(top, d)
        found[d] = ("dir", stat.S_IMODE(os.stat(path).st_mode))
        found.update({d + "/" + k: v for k, v in tree(path).items()})
    return found


def account_entries():
    """The lines of the passwd, shadow and group files that name dropkeep."""
    lines = []
    for path in ("/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow"):
        if os.path.exists(path):
            with open(path) as f:
                lines += [line for line in f if line.split(":", 1)[0] == "dropkeep"]
    return lines


def account_exists():
    return tuple(name in names for name, names in (
        ("dropkeep", [e.pw_name for e in pwd.getpwall()]),
        ("dropkeep", [e.gr_name for e in grp.getgrall()])))


def become(user, groups=()):
    def child():
        os.setgroups(list(groups))
        os.setgid(user.pw_gid)
        os.setuid(user.pw_uid)
    return child


def restore_machine(existed, shared):
    """Purges the package, removes the mail this test delivered, puts the
    shared directories back as they were, and removes the account and group
    unless they were there before."""
    if status() != "un":
        dpkg(["-P", "quvtools"])
    shutil.rmtree("/var/opt/quvtools", ignore_errors=True)
    for d, mode in shared.items():
        if mode is None:
            with contextlib.suppress(OSError):
                os.rmdir(d)
        elif not os.path.isdir(d):
            os.mkdir(d)
            os.chmod(d, mode)
    # Another test may make an account of that name meanwhile: only the one
    # that postinst made, known by its comment, goes.
    user_existed, group_existed = existed
    try:
        ours = not user_existed and pwd.getpwnam("dropkeep").pw_gecos == ACCOUNT_COMMENT
    except KeyError:
        ours = False
    if ours:
        run(["userdel", "dropkeep"])
        if not group_existed and "dropkeep" in [e.gr_name for e in grp.getgrall()]:
            run(["groupdel", "dropkeep"])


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
