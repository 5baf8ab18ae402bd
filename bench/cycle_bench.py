"""The commonest script: submit a job that runs `true`, then wait for it. Ours (the client and
the reference runner), nq and task-spooler, one round after another, each round running the
three in a fresh random order, so that whatever the machine does meanwhile falls on all three
alike. Every command is started directly, with no shell, sed or pipe: the id is read from what
the submit printed, and each waits for exactly its own job (nq is given the file name it printed;
`nq -q` prints none, and `nq -w ""` would wait for every job in its folder).

Usage: python3 bench/cycle_bench.py CLIENT RUNNER_BIN WORK [ROUNDS [NAME=CLIENT:RUNNER_BIN]...]
Prints one JSON object: for each of "ours", "nq" and "task-spooler" the median and minimum in
seconds, and the rounds. Each NAME=CLIENT:RUNNER_BIN adds another build of ours to the rounds
(a change measured against its base in the same run)."""

import json
import os
import random
import statistics
import subprocess
import sys
import time

WARMUP_ROUNDS = 10


def run(args, env):
    """Runs `args` and returns its standard output; fails loudly on a non-zero status."""
    done = subprocess.run(args, env=env, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                          check=True)
    return done.stdout


def main():
    client, runner_bin, work = sys.argv[1:4]
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 300
    repo = os.path.join(work, "repo")
    os.makedirs(repo, exist_ok=True)
    os.makedirs(os.path.join(work, "nq"), exist_ok=True)
    base = dict(os.environ)
    ours_env = dict(base, VQ_RUNNER_HOME=os.path.join(work, "home"),
                    PATH=runner_bin + os.pathsep + base["PATH"])
    nq_env = dict(base, NQDIR=os.path.join(work, "nq"))
    tsp_env = dict(base, TS_SOCKET=os.path.join(work, "tsp.socket"), TS_MAXFINISHED="100000",
                   TS_SAVELIST="")

    def ours_with(client, env):
        def cycle():
            answer = json.loads(run([client, "run", "--repo", repo, "--agent", "true"], env))
            subprocess.run([client, "wait", "--id", answer["id"]], env=env,
                           stdout=subprocess.DEVNULL, check=True)
        return cycle

    ours = ours_with(client, ours_env)

    def nq():
        name = run(["nq", "true"], nq_env).decode().strip()
        subprocess.run(["nq", "-w", name], env=nq_env, stdout=subprocess.DEVNULL, check=True)

    def task_spooler():
        job = run(["tsp", "true"], tsp_env).decode().strip()
        subprocess.run(["tsp", "-w", job], env=tsp_env, stdout=subprocess.DEVNULL, check=True)

    cases = {"ours": ours, "nq": nq, "task-spooler": task_spooler}
    for extra in sys.argv[5:]:
        name, build = extra.split("=", 1)
        other_client, other_bin = build.split(":", 1)
        cases[name] = ours_with(other_client, dict(
            base, VQ_RUNNER_HOME=os.path.join(work, "home-" + name),
            PATH=other_bin + os.pathsep + base["PATH"]))
    times = {name: [] for name in cases}
    try:
        for round_number in range(WARMUP_ROUNDS + rounds):
            order = list(cases)
            random.shuffle(order)
            for name in order:
                start = time.perf_counter()
                cases[name]()
                elapsed = time.perf_counter() - start
                if round_number >= WARMUP_ROUNDS:
                    times[name].append(elapsed)
    finally:
        subprocess.run(["tsp", "-K"], env=tsp_env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    print(json.dumps({name: {"median": statistics.median(t), "min": min(t), "rounds": len(t)}
                      for name, t in times.items()}))


main()
