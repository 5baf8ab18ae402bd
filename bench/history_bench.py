"""What the reference runner's tools cost as finished jobs pile up: submit, kill, jump, a settle
(velquint-runner --tick, what the crontab line runs) and run + wait of `true`, with 0, 20,000
and 100,000 finished jobs planted in the store (records of about 2 KB, each with a log), then
prune of all of them. The target: the last column within 1.5 times the first for every tool
but prune, which must remove 100,000 jobs in a few seconds.

Usage: python3 bench/history_bench.py CLIENT RUNNER_BIN [RUNS]
Prints a Markdown table of medians (milliseconds), the ratio of the largest history to none,
and prune's time for each history."""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

client, runner_bin = sys.argv[1:3]
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 30
HISTORIES = (0, 20000, 100000)
RECORD_BYTES = 2048


def plant(home, count):
    """`count` finished jobs in done/, as the runner leaves them."""
    done = os.path.join(home, "jobs", "done")
    padding = "x" * RECORD_BYTES
    for n in range(count):
        job_id = "j%d" % (1000000000000000 + n)
        record = {"id": job_id, "repo": "/tmp", "agent": "true", "args": "", "sched": "",
                  "env": [], "base_env": ["PADDING=" + padding], "umask": 18, "priority": 0,
                  "submitted": n, "pid": 0, "boot": "", "pid_start": 0, "started": 1,
                  "finished": 2, "exit": 0, "kill_requested": 0}
        with open(os.path.join(done, job_id + ".json"), "w") as f:
            f.write(json.dumps(record, separators=(",", ":"))[:RECORD_BYTES * 2] + "\n")
        with open(os.path.join(done, job_id + ".log"), "w") as f:
            f.write("out\n")


def run(env, *args, statuses=(0,)):
    proc = subprocess.run(list(args), env=env, capture_output=True)
    if proc.returncode not in statuses:
        raise SystemExit("%s failed: %s %s" % (args, proc.stdout, proc.stderr))
    return proc.stdout


def tool(name):
    return os.path.join(runner_bin, "velquint-runner-" + name)


def timed(env, *args):
    start = time.perf_counter()
    out = run(env, *args)
    return time.perf_counter() - start, out


def job_id(out):
    return json.loads(out)["id"]


def prepare(home, repo, count):
    """A store with `count` finished jobs; the environment that uses it."""
    env = dict(os.environ, VQ_RUNNER_HOME=home,
               PATH=runner_bin + os.pathsep + os.environ["PATH"])
    run(dict(env, VQ_RUNNER_MAX_JOBS="1000"), tool("submit"), repo, "true")
    plant(home, count)
    run(env, tool("top"), "--once", "--output-json")  # the page cache warm, as in use
    return env


def one_round(env, repo, times):
    """One measurement of each operation, added to `times`."""
    program = os.path.join(runner_bin, os.pardir, "velquint-runner")
    spent, out = timed(env, tool("submit"), repo, "true")
    times["submit"].append(spent)
    run(env, client, "wait", "--id", job_id(out), "--timeout", "60")

    running = job_id(run(env, tool("submit"), repo, "sleep", "--args", "60"))
    deadline = time.monotonic() + 60
    while json.loads(run(env, client, "wait", "--id", running, "--timeout", "0",
                         statuses=(3,)))["status"] != "running":
        assert time.monotonic() < deadline
        time.sleep(0.005)
    spent, _ = timed(env, tool("kill"), running)
    times["kill"].append(spent)

    # A job held in the queue (limit 1, a running blocker) to jump.
    limited = dict(env, VQ_RUNNER_MAX_JOBS="1")
    blocker = job_id(run(limited, tool("submit"), repo, "sleep", "--args", "60"))
    queued = job_id(run(limited, tool("submit"), repo, "true"))
    spent, _ = timed(env, tool("jump"), queued)
    times["jump"].append(spent)
    run(env, tool("kill"), queued)
    run(env, tool("kill"), blocker)
    run(dict(env, VQ_RUNNER_MAX_JOBS="1000"), tool("top"), "--once")  # the limit back

    spent, _ = timed(env, program, "--tick")
    times["settle (--tick)"].append(spent)

    start = time.perf_counter()
    job = job_id(run(env, client, "run", "--repo", repo, "--agent", "true"))
    run(env, client, "wait", "--id", job, "--timeout", "60")
    times["run + wait"].append(time.perf_counter() - start)


OPERATIONS = ("submit", "kill", "jump", "settle (--tick)", "run + wait")


def main():
    work = tempfile.mkdtemp(prefix="vq-history.", dir=os.environ.get("BENCH_DIR", "/var/tmp"))
    try:
        repo = os.path.join(work, "repo")
        os.makedirs(repo)
        homes = {count: os.path.join(work, "home%d" % count) for count in HISTORIES}
        envs = {count: prepare(homes[count], repo, count) for count in HISTORIES}
        times = {count: {name: [] for name in OPERATIONS} for count in HISTORIES}
        # Round-robin, so that a machine that gets busier or quieter meanwhile weighs on every
        # history alike.
        for _ in range(runs):
            for count in HISTORIES:
                one_round(envs[count], repo, times[count])
        results = {}
        for count in HISTORIES:
            finished = len(os.listdir(os.path.join(homes[count], "jobs", "done"))) // 2
            spent, out = timed(envs[count], tool("prune"))
            assert json.loads(out)["removed"] >= finished - 1
            results[count] = ({name: statistics.median(values)
                               for name, values in times[count].items()}, spent)
        print("finished jobs in the store: %s; %d rounds, round-robin, medians; cores: %d" % (
            ", ".join(str(c) for c in HISTORIES), runs, os.cpu_count()))
        header = ["operation"] + ["N=%d" % c for c in HISTORIES] + [
            "N=%d / N=0" % HISTORIES[-1], "target", "met"]
        print("| " + " | ".join(header) + " |")
        print("|" + "|".join("---" for _ in header) + "|")
        for name in results[0][0]:
            values = [results[c][0][name] for c in HISTORIES]
            ratio = values[-1] / values[0]
            print("| %s | %s | %.2f | <= 1.5 | %s |" % (
                name, " | ".join("%.1f ms" % (v * 1000) for v in values), ratio,
                "yes" if ratio <= 1.5 else "NO"))
        prunes = [results[c][1] for c in HISTORIES]
        print("| prune (removes all N) | %s | | a few seconds at N=%d | %s |" % (
            " | ".join("%.0f ms" % (p * 1000) for p in prunes), HISTORIES[-1],
            "yes" if prunes[-1] < 5 else "NO"))
    finally:
        subprocess.run(["rm", "-rf", work])


main()
