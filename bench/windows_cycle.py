"""The cycle on Windows under wine against the same on Linux, and the start-up of the runner's
tools under wine, each beside the driver's own ceiling. One process at a time, no threads: each
round runs every case once, in a fresh random order, so that whatever the machine does meanwhile
falls on all of them alike.

  cycle        client `run` of a job whose agent does nothing, then `wait` for it
  startup      velquint-runner-top --once --output-json on an empty store (no home: nothing made)
  ceiling      what the driver cannot go below: a trivial program's start, /bin/true natively,
               vq_agent.exe and `cmd /c exit` under wine

Usage: python3 bench/windows_cycle.py LINUX_CLIENT LINUX_RUNNER_BIN WINDOWS_CLIENT
           WINDOWS_RUNNER_BIN WINDOWS_AGENT WORK [ROUNDS]
Wine's own variables (WINEPREFIX, WINEDEBUG) come from the environment, its server already up.
Prints a table of medians and minima in milliseconds."""

import json
import os
import random
import statistics
import subprocess
import sys
import time

WARMUP_ROUNDS = 3


def native_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def main():
    (linux_client, linux_bin, windows_client, windows_bin, agent, work) = sys.argv[1:7]
    rounds = int(sys.argv[7]) if len(sys.argv) > 7 else 30
    repo = os.path.join(work, "repo")
    os.makedirs(repo, exist_ok=True)
    # Wine hands every process it starts our standard error: a file, so that no pipe is held.
    errors = open(os.path.join(work, "stderr"), "ab")
    base = dict(os.environ)
    linux_env = dict(base, VQ_RUNNER_HOME=os.path.join(work, "linux-home"),
                     PATH=linux_bin + os.pathsep + base["PATH"])
    wine_env = dict(base, VQ_RUNNER_HOME=native_path(os.path.join(work, "wine-home")),
                    WINEPATH=native_path(windows_bin) + ";" +
                    native_path(os.path.dirname(agent)))
    empty_env = dict(wine_env, VQ_RUNNER_HOME=native_path(os.path.join(work, "no-home")))

    def run(args, env):
        done = subprocess.run(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=errors, check=True)
        return done.stdout

    def cycle(launcher, client, env, repo_name, agent_name):
        def one():
            answer = json.loads(run(launcher + [client, "run", "--repo", repo_name,
                                                "--agent", agent_name], env))
            run(launcher + [client, "wait", "--id", answer["id"]], env)
        return one

    def start(args, env):
        return lambda: run(args, env)

    top = os.path.join(windows_bin, "velquint-runner-top.exe")
    cases = {
        "cycle, Linux": cycle([], linux_client, linux_env, repo, "true"),
        "cycle, wine": cycle(["wine"], windows_client, wine_env, native_path(repo), "vq_agent"),
        "top start-up, Linux": start([os.path.join(linux_bin, "velquint-runner-top"), "--once",
                                      "--output-json"], dict(linux_env, VQ_RUNNER_HOME=os.path.join(
                                          work, "no-home"))),
        "top start-up, wine": start(["wine", top, "--once", "--output-json"], empty_env),
        "ceiling: /bin/true": start(["/bin/true"], base),
        "ceiling: wine vq_agent.exe": start(["wine", agent], wine_env),
        "ceiling: wine cmd /c exit": start(["wine", "cmd", "/c", "exit"], wine_env),
    }
    times = {name: [] for name in cases}
    for round_number in range(WARMUP_ROUNDS + rounds):
        order = list(cases)
        random.shuffle(order)
        for name in order:
            began = time.perf_counter()
            cases[name]()
            if round_number >= WARMUP_ROUNDS:
                times[name].append(time.perf_counter() - began)
    print("%-30s %12s %12s   (%d rounds)" % ("", "median ms", "min ms", rounds))
    for name, measured in times.items():
        print("%-30s %12.1f %12.1f" % (name, statistics.median(measured) * 1000,
                                       min(measured) * 1000))


if __name__ == "__main__":
    main()
