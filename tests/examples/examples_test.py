#!/usr/bin/env python3
"""Runs the examples of README.md and the manual pages, so that an example
that no longer works as written fails the suite.

Every literal block of a page's EXAMPLES section (and every indented block of
README.md) is looked up in EXAMPLES below, by its page and its first line; a
block that is not there fails, and so does an entry whose block is gone.

- A transcript (lines starting with "$ " or "# ") runs command by command in
  one bash; what each command writes to standard output and standard error
  must be the lines that follow it on the page ("..." stands for the rest,
  and From lines are compared without their user and date).
- Any other block runs as a script after the entry's setup and must print
  the entry's `expect`.
- An entry may end with a check of its own, `after`, which must succeed.
- An example that needs root, accounts, Postfix or the installed package is
  reported skipped, with the test that covers it.

Each runs as the current user in a scratch directory of its own: HOME is
there, and so is an install like that of `cmake --install --prefix P`, made
from the build tree's programs (P/bin, the registry P/etc/quv/registry, the
install root P/var/quv/ with tmp and spool/mail of mode 1777). The paths of
the default install in the examples (/opt/quvtools, /etc/opt/quvtools,
/var/opt/quvtools) and /srv/quv name the scratch copies. P/bin comes first in
PATH, and bash's own test and [ are turned off. A script that runs a command
as an ordinary user calls it through $AS_USER, which is `setpriv` to nobody
when the runner is root and empty otherwise.

    examples_test.py --bin build/bin --doc man/dropkeep.8
    examples_test.py --doc README.md --command main-job   (prints a block for .ci/run)
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIPPED = 77
KEY = "Machine/SOFTWARE/Vestorin/Tarmel"
PROGRAMS = ("dropkeep", "test", "[", "ringlore", "idiomake")
MESSAGE = "Subject: hi\n\nFrom here on\n"
MAN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "man")

POSTFIX = "Postfix configuration: postfix_delivery (a system test) runs Postfix with these lines"
PACKAGE = "installs the package: install_layout.DebianPackage's dpkg test (a system test) does"
SYNOPSIS = "a synopsis, not a command"
EXIM = "Exim configuration: exim_delivery (a system test) runs Exim with these lines"
OPENSMTPD = ("OpenSMTPD configuration: opensmtpd_delivery (a system test) runs smtpd with "
             "these lines")
SMTPD_ACTION = ('action "dropkeep" mda "/opt/quvtools/bin/dropkeep -t -f %{mbox.from} -- '
                '%{user.username}"')
DOVECOT = "Dovecot configuration: dovecot_imap (a system test) runs Dovecot with these settings"
MADE_AHEAD = ("needs root and the account ann: postfix_delivery (a system test) makes its "
              "maildrops so")
NFS = ("NFS export and mount: nfs_spool (a system test) runs nfs-ganesha and two NFS clients "
       "with these lines")
ADDUSER = ("installs into /usr/local on the machine: install_layout.DebianPackage's dpkg test "
           "(a system test) runs the installed example")


def example(skip=None, setup="", expect=None, after="", shown=True, ci=None):
    return {"skip": skip, "setup": setup, "expect": expect, "after": after, "shown": shown,
            "ci": ci}


# The mail servers' configuration, the same block in README.md and in
# dropkeep(8): first line of the block, how it is run.
DEPLOYMENTS = {
    "dropkeep  unix  -       n       n       -       -       pipe": example(skip=POSTFIX),
    "mailbox_transport = dropkeep": example(skip=POSTFIX),
    "install -m 0660 -o ann -g mail /dev/null /var/opt/quvtools/spool/mail/ann":
        example(skip=MADE_AHEAD),
    "install -m 0755 /usr/share/doc/quvtools/examples/adduser.local "
    "/usr/local/sbin/adduser.local": example(skip=ADDUSER),
    "mailbox_command = /opt/quvtools/bin/dropkeep -t \"$USER\"": example(skip=POSTFIX),
    "begin routers": example(skip=EXIM),
    SMTPD_ACTION: example(skip=OPENSMTPD),
    "mail_location = mbox:~/mail:INBOX=/var/opt/quvtools/spool/mail/%u": example(skip=DOVECOT),
}

# (page, first line of the block): how it is run.
EXAMPLES = {
    # README.md
    ("README.md", "cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build -j && "
                  "printf 'Subject: hi\\n\\nFrom here on\\n' | build/bin/dropkeep \"$(id -un)\" && "
                  "cat build/root/spool/mail/\"$(id -un)\""):
        example(skip="the main job: .ci/run runs it from the clone", ci="main-job"),
    ("README.md", "apt-get install cmake make g++ libc6-dev libgtest-dev python3"):
        example(skip="installs packages on the machine: .ci/run installs these and more"),
    ("README.md", "EXPORT {"): example(skip=NFS),
    ("README.md", "nfsserver:/spool  /var/opt/quvtools/spool/mail  nfs4  \\"): example(skip=NFS),
    ("README.md", "QUV_SYSTEM_TESTS=1 ctest --test-dir build --output-on-failure"):
        example(skip="the system tests: .ci/run runs the suite with QUV_SYSTEM_TESTS=1"),
    ("README.md", "cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build -j && "
                  "ctest --test-dir build --output-on-failure"):
        example(skip="the test command: .ci/run runs it, and this test is part of it", ci="tests"),
    ("README.md", "printf '1\\n/srv/quv/' > \"$QUV_REGISTRY/Machine/SOFTWARE/Vestorin/Tarmel/"
                  "InstallRoot\""):
        example(setup=f'export QUV_REGISTRY=$PWD/reg; mkdir -p "$QUV_REGISTRY/{KEY}"',
                expect="",
                after='mkdir -p /srv/quv/tmp /srv/quv/spool/mail && '
                      'dropkeep -v box < message | grep -qx "maildrop is /srv/quv/spool/mail/box"'),
    ("README.md", "dropkeep [-itv] [-f sender] [-w seconds] address ..."): example(skip=SYNOPSIS),
    ("README.md", "test expression"): example(skip=SYNOPSIS),
    ("README.md", "ringlore [-lmwx] [n ...]"): example(skip=SYNOPSIS),
    ("README.md", "idiomake [-c] [-f charmap] [-i sourcefile] name"): example(skip=SYNOPSIS),
    ("README.md", "$ ringlore 9"): example(),
    ("README.md", "cmake --install build                      "
                  "# /opt/quvtools, /etc/opt/quvtools, /var/opt/quvtools"):
        example(skip="installs into /opt and /tmp/stage: install_layout.InstallTree checks each "
                     "form in a scratch directory"),
    ("README.md", "man -M /opt/quvtools/share/man dropkeep"):
        example(setup="export MANPAGER=cat MANWIDTH=80; "
                      "command -v man >/dev/null || { echo 'man is not installed'; exit 77; }; "
                      "exec >out 2>&1",
                expect="",
                # Ours, not coreutils' test(1); then MANPATH finds ringlore(1).
                after="grep -q '^DROPKEEP(8)' out && "
                      "grep -q '^TEST(1) *BSD General Commands Manual' out && "
                      "man ringlore | grep -q '^RINGLORE(1)'"),
    ("README.md", "(cd build && cpack -G DEB)"): example(skip=PACKAGE),
    ("README.md", "postfix check && postfix reload"): example(skip=POSTFIX),
    ("README.md", "q=/opt/quvtools/bin"):
        example(setup="file=notes; echo text > notes; n=12",
                expect="a non-empty file\nten or more\n"),
    ("README.md", "\"$q/test\" \"$a\" -eq \"$b\"; case $? in 0) echo same;; 1) echo differ;; "
                  "*) exit 2;; esac"):
        example(setup="q=/opt/quvtools/bin; a=007 b=7", expect="same\n"),
    ("README.md", "FUZZ_SECONDS=3600 fuzz/run"):
        example(skip="fuzzes for an hour: .ci/run runs fuzz/run for its default time"),
    # dropkeep(8)
    ("dropkeep.8", "$ printf 'Subject: hi\\n\\nFrom here on\\n' | /opt/quvtools/bin/dropkeep "
                   "\"$(id -un)\""):
        example(),
    ("dropkeep.8", "$ /opt/quvtools/bin/dropkeep -v ann bob < message"): example(),
    ("dropkeep.8", "# mkdir -p /srv/quv/tmp /srv/quv/spool/mail"):
        example(after='printf "Subject: moved\\n\\n" | $AS_USER dropkeep moved && '
                      'test -s /srv/quv/spool/mail/moved'),
    ("dropkeep.8", "$ r=$HOME/reg/Machine/SOFTWARE/Vestorin/Tarmel"):
        example(setup="mkdir build && ln -s /opt/quvtools/bin build/bin",
                after='grep -qx ">From here on" "$HOME/quv/var/quv/spool/mail/$(id -un)"'),
    # idiomake(1)
    ("idiomake.1", "$ /opt/quvtools/bin/idiomake -c -f charmap -i sourcefile en_XX; echo $?"):
        example(),
    ("idiomake.1", "$ /opt/quvtools/bin/idiomake -z; echo $?"): example(),
    ("idiomake.1", "$ /opt/quvtools/bin/idiomake -f"): example(),
    # ringlore(1)
    ("ringlore.1", "$ /opt/quvtools/bin/ringlore 9"): example(),
    ("ringlore.1", "$ /opt/quvtools/bin/ringlore -w -- 4 -1"): example(),
    ("ringlore.1", "$ /opt/quvtools/bin/ringlore -m"): example(),
    ("ringlore.1", "$ /opt/quvtools/bin/ringlore -lw"):
        example(shown=False, after="test \"$(wc -l < \"$OUT/0\")\" -eq 20 && "
                                   "! grep -q WARNING \"$OUT/0\" && grep -q SIGHUP \"$OUT/0\""),
    # test(1)
    ("test.1", "q=/opt/quvtools/bin"):
        example(setup="dir=mine; mkdir mine", expect="mine is a writable directory\n"),
    ("test.1", "test prog.c -nt prog && cc -o prog prog.c"):
        example(setup="command -v cc >/dev/null || { echo 'no C compiler (cc)'; exit 77; }; "
                      "echo 'int main(void) { return 0; }' > prog.c; ln -s prog.c current",
                expect="", after="test -x prog && ! test -e current"),
    ("test.1", "test -s \"$log\" -gt 100000 && echo \"$log is large\""):
        example(setup="log=big.log; head -c 200000 /dev/zero > big.log", expect="big.log is large\n"),
    ("test.1", "test \"$count\" -ge 3 || echo \"fewer than three\""):
        example(setup="count=2 code=en", expect="fewer than three\ntwo-letter code\n"),
    ("test.1", "$ test 12abc -eq 12; echo $?"): example(),
}
EXAMPLES.update({(page, first): how for page in ("README.md", "dropkeep.8")
                 for first, how in DEPLOYMENTS.items()})

FROM_LINE = re.compile(r"^From \S+ \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}$")


def unescape(line):
    """The text that an mdoc literal line shows."""
    line = line.replace("\\e", "\0").replace("\\(dq", '"').replace("\\-", "-")
    line = line.replace("\\&", "").replace("\\ ", " ")
    return line.replace("\0", "\\")


def man_blocks(text):
    """The literal blocks (and .Dl lines) of the EXAMPLES section."""
    blocks, block, section = [], None, None
    for line in text.splitlines():
        if line.startswith(".Sh "):
            section = line[4:]
        elif section != "EXAMPLES":
            continue
        elif line.startswith(".Bd -literal"):
            block = []
        elif line == ".Ed" and block is not None:
            blocks.append(block)
            block = None
        elif block is not None:
            block.append(unescape(line))
        elif line.startswith(".Dl "):
            blocks.append([unescape(line[4:])])
    return blocks


def readme_blocks(text):
    """The blocks indented by four spaces that follow an empty line."""
    blocks, block, previous = [], None, ""
    for line in text.splitlines():
        if block is not None and (line.startswith("    ") or not line.strip()):
            block.append(line[4:])
        elif line.startswith("    ") and not previous.strip():
            block = [line[4:]]
        else:
            if block is not None:
                blocks.append(block)
            block = None
        if block is None or line.strip():
            previous = line
    if block is not None:
        blocks.append(block)
    while any(b and not b[-1].strip() for b in blocks):
        blocks = [b[:-1] if b and not b[-1].strip() else b for b in blocks]
    return blocks


def blocks_of(path):
    with open(path) as f:
        text = f.read()
    return readme_blocks(text) if path.endswith(".md") else man_blocks(text)


def transcript(lines):
    """[(command, expected output lines)] of a block of prompts and output."""
    steps = []
    for line in lines:
        if steps and steps[-1][0].endswith("\\") and not steps[-1][1]:
            steps[-1] = (steps[-1][0] + "\n" + line, [])
        elif line.startswith(("$ ", "# ")):
            steps.append((line[2:], []))
        else:
            steps[-1][1].append(line)
    return steps


def same_output(expected, actual):
    """Whether the lines of `actual` are those the page shows."""
    expected = ["From USER DATE" if FROM_LINE.match(x) else x for x in expected]
    actual = ["From USER DATE" if FROM_LINE.match(x) else x for x in actual]
    if "..." in expected:
        cut = expected.index("...")
        return actual[:cut] == expected[:cut]
    return actual == expected


class Scratch:
    """A scratch directory: HOME, a work directory and an install."""

    def __init__(self, bin_dir):
        self.top = tempfile.mkdtemp(prefix="quv-examples.")
        # An ordinary user must reach the install when the runner is root.
        os.chmod(self.top, 0o755)
        self.prefix = os.path.join(self.top, "opt/quvtools")
        self.home = os.path.join(self.top, "home")
        self.work = os.path.join(self.top, "work")
        for d in (self.prefix + "/bin", self.prefix + "/etc/quv/registry/" + KEY, self.home,
                  self.work):
            os.makedirs(d, 0o755)
        for d in ("tmp", "spool/mail"):
            os.makedirs(self.prefix + "/var/quv/" + d)
            os.chmod(self.prefix + "/var/quv/" + d, 0o1777)
        os.chmod(self.work, 0o1777)
        for name in PROGRAMS:
            source = os.path.join(bin_dir, name)
            if os.path.islink(source):
                os.symlink(os.readlink(source), os.path.join(self.prefix, "bin", name))
            else:
                shutil.copy2(source, os.path.join(self.prefix, "bin", name))
        with open(self.prefix + "/etc/quv/registry/" + KEY + "/InstallRoot", "w") as f:
            f.write("1\n" + self.prefix + "/var/quv/")
        for page in os.listdir(MAN):
            section = os.path.join(self.prefix, "share/man/man" + page[-1])
            os.makedirs(section, exist_ok=True)
            shutil.copy(os.path.join(MAN, page), section)
        os.symlink("test.1", os.path.join(self.prefix, "share/man/man1/[.1"))
        with open(os.path.join(self.work, "message"), "w") as f:
            f.write(MESSAGE)

    def mapped(self, text):
        """`text` with the default install's paths and /srv/quv made scratch paths."""
        for path, scratch in ((r"/var/opt/quvtools/?", self.prefix + "/var/quv/"),
                              (r"/etc/opt/quvtools/registry", self.prefix + "/etc/quv/registry"),
                              (r"/opt/quvtools", self.prefix), (r"/srv/quv", self.top + "/srv/quv")):
            # A path starts a word, or follows a printf's \n.
            text = re.sub(r"(?:(?<![\w/])|(?<=\\n))" + path, scratch, text)
        return text

    def remove(self):
        shutil.rmtree(self.top, ignore_errors=True)


def run_example(bin_dir, lines, entry):
    """None when the example works as shown, else what went wrong."""
    scratch = Scratch(bin_dir)
    try:
        return run_in(scratch, lines, entry)
    finally:
        scratch.remove()


def run_in(scratch, lines, entry):
    out = os.path.join(scratch.top, "out")
    os.mkdir(out)
    script = ["enable -n test [", "cd \"$WORK\"", scratch.mapped(entry["setup"])]
    steps = transcript(lines) if lines[0].startswith(("$ ", "# ")) else None
    if steps is None:
        script += [scratch.mapped("\n".join(lines))]
    else:
        for i, (command, _) in enumerate(steps):
            script += [f"{{ {scratch.mapped(command)}\n}} >\"$OUT/{i}\" 2>&1"]
    if entry["after"]:
        script += ["status=$?", f"( {scratch.mapped(entry['after'])} ) || exit 90", "exit $status"]
    env = dict(os.environ, HOME=scratch.home, WORK=scratch.work, OUT=out, LC_ALL="C",
               PATH=scratch.prefix + "/bin:" + os.environ.get("PATH", "/usr/bin:/bin"))
    for name in ("QUV_REGISTRY", "TMPDIR", "MANPATH"):
        env.pop(name, None)
    env["AS_USER"] = ("setpriv --reuid=nobody --regid=nogroup --clear-groups --"
                      if os.geteuid() == 0 else "")
    try:
        result = subprocess.run(["bash", "-c", "\n".join(script)], env=env, cwd=scratch.work,
                                capture_output=True, timeout=120)
    except subprocess.TimeoutExpired:
        return "did not end within 120 seconds"
    text = result.stdout.decode(errors="replace") + result.stderr.decode(errors="replace")
    if result.returncode == SKIPPED:
        return ("skip", text.strip())
    if result.returncode == 90:
        return f"the check after the example failed: {entry['after']}\n{text}"
    if steps is None:
        if entry["expect"] is not None and text != scratch.mapped(entry["expect"]):
            return f"printed:\n{text}\ninstead of:\n{scratch.mapped(entry['expect'])}"
        if result.returncode != 0:
            return f"ended with status {result.returncode}:\n{text}"
        return None
    for i, (command, expected) in enumerate(steps):
        with open(os.path.join(out, str(i)), errors="replace") as f:
            actual = f.read().splitlines()
        if entry["shown"] and not same_output([scratch.mapped(x) for x in expected], actual):
            return (f"$ {command}\nprinted:\n" + "\n".join(actual) + "\ninstead of:\n"
                    + "\n".join(scratch.mapped(x) for x in expected))
    if text:
        return f"printed outside its commands:\n{text}"
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", help="the build tree's bin directory")
    parser.add_argument("--doc", required=True, help="README.md or a manual page")
    parser.add_argument("--command", help="print the block that .ci/run runs under this name")
    args = parser.parse_args()
    page = os.path.basename(args.doc)
    blocks = blocks_of(args.doc)
    if args.command:
        for lines in blocks:
            entry = EXAMPLES.get((page, lines[0]))
            if entry and entry["ci"] == args.command:
                print("\n".join(lines))
                return 0
        print(f"{args.doc}: no block named {args.command}", file=sys.stderr)
        return 1

    problems, ran, seen = [], 0, set()
    for lines in blocks:
        key = (page, lines[0])
        label = f"[{page}: {lines[0][:48]}]"
        entry = EXAMPLES.get(key)
        if entry is None:
            problems.append(f"{label} an example that nothing runs: add it to EXAMPLES in "
                            f"{os.path.relpath(__file__)}")
            continue
        seen.add(key)
        if entry["skip"] == SYNOPSIS:
            print(f"{label} not run: {SYNOPSIS}")
            continue
        if entry["skip"]:
            print(f"{label} SKIPPED: {entry['skip']}")
            continue
        problem = run_example(args.bin, lines, entry)
        if isinstance(problem, tuple):
            print(f"{label} SKIPPED: {problem[1]}")
        elif problem:
            problems.append(f"{label} FAILED:\n{problem}")
        else:
            ran += 1
            print(f"{label} ok")
    for key in EXAMPLES:
        if key[0] == page and key not in seen:
            problems.append(f"[{page}: {key[1][:48]}] no such example on the page any more")
    for problem in problems:
        print(problem)
    if problems:
        return 1
    return 0 if ran else SKIPPED


if __name__ == "__main__":
    sys.exit(main())
