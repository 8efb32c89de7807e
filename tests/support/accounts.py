"""Accounts that a test makes for one run and removes after it, each with a
group of its own, marked by their comment so that a run cut short leaves
none that the next run cannot take over."""

import grp
import pwd
import subprocess
import time


def shadow_tool(tool, args):
    """A command of the shadow tools, tried again while another holds the
    user database's lock. None, or its output when it did not succeed."""
    for _ in range(25):
        result = subprocess.run(["/usr/sbin/" + tool] + args, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        if result.returncode == 0:
            return None
        time.sleep(0.2)
    return f"{tool} {' '.join(args)}: {result.stdout.strip()}"


def group_exists(name):
    try:
        grp.getgrnam(name)
    except KeyError:
        return False
    return True


class Accounts:
    def __init__(self, comment):
        self.comment = comment
        self.made = []

    def add(self, name, system=False, home="/nonexistent"):
        """The account's entry. A system account that is not this test's own
        is taken as it is; any other account that cannot be had raises
        AssertionError."""
        try:
            entry = pwd.getpwnam(name)
        except KeyError:
            if group_exists(name):
                shadow_tool("groupdel", [name])  # left by an account removed half way
            error = shadow_tool("useradd", ["--no-create-home", "--user-group", "--home-dir", home,
                                            "--shell", "/usr/sbin/nologin", "--comment",
                                            self.comment] + (["--system"] if system else [])
                                + [name])
            if error:
                raise AssertionError(error)
            self.made.append(name)
            return pwd.getpwnam(name)
        if entry.pw_gecos == self.comment:
            self.made.append(name)
            if entry.pw_dir != home:
                error = shadow_tool("usermod", ["--home", home, name])
                if error:
                    raise AssertionError(error)
        elif not system:
            raise AssertionError(f"user {name} exists already and is not this test's own")
        return pwd.getpwnam(name)

    def remove(self):
        """Removes the accounts made or taken over; the problems met."""
        problems = []
        for name in reversed(self.made):
            error = shadow_tool("userdel", [name])
            if error:
                problems.append(error)
            # A group that outlived its user (a run cut short).
            if group_exists(name):
                shadow_tool("groupdel", [name])
        self.made = []
        return problems
