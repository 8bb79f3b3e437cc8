#!/usr/bin/python3
"""Side-by-side cost of /monitor.

A /monitor call costs the one-second CPU sample plus four shell pipelines;
everything else the agent does should be negligible.  This script calls
/monitor on a running agent N times and reports, beside each other:

  * the median /monitor time minus the 1-second sample,
  * the median time of the four pipelines run by a bare /bin/sh,
  * the agent's share (the first minus the second),
  * the agent's own CPU time per call and that of its waited-for children,
  * the agent's resident set size before and after the calls.

Usage:
  bench/monitor_bench.py --port 10115 --uuid U --key K --pid PID [--calls 1000]

The agent must already run (the key is the shared secret it enrolled with).
A benchmark, never a test: it prints figures and checks nothing.
"""
import argparse
import hashlib
import os
import statistics
import subprocess
import time
import urllib.request

PIPELINES = ["ss -t|wc -l", "ss -u|wc -l", "ps -ef|wc -l", "ps -eLf|wc -l"]
SAMPLE_SECONDS = 1.0


def signed_get(port, uuid, key, path):
    stamp = str(int(time.time()))
    token = hashlib.md5((uuid + key + stamp + path.replace("/", "")).encode()).hexdigest()
    request = urllib.request.Request(
        "http://127.0.0.1:%d%s" % (port, path),
        headers={"QZ-AUTH-TIME": stamp, "QZ-AUTH-TOKEN": token})
    with urllib.request.urlopen(request, timeout=60) as answer:
        return answer.read()


def proc_cpu_seconds(pid):
    """(own user+system, waited-for children user+system) in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    own = (int(fields[11]) + int(fields[12])) / tick
    children = (int(fields[13]) + int(fields[14])) / tick
    return own, children


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def pipelines_once():
    start = time.perf_counter()
    for command in PIPELINES:
        subprocess.run(["/bin/sh", "-c", command], stdout=subprocess.DEVNULL, check=False)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=10115)
    parser.add_argument("--uuid", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--calls", type=int, default=1000)
    args = parser.parse_args()

    signed_get(args.port, args.uuid, args.key, "/monitor")  # warm up
    rss_before = rss_kib(args.pid)
    cpu_before = proc_cpu_seconds(args.pid)
    call_times, pipeline_times = [], []
    for n in range(args.calls):
        start = time.perf_counter()
        signed_get(args.port, args.uuid, args.key, "/monitor")
        call_times.append(time.perf_counter() - start - SAMPLE_SECONDS)
        pipeline_times.append(pipelines_once())
        if (n + 1) % 100 == 0:
            print("%d calls, RSS %d KiB" % (n + 1, rss_kib(args.pid)), flush=True)
    cpu_after = proc_cpu_seconds(args.pid)
    rss_after = rss_kib(args.pid)

    call = statistics.median(call_times) * 1000
    pipes = statistics.median(pipeline_times) * 1000
    print("calls                         %d" % args.calls)
    print("/monitor minus 1 s sample     %8.2f ms (median)" % call)
    print("four pipelines, bare shell    %8.2f ms (median)" % pipes)
    print("agent's own share             %8.2f ms (target < 5 ms)" % (call - pipes))
    print("agent CPU per call            %8.2f ms" % ((cpu_after[0] - cpu_before[0]) / args.calls * 1000))
    print("children CPU per call         %8.2f ms" % ((cpu_after[1] - cpu_before[1]) / args.calls * 1000))
    print("RSS before / after            %d / %d KiB" % (rss_before, rss_after))


if __name__ == "__main__":
    main()
