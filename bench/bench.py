#!/usr/bin/env python3
"""Measure quvtools' start-up cost, test's cost per term of three chains,
dropkeep's throughput, memory and locking.

Every figure is a ratio of two things measured side by side in the same run,
so that it holds on a busy shared machine. bench/run builds what this needs
and calls it; see there for the options.
"""

import argparse
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1024 * 1024
PIECE = 2047  # dropkeep reads its input in pieces of at most this many bytes

rows = []  # (section, measure, value, floor, ratio, goal, verdict)
notes = []  # free text printed after the table
failures = []  # integrity checks that failed


def log(text):
    print(text, file=sys.stderr, flush=True)


def add_row(section, measure, value, floor, ratio, goal, ok):
    verdict = "-" if ok is None else ("met" if ok else "MISSED")
    rows.append((section, measure, value, floor, ratio, goal, verdict))


# ---------------------------------------------------------------- start-up


def callgrind(argv, out_file, extra=()):
    """Instructions of one whole run of argv under callgrind, and its status."""
    cmd = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out_file,
           "--log-file=/dev/null", *extra, *argv]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    with open(out_file) as f:
        for line in f:
            m = re.match(r"(?:summary|totals):\s+(\d+)", line)
            if m:
                return int(m.group(1)), proc.returncode
    raise RuntimeError("no totals in " + out_file)


def top_functions(out_file, count=8, options=()):
    """callgrind_annotate's most expensive functions, self cost."""
    text = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100", *options,
                           out_file], capture_output=True, text=True).stdout
    lines = []
    started = False
    for line in text.splitlines():
        if "file:function" in line:
            started = True
            continue
        if started and line.strip() and not line.startswith("-"):
            lines.append("    " + line.strip())
            if len(lines) == count:
                break
    return lines


def startup(args, work):
    fixture_file = os.path.join(work, "file")
    open(fixture_file, "w").close()
    # Each run of test is to cost at most 2 % more than starting a program
    # that does nothing.
    commands = [
        ("floor", [args.floor], None),
        ("test x", [os.path.join(args.bin, "test"), "x"], 1.02),
        ("test -f FILE -a -d DIR",
         [os.path.join(args.bin, "test"), "-f", fixture_file, "-a", "-d", work], 1.02),
        ("[ 1 -lt 2 ]", [os.path.join(args.bin, "["), "1", "-lt", "2", "]"], 1.02),
        ("ringlore 9", [os.path.join(args.bin, "ringlore"), "9"], 1.5),
        ("idiomake -c", [os.path.join(args.bin, "idiomake"), "-c"], 1.5),
    ]
    present = [c for c in commands if os.access(c[1][0], os.X_OK)]
    for name, argv, _ in commands:
        if not os.access(argv[0], os.X_OK):
            add_row("start-up", name, "not built", "", "", "", None)

    # Instructions per run: repeatable, so one run of each is enough.
    counts = {}
    for i, (name, argv, goal) in enumerate(present):
        out = os.path.join(work, "callgrind.startup.%d" % i)
        counts[name], status = callgrind(argv, out)
        log("callgrind %-24s %10d instructions, status %d" % (name, counts[name], status))
    floor = counts["floor"]
    for i, (name, argv, goal) in enumerate(present):
        if goal is None:
            continue
        ratio = counts[name] / floor
        ok = ratio <= goal
        add_row("start-up", name + " (instructions)", "%d" % counts[name], "%d" % floor,
                "%.2f" % ratio, "<= %g" % goal, ok)
        if not ok:
            notes.append("%s: %.2f times the floor's instructions; callgrind's top functions:"
                         % (name, ratio))
            notes.extend(top_functions(os.path.join(work, "callgrind.startup.%d" % i)))

    # Wall-clock medians over repeated whole runs, interleaved, for information.
    command_file = os.path.join(work, "spawn.commands")
    with open(command_file, "w") as f:
        for name, argv, _ in present:
            f.write("\t".join([name.replace(" ", "_")] + argv) + "\n")
    out = os.path.join(work, "spawn.json")
    proc = subprocess.run([args.spawn_bench, command_file,
                           "--benchmark_repetitions=%d" % args.spawn_reps,
                           "--benchmark_min_time=%g" % args.spawn_min_time,
                           "--benchmark_enable_random_interleaving=true",
                           "--benchmark_report_aggregates_only=true",
                           "--benchmark_out_format=json", "--benchmark_out=" + out],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError("spawn_bench failed: " + proc.stderr)
    with open(out) as f:
        results = json.load(f)["benchmarks"]
    medians = {}
    for r in results:
        if r.get("aggregate_name") == "median":
            medians[r["run_name"].split("/")[0]] = r["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3,
                                                       "s": 1.0}[r["time_unit"]]
    floor_time = medians["floor"]
    for name, argv, goal in present:
        if goal is None:
            continue
        t = medians[name.replace(" ", "_")]
        add_row("start-up", name + " (wall, median)", "%.0f us" % (t * 1e6),
                "%.0f us" % (floor_time * 1e6), "%.2f" % (t / floor_time), "", None)


CHAIN_TERMS = 40
SYSTEM_TEST = "/usr/bin/test"


def and_chain(work, terms):
    """x -a x -a ... x."""
    args = ["x"]
    for _ in range(terms - 1):
        args += ["-a", "x"]
    return args


def chain_files(work, count):
    """count files in work/chain, each odd-numbered one newer than the next, so
    that every file comparison of a chain holds and none is skipped."""
    base = os.path.join(work, "chain")
    os.makedirs(base, exist_ok=True)
    names = []
    for i in range(1, count + 1):
        name = os.path.join(base, "f%d" % i)
        open(name, "w").close()
        seconds = 1600000000 + (100 if i % 2 else 0)
        os.utime(name, (seconds, seconds))
        names.append(name)
    return names


def newer_chain(work, terms):
    """f1 -nt f2 -a f3 -nt f4 -a ...: two lookups a term."""
    names = chain_files(work, 2 * terms)
    args = []
    for i in range(terms):
        if i:
            args.append("-a")
        args += [names[2 * i], "-nt", names[2 * i + 1]]
    return args


def regular_chain(work, terms):
    """-f f1 -a -f f2 -a ...: one lookup a term."""
    names = chain_files(work, terms)
    args = []
    for i in range(terms):
        if i:
            args.append("-a")
        args += ["-f", names[i]]
    return args


# Each chain's name, arguments, goal in instructions per term and label.
CHAINS = [
    ("-a", and_chain, 60, "x -a x ..."),
    ("-nt", newer_chain, 200, "f1 -nt f2 -a f3 -nt f4 ..."),
    ("-f", regular_chain, 180, "-f f1 -a -f f2 ..."),
]


def test_chain(args, work):
    """What one more term of a chain costs test: the instructions of a 40-term
    chain less those of "test x", per term; the system's test for the same
    chain beside it. Every chain must hold, so that no term is skipped."""
    ours = os.path.join(args.bin, "test")
    if not os.access(ours, os.X_OK):
        add_row("test chain", "test", "not built", "", "", "", None)
        return
    programs = [("test", ours)]
    if os.access(SYSTEM_TEST, os.X_OK):
        programs.append(("system", SYSTEM_TEST))
    single = {}
    for name, program in programs:
        out = os.path.join(work, "callgrind.chain.%s.x" % name)
        single[name], status = callgrind([program, "x"], out)
        if status != 0:
            failures.append("%s x: status %d, not 0" % (program, status))
    for chain, make, goal, label in CHAINS:
        chain_args = make(work, CHAIN_TERMS)
        per_term = {}
        for name, program in programs:
            out = os.path.join(work, "callgrind.chain.%s%s" % (name, chain))
            count, status = callgrind([program] + chain_args, out)
            if status != 0:
                failures.append("%s %s chain: status %d, not 0" % (program, chain, status))
            per_term[name] = (count - single[name]) / CHAIN_TERMS
            log("callgrind %-24s %10d instructions for the %s chain" % (program, count, chain))
        system = per_term.get("system")
        ok = per_term["test"] <= goal
        add_row("test chain", "%d-term %s chain (%s), instructions per term over test x"
                % (CHAIN_TERMS, chain, label), "%.0f" % per_term["test"],
                "%.0f (system test)" % system if system else "no system test",
                "%.2f" % (per_term["test"] / system) if system else "", "<= %d" % goal, ok)
        if not ok:
            notes.append("test, %d-term %s chain: callgrind's top functions:" % (CHAIN_TERMS, chain))
            notes.extend(top_functions(os.path.join(work, "callgrind.chain.test%s" % chain)))
    if "system" in single:
        add_row("test chain", "test x against the system test (instructions)",
                "%d" % single["test"], "%d (system test)" % single["system"],
                "%.2f" % (single["test"] / single["system"]), "", None)


# --------------------------------------------------------------- messages


def make_message(rng, size, subject):
    """A message of about size bytes: headers, then lines of mixed length, some
    starting with "From ", some longer than a piece, some with "From " just at a
    piece boundary."""
    pool = bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz     ,.ABCDEFGHIJ0123456789")
                 for _ in range(65536))
    parts = [b"Subject: " + subject.encode() + b"\n", b"From: bench@localhost\n", b"\n"]
    total = sum(len(p) for p in parts)
    while total < size:
        kind = rng.random()
        if kind < 0.80:
            n = rng.randrange(0, 100)
        elif kind < 0.95:
            n = rng.randrange(100, 1500)
        else:
            n = rng.randrange(PIECE + 1, 4 * PIECE + 100)
        off = rng.randrange(0, len(pool) - n - 1)
        line = pool[off:off + n]
        r = rng.random()
        if r < 0.05:
            line = b"From " + line
        elif r < 0.07 and n > PIECE + 10:
            line = line[:PIECE] + b"From " + line[PIECE:]
        parts.append(line + b"\n")
        total += len(line) + 1
    return b"".join(parts)


def escape(message):
    """The body as dropkeep writes it: each piece of at most 2047 bytes (up to
    and including a newline) that starts with "From " gets a ">"; a final
    newline is guaranteed."""
    out = []
    for line in message.splitlines(keepends=True):
        for i in range(0, len(line), PIECE):
            piece = line[i:i + PIECE]
            if piece.startswith(b"From "):
                out.append(b">")
            out.append(piece)
    if message and not message.endswith(b"\n"):
        out.append(b"\n")
    return b"".join(out)


FROM_LINE = re.compile(
    rb"From (\(uid \d+\)|\S+) [A-Z][a-z]{2} [A-Z][a-z]{2} \d{2} \d{2}:\d{2}:\d{2} \d{4}\n")


def split_maildrop(data):
    """The bodies of a maildrop's entries, or None when it is malformed. Bodies
    never hold a line starting "From " (they are escaped), so each entry starts
    at the file's start or at a newline followed by "From "."""
    starts = [0] + [m.start() + 1 for m in re.finditer(rb"\nFrom ", data)]
    bodies = []
    for i, start in enumerate(starts):
        end = starts[i + 1] if i + 1 < len(starts) else len(data)
        entry = data[start:end]
        m = FROM_LINE.match(entry)
        if not m:
            return None
        body = entry[m.end():]
        if i + 1 < len(starts):
            if not body.endswith(b"\n\n") and body != b"\n":
                return None
            body = body[:-1]  # the separator before the next entry
        bodies.append(body)
    return bodies


# ----------------------------------------------------------- install roots


def fresh_root(base):
    """A new install root with tmp/ and spool/mail/, and a registry directory
    naming it; returns (root, environment for dropkeep)."""
    if os.path.exists(base):
        shutil.rmtree(base)
    root = os.path.join(base, "root")
    os.makedirs(os.path.join(root, "tmp"))
    os.makedirs(os.path.join(root, "spool", "mail"))
    reg = os.path.join(base, "registry")
    value_dir = os.path.join(reg, "Machine", "SOFTWARE", "Vestorin", "Tarmel")
    os.makedirs(value_dir)
    with open(os.path.join(value_dir, "InstallRoot"), "w") as f:
        f.write("1\n" + root + "/")
    env = dict(os.environ, QUV_REGISTRY=reg)
    return root, env


def maildrop(root, user):
    return os.path.join(root, "spool", "mail", user)


def cpu_times():
    r = os.times()
    return r.children_user, r.children_system


# -------------------------------------------------------------- throughput


def throughput(args, work, dropkeep, msg_path, expected_body):
    base = os.path.join(work, "tp")
    for n in (1, 8):
        users = ["user%d" % i for i in range(1, n + 1)]
        times = {"dropkeep": [], "floor": []}
        cpu = {"dropkeep": [0.0, 0.0], "floor": [0.0, 0.0]}
        checked = False
        for rep in range(args.tp_reps):
            order = ["dropkeep", "floor"] if rep % 2 == 0 else ["floor", "dropkeep"]
            for which in order:
                root, env = fresh_root(base)
                os.sync()
                u0, s0 = cpu_times()
                start = time.perf_counter()
                if which == "dropkeep":
                    with open(msg_path, "rb") as stdin:
                        proc = subprocess.run([dropkeep] + users, stdin=stdin,
                                              capture_output=True, env=env)
                    if proc.returncode != 0 or proc.stderr:
                        failures.append("dropkeep to %d: status %d, stderr %r"
                                        % (n, proc.returncode, proc.stderr[:200]))
                else:
                    spool = os.path.join(base, "spool")
                    subprocess.run(["dd", "if=" + msg_path, "of=" + spool, "bs=64K",
                                    "status=none"], check=True)
                    for u in users:
                        subprocess.run(["dd", "if=" + spool, "of=" + maildrop(root, u),
                                        "bs=64K", "oflag=append", "conv=notrunc,fsync",
                                        "status=none"], check=True)
                wall = time.perf_counter() - start
                u1, s1 = cpu_times()
                times[which].append(wall)
                cpu[which][0] += u1 - u0
                cpu[which][1] += s1 - s0
                if which == "dropkeep" and not checked:
                    checked = True
                    for u in users:
                        with open(maildrop(root, u), "rb") as f:
                            bodies = split_maildrop(f.read())
                        if bodies != [expected_body]:
                            failures.append("throughput: maildrop of %s (%d recipients) is not "
                                            "the one expected entry" % (u, n))
        shutil.rmtree(base)
        d = statistics.median(times["dropkeep"])
        f = statistics.median(times["floor"])
        ratio = d / f
        ok = ratio <= 1.0
        add_row("throughput", "dropkeep 64 MiB to %d (wall, median of %d)" % (n, args.tp_reps),
                "%.3f s" % d, "%.3f s" % f, "%.2f" % ratio, "<= 1.0", ok)
        reps = args.tp_reps
        notes.append("64 MiB to %d: CPU per run, dropkeep user %.3f s sys %.3f s; "
                     "floor (dd) user %.3f s sys %.3f s"
                     % (n, cpu["dropkeep"][0] / reps, cpu["dropkeep"][1] / reps,
                        cpu["floor"][0] / reps, cpu["floor"][1] / reps))
        if not ok:
            profile_dropkeep(args, work, dropkeep, msg_path, users)


def profile_dropkeep(args, work, dropkeep, msg_path, users):
    """callgrind's top functions for a delivery of the message's first 4 MiB,
    with system call time attributed to the calling functions."""
    small = os.path.join(work, "msg.profile")
    with open(msg_path, "rb") as f:
        data = f.read(4 * MIB)
    with open(small, "wb") as f:
        f.write(data[:data.rfind(b"\n") + 1])
    root, env = fresh_root(os.path.join(work, "profile"))
    out = os.path.join(work, "callgrind.dropkeep.%d" % len(users))
    with open(small, "rb") as stdin:
        subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                        "--collect-systime=usec", "--log-file=/dev/null", dropkeep] + users,
                       stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       env=env)
    shutil.rmtree(os.path.join(work, "profile"))
    show = "--show=Ir,sysCount,sysTime"
    notes.append("dropkeep, 4 MiB to %d recipient(s) under callgrind: top functions by "
                 "instructions (Ir, system calls, system time in us):" % len(users))
    notes.extend(top_functions(out, 8, [show, "--sort=Ir"]))
    notes.append("  and by system calls:")
    notes.extend(top_functions(out, 4, [show, "--sort=sysCount"]))


# ------------------------------------------------------------------ memory


def peak_rss_kib(dropkeep, msg_path, work):
    root, env = fresh_root(os.path.join(work, "mem"))
    report = os.path.join(work, "time.out")
    with open(msg_path, "rb") as stdin:
        proc = subprocess.run(["/usr/bin/time", "-v", "-o", report, dropkeep, "user"],
                              stdin=stdin, capture_output=True, env=env)
    size = os.path.getsize(maildrop(root, "user"))
    shutil.rmtree(os.path.join(work, "mem"))
    with open(report) as f:
        m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", f.read())
    return int(m.group(1)), proc.returncode, size


def memory(args, work, dropkeep, msg64, body64):
    small = os.path.join(work, "msg1")
    with open(msg64, "rb") as f:
        data = f.read(MIB + 8192)
    data = data[:MIB]
    data = data[:data.rfind(b"\n") + 1]
    with open(small, "wb") as f:
        f.write(data)
    big = os.path.join(work, "msg256")
    with open(msg64, "rb") as f:
        data = f.read()
    with open(big, "wb") as f:
        for _ in range(4):
            f.write(data)
    del data
    with open(small, "rb") as f:
        expected = {small: len(escape(f.read())), big: 4 * len(body64)}
    peaks = {}
    for path in (small, big):
        best = 0
        for _ in range(args.mem_reps):
            kib, status, size = peak_rss_kib(dropkeep, path, work)
            best = max(best, kib)
            # The From line is about 40 bytes; the body must be all there.
            if status != 0 or not 0 < size - expected[path] < 200:
                failures.append("memory: delivery of %s: status %d, maildrop %d bytes for a "
                                "body of %d" % (os.path.basename(path), status, size,
                                                expected[path]))
        peaks[path] = best
    os.unlink(big)
    diff = peaks[big] - peaks[small]
    ok = abs(diff) <= 1024
    add_row("memory", "dropkeep peak RSS, 256 MiB vs 1 MiB", "%d KiB" % peaks[big],
            "%d KiB" % peaks[small], "%+d KiB" % diff, "within 1024 KiB", ok)


# -------------------------------------------------------------- contention


def contention(args, work, dropkeep):
    count = 32
    paths, bodies = [], []
    for i in range(count):
        msg = make_message(random.Random(1000 + i), MIB, "contention %d" % i)
        path = os.path.join(work, "c%02d" % i)
        with open(path, "wb") as f:
            f.write(msg)
        paths.append(path)
        bodies.append(escape(msg))
    expected = sorted(bodies)
    base = os.path.join(work, "contention")
    times = {"concurrent": [], "sequential": []}
    for rep in range(args.cont_reps):
        order = ["concurrent", "sequential"] if rep % 2 == 0 else ["sequential", "concurrent"]
        for which in order:
            root, env = fresh_root(base)
            os.sync()
            inputs = [open(p, "rb") for p in paths]
            start = time.perf_counter()
            if which == "concurrent":
                procs = [subprocess.Popen([dropkeep, "box"], stdin=f, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL, env=env) for f in inputs]
                statuses = [p.wait() for p in procs]
            else:
                statuses = [subprocess.run([dropkeep, "box"], stdin=f, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL, env=env).returncode
                            for f in inputs]
            times[which].append(time.perf_counter() - start)
            for f in inputs:
                f.close()
            with open(maildrop(root, "box"), "rb") as f:
                found = split_maildrop(f.read())
            if any(statuses) or found is None or sorted(found) != expected:
                failures.append("contention (%s, run %d): statuses %s, %s entries, not the %d "
                                "messages intact" % (which, rep + 1, sorted(set(statuses)),
                                                     "unreadable" if found is None
                                                     else len(found), count))
    shutil.rmtree(base)
    for p in paths:
        os.unlink(p)
    c = statistics.median(times["concurrent"])
    s = statistics.median(times["sequential"])
    add_row("contention", "32 x 1 MiB at once vs one after another (wall, median of %d)"
            % args.cont_reps, "%.3f s" % c, "%.3f s" % s, "%.2f" % (c / s), "", None)
    intact = not any(f.startswith("contention") for f in failures)
    add_row("contention", "maildrop holds all 32 entries intact (every run)",
            "yes" if intact else "no", "", "", "all 32", intact)


# ----------------------------------------------------------- delivery rate


def delivery_rate(args, work, dropkeep):
    """1 KiB messages delivered one after another into one maildrop, each by a
    run of its own: the rate, beside that of a baseline build when one is
    given, the two alternating."""
    head = b"Subject: rate\nFrom: bench@localhost\n\n"
    body = b"".join(b"%03d a line of a message of one kibibyte\n" % k for k in range(30))
    message = (head + body)[:1023] + b"\n"
    builds = {"dropkeep": dropkeep}
    if args.baseline_bin:
        builds["baseline"] = os.path.join(args.baseline_bin, "dropkeep")
    base = os.path.join(work, "rate")
    times = {name: [] for name in builds}
    for rep in range(args.rate_reps):
        order = list(builds) if rep % 2 == 0 else list(reversed(builds))
        for name in order:
            root, env = fresh_root(base)
            os.sync()
            start = time.perf_counter()
            statuses = [subprocess.run([builds[name], "box"], input=message,
                                       capture_output=True, env=env).returncode
                        for _ in range(args.rate_count)]
            times[name].append(time.perf_counter() - start)
            with open(maildrop(root, "box"), "rb") as f:
                found = split_maildrop(f.read())
            if any(statuses) or found != [escape(message)] * args.rate_count:
                failures.append("delivery rate (%s, run %d): statuses %s, not %d whole entries"
                                % (name, rep + 1, sorted(set(statuses)), args.rate_count))
    shutil.rmtree(base)
    rates = {name: args.rate_count / statistics.median(t) for name, t in times.items()}
    measure = ("dropkeep 1 KiB messages one after another, deliveries per second "
               "(median of %d x %d)" % (args.rate_reps, args.rate_count))
    if "baseline" in rates:
        ratio = rates["dropkeep"] / rates["baseline"]
        add_row("delivery rate", measure, "%.0f /s" % rates["dropkeep"],
                "%.0f /s" % rates["baseline"], "%.3f" % ratio, ">= 0.98", ratio >= 0.98)
    else:
        add_row("delivery rate", measure, "%.0f /s" % rates["dropkeep"], "", "", "", None)


# -------------------------------------------------------------------- main


def print_table(out):
    header = ("section", "measure", "value", "floor / baseline", "ratio", "goal", "verdict")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    for r in [header, tuple("-" * w for w in widths)] + rows:
        print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip(), file=out)


def write_markdown(path):
    with open(path, "w") as f:
        f.write("| Section | Measure | Value | Floor / baseline | Ratio | Goal | Verdict |\n")
        f.write("|---|---|---|---|---|---|---|\n")
        for r in rows:
            f.write("| " + " | ".join(str(c) for c in r) + " |\n")
        if notes:
            f.write("\n```\n" + "\n".join(notes) + "\n```\n")


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--bin", required=True, help="the project's built programs")
    p.add_argument("--floor", required=True)
    p.add_argument("--spawn-bench", required=True)
    p.add_argument("--work", help="scratch directory (default: a new one in /tmp)")
    p.add_argument("--markdown", help="also write the table here")
    p.add_argument("--only", default="startup,throughput,memory,contention,rate")
    p.add_argument("--tp-reps", type=int, default=5)
    p.add_argument("--mem-reps", type=int, default=3)
    p.add_argument("--cont-reps", type=int, default=5)
    p.add_argument("--rate-reps", type=int, default=21)
    p.add_argument("--rate-count", type=int, default=100)
    p.add_argument("--baseline-bin", help="an earlier build's programs, whose delivery rate "
                   "the current one is measured against")
    p.add_argument("--spawn-reps", type=int, default=15)
    p.add_argument("--spawn-min-time", type=float, default=0.1)
    args = p.parse_args()
    sections = args.only.split(",")

    # dropkeep's anonymous spool copy lives in the install root's tmp, so the
    # floor's spool file and the install roots are made on one file system.
    work = args.work or tempfile.mkdtemp(prefix="quvbench.", dir="/tmp")
    os.makedirs(work, exist_ok=True)
    began = time.perf_counter()
    try:
        if "startup" in sections:
            log("== start-up")
            startup(args, work)
            test_chain(args, work)
        dropkeep = os.path.join(args.bin, "dropkeep")
        wanted = [s for s in ("throughput", "memory", "contention", "rate") if s in sections]
        if wanted and not os.access(dropkeep, os.X_OK):
            for s in wanted:
                add_row(s, "dropkeep", "not built", "", "", "", None)
        elif set(wanted) & {"throughput", "memory", "contention"}:
            log("== generating the 64 MiB message")
            msg64 = os.path.join(work, "msg64")
            message = make_message(random.Random(64), 64 * MIB, "throughput")
            with open(msg64, "wb") as f:
                f.write(message)
            body64 = escape(message)
            del message
            if "throughput" in sections:
                log("== throughput")
                throughput(args, work, dropkeep, msg64, body64)
            if "memory" in sections:
                log("== memory")
                memory(args, work, dropkeep, msg64, body64)
            if "contention" in sections:
                log("== contention")
                contention(args, work, dropkeep)
        if "rate" in wanted and os.access(dropkeep, os.X_OK):
            log("== delivery rate")
            delivery_rate(args, work, dropkeep)
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)

    print("quvtools benchmarks: %d cores, %.0f s" % (os.cpu_count(), time.perf_counter() - began))
    print_table(sys.stdout)
    if notes:
        print()
        print("\n".join(notes))
    if failures:
        print("\nINTEGRITY CHECKS FAILED:")
        print("\n".join("  " + f for f in failures))
    if args.markdown:
        write_markdown(args.markdown)
    missed = sum(1 for r in rows if r[6] == "MISSED")
    print("\n%d goal(s) missed, %d integrity failure(s)" % (missed, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
