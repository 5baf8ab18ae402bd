"""The Slurm backend on the single-node test cluster, against plain sbatch.

Run it through the cluster script, with a built client and runner:
  VQ_CLIENT=build-release/velquint-cli-pipeline VQ_RUNNER_BIN=build-release/runner/bin \
    bash tests/cluster/cluster.sh run python3 bench/cluster_bench.py

  submit         one `run` of the client (submit with the Slurm backend: a settle, sbatch, the
                 record) against `sbatch --wrap true`, medians of ROUNDS, the queue empty
  start          from submit's answer to the agent's first instruction on the node
  end-to-wait    from the agent's last instruction to `wait` returning, `wait` already waiting
  throughput     THROUGHPUT_JOBS submits one after the other, then 8 submitters at once, driven
                 by xargs -P; sbatch alone the same way, and xargs' own ceiling
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

CLIENT = os.path.abspath(os.environ["VQ_CLIENT"])
RUNNER_BIN = os.path.abspath(os.environ["VQ_RUNNER_BIN"])
PROGRAM = os.path.join(RUNNER_BIN, "..", "velquint-runner")
ROUNDS = int(os.environ.get("ROUNDS", "30"))
THROUGHPUT_JOBS = int(os.environ.get("THROUGHPUT_JOBS", "500"))
SUBMITTERS = 8


def run(args, env=None, **kwargs):
    proc = subprocess.run(args, env=env, capture_output=True, timeout=600, **kwargs)
    if proc.returncode != 0:
        sys.exit("failed: %s: %s %s" % (args, proc.stdout, proc.stderr))
    return proc.stdout


def until_empty():
    """Waits until Slurm has no job of ours left, so that each part starts alike."""
    deadline = time.monotonic() + 600
    while run(["squeue", "-h", "-o", "%i"]).split():
        if time.monotonic() > deadline:
            sys.exit("the queue never emptied")
        time.sleep(0.2)


def ms(seconds):
    return "%.1f ms" % (seconds * 1000)


class Store:
    def __init__(self, folder):
        self.home = os.path.join(folder, "home")
        self.repo = os.path.join(folder, "repo")
        os.mkdir(self.repo)
        self.env = dict(os.environ, VQ_RUNNER_HOME=self.home,
                        PATH=RUNNER_BIN + os.pathsep + os.environ["PATH"])
        run([PROGRAM, "backend", "slurm", "--partition=all"], env=self.env)

    def submit(self, script):
        out = run([CLIENT, "run", "--repo", self.repo, "--agent", "sh", "--args",
                   '-c "%s"' % script.replace('"', '\\"')], env=self.env)
        return json.loads(out)["id"]

    def wait(self, job):
        run([CLIENT, "wait", "--id", job, "--timeout", "600"], env=self.env)

    def prune(self):
        run([CLIENT, "cleanup"], env=self.env)


def timed(action):
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def part_submit(store):
    plain = []
    ours = []
    for _ in range(ROUNDS):  # alternated, so that both see the same machine
        plain.append(timed(lambda: run(["sbatch", "--parsable", "--output=/dev/null",
                                        "--wrap", "true"])))
        ours.append(timed(lambda: store.submit("true")))
        until_empty()
    print("submit: sbatch --wrap true %s, client run %s (medians of %d)"
          % (ms(statistics.median(plain)), ms(statistics.median(ours)), ROUNDS))


def part_start_and_end(store, folder):
    starts, ends = [], []
    for n in range(min(ROUNDS, 10)):
        began = os.path.join(folder, "began.%d" % n)
        gate = os.path.join(folder, "gate.%d" % n)
        ended = os.path.join(folder, "ended.%d" % n)
        answered = time.time()
        job = store.submit("date +%%s.%%N > '%s'; while [ ! -e '%s' ]; do sleep 0.01; done; "
                           "date +%%s.%%N > '%s'" % (began, gate, ended))
        answered = time.time()
        deadline = time.monotonic() + 120
        while not os.path.exists(began) or not open(began).read().strip():
            if time.monotonic() > deadline:
                sys.exit("job never started")
            time.sleep(0.005)
        starts.append(float(open(began).read()) - answered)
        waiter = subprocess.Popen([CLIENT, "wait", "--id", job, "--timeout", "600"],
                                  env=store.env, stdout=subprocess.DEVNULL)
        time.sleep(0.3)  # wait is waiting
        open(gate, "w").close()
        waiter.wait(timeout=600)
        returned = time.time()
        ends.append(returned - float(open(ended).read()))
        until_empty()
    print("submit-to-start: median %s, max %s; end-to-wait: median %s, max %s (%d jobs)"
          % (ms(statistics.median(starts)), ms(max(starts)), ms(statistics.median(ends)),
             ms(max(ends)), len(starts)))


def xargs(command, jobs, submitters, env=None):
    """Runs `command` `jobs` times, `submitters` at a time, by xargs -P; the seconds it took.
    {} in the command becomes the run's number."""
    numbers = "".join("%d\n" % n for n in range(jobs)).encode()
    start = time.perf_counter()
    proc = subprocess.run(["xargs", "-P", str(submitters), "-I{}"] + command, input=numbers,
                          env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          timeout=3600)
    took = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit("failed: xargs %s: %s" % (command, proc.stderr[-2000:]))
    return took


def part_throughput(store):
    cases = [("xargs' own ceiling (/bin/true)", ["/bin/true", "{}"], None),
             ("sbatch --wrap true", ["sbatch", "--parsable", "--output=/dev/null",
                                     "--comment={}", "--wrap", "true"], None),
             ("client run", [CLIENT, "run", "--repo", store.repo, "--agent", "true", "--args",
                             "{}"], store.env)]
    for name, command, env in cases:
        for submitters in (1, SUBMITTERS):
            until_empty()
            took = xargs(command, THROUGHPUT_JOBS, submitters, env)
            print("throughput: %d x %s by %d submitter(s) (xargs -P): %.1f s, %.0f submits/s"
                  % (THROUGHPUT_JOBS, name, submitters, took, THROUGHPUT_JOBS / took))
    until_empty()


def main():
    parts = os.environ.get("BENCH_PARTS", "submit start throughput").split()
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as folder:
        store = Store(folder)
        if "submit" in parts:
            part_submit(store)
        if "start" in parts:
            part_start_and_end(store, folder)
        if "throughput" in parts:
            part_throughput(store)
        until_empty()
        store.prune()


if __name__ == "__main__":
    main()
