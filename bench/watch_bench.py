"""Figures of the watched job store: how soon log --follow shows what a job writes, and what
waiting costs while nothing happens to the job.

Usage: python3 bench/watch_bench.py CLIENT HOME
HOME is a job store of its own. Prints one JSON object with the figures."""

import json
import os
import resource
import signal
import subprocess
import sys
import threading
import time

client, home = sys.argv[1:3]
jobs = os.path.join(home, "jobs")
for state in ("starting", "running", "done", "failed", "killed"):
    os.makedirs(os.path.join(jobs, state), exist_ok=True)
env = dict(os.environ, VQ_RUNNER_HOME=home)


def add(job_id, state, log=b""):
    with open(os.path.join(jobs, state, job_id + ".json"), "w") as f:
        f.write("{}")
    with open(os.path.join(jobs, state, job_id + ".log"), "wb") as f:
        f.write(log)


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def follow_latency():
    """A writer appends a line holding its time every 10 ms for 5 s while log --follow reads:
    the delay from the write to the line on the client's standard output."""
    add("follow", "running")
    log = os.path.join(jobs, "running", "follow.log")
    proc = subprocess.Popen([client, "log", "--id", "follow", "--follow"], env=env,
                            stdout=subprocess.PIPE)
    delays = []

    def read():
        for line in proc.stdout:
            delays.append(time.monotonic_ns() - int(line))
    reader = threading.Thread(target=read)
    reader.start()
    time.sleep(0.5)  # the client is following; its first lines are not measured anyway
    with open(log, "ab", buffering=0) as f:
        end = time.monotonic() + 5
        while time.monotonic() < end:
            f.write(b"%d\n" % time.monotonic_ns())
            time.sleep(0.01)
    os.rename(os.path.join(jobs, "running", "follow.json"),
              os.path.join(jobs, "done", "follow.json"))
    proc.wait()
    reader.join()
    delays.sort()
    return (delays[len(delays) // 2] / 1e6, delays[int(len(delays) * 0.99)] / 1e6,
            len(delays))


def wait_cpu_with_churn():
    """The CPU of a 10 s wait on a running job while 1000 other records move each second."""
    add("busy", "running")
    others = ["other%d" % i for i in range(1000)]
    for job in others:
        add(job, "running")
    stop = threading.Event()
    moves = [0]

    def churn():  # each second every other record moves, to done and back, in turn
        where = ("running", "done")
        while not stop.is_set():
            second = time.monotonic() + 1
            for job in others:
                os.rename(os.path.join(jobs, where[0], job + ".json"),
                          os.path.join(jobs, where[1], job + ".json"))
                moves[0] += 1
            where = where[::-1]
            time.sleep(max(0, second - time.monotonic()))
    thread = threading.Thread(target=churn)
    thread.start()
    before = children_cpu()
    subprocess.run([client, "wait", "--id", "busy", "--timeout", "10"], env=env,
                   stdout=subprocess.DEVNULL)
    cpu = children_cpu() - before
    stop.set()
    thread.join()
    return cpu * 1000, moves[0]


def idle_follow_cpu():
    """The CPU of a 10 s log --follow of a log that gets nothing."""
    add("idle", "running", log=b"nothing more\n")
    before = children_cpu()
    proc = subprocess.Popen([client, "log", "--id", "idle", "--follow"], env=env,
                            stdout=subprocess.DEVNULL)
    time.sleep(10)
    proc.send_signal(signal.SIGINT)
    proc.wait()
    return (children_cpu() - before) * 1000


median, p99, lines = follow_latency()
wait_cpu, moves = wait_cpu_with_churn()
print(json.dumps({"follow_median_ms": median, "follow_p99_ms": p99, "follow_lines": lines,
                  "wait_cpu_ms": wait_cpu, "moves": moves,
                  "idle_follow_cpu_ms": idle_follow_cpu()}))
