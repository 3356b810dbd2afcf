#!/usr/bin/env python3
"""The INI operations through Python 3's configparser, on the generated files.

Measures what a user of the platform would otherwise write: read the file, set one
key, write it back (read_set_write); replace section "postgresql" by the template's
as read through interpolation (add_default_section); read one section through
interpolation (read_section). Before each timed run the working copy is restored
from the original and flushed, outside the timed part, as the C++ suite does.

Prints one JSON object: {operation: {size: {"median_s": ..., "runs": [...],
"peak_bytes": ...}}}; peak_bytes is tracemalloc's peak for one run, taken in a
separate untimed pass (tracing slows Python down).
"""
import argparse
import configparser
import json
import os
import shutil
import statistics
import tempfile
import time
import tracemalloc

TARGET_SECTION = "agent"
LOOKUP_SECTION = "section_5"
NEW_KEY_VALUE = "fedcba9876543210fedcba9876543210"


def read_set_write(path, template):
    cfg = configparser.ConfigParser()
    cfg.read(path, encoding="utf-8")
    cfg.set(TARGET_SECTION, "customer_key", NEW_KEY_VALUE)
    with open(path, "w", encoding="utf-8") as out:
        cfg.write(out)


def add_default_section(path, template):
    cfg = configparser.ConfigParser()
    cfg.read(path, encoding="utf-8")
    tmpl = configparser.ConfigParser()
    tmpl.read(template, encoding="utf-8")
    items = tmpl.items("postgresql")
    if cfg.has_section("postgresql"):
        for key in cfg.options("postgresql"):
            cfg.remove_option("postgresql", key)
    else:
        cfg.add_section("postgresql")
    for key, value in items:
        cfg.set("postgresql", key, value)
    with open(path, "w", encoding="utf-8") as out:
        cfg.write(out)


def read_section(path, template):
    cfg = configparser.ConfigParser()
    cfg.read(path, encoding="utf-8")
    return cfg.items(LOOKUP_SECTION)


OPERATIONS = {
    "read_set_write": read_set_write,
    "add_default_section": add_default_section,
    "read_section": read_section,
}


def restore(original, work):
    with open(original, "rb") as src:
        data = src.read()
    with open(work, "wb") as dst:
        dst.write(data)
        dst.flush()
        os.fsync(dst.fileno())


def measure(operation, original, work, template, repeats, min_seconds):
    runs = []
    for _ in range(repeats):
        total = 0.0
        count = 0
        while count == 0 or total < min_seconds:
            restore(original, work)
            start = time.perf_counter()
            operation(work, template)
            total += time.perf_counter() - start
            count += 1
        runs.append(total / count)
    restore(original, work)
    tracemalloc.start()
    operation(work, template)
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return {"median_s": statistics.median(runs), "runs": runs, "peak_bytes": peak}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", required=True, help="directory of the generated files")
    parser.add_argument("--sizes", required=True, help="comma-separated key-line counts")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--min-seconds", type=float, default=0.2,
                        help="least time of one repeat (runs are averaged within it)")
    args = parser.parse_args()

    template = os.path.join(args.dir, "template.ini")
    results = {name: {} for name in OPERATIONS}
    work_dir = tempfile.mkdtemp(prefix="kelvane-bench-py.")
    try:
        for size in args.sizes.split(","):
            original = os.path.join(args.dir, f"config_{size}.ini")
            work = os.path.join(work_dir, f"config_{size}.ini")
            for name, operation in OPERATIONS.items():
                results[name][size] = measure(operation, original, work, template,
                                              args.repeats, args.min_seconds)
    finally:
        shutil.rmtree(work_dir, ignore_errors=True)
    print(json.dumps(results))


if __name__ == "__main__":
    main()
