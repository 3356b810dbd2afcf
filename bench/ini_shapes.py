#!/usr/bin/env python3
"""Growth of update_config with the size of INI files of several shapes, beside
configparser's same update, and the resident size of a process around the call.

Each measurement is a process of its own that restores its working copy from the
generated original, then makes one update: for the library, kelvane_bench_ini_shapes
(update_config: read, set one key, durable atomic replacement); for the reference,
this script with --configparser (read, set, a temporary file flushed to disk and
renamed over the file, the directory flushed); and the floor, the same atomic
replacement of the file's bytes unparsed (kelvane_bench_ini_shapes --floor). Times are the update's own, taken
inside the process; peak memory is the process's peak resident size during the
update (its high-water mark reset just before) above its size before it.

  ini_shapes.py --driver BUILD/bench/kelvane_bench_ini_shapes --dir D [--runs 3]
                [--sizes 1000,10000,100000,1000000] [--shapes a,b]
  ini_shapes.py --configparser ORIGINAL WORK     one reference update (internal)

Prints Markdown tables and writes D/ini_shapes.json.
"""
import argparse
import configparser
import json
import os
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
    peak = high_water_bytes()
    print(json.dumps({"seconds": spent, "peak_rss_bytes": peak, "start_rss_bytes": start}))


def one_run(command):
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    result = json.loads(out)
    return result["seconds"], max(0, result["peak_rss_bytes"] - result["start_rss_bytes"])


def measure(command, runs):
    results = [one_run(command) for _ in range(runs)]
    return {"seconds": statistics.median(r[0] for r in results),
            "peak_above_start_bytes": statistics.median(r[1] for r in results)}


def fmt_time(s):
    return f"{s * 1e3:.2f} ms" if s < 1 else f"{s:.2f} s"


def fmt_bytes(n):
    return f"{n / 1e6:.1f} MB" if n >= 1e5 else f"{n / 1e3:.0f} kB"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--configparser", nargs=2, metavar=("ORIGINAL", "WORK"))
    parser.add_argument("--driver")
    parser.add_argument("--dir")
    parser.add_argument("--runs", type=int, default=3, help="processes per figure below 1,000,000 keys")
    parser.add_argument("--sizes", default="1000,10000,100000,1000000")
    parser.add_argument("--shapes", default=",".join(SHAPES))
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
            runs = 1 if size >= 1000000 else args.runs
            ours = measure([args.driver, "--update", original, work], runs)
            floor = measure([args.driver, "--floor", original, work], runs)
            ref = measure([sys.executable, os.path.abspath(__file__), "--configparser", original, work], runs)
            results[shape][size] = {"file_bytes": os.path.getsize(original), "ours": ours, "floor": floor,
                                   "configparser": ref}
            print(f"{shape} {size}: ours {fmt_time(ours['seconds'])}, configparser {fmt_time(ref['seconds'])}",
                  file=sys.stderr)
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
        json.dump({"results": results, "resident": resident}, out, indent=1)

    print("| shape | keys | file | update_config | peak above start | floor | configparser | peak above start | "
          "configparser / ours |")
    print("|---|---|---|---|---|---|---|---|---|")
    for shape in shapes:
        for size in sizes:
            r = results[shape][size]
            print(f"| {shape} | {size:,} | {fmt_bytes(r['file_bytes'])} | {fmt_time(r['ours']['seconds'])} | "
                  f"{fmt_bytes(r['ours']['peak_above_start_bytes'])} | {fmt_time(r['floor']['seconds'])} | "
                  f"{fmt_time(r['configparser']['seconds'])} | "
                  f"{fmt_bytes(r['configparser']['peak_above_start_bytes'])} | "
                  f"{r['configparser']['seconds'] / r['ours']['seconds']:.1f}x |")
    print()
    print("| shape | time 100k / 10k | time 1M / 100k | peak 100k / 10k | peak 1M / 100k |")
    print("|---|---|---|---|---|")
    for shape in shapes:
        row = results[shape]
        cells = []
        for key in ("seconds", "peak_above_start_bytes"):
            for low, high in ((10000, 100000), (100000, 1000000)):
                if low in row and high in row and row[low]["ours"][key] > 0:
                    cells.append(f"{row[high]['ours'][key] / row[low]['ours'][key]:.1f}x")
                else:
                    cells.append("-")
        print(f"| {shape} | {cells[0]} | {cells[1]} | {cells[2]} | {cells[3]} |")
    if resident:
        print()
        print(f"Resident size around update_config of {fmt_bytes(resident['file_bytes'])} (100,000 keys): "
              f"before {fmt_bytes(resident['before_rss_bytes'])}; " +
              "; ".join(f"call {i + 1}: peak {fmt_bytes(c['peak_rss_bytes'])}, after "
                        f"{fmt_bytes(c['after_rss_bytes'])}" for i, c in enumerate(resident["calls"])) +
              f"; after malloc_trim(0): {fmt_bytes(resident['after_trim_rss_bytes'])}")


if __name__ == "__main__":
    main()
