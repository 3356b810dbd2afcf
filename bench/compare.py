#!/usr/bin/env python3
"""Runs the benchmark suites and the references side by side and prints the ratios.

Called by scripts/bench after the Release build. One invocation: generates the INI
files, starts one kelvane-gateway (without request recording) and one nginx serving a
fixed JSON answer over TLS, runs the C++ suites, Python's configparser and
requests.Session on the same files and the same servers, counts instructions with
callgrind, times whole qelmin processes next to a C++ "hello", prints the tables,
writes results.json and the gnuplot data, and draws the plot when gnuplot is there.
Everything temporary is removed and every server it started is stopped by its pid.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = [100, 1000, 10000, 100000]
SECTION_SIZES = [100, 1000, 10000]
# The calls that a server giving one fixed answer (the status query's, with a session
# token) serves: the sign-in and every status query.
FIXED_ANSWER_CALLS = ["BM_ExecuteApi", "BM_HostQuery/get_timezone", "BM_HostQuery/get_full_platform_name",
                      "BM_HostQuery/get_hostname", "BM_RawCurl"]
# The two fake-setup probes that `qelmin extn facts` runs before it trusts the secret
# file; their pipelines are fixed, and the sandbox's stub ip and systemctl answer them.
PROBES = ["ip route | grep 169\\.254\\.255\\.112",
          "systemctl list-unit-files --state=enabled | grep kvn-docker-config.service"]


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


def run_suite(binary, env, repeats, min_time, out_json, stderr_path, benchmark_filter=None, prefix=()):
    # Repetitions interleaved in random order, so that a busy spell of the machine does
    # not fall on one benchmark alone.
    command = list(prefix) + [binary, f"--benchmark_repetitions={repeats}",
                              "--benchmark_display_aggregates_only=true",
                              "--benchmark_enable_random_interleaving=true",
                              f"--benchmark_min_time={min_time}", f"--benchmark_out={out_json}",
                              "--benchmark_out_format=json"]
    if benchmark_filter:
        command.append(f"--benchmark_filter={benchmark_filter}")
    with open(stderr_path, "w") as err:
        subprocess.run(command, env=env, check=True, stdout=subprocess.DEVNULL, stderr=err)
    with open(out_json) as f:
        data = json.load(f)
    results = {}
    for b in data["benchmarks"]:
        name = b["run_name"].removesuffix("/manual_time")
        entry = results.setdefault(name, {})
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
        if b.get("run_type") == "aggregate":
            if b["aggregate_name"] == "median":
                entry["median_s"] = b["real_time"] * scale
                entry["median_cpu_s"] = b["cpu_time"] * scale
                for counter in ("ours_s", "floor_s", "ours_over_floor"):
                    if counter in b:
                        entry[f"median_{counter}"] = b[counter]
        else:
            entry.setdefault("runs", []).append(b["real_time"] * scale)
            entry.setdefault("cpu_runs", []).append(b["cpu_time"] * scale)
            for counter in ("handshakes_per_client", "heap_peak_bytes"):
                if counter in b:
                    entry[counter] = max(entry.get(counter, 0), b[counter])
            for counter in ("ours_s", "floor_s", "ours_over_floor"):
                if counter in b:
                    entry.setdefault(f"{counter}_runs", []).append(b[counter])
        if "error_message" in b:
            entry["error"] = b["error_message"]
    for name, entry in results.items():
        if "median_s" not in entry and entry.get("runs"):
            entry["median_s"] = statistics.median(entry["runs"])
            entry["median_cpu_s"] = statistics.median(entry["cpu_runs"])
        for counter in ("ours_s", "floor_s", "ours_over_floor"):
            if f"median_{counter}" not in entry and entry.get(f"{counter}_runs"):
                entry[f"median_{counter}"] = statistics.median(entry[f"{counter}_runs"])
    return results


def merge_rounds(rounds):
    """One result per benchmark from several runs of a suite: every run's times
    together, their medians, the largest counters."""
    merged = {}
    for results in rounds:
        for name, entry in results.items():
            into = merged.setdefault(name, {})
            for key, value in entry.items():
                if key.endswith("runs"):
                    into.setdefault(key, []).extend(value)
                elif key in ("handshakes_per_client", "heap_peak_bytes"):
                    into[key] = max(into.get(key, 0), value)
                elif key == "error":
                    into[key] = value
    for entry in merged.values():
        if entry.get("runs"):
            entry["median_s"] = statistics.median(entry["runs"])
            entry["median_cpu_s"] = statistics.median(entry["cpu_runs"])
    return merged


def start_gateway(build_dir, state_dir):
    binary = os.path.join(build_dir, "tools/gateway/kelvane-gateway")
    process = subprocess.Popen([binary, "--state-dir", state_dir, "--no-record"], stdout=subprocess.PIPE,
                               text=True)
    line = process.stdout.readline()  # "listening HOST:PORT" once it accepts connections
    if not line.startswith("listening "):
        process.kill()
        raise SystemExit(f"kelvane-gateway did not start: {line!r}")
    return process, int(line.rsplit(":", 1)[1])


def stop_gateway(process):
    process.send_signal(signal.SIGTERM)
    rest, _ = process.communicate(timeout=10)
    return rest.strip()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nginx(directory, answer, core):
    """nginx as one process (no master, no daemon) pinned to `core`, answering every
    request on /jsonrpc with `answer` over TLS on a free loopback port. Returns the
    process, its port and the certificate that clients trust."""
    os.makedirs(directory)
    cert, key = os.path.join(directory, "server.pem"), os.path.join(directory, "server.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    if "'" in answer or "\\" in answer or "$" in answer:
        raise SystemExit("the fixed answer cannot be written into the nginx configuration")
    for attempt in range(5):
        port = free_port()
        conf = os.path.join(directory, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""daemon off;
master_process off;
worker_processes 1;
pid {directory}/nginx.pid;
error_log {directory}/error.log warn;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {directory}/body;
  proxy_temp_path {directory}/proxy;
  fastcgi_temp_path {directory}/fastcgi;
  uwsgi_temp_path {directory}/uwsgi;
  scgi_temp_path {directory}/scgi;
  keepalive_requests 100000000;
  keepalive_timeout 120s;
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    location = /jsonrpc {{
      default_type application/json;
      return 200 '{answer}';
    }}
  }}
}}
""")
        process = subprocess.Popen(["taskset", "-c", str(core), "nginx", "-p", directory, "-e", "stderr",
                                    "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        # Ready once it accepts a connection; a port taken meanwhile makes it exit.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and process.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                return process, port, cert
            except OSError:
                time.sleep(0.01)
        if process.poll() is None:
            process.kill()
        _, err = process.communicate()
        log(f"nginx did not start on port {port} (attempt {attempt + 1}): {err.strip()}")
    raise SystemExit("nginx did not start")


def stop_process(process):
    process.send_signal(signal.SIGTERM)
    try:
        process.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()


def callgrind(command, env):
    """User-space instructions of the whole run of `command` (every process it starts
    as well, when they are traced), as callgrind counts them."""
    run = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                          "--trace-children=yes"] + command,
                         env=env, capture_output=True, text=True)
    if run.returncode != 0:
        raise SystemExit(f"{command[0]} failed under callgrind: {run.stderr[-2000:]}")
    return sum(int(n) for n in re.findall(r"Collected : (\d+)", run.stderr))


def instructions_per_run(make_command, env, base, extra):
    """Instructions of one operation: (count at base+extra runs - count at base) / extra,
    so that start-up, loading and the first (cold) run cancel out."""
    low = callgrind(make_command(base), env)
    high = callgrind(make_command(base + extra), env)
    return (high - low) / extra


def process_instructions(command, env):
    """Instructions of one whole process, without the processes it starts."""
    run = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + command,
                         env=env, capture_output=True, text=True)
    found = re.findall(r"Collected : (\d+)", run.stderr)
    return int(found[0]) if found and run.returncode == 0 else None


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


def fmt_count(n):
    if n is None:
        return "-"
    for unit, scale in (("G", 1e9), ("M", 1e6), ("k", 1e3)):
        if abs(n) >= scale:
            return f"{n / scale:.3g} {unit}"
    return f"{n:.3g}"


def fmt_bytes(n):
    if not n:
        return "-"
    for unit, scale in (("MB", 1 << 20), ("kB", 1 << 10)):
        if n >= scale:
            return f"{n / scale:.3g} {unit}"
    return f"{n} B"


def fmt_ratio(r, digits=2):
    return "-" if r is None or r != r else f"{r:.{digits}f}x"


def table(title, header, rows):
    print(f"\n## {title}\n")
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" for _ in header) + "|")
    for row in rows:
        print("| " + " | ".join(str(c) for c in row) + " |")


def median(results, name, key="median_s"):
    return results.get(name, {}).get(key)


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
    columns = [
        ("ours: update_config (durable)", lambda s: median(agent, f"BM_UpdateVsFloor/{s}", "median_ours_s")),
        ("floor: same atomic write, same bytes", lambda s: median(agent, f"BM_UpdateVsFloor/{s}", "median_floor_s")),
        ("configparser made durable", lambda s: ini_ref["read_set_write_durable"][str(s)]["median_s"]),
        ("configparser default write", lambda s: ini_ref["read_set_write"][str(s)]["median_s"]),
        ("ours: in memory", lambda s: median(agent, f"BM_ParseSetWriteInMemory/{s}")),
        ("configparser: in memory", lambda s: ini_ref["in_memory"][str(s)]["median_s"]),
        ("ours: update_config (heap peak)", lambda s: agent.get(f"BM_UpdateConfig/{s}", {}).get("heap_peak_bytes")),
        ("configparser (tracemalloc peak)", lambda s: ini_ref["read_set_write"][str(s)]["peak_bytes"]),
    ]
    with open(data, "w") as f:
        f.write("# key_lines " + " | ".join(name for name, _ in columns) + "\n")
        for size in SIZES:
            f.write(f"{size} " + " ".join(str(get(size) or "NaN") for _, get in columns) + "\n")
    if not shutil.which("gnuplot"):
        log("gnuplot not found: data written to", data, "but no plot drawn")
        return None
    png = os.path.join(out_dir, "ini_scaling.png")
    styles = ["lw 2", "lw 2 dt 2", "lw 2", "lw 1 dt 3", "lw 2", "lw 2"]
    time_lines = ", \\\n     ".join(
        f"'{data}' using 1:{i + 2} with linespoints {styles[i]} title \"{columns[i][0]}\"" for i in range(6))
    script = f"""
set terminal pngcairo size 1400,520 noenhanced font ",10"
set output '{png}'
set multiplot layout 1,2 title "INI: set one key in a file of N key lines (medians of one run of scripts/bench)"
set logscale xy
set grid
set key top left
set xlabel "key lines"
set ylabel "time per operation (s)"
set title "time: durable, default write, in memory, floor"
plot {time_lines}
set ylabel "peak heap during one operation (bytes)"
set title "memory"
plot '{data}' using 1:8 with linespoints lw 2 title "{columns[6][0]}", \\
     '' using 1:9 with linespoints lw 2 title "{columns[7][0]}"
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    return png


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir")
    parser.add_argument("--out-dir", required=True)
    parser.add_argument("--repeats", type=int, default=5, help="repetitions of every measurement")
    parser.add_argument("--process-runs", type=int, default=30, help="qelmin processes per command")
    parser.add_argument("--min-time", type=float, default=0.2, help="least seconds per benchmark repetition")
    parser.add_argument("--core", type=int, default=max(os.sched_getaffinity(0)),
                        help="the core that the fixed-answer server and its clients share")
    parser.add_argument("--callgrind-sizes", default="10000",
                        help="comma-separated key-line counts whose instructions are counted ('' for none)")
    parser.add_argument("--report", help="print the tables of a saved results.json and exit")
    args = parser.parse_args()
    if args.report:
        with open(args.report) as f:
            report(json.load(f), args.out_dir)
        return
    counted_sizes = [int(s) for s in args.callgrind_sizes.split(",") if s]
    have_valgrind = shutil.which("valgrind") is not None
    if not have_valgrind:
        log("valgrind not found: no instruction counts")

    bench_dir = os.path.join(args.build_dir, "bench")
    qelmin = os.path.join(args.build_dir, "tools/qelmin/qelmin")
    agent_bin = os.path.join(bench_dir, "kelvane_bench_agent")
    client_bin = os.path.join(bench_dir, "kelvane_bench_client")
    py = sys.executable
    os.makedirs(args.out_dir, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix="kelvane-compare.")
    gateway = nginx = None
    pin = ["taskset", "-c", str(args.core)]
    instructions = {"ini": {}, "calls": {}, "processes": {}}
    try:
        generated = os.path.join(tmp, "generated")
        subprocess.run([agent_bin, f"--kelvane_generate={generated}"], check=True)
        gateway, port = start_gateway(args.build_dir, os.path.join(tmp, "gateway"))
        ca = os.path.join(tmp, "gateway", "ca.pem")

        log("running the agent suite ...")
        env = dict(os.environ, KELVANE_BENCH_INI_DIR=generated)
        agent = run_suite(agent_bin, env, args.repeats, args.min_time,
                          os.path.join(args.out_dir, "agent_suite.json"), os.path.join(args.out_dir, "agent_suite.err"))
        log("running configparser on the same files ...")
        ini_ref = json.loads(subprocess.run(
            [py, os.path.join(HERE, "reference_ini.py"), "--dir", generated,
             "--sizes", ",".join(map(str, SIZES)), "--repeats", str(args.repeats),
             "--min-seconds", str(args.min_time)], check=True, capture_output=True, text=True).stdout)
        if have_valgrind:
            log("counting INI instructions with callgrind at", counted_sizes, "key lines ...")
            root = os.path.join(tmp, "count-root")
            os.makedirs(root)
            cenv = dict(os.environ, KELVANE_BENCH_INI_DIR=generated, KELVANE_ROOT=root)
            for size in counted_sizes:
                extra = max(2, 20000 // size)
                row = instructions["ini"].setdefault(str(size), {})
                for op in ("in_memory", "update_config", "floor"):
                    row[f"ours_{op}"] = instructions_per_run(
                        lambda n, op=op: [agent_bin, f"--kelvane_repeat={op}:{size}:{n}"], cenv, 1, extra)
                for op in ("in_memory", "read_set_write_durable", "read_set_write"):
                    row[f"configparser_{op}"] = instructions_per_run(
                        lambda n, op=op: [py, os.path.join(HERE, "reference_ini.py"), "--dir", generated,
                                          "--repeat", f"{op}:{size}:{n}"], cenv, 1, max(2, extra // 4))

        log("running the client suite against kelvane-gateway on port", port, "...")
        env = dict(os.environ, KELVANE_BENCH_GATEWAY_PORT=str(port), KELVANE_BENCH_GATEWAY_CA=ca)
        client = run_suite(client_bin, env, args.repeats, args.min_time,
                           os.path.join(args.out_dir, "client_suite.json"), os.path.join(args.out_dir, "client_suite.err"))
        # The in-process gateway counts handshakes; the outside one cannot tell the suite.
        log("counting handshakes against an in-process gateway ...")
        counted = run_suite(client_bin, dict(os.environ), 1, 0.1,
                            os.path.join(tmp, "handshakes.json"), os.path.join(tmp, "handshakes.err"))
        log("running requests.Session against the same gateway ...")
        shown = subprocess.run([qelmin, "platform", "show"], capture_output=True, text=True, check=True,
                               env=dict(os.environ, KELVANE_EXTENSION_CONF=os.devnull)).stdout
        constants = json.loads(shown)["extension"]

        def requests_command(server_port, server_ca):
            return [py, os.path.join(HERE, "reference_gateway.py"), "--port", str(server_port), "--ca", server_ca,
                    "--status-url", constants["URL_EXTN_GET_GLOBAL_SYSTEM_STATUS"],
                    "--token-url", constants["URL_EXTN_GET_TOKEN"]]

        gw_ref = json.loads(subprocess.run(requests_command(port, ca) + ["--repeats", str(args.repeats)],
                                           check=True, capture_output=True, text=True).stdout)

        log("starting nginx with a fixed answer on core", args.core, "...")
        answer = subprocess.run([client_bin, "--kelvane_static_answer"], check=True, capture_output=True,
                                text=True, env=dict(os.environ, KELVANE_EXTENSION_CONF=os.devnull)).stdout.strip()
        nginx, fast_port, fast_ca = start_nginx(os.path.join(tmp, "nginx"), answer, args.core)
        fenv = dict(os.environ, KELVANE_BENCH_GATEWAY_PORT=str(fast_port), KELVANE_BENCH_GATEWAY_CA=fast_ca)
        # The client suite and requests.Session in turn, one repetition each per round,
        # so that a busy spell of the host falls on both sides of the CPU ratio alike.
        log("running the client suite and requests.Session against nginx in turn, pinned to core", args.core, "...")
        rounds, ref_runs, ref_cpu = [], [], []
        for turn in range(args.repeats):
            rounds.append(run_suite(client_bin, fenv, 1, args.min_time,
                                    os.path.join(args.out_dir, f"client_fast_suite.{turn + 1}.json"),
                                    os.path.join(args.out_dir, f"client_fast_suite.{turn + 1}.err"),
                                    benchmark_filter="^(" + "|".join(FIXED_ANSWER_CALLS) + "|BM_SignIn)$", prefix=pin))
            one = json.loads(subprocess.run(pin + requests_command(fast_port, fast_ca) + ["--repeats", "1"],
                                            check=True, capture_output=True, text=True).stdout)["call"]
            ref_runs.append(one["median_s"])
            ref_cpu.append(one["median_cpu_s"])
        fast = merge_rounds(rounds)
        fast_ref = {"call": {"median_s": statistics.median(ref_runs), "runs": ref_runs,
                             "median_cpu_s": statistics.median(ref_cpu), "cpu_runs": ref_cpu}}
        if have_valgrind:
            log("counting instructions per call with callgrind ...")
            for op in ("execute_api", "get_hostname", "raw_curl"):
                instructions["calls"][op] = instructions_per_run(
                    lambda n, op=op: [client_bin, f"--kelvane_repeat={op}:{n}"], fenv, 10, 200)
            instructions["calls"]["requests"] = instructions_per_run(
                lambda n: requests_command(fast_port, fast_ca) + ["--repeat", str(n)], dict(os.environ), 10, 100)
        stop_process(nginx)
        nginx = None

        log("timing whole qelmin processes ...")
        qenv, secret = qelmin_sandbox(tmp, port, ca)
        subprocess.run([qelmin, "extn", "create-secret", "--force"], env=qenv, check=True,
                       stdout=subprocess.DEVNULL)
        if not os.path.isfile(secret):
            raise SystemExit("qelmin extn create-secret wrote no secret file")
        launcher = os.path.join(bench_dir, "kelvane_bench_launch")
        hello = os.path.join(bench_dir, "kelvane_bench_hello")
        runs = args.process_runs
        commands = {
            "qelmin agent show-details": ([qelmin, "agent", "show-details"], qenv),
            "qelmin extn facts": ([qelmin, "extn", "facts"], qenv),
            "qelmin --help (loading only)": ([qelmin, "--help"], qenv),
            "C++ hello of the same build": ([hello], dict(os.environ)),
            "the two probes of extn facts alone (two /bin/sh runs)": None,
            "python3 -c 'import configparser, json, ssl'": (
                [py, "-c", "import configparser, json, ssl"], dict(os.environ)),
            "/bin/true": (["/bin/true"], dict(os.environ)),
        }
        processes = {}
        for name, spec in commands.items():
            if spec is None:
                probes = [measure_processes(launcher, ["/bin/sh", "-c", p], qenv, runs) for p in PROBES]
                processes[name] = {key: sum(p[key] for p in probes) if key.endswith("_s") else
                                   max(p[key] for p in probes) for key in probes[0]}
                continue
            processes[name] = measure_processes(launcher, spec[0], spec[1], runs)
            if have_valgrind and not name.startswith("python3") and name != "/bin/true":
                instructions["processes"][name] = process_instructions(spec[0], spec[1])
        gateway_summary = stop_gateway(gateway)
        gateway = None
    finally:
        for process in (gateway, nginx):
            if process is not None:
                process.kill()
                process.wait()
        shutil.rmtree(tmp, ignore_errors=True)

    results = {"machine": machine(), "repeats": args.repeats, "process_runs": args.process_runs,
               "core": args.core, "agent": agent,
               "client": client, "client_fast": fast, "handshakes": counted, "configparser": ini_ref,
               "requests": gw_ref, "requests_fast": fast_ref, "instructions": instructions,
               "processes": processes, "gateway": gateway_summary}
    with open(os.path.join(args.out_dir, "results.json"), "w") as f:
        json.dump(results, f, indent=2)
    report(results, args.out_dir)


def report(results, out_dir):
    """Prints the tables from what main() measured (or a saved results.json) and draws
    the plot."""
    agent, client, fast, counted = results["agent"], results["client"], results["client_fast"], results["handshakes"]
    ini_ref, gw_ref, fast_ref = results["configparser"], results["requests"], results["requests_fast"]
    instructions, processes, gateway_summary = results["instructions"], results["processes"], results["gateway"]
    core = results["core"]

    print(f"# kelvane benchmarks\n\nMachine: {results['machine']}\n")
    print(f"Medians of {results['repeats']} repetitions; qelmin: {results['process_runs']} processes per command; "
          f"instructions: callgrind, user space, per operation (a run of N+K operations minus a run of N).")

    def ref(name, size, key="median_s"):
        return ini_ref[name][str(size)][key]

    def ini_count(size, key):
        return instructions["ini"].get(str(size), {}).get(key)

    rows = []
    for size in SIZES:
        ours = median(agent, f"BM_UpdateConfig/{size}")
        cp = ref("read_set_write_durable", size)
        oi, ci = ini_count(size, "ours_update_config"), ini_count(size, "configparser_read_set_write_durable")
        rows.append([size, fmt_time(ours), fmt_time(cp), fmt_ratio(ratio(cp, ours), 1),
                     fmt_count(oi), fmt_count(ci), fmt_ratio(ratio(ci, oi), 1)])
    table("INI view 1: durable against durable (update_config; configparser with temporary file, fsync, "
          "rename, directory fsync)",
          ["key lines", "ours", "configparser", "configparser / ours", "ours instr", "configparser instr",
           "instr ratio"], rows)

    rows = []
    for size in SIZES:
        ours = median(agent, f"BM_UpdateConfig/{size}")
        cp = ref("read_set_write", size)
        ci = ini_count(size, "configparser_read_set_write")
        oi = ini_count(size, "ours_update_config")
        rows.append([size, fmt_time(ours), fmt_time(cp), fmt_ratio(ratio(cp, ours), 1),
                     fmt_count(ci), fmt_ratio(ratio(ci, oi), 1)])
    table("INI view 2: durable against configparser's default write (into the opened file, no flush)",
          ["key lines", "ours (durable)", "configparser", "configparser / ours", "configparser instr",
           "instr ratio"], rows)

    rows = []
    previous = None
    for size in SIZES:
        ours = median(agent, f"BM_ParseSetWriteInMemory/{size}")
        cp = ref("in_memory", size)
        oi, ci = ini_count(size, "ours_in_memory"), ini_count(size, "configparser_in_memory")
        rows.append([size, fmt_time(ours), fmt_time(cp), fmt_ratio(ratio(cp, ours), 1),
                     fmt_count(oi), fmt_count(ci), fmt_ratio(ratio(ci, oi), 1),
                     fmt_ratio(ratio(ours, previous), 1) if previous else "-"])
        previous = ours
    table("INI view 3: in memory against in memory (parse, set, serialise; configparser read_string, set, "
          "write to a StringIO)",
          ["key lines", "ours", "configparser", "configparser / ours", "ours instr", "configparser instr",
           "instr ratio", "growth (ours)"], rows)

    rows = []
    previous = None
    for size in SIZES:
        name = f"BM_UpdateVsFloor/{size}"
        ours, floor = median(agent, name, "median_ours_s"), median(agent, name, "median_floor_s")
        oi, fi = ini_count(size, "ours_update_config"), ini_count(size, "ours_floor")
        peak = agent.get(f"BM_UpdateConfig/{size}", {}).get("heap_peak_bytes")
        rows.append([size, fmt_time(ours), fmt_time(floor), fmt_ratio(median(agent, name, "median_ours_over_floor")),
                     fmt_count(oi), fmt_count(fi), fmt_ratio(ratio(ours, previous[0]), 1) if previous else "-",
                     fmt_bytes(peak), fmt_ratio(ratio(peak, previous[1]), 1) if previous else "-"])
        previous = (ours, peak)
    table("INI view 4: update_config against the floor, timed alternately in one loop (the same atomic "
          "write of the same bytes)",
          ["key lines", "ours", "floor", "ours / floor", "ours instr", "floor instr", "growth (time)",
           "heap peak", "growth (heap)"], rows)

    def ini_rows(ours_name, ref_name):
        rows = []
        for size in SIZES:
            ours = median(agent, f"{ours_name}/{size}")
            cp = ref(ref_name, size)
            rows.append([size, fmt_time(ours), fmt_time(cp), fmt_ratio(ratio(cp, ours), 1),
                         fmt_bytes(agent.get(f"{ours_name}/{size}", {}).get("heap_peak_bytes")),
                         fmt_bytes(ref(ref_name, size, "peak_bytes"))])
        return rows

    table("add_default_section: replace \"postgresql\" by the template's (configparser: default write)",
          ["key lines", "ours", "configparser", "configparser / ours", "ours heap peak", "configparser peak"],
          ini_rows("BM_AddDefaultSection", "add_default_section"))
    rows = []
    for size in SIZES:
        ours = median(agent, f"BM_ReadSectionThroughLookup/{size}")
        cp = ref("read_section", size)
        rows.append([size, fmt_time(ours), fmt_time(cp), fmt_ratio(ratio(cp, ours), 1)])
    table("Reading one section through interpolation (file read included)",
          ["key lines", "ours", "configparser", "configparser / ours"], rows)
    rows = [[size, fmt_time(median(agent, f"BM_AgentShowDetails/{size}")),
             fmt_time(median(agent, f"BM_ShowDetailsJson/{size}"))] for size in SECTION_SIZES]
    table("agent_show_details on a large agent section",
          ["keys", "whole handler (rpm -q stub included)", "JSON text alone"], rows)

    calls = instructions["calls"]
    raw_i = calls.get("raw_curl")
    req_i = calls.get("requests")
    raw_cpu = median(fast, "BM_RawCurl", "median_cpu_s")
    req_cpu = fast_ref["call"]["median_cpu_s"]
    rows = []
    for name, op in (("ExecuteApi", "execute_api"), ("HostQuery/get_timezone", None),
                     ("HostQuery/get_full_platform_name", None), ("HostQuery/get_hostname", "get_hostname"),
                     ("RawCurl (floor)", "raw_curl")):
        key = "BM_" + name.split(" ")[0]
        wall, cpu = median(fast, key), median(fast, key, "median_cpu_s")
        ci = calls.get(op) if op else None
        rows.append([name, fmt_time(wall), fmt_time(cpu), fmt_count(ci), fmt_ratio(ratio(ci, raw_i)),
                     fmt_ratio(ratio(cpu, raw_cpu)), fmt_ratio(ratio(req_i, ci), 1), fmt_ratio(ratio(req_cpu, cpu), 1)])
    rows.append(["requests.Session", fmt_time(fast_ref["call"]["median_s"]), fmt_time(req_cpu), fmt_count(req_i),
                 fmt_ratio(ratio(req_i, raw_i)), fmt_ratio(ratio(req_cpu, raw_cpu)), "-", "-"])
    table(f"Gateway calls on one kept-alive TLS connection to nginx with a fixed answer, client and server "
          f"on core {core}",
          ["call", "wall", "client CPU", "client instr", "instr / raw libcurl", "CPU / raw libcurl",
           "requests / ours (instr)", "requests / ours (CPU)"], rows)
    print(f"\nSign-in against nginx (a new client: TLS handshake and the sign-in call): "
          f"{fmt_time(median(fast, 'BM_SignIn'))}")

    raw = median(client, "BM_RawCurl")
    req = gw_ref["call"]["median_s"]
    rows = []
    for name in ["BM_ExecuteApi"] + [f"BM_HostQuery/{q}" for q in
                                     ("get_timezone", "get_full_platform_name", "get_hostname", "get_ip",
                                      "get_https_port")]:
        ours = median(client, name)
        rows.append([name.replace("BM_", ""), fmt_time(ours), fmt_ratio(ratio(ours, raw)),
                     fmt_ratio(ratio(req, ours), 1), counted.get(name, {}).get("handshakes_per_client", "-")])
    table(f"Gateway calls against kelvane-gateway (scripted answers; raw libcurl: {fmt_time(raw)}, "
          f"requests.Session: {fmt_time(req)})",
          ["call", "ours", "ours / raw libcurl", "requests / ours", "TLS handshakes per client"], rows)
    print(f"\nkelvane-gateway on exit (every benchmark run and every sign-in makes a new client): {gateway_summary}")
    rows = [[name.replace("BM_", ""), fmt_time(median(client, name))] for name in
            ("BM_SecretEncode", "BM_SecretDecode", "BM_ReadSecret", "BM_ClientFromSecret",
             "BM_ClientFromSecretWithoutProbes", "BM_SignIn")]
    table("The secret and client construction", ["operation", "ours"], rows)
    hello_wall = processes["C++ hello of the same build"]["median_s"]
    hello_peak = processes["C++ hello of the same build"]["median_peak_bytes"]
    rows = [[name, fmt_time(m["median_s"]), fmt_time(m["max_s"]), fmt_ratio(ratio(m["median_s"], hello_wall), 1),
             fmt_bytes(m["median_peak_bytes"]), fmt_bytes(m["max_peak_bytes"]),
             fmt_count(instructions["processes"].get(name))] for name, m in processes.items()]
    table("Whole processes", ["command", "median wall", "slowest wall", "wall / hello", "median peak RSS",
                              "largest peak RSS", "instr (the process alone)"], rows)
    facts = processes["qelmin extn facts"]["median_s"]
    probes = processes["the two probes of extn facts alone (two /bin/sh runs)"]["median_s"]
    print(f"\nThe probes' share of `qelmin extn facts`: {fmt_time(probes)} of {fmt_time(facts)} "
          f"({100 * ratio(probes, facts):.0f} %); the rest: {fmt_time(facts - probes)}, "
          f"{fmt_ratio(ratio(facts - probes, hello_wall), 1)} the hello (peak RSS of the hello: {fmt_bytes(hello_peak)}).")

    png = plot(out_dir, agent, ini_ref)
    print(f"\nResults: {os.path.join(out_dir, 'results.json')}" + (f"; plot: {png}" if png else ""))


if __name__ == "__main__":
    main()
