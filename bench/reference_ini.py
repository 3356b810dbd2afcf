#!/usr/bin/env python3
"""The INI operations through Python 3's configparser, on the generated files.

Measures what a user of the platform would otherwise write: read the file, set one
key, write it back as configparser writes by default, straight into the opened file
with no flush to disk (read_set_write); the same made as durable as update_config
(read_set_write_durable: a temporary file in the same directory, fsync, rename over
the file, fsync of the directory); the same in memory (in_memory: read_string of the
text, set, write to a StringIO); replace section "postgresql" by the template's as
read through interpolation (add_default_section); read one section through
interpolation (read_section). Before each timed run the working copy is restored
from the original and flushed, outside the timed part, as the C++ suite does.

  reference_ini.py --dir D --sizes 100,1000 [--repeats 5] [--min-seconds 0.2]
  reference_ini.py --dir D --repeat OP:SIZE:N   runs one operation N times, untimed
                                                (for instruction counts under callgrind)

Prints one JSON object: {operation: {size: {"median_s": ..., "runs": [...],
"peak_bytes": ...}}}; peak_bytes is tracemalloc's peak for one run, taken in a
separate untimed pass (tracing slows Python down).
"""
import argparse
import configparser
import io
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


def read_set_write(path, template, text):
    cfg = configparser.ConfigParser()
    cfg.read(path, encoding="utf-8")
    cfg.set(TARGET_SECTION, "customer_key", NEW_KEY_VALUE)
    with open(path, "w", encoding="utf-8") as out:
        cfg.write(out)


def write_durably(path, cfg):
    """What update_config does to the file: a temporary file beside it, flushed to disk,
    renamed over it, and the directory flushed."""
    directory = os.path.dirname(path) or "."
    fd, temporary = tempfile.mkstemp(dir=directory, prefix=".tmp-")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as out:
            cfg.write(out)
            out.flush()
            os.fsync(out.fileno())
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise
    dir_fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(dir_fd)
    finally:
        os.close(dir_fd)


def read_set_write_durable(path, template, text):
    cfg = configparser.ConfigParser()
    cfg.read(path, encoding="utf-8")
    cfg.set(TARGET_SECTION, "customer_key", NEW_KEY_VALUE)
    write_durably(path, cfg)


def in_memory(path, template, text):
    cfg = configparser.ConfigParser()
    cfg.read_string(text)
    cfg.set(TARGET_SECTION, "customer_key", NEW_KEY_VALUE)
    out = io.StringIO()
    cfg.write(out)
    return out.getvalue()


def add_default_section(path, template, text):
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


def read_section(path, template, text):
    cfg = configparser.ConfigParser()
    cfg.read(path, encoding="utf-8")
    return cfg.items(LOOKUP_SECTION)


OPERATIONS = {
    "read_set_write": read_set_write,
    "read_set_write_durable": read_set_write_durable,
    "in_memory": in_memory,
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
    with open(original, encoding="utf-8") as f:
        text = f.read()
    runs = []
    for _ in range(repeats):
        total = 0.0
        count = 0
        while count == 0 or total < min_seconds:
            restore(original, work)
            start = time.perf_counter()
            operation(work, template, text)
            total += time.perf_counter() - start
            count += 1
        runs.append(total / count)
    restore(original, work)
    tracemalloc.start()
    operation(work, template, text)
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return {"median_s": statistics.median(runs), "runs": runs, "peak_bytes": peak}


def repeat(operation, original, template, count):
    """The operation `count` times on a working copy restored before each run (without a
    flush: its cost is the same in every count, and callgrind counts no system call)."""
    with open(original, encoding="utf-8") as f:
        text = f.read()
    work_dir = tempfile.mkdtemp(prefix="kelvane-bench-py.")
    try:
        work = os.path.join(work_dir, os.path.basename(original))
        for _ in range(count):
            with open(work, "w", encoding="utf-8") as f:
                f.write(text)
            operation(work, template, text)
    finally:
        shutil.rmtree(work_dir, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", required=True, help="directory of the generated files")
    parser.add_argument("--sizes", help="comma-separated key-line counts")
    parser.add_argument("--repeat", help="OP:SIZE:N: run one operation N times, untimed")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--min-seconds", type=float, default=0.2,
                        help="least time of one repeat (runs are averaged within it)")
    args = parser.parse_args()

    template = os.path.join(args.dir, "template.ini")
    if args.repeat:
        name, size, count = args.repeat.split(":")
        repeat(OPERATIONS[name], os.path.join(args.dir, f"config_{size}.ini"), template, int(count))
        return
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
