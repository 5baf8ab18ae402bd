"""The top tool's peak memory with many jobs in the store: one real job is run and its finished
record copied under JOBS ids, then `velquint-runner-top --once --output-json` lists them all.

Usage: python3 bench/top_memory.py RUNNER_BIN WORK [JOBS]
Prints one JSON object: the jobs, top's peak resident memory in KiB, its time in seconds and the
size of its answer in bytes."""

import json
import os
import subprocess
import sys
import time


def main():
    runner_bin, work = sys.argv[1:3]
    jobs = int(sys.argv[3]) if len(sys.argv) > 3 else 100000
    home = os.path.join(work, "top-home")
    repo = os.path.join(work, "top-repo")
    os.makedirs(repo, exist_ok=True)
    tool = lambda name: os.path.join(runner_bin, "velquint-runner-" + name)
    # A small environment, so that the copies are records of a usual size without the
    # benchmark's own environment in each.
    env = {"PATH": "/usr/bin:/bin", "VQ_RUNNER_HOME": home}
    answer = subprocess.run([tool("submit"), repo, "true", "--output-json"], env=env,
                            stdout=subprocess.PIPE, check=True).stdout
    job = json.loads(answer)["id"]
    done = os.path.join(home, "jobs", "done")
    record = os.path.join(done, job + ".json")
    deadline = time.monotonic() + 60
    while not os.path.exists(record):
        if time.monotonic() > deadline:
            sys.exit("the job did not finish")
        time.sleep(0.01)
    with open(record) as f:
        text = f.read()
    os.unlink(record)
    log = os.path.join(done, job + ".log")
    if os.path.exists(log):
        os.unlink(log)
    for n in range(jobs):
        copy = "j%012d" % n
        with open(os.path.join(done, copy + ".json"), "w") as f:
            f.write(text.replace(job, copy))
    start = time.perf_counter()
    timed = subprocess.run(["/usr/bin/time", "-f", "%M", tool("top"), "--once", "--output-json"],
                           env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    elapsed = time.perf_counter() - start
    peak = int(timed.stderr.decode().strip().splitlines()[-1])
    print(json.dumps({"jobs": jobs, "peak_kib": peak, "seconds": elapsed,
                      "bytes": len(timed.stdout)}))


main()
