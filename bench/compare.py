#!/usr/bin/env python3
"""Runs the benchmark suites and the references side by side and prints the ratios.

Called by scripts/bench after the Release build. One invocation: generates the INI
files, starts one kelvane-gateway, runs the C++ suites, Python's configparser and
requests.Session on the same files and the same gateway, times whole qelmin
processes, prints the tables, writes results.json and the gnuplot data, and draws
the plot when gnuplot is there. Everything temporary is removed at the end.
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = [100, 1000, 10000, 100000]
SECTION_SIZES = [100, 1000, 10000]


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


def run_suite(binary, env, repeats, min_time, out_json, stderr_path):
    # Repetitions interleaved in random order, so that a busy spell of the machine does
    # not fall on one benchmark alone.
    command = [binary, f"--benchmark_repetitions={repeats}", "--benchmark_display_aggregates_only=true",
               "--benchmark_enable_random_interleaving=true",
               f"--benchmark_min_time={min_time}", f"--benchmark_out={out_json}",
               "--benchmark_out_format=json"]
    with open(stderr_path, "w") as err:
        subprocess.run(command, env=env, check=True, stdout=subprocess.DEVNULL, stderr=err)
    with open(out_json) as f:
        data = json.load(f)
    results = {}
    for b in data["benchmarks"]:
        name = b["run_name"]
        entry = results.setdefault(name, {})
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
        if b.get("run_type") == "aggregate":
            if b["aggregate_name"] == "median":
                entry["median_s"] = b["real_time"] * scale
        else:
            entry.setdefault("runs", []).append(b["real_time"] * scale)
            for counter in ("handshakes_per_client", "heap_peak_bytes"):
                if counter in b:
                    entry[counter] = max(entry.get(counter, 0), b[counter])
        if "error_message" in b:
            entry["error"] = b["error_message"]
    for name, entry in results.items():
        if "median_s" not in entry and entry.get("runs"):
            entry["median_s"] = statistics.median(entry["runs"])
    return results


def start_gateway(build_dir, state_dir):
    binary = os.path.join(build_dir, "tools/gateway/kelvane-gateway")
    process = subprocess.Popen([binary, "--state-dir", state_dir], stdout=subprocess.PIPE, text=True)
    line = process.stdout.readline()  # "listening HOST:PORT" once it accepts connections
    if not line.startswith("listening "):
        process.kill()
        raise SystemExit(f"kelvane-gateway did not start: {line!r}")
    return process, int(line.rsplit(":", 1)[1])


def stop_gateway(process):
    process.send_signal(signal.SIGTERM)
    rest, _ = process.communicate(timeout=10)
    return rest.strip()


def measure_processes(launcher, command, env, runs):
    """Median and worst wall time and peak resident memory of whole processes, each
    started by the small launcher (a large parent would count in the peak)."""
    subprocess.run([launcher, "1"] + command, env=env, check=True, capture_output=True)  # warm caches
    out = subprocess.run([launcher, str(runs)] + command, env=env, check=True, capture_output=True,
                         text=True).stdout
    walls, peaks = [], []
    for line in out.splitlines():
        wall, peak = line.split()
        walls.append(float(wall))
        peaks.append(int(peak))
    return {"median_s": statistics.median(walls), "max_s": max(walls),
            "median_peak_bytes": statistics.median(peaks), "max_peak_bytes": max(peaks)}


def write_script(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)


def qelmin_sandbox(tmp, port, ca):
    """A root and extension settings in which qelmin finds an installed, configured agent
    and a ZEP host, with stub rpm, ip and systemctl first on PATH."""
    root = os.path.join(tmp, "qelmin-root")
    os.makedirs(os.path.join(root, "opt/tessivar/config"))
    os.makedirs(os.path.join(root, "opt/kelvane/tessivar"))
    with open(os.path.join(root, "opt/tessivar/config/tessivar.ini"), "w") as f:
        f.write("[agent]\nserver = https://aggregator.example.invalid:443\n"
                "customer_key = 0123456789abcdef0123456789abcdef\n"
                "aggregator_url = https://aggregator.example.invalid/api\n"
                + "".join(f"setting_{i} = value {i}\n" for i in range(40)))
    ext = os.path.join(tmp, "qelmin-ext")
    os.makedirs(ext)
    open(os.path.join(ext, "zep"), "w").close()
    with open(os.path.join(ext, "extension.conf"), "w") as f:
        f.write("[extension]\n"
                f"ca_file = {ca}\n"
                f"data_file = {ext}/secret\n"
                f"file_kvn_running_in_zep = {ext}/zep\n"
                f"file_kvn_running_in_kor = {ext}/no-kor\n"
                "kvn_container_gateway_ip = 127.0.0.1\n"
                "kvn_container_user = bench\n"
                "kvn_container_user_password = bench-password\n"
                "api_default_protocol = https\n"
                f"api_dffault_port = {port}\n")
    bin_dir = os.path.join(tmp, "qelmin-bin")
    os.makedirs(bin_dir)
    write_script(os.path.join(bin_dir, "rpm"), "exit 0\n")
    write_script(os.path.join(bin_dir, "ip"), "printf '169.254.255.112/32 dev eth1 scope link\\n'\n")
    write_script(os.path.join(bin_dir, "systemctl"), "printf 'kvn-docker-config.service enabled\\n'\n")
    env = dict(os.environ)
    env.update({"KELVANE_ROOT": root, "KELVANE_EXTENSION_CONF": os.path.join(ext, "extension.conf"),
                "PATH": bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin")})
    return env, os.path.join(ext, "secret")


def ratio(a, b):
    return a / b if a and b else float("nan")


def fmt_time(seconds):
    if seconds is None:
        return "-"
    for unit, scale in (("s", 1), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def fmt_bytes(n):
    if not n:
        return "-"
    for unit, scale in (("MB", 1 << 20), ("kB", 1 << 10)):
        if n >= scale:
            return f"{n / scale:.3g} {unit}"
    return f"{n} B"


def table(title, header, rows):
    print(f"\n## {title}\n")
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" for _ in header) + "|")
    for row in rows:
        print("| " + " | ".join(str(c) for c in row) + " |")


def median(results, name):
    entry = results.get(name, {})
    return entry.get("median_s")


def machine():
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / (1 << 30)
    return f"{cpu}, {os.cpu_count()} cores, {mem:.0f} GiB, {os.uname().sysname} {os.uname().release}"


def plot(out_dir, agent, ini_ref):
    data = os.path.join(out_dir, "ini_scaling.dat")
    with open(data, "w") as f:
        f.write("# key_lines ours_update_s configparser_s copy_floor_s ours_peak_bytes configparser_peak_bytes\n")
        for size in SIZES:
            f.write(f"{size} {median(agent, f'BM_UpdateConfig/{size}') or 'NaN'} "
                    f"{ini_ref['read_set_write'][str(size)]['median_s']} "
                    f"{median(agent, f'BM_CopyFloor/{size}') or 'NaN'} "
                    f"{agent.get(f'BM_UpdateConfig/{size}', {}).get('heap_peak_bytes', 'NaN')} "
                    f"{ini_ref['read_set_write'][str(size)]['peak_bytes']}\n")
    if not shutil.which("gnuplot"):
        log("gnuplot not found: data written to", data, "but no plot drawn")
        return None
    png = os.path.join(out_dir, "ini_scaling.png")
    script = f"""
set terminal pngcairo size 1200,480 noenhanced font ",10"
set output '{png}'
set multiplot layout 1,2 title "INI read-set-write against file size (median of repeated runs)"
set logscale xy
set grid
set key top left
set xlabel "key lines"
set ylabel "time per operation (s)"
set title "time"
plot '{data}' using 1:2 with linespoints lw 2 title "ours: update_config", \\
     '' using 1:3 with linespoints lw 2 title "configparser read-set-write", \\
     '' using 1:4 with linespoints lw 2 dt 2 title "floor: copy, same atomic write"
set ylabel "peak heap during one operation (bytes)"
set title "memory"
plot '{data}' using 1:5 with linespoints lw 2 title "ours: update_config (heap peak)", \\
     '' using 1:6 with linespoints lw 2 title "configparser (tracemalloc peak)"
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    return png


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--out-dir", required=True)
    parser.add_argument("--repeats", type=int, default=5, help="repetitions of every measurement")
    parser.add_argument("--process-runs", type=int, default=30, help="qelmin processes per command")
    parser.add_argument("--min-time", type=float, default=0.2, help="least seconds per benchmark repetition")
    args = parser.parse_args()

    bench_dir = os.path.join(args.build_dir, "bench")
    os.makedirs(args.out_dir, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix="kelvane-compare.")
    gateway = None
    try:
        generated = os.path.join(tmp, "generated")
        subprocess.run([os.path.join(bench_dir, "kelvane_bench_agent"), f"--kelvane_generate={generated}"], check=True)
        gateway, port = start_gateway(args.build_dir, os.path.join(tmp, "gateway"))
        ca = os.path.join(tmp, "gateway", "ca.pem")

        log("running the agent suite ...")
        env = dict(os.environ, KELVANE_BENCH_INI_DIR=generated)
        agent = run_suite(os.path.join(bench_dir, "kelvane_bench_agent"), env, args.repeats, args.min_time,
                          os.path.join(args.out_dir, "agent_suite.json"), os.path.join(args.out_dir, "agent_suite.err"))
        log("running configparser on the same files ...")
        ini_ref = json.loads(subprocess.run(
            [sys.executable, os.path.join(HERE, "reference_ini.py"), "--dir", generated,
             "--sizes", ",".join(map(str, SIZES)), "--repeats", str(args.repeats),
             "--min-seconds", str(args.min_time)], check=True, capture_output=True, text=True).stdout)

        log("running the client suite against the gateway on port", port, "...")
        env = dict(os.environ, KELVANE_BENCH_GATEWAY_PORT=str(port), KELVANE_BENCH_GATEWAY_CA=ca)
        client = run_suite(os.path.join(bench_dir, "kelvane_bench_client"), env, args.repeats, args.min_time,
                           os.path.join(args.out_dir, "client_suite.json"), os.path.join(args.out_dir, "client_suite.err"))
        # The in-process gateway counts handshakes; the outside one cannot tell the suite.
        log("counting handshakes against an in-process gateway ...")
        counted = run_suite(os.path.join(bench_dir, "kelvane_bench_client"), dict(os.environ), 1, 0.1,
                            os.path.join(tmp, "handshakes.json"), os.path.join(tmp, "handshakes.err"))
        log("running requests.Session against the same gateway ...")
        shown = subprocess.run([os.path.join(args.build_dir, "tools/qelmin/qelmin"), "platform", "show"],
                               capture_output=True, text=True, check=True,
                               env=dict(os.environ, KELVANE_EXTENSION_CONF=os.devnull)).stdout
        constants = json.loads(shown)["extension"]
        gw_ref = json.loads(subprocess.run(
            [sys.executable, os.path.join(HERE, "reference_gateway.py"), "--port", str(port), "--ca", ca,
             "--status-url", constants["URL_EXTN_GET_GLOBAL_SYSTEM_STATUS"],
             "--token-url", constants["URL_EXTN_GET_TOKEN"], "--repeats", str(args.repeats)],
            check=True, capture_output=True, text=True).stdout)

        log("timing whole qelmin processes ...")
        qelmin = os.path.join(args.build_dir, "tools/qelmin/qelmin")
        qenv, secret = qelmin_sandbox(tmp, port, ca)
        subprocess.run([qelmin, "extn", "create-secret", "--force"], env=qenv, check=True,
                       stdout=subprocess.DEVNULL)
        if not os.path.isfile(secret):
            raise SystemExit("qelmin extn create-secret wrote no secret file")
        launcher = os.path.join(bench_dir, "kelvane_bench_launch")
        runs = args.process_runs
        processes = {
            "qelmin agent show-details": measure_processes(launcher, [qelmin, "agent", "show-details"], qenv, runs),
            "qelmin extn facts": measure_processes(launcher, [qelmin, "extn", "facts"], qenv, runs),
            "qelmin --help (loading only)": measure_processes(launcher, [qelmin, "--help"], qenv, runs),
            "python3 -c 'import configparser, json, ssl'": measure_processes(
                launcher, [sys.executable, "-c", "import configparser, json, ssl"], dict(os.environ), runs),
            "/bin/true": measure_processes(launcher, ["/bin/true"], dict(os.environ), runs),
        }
        gateway_summary = stop_gateway(gateway)
        gateway = None
    finally:
        if gateway is not None:
            gateway.kill()
            gateway.wait()
        shutil.rmtree(tmp, ignore_errors=True)

    # ---- report ----
    print(f"# kelvane benchmarks\n\nMachine: {machine()}\n")
    print(f"Medians of {args.repeats} repetitions; qelmin: {args.process_runs} processes per command.")

    def ini_rows(ours_name, ref_name):
        rows = []
        previous = None
        for size in SIZES:
            ours = median(agent, f"{ours_name}/{size}")
            ref = ini_ref[ref_name][str(size)]["median_s"]
            floor = median(agent, f"BM_CopyFloor/{size}")
            peak = agent.get(f"{ours_name}/{size}", {}).get("heap_peak_bytes")
            growth = f"{ratio(ours, previous):.1f}x" if previous else "-"
            rows.append([size, fmt_time(ours), fmt_time(ref), fmt_time(floor), f"{ratio(ref, ours):.0f}x",
                         f"{ratio(ours, floor):.2f}", growth, fmt_bytes(peak),
                         fmt_bytes(ini_ref[ref_name][str(size)]["peak_bytes"])])
            previous = ours
        return rows

    header = ["key lines", "ours", "configparser", "copy floor", "configparser / ours", "ours / floor",
              "growth (ours)", "ours heap peak", "configparser peak"]
    table("update_config: read, set one key, write", header, ini_rows("BM_UpdateConfig", "read_set_write"))
    table("add_default_section: replace \"postgresql\" by the template's", header,
          ini_rows("BM_AddDefaultSection", "add_default_section"))
    rows = []
    for size in SIZES:
        ours = median(agent, f"BM_ReadSectionThroughLookup/{size}")
        ref = ini_ref["read_section"][str(size)]["median_s"]
        rows.append([size, fmt_time(ours), fmt_time(ref), f"{ratio(ref, ours):.0f}x"])
    table("Reading one section through interpolation (file read included)",
          ["key lines", "ours", "configparser", "configparser / ours"], rows)
    rows = [[size, fmt_time(median(agent, f"BM_ParseSetWriteInMemory/{size}"))] for size in SIZES]
    table("Parse, set and write in memory (no disk)", ["key lines", "ours"], rows)
    rows = [[size, fmt_time(median(agent, f"BM_AgentShowDetails/{size}")),
             fmt_time(median(agent, f"BM_ShowDetailsJson/{size}"))] for size in SECTION_SIZES]
    table("agent_show_details on a large agent section",
          ["keys", "whole handler (rpm -q stub included)", "JSON text alone"], rows)

    raw = median(client, "BM_RawCurl")
    req = gw_ref["call"]["median_s"]
    rows = []
    for name in ["BM_ExecuteApi"] + [f"BM_HostQuery/{q}" for q in
                                     ("get_timezone", "get_full_platform_name", "get_hostname", "get_ip",
                                      "get_https_port")]:
        ours = median(client, name)
        rows.append([name.replace("BM_", ""), fmt_time(ours), f"{ratio(ours, raw):.2f}", f"{ratio(req, ours):.1f}x",
                     counted.get(name, {}).get("handshakes_per_client", "-")])
    table(f"Gateway calls on one kept-alive TLS connection (raw libcurl: {fmt_time(raw)}, "
          f"requests.Session: {fmt_time(req)})",
          ["call", "ours", "ours / raw libcurl", "requests / ours", "TLS handshakes per client"], rows)
    print(f"\nGateway on exit (every benchmark run and every sign-in makes a new client): {gateway_summary}")
    rows = [[name.replace("BM_", ""), fmt_time(median(client, name))] for name in
            ("BM_SecretEncode", "BM_SecretDecode", "BM_ReadSecret", "BM_ClientFromSecret",
             "BM_ClientFromSecretWithoutProbes", "BM_SignIn")]
    table("The secret and client construction", ["operation", "ours"], rows)
    rows = [[name, fmt_time(m["median_s"]), fmt_time(m["max_s"]), fmt_bytes(m["median_peak_bytes"]),
             fmt_bytes(m["max_peak_bytes"])] for name, m in processes.items()]
    table("Whole processes", ["command", "median wall", "slowest wall", "median peak RSS", "largest peak RSS"], rows)

    results = {"machine": machine(), "repeats": args.repeats, "agent": agent, "client": client,
               "handshakes": counted, "configparser": ini_ref, "requests": gw_ref, "processes": processes,
               "gateway": gateway_summary}
    with open(os.path.join(args.out_dir, "results.json"), "w") as f:
        json.dump(results, f, indent=2)
    png = plot(args.out_dir, agent, ini_ref)
    print(f"\nResults: {os.path.join(args.out_dir, 'results.json')}" + (f"; plot: {png}" if png else ""))


if __name__ == "__main__":
    main()
