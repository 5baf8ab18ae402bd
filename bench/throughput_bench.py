"""Many submitters at once: N threads each submitting `true` jobs through the client until JOBS
have been submitted, then waiting for every id; the runner at VQ_RUNNER_MAX_JOBS=SLOTS. The same
with task-spooler (`tsp -S SLOTS`, its own client). Reports submits per second (JOBS over the
time until the last submit answered) and jobs done per second, end to end (JOBS over the time
until the last job was seen finished).

Usage: python3 bench/throughput_bench.py CLIENT RUNNER_BIN WORK SUBMITTERS SLOTS JOBS RUNS
       [LOCK_STATS_FILE]
Prints one JSON object: for "ours" and "task-spooler" the median submits/s and done/s over RUNS
runs, each in a fresh store or queue. With LOCK_STATS_FILE, one more run of ours (not timed)
writes the runner's lock holdings there."""

import json
import os
import tempfile
import statistics
import subprocess
import sys
import threading
import time


def submit_all(submitters, jobs, submit_one):
    """Runs submit_one from `submitters` threads until `jobs` calls; returns the ids in order."""
    ids = []
    lock = threading.Lock()
    left = [jobs]
    failures = []

    def worker():
        while True:
            with lock:
                if left[0] == 0:
                    return
                left[0] -= 1
            try:
                job = submit_one()
            except Exception as error:  # reported after the run, never hidden
                failures.append(error)
                return
            with lock:
                ids.append(job)

    threads = [threading.Thread(target=worker) for _ in range(submitters)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise failures[0]
    return ids


def measure(submitters, jobs, submit_one, wait_one):
    start = time.perf_counter()
    ids = submit_all(submitters, jobs, submit_one)
    submitted = time.perf_counter()
    for job in ids:
        wait_one(job)
    finished = time.perf_counter()
    return jobs / (submitted - start), jobs / (finished - start)


def ours_case(client, runner_bin, work, slots, lock_stats=None):
    # A store of its own for each run: processes of the last run may still be finishing.
    os.makedirs(work, exist_ok=True)
    home = tempfile.mkdtemp(prefix="home.", dir=work)
    repo = os.path.join(work, "repo")
    os.makedirs(repo, exist_ok=True)
    env = dict(os.environ, VQ_RUNNER_HOME=home, VQ_RUNNER_MAX_JOBS=str(slots),
               PATH=runner_bin + os.pathsep + os.environ["PATH"])
    if lock_stats:
        env["VQ_RUNNER_LOCK_STATS"] = lock_stats

    def submit_one():
        out = subprocess.run([client, "run", "--repo", repo, "--agent", "true"], env=env,
                             stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, check=True).stdout
        return json.loads(out)["id"]

    def wait_one(job):
        done = subprocess.run([client, "wait", "--id", job], env=env, stdout=subprocess.PIPE)
        if done.returncode != 0:
            log = subprocess.run([client, "log", "--id", job], env=env, stdout=subprocess.PIPE)
            sys.exit("job %s: %s %s" % (job, done.stdout, log.stdout))

    return submit_one, wait_one


def tsp_case(work, slots):
    # A server of its own for each run, as ours gets a store of its own: the last one may still
    # be going away.
    os.makedirs(work, exist_ok=True)
    socket = os.path.join(tempfile.mkdtemp(prefix="tsp.", dir=work), "socket")
    env = dict(os.environ, TS_SOCKET=socket, TS_MAXFINISHED="100000", TS_SAVELIST="")
    subprocess.run(["tsp", "-S", str(slots)], env=env, check=True)

    def submit_one():
        return subprocess.run(["tsp", "true"], env=env, stdout=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, check=True).stdout.decode().strip()

    def wait_one(job):
        subprocess.run(["tsp", "-w", job], env=env, stdout=subprocess.DEVNULL, check=True)

    def stop():
        subprocess.run(["tsp", "-K"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    return submit_one, wait_one, stop


def main():
    client, runner_bin, work = sys.argv[1:4]
    submitters, slots, jobs, runs = (int(x) for x in sys.argv[4:8])
    lock_stats = sys.argv[8] if len(sys.argv) > 8 else None
    results = {"ours": [], "task-spooler": []}
    for _ in range(runs):
        # Alternated, so that a slower phase of the machine falls on both.
        submit_one, wait_one = ours_case(client, runner_bin, work, slots)
        results["ours"].append(measure(submitters, jobs, submit_one, wait_one))
        submit_one, wait_one, stop = tsp_case(work, slots)
        try:
            results["task-spooler"].append(measure(submitters, jobs, submit_one, wait_one))
        finally:
            stop()
    if lock_stats:
        submit_one, wait_one = ours_case(client, runner_bin, work, slots, lock_stats)
        measure(submitters, jobs, submit_one, wait_one)
    print(json.dumps({name: {"submits": statistics.median(r[0] for r in rs),
                             "done": statistics.median(r[1] for r in rs), "runs": len(rs)}
                      for name, rs in results.items()}))


main()
