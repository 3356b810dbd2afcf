#!/usr/bin/env python3
"""Growth of update_config with the size of INI files of several shapes, beside
configparser's same update, and the resident size of a process around the call.

Each measurement is a process of its own that restores its working copy from the
generated original, then makes one update: for the library, kelvane_bench_ini_shapes
(update_config: read, set one key, durable atomic replacement); for the reference,
this script with --configparser (read, set, a temporary file flushed to disk and
renamed over the file, the directory flushed); and the floor, the same atomic
replacement of the file's bytes unparsed (kelvane_bench_ini_shapes --floor). Times are
the update's own, taken inside the process: wall time, and CPU time (user + system of
the process during the update, from getrusage); peak memory is the process's peak
resident size during the update (its high-water mark reset just before) above its size
before it. Instructions are callgrind's count of the update's own call (user space,
--toggle-collect on the driver's measured function), at the sizes up to
--callgrind-max. Last, update_config and the floor alternately in one process
(--alternate of the driver) on the example template and the agent suite's files of 100
and 1,000 key lines, with a bootstrap confidence interval of the ratio of their medians.

  ini_shapes.py --driver BUILD/bench/kelvane_bench_ini_shapes --dir D [--runs 3]
                [--sizes 1000,10000,100000,1000000] [--shapes a,b]
                [--callgrind-max 1000000] [--rounds 400]
  ini_shapes.py --configparser ORIGINAL WORK     one reference update (internal)

Prints Markdown tables and writes D/ini_shapes.json.
"""
import argparse
import configparser
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SHAPES = ["few_large_sections", "sections_of_20", "one_key_per_section", "long_continuations", "wide_default"]
NEW_VALUE = "fedcba9876543210fedcba9876543210"


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGESIZE")


def high_water_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return -1


def configparser_update(original, work):
    shutil.copyfile(original, work)
    os.sync()
    # The peak from here on is the update's: the kernel's high-water mark is reset.
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    start = resident_bytes()
    times_before = os.times()
    cpu_before = time.process_time()
    begin = time.perf_counter()
    cfg = configparser.ConfigParser()
    cfg.read(work, encoding="utf-8")
    cfg.set("agent", "customer_key", NEW_VALUE)
    directory = os.path.dirname(work) or "."
    fd, temporary = tempfile.mkstemp(dir=directory, prefix=".tmp-")
    with os.fdopen(fd, "w", encoding="utf-8") as out:
        cfg.write(out)
        out.flush()
        os.fsync(out.fileno())
    os.replace(temporary, work)
    dir_fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    os.fsync(dir_fd)
    os.close(dir_fd)
    spent = time.perf_counter() - begin
    cpu = time.process_time() - cpu_before
    times_after = os.times()
    peak = high_water_bytes()
    user = times_after.user - times_before.user
    system = times_after.system - times_before.system
    print(json.dumps({"seconds": spent, "cpu_seconds": cpu, "user_seconds": user,
                      "system_seconds": system, "peak_rss_bytes": peak, "start_rss_bytes": start}))


FIGURES = ("seconds", "cpu_seconds", "user_seconds", "system_seconds", "peak_above_start_bytes")


def one_run(command):
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    result = json.loads(out)
    result["peak_above_start_bytes"] = max(0, result["peak_rss_bytes"] - result["start_rss_bytes"])
    return result


def measure(command, runs):
    results = [one_run(command) for _ in range(runs)]
    return {key: statistics.median(r[key] for r in results) for key in FIGURES}


def instructions(driver, mode, original, work, out_dir):
    """Callgrind's count of the one measured call of `driver --mode` (user space)."""
    out_file = os.path.join(out_dir, "callgrind.out")
    function = "kelvane_bench_one_update" if mode == "--update" else "kelvane_bench_one_floor"
    subprocess.run(["valgrind", "--tool=callgrind", f"--toggle-collect={function}",
                    f"--callgrind-out-file={out_file}", driver, mode, original, work],
                   check=True, capture_output=True)
    with open(out_file) as counts:
        total = next(int(line.split()[1]) for line in counts if line.startswith("totals:"))
    os.unlink(out_file)
    return total


def bootstrap_ratio(ours, floor, draws=2000, seed=1):
    """Ratio of the medians and its 95 % interval, resampling rounds (pairs kept)."""
    rng = random.Random(seed)
    n = len(ours)
    ratios = []
    for _ in range(draws):
        picks = [rng.randrange(n) for _ in range(n)]
        ratios.append(statistics.median(ours[i] for i in picks) / statistics.median(floor[i] for i in picks))
    ratios.sort()
    return (statistics.median(ours) / statistics.median(floor), ratios[int(0.025 * draws)],
            ratios[int(0.975 * draws) - 1])


def fmt_time(s):
    return f"{s * 1e3:.2f} ms" if s < 1 else f"{s:.2f} s"


def fmt_bytes(n):
    return f"{n / 1e6:.1f} MB" if n >= 1e5 else f"{n / 1e3:.0f} kB" if n >= 1e3 else f"{n} B"


def fmt_count(n):
    return "-" if n is None else f"{n / 1e9:.2f} G" if n >= 1e9 else f"{n / 1e6:.1f} M" if n >= 1e6 else f"{n / 1e3:.0f} k"


def fmt_cpu(figures):
    """CPU time; split into user and system where it is long enough for the kernel's
    split (by its tick samples) to mean something."""
    total = fmt_time(figures["cpu_seconds"])
    if figures["cpu_seconds"] < 0.05:
        return total
    return f"{total} ({fmt_time(figures['user_seconds'])} + {fmt_time(figures['system_seconds'])})"


def growth(high, low):
    return f"{high / low:.1f}x" if high is not None and low else "-"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--configparser", nargs=2, metavar=("ORIGINAL", "WORK"))
    parser.add_argument("--driver")
    parser.add_argument("--dir")
    parser.add_argument("--runs", type=int, default=3,
                        help="processes per figure (configparser: one at 1,000,000 keys)")
    parser.add_argument("--sizes", default="1000,10000,100000,1000000")
    parser.add_argument("--shapes", default=",".join(SHAPES))
    parser.add_argument("--callgrind-max", type=int, default=1000000,
                        help="count instructions at the sizes up to this one (0: none)")
    parser.add_argument("--rounds", type=int, default=400, help="rounds of the alternate timing (0: none)")
    parser.add_argument("--template", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                                           "examples", "sandbox", "template.ini"))
    args = parser.parse_args()
    if args.configparser:
        configparser_update(*args.configparser)
        return
    if not (args.driver and args.dir):
        parser.error("--driver and --dir are required")
    sizes = [int(s) for s in args.sizes.split(",")]
    shapes = args.shapes.split(",")
    os.makedirs(args.dir, exist_ok=True)
    work = os.path.join(args.dir, "work.ini")
    results = {}
    for shape in shapes:
        results[shape] = {}
        for size in sizes:
            original = os.path.join(args.dir, f"{shape}_{size}.ini")
            subprocess.run([args.driver, "--generate", shape, str(size), original], check=True)
            ours = measure([args.driver, "--update", original, work], args.runs)
            floor = measure([args.driver, "--floor", original, work], args.runs)
            # configparser takes up to half a minute an update at 1,000,000 keys: one each there.
            ref = measure([sys.executable, os.path.abspath(__file__), "--configparser", original, work],
                          1 if size >= 1000000 else args.runs)
            if size <= args.callgrind_max:
                ours["instructions"] = instructions(args.driver, "--update", original, work, args.dir)
                floor["instructions"] = instructions(args.driver, "--floor", original, work, args.dir)
            results[shape][size] = {"file_bytes": os.path.getsize(original), "ours": ours, "floor": floor,
                                   "configparser": ref}
            print(f"{shape} {size}: ours {fmt_time(ours['seconds'])}, configparser {fmt_time(ref['seconds'])}",
                  file=sys.stderr)
            os.unlink(original)
    alternate = {}
    if args.rounds > 0:
        files = [("example template", None), ("suite, 100 key lines", 100), ("suite, 1,000 key lines", 1000)]
        for name, lines in files:
            original = os.path.join(args.dir, "alternate.ini")
            if lines is None:
                shutil.copyfile(args.template, original)
            else:
                subprocess.run([args.driver, "--generate", "suite", str(lines), original], check=True)
            alternate[name] = json.loads(subprocess.run([args.driver, "--alternate", original, work, str(args.rounds)],
                                                        check=True, capture_output=True, text=True).stdout)
            a = alternate[name]
            a["wall_ratio"] = bootstrap_ratio(a["ours_seconds"], a["floor_seconds"])
            a["cpu_ratio"] = bootstrap_ratio(a["ours_cpu_seconds"], a["floor_cpu_seconds"])
            os.unlink(original)
    resident = None
    if 100000 in sizes:
        original = os.path.join(args.dir, "resident_100000.ini")
        subprocess.run([args.driver, "--generate", "sections_of_20", "100000", original], check=True)
        resident = json.loads(subprocess.run([args.driver, "--resident", original, work], check=True,
                                             capture_output=True, text=True).stdout)
        os.unlink(original)
    for leftover in (work, os.path.join(args.dir, ".work.ini.lock")):
        if os.path.exists(leftover):
            os.unlink(leftover)
    with open(os.path.join(args.dir, "ini_shapes.json"), "w") as out:
        json.dump({"results": results, "resident": resident, "alternate": alternate}, out, indent=1)

    for shape in shapes:
        print(f"#### {shape}")
        print()
        print("| keys | file | update_config wall | CPU (user + sys from 50 ms) | instr | peak above start | floor wall | "
              "floor CPU | floor instr | configparser wall | configparser CPU | configparser peak | "
              "configparser / ours (wall) |")
        print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
        for size in sizes:
            r = results[shape][size]
            ours, floor, ref = r["ours"], r["floor"], r["configparser"]
            print(f"| {size:,} | {fmt_bytes(r['file_bytes'])} | {fmt_time(ours['seconds'])} | "
                  f"{fmt_cpu(ours)} | {fmt_count(ours.get('instructions'))} | "
                  f"{fmt_bytes(ours['peak_above_start_bytes'])} | {fmt_time(floor['seconds'])} | "
                  f"{fmt_time(floor['cpu_seconds'])} | {fmt_count(floor.get('instructions'))} | "
                  f"{fmt_time(ref['seconds'])} | {fmt_time(ref['cpu_seconds'])} | "
                  f"{fmt_bytes(ref['peak_above_start_bytes'])} | {ref['seconds'] / ours['seconds']:.1f}x |")
        print()
        print("| growth | wall | CPU | instr | peak | CPU above the floor's | floor CPU |")
        print("|---|---|---|---|---|---|---|")
        row = results[shape]
        for low, high in ((1000, 10000), (10000, 100000), (100000, 1000000)):
            if low not in row or high not in row:
                continue
            a, b = row[low], row[high]
            above = [x["ours"]["cpu_seconds"] - x["floor"]["cpu_seconds"] for x in (a, b)]
            print(f"| {high:,} / {low:,} | {growth(b['ours']['seconds'], a['ours']['seconds'])} | "
                  f"{growth(b['ours']['cpu_seconds'], a['ours']['cpu_seconds'])} | "
                  f"{growth(b['ours'].get('instructions'), a['ours'].get('instructions'))} | "
                  f"{growth(b['ours']['peak_above_start_bytes'], a['ours']['peak_above_start_bytes'])} | "
                  f"{growth(above[1], above[0]) if above[0] > 0 else '-'} | "
                  f"{growth(b['floor']['cpu_seconds'], a['floor']['cpu_seconds'])} |")
        print()
    if alternate:
        print(f"update_config against the floor, alternately in one process ({args.rounds} rounds each; "
              "ratio of the medians, 95 % bootstrap interval):")
        print()
        print("| file | bytes | update_config wall | floor wall | wall ratio | 95 % interval | "
              "update_config CPU | floor CPU | CPU ratio | 95 % interval |")
        print("|---|---|---|---|---|---|---|---|---|---|")
        for name, a in alternate.items():
            wall, cpu = a["wall_ratio"], a["cpu_ratio"]
            print(f"| {name} | {fmt_bytes(a['file_bytes'])} | {fmt_time(statistics.median(a['ours_seconds']))} | "
                  f"{fmt_time(statistics.median(a['floor_seconds']))} | {wall[0]:.2f}x | {wall[1]:.2f}x to "
                  f"{wall[2]:.2f}x | {fmt_time(statistics.median(a['ours_cpu_seconds']))} | "
                  f"{fmt_time(statistics.median(a['floor_cpu_seconds']))} | {cpu[0]:.2f}x | {cpu[1]:.2f}x to "
                  f"{cpu[2]:.2f}x |")
        print()
    if resident:
        print()
        print(f"Resident size around update_config of {fmt_bytes(resident['file_bytes'])} (100,000 keys): "
              f"before {fmt_bytes(resident['before_rss_bytes'])}; " +
              "; ".join(f"call {i + 1}: peak {fmt_bytes(c['peak_rss_bytes'])}, after "
                        f"{fmt_bytes(c['after_rss_bytes'])}" for i, c in enumerate(resident["calls"])) +
              f"; after malloc_trim(0): {fmt_bytes(resident['after_trim_rss_bytes'])}")


if __name__ == "__main__":
    main()
