#!/usr/bin/env python3
"""Gateway calls through Python's requests.Session on one kept-alive connection.

Signs in once, then sends the same status query as the C++ suite, many times over
one session: the wall time and the CPU time of this process per call are the means
within one repeat, and the medians of the repeats are reported. Prints one JSON
object. With --repeat N it makes one call and N more, untimed, and prints nothing (for
instruction counts under callgrind: a run of N+K calls minus a run of N is K calls).
"""
import argparse
import json
import statistics
import time

import requests


def request_body(payload):
    # The client's own text form: ", " and ": " separators, ASCII only.
    return json.dumps(payload, separators=(", ", ": "), ensure_ascii=True).encode("ascii")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--ca", required=True, help="CA certificate of the gateway")
    parser.add_argument("--status-url", required=True, help="the status query's url member")
    parser.add_argument("--token-url", required=True, help="the sign-in call's url member")
    parser.add_argument("--calls", type=int, default=500)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--repeat", type=int, help="N more calls after the first, untimed")
    args = parser.parse_args()

    url = f"https://127.0.0.1:{args.port}/jsonrpc"
    session = requests.Session()
    # Neither the environment's CA bundle nor its proxies: the gateway's own CA, directly.
    session.trust_env = False
    session.verify = args.ca
    sign_in = {"id": 1, "method": "exec",
               "params": [{"url": args.token_url, "data": [{"user": "bench", "passwd": "bench-password"}]}]}
    answer = session.post(url, data=request_body(sign_in), timeout=10)
    answer.raise_for_status()
    token = answer.json().get("session")
    body = request_body({"id": 1, "method": "get", "params": [{"url": args.status_url}], "session": token})

    def call():
        reply = session.post(url, data=body, timeout=10)
        if reply.status_code != 200:
            raise SystemExit(f"the gateway answered {reply.status_code}")
        reply.json()

    if args.repeat is not None:
        for _ in range(args.repeat + 1):
            call()
        return
    runs, cpu = [], []
    for _ in range(args.repeats):
        start, start_cpu = time.perf_counter(), time.process_time()
        for _ in range(args.calls):
            call()
        runs.append((time.perf_counter() - start) / args.calls)
        cpu.append((time.process_time() - start_cpu) / args.calls)
    print(json.dumps({"call": {"median_s": statistics.median(runs), "runs": runs,
                               "median_cpu_s": statistics.median(cpu)}}))


if __name__ == "__main__":
    main()
