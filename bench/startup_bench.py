"""Start-up of the client and of each runner tool against /bin/true: hyperfine -N (no shell),
ROUNDS rounds of RUNS runs of every command, the commands in a fresh random order each round,
so that each gets ROUNDS * RUNS runs spread over the whole measurement. Each runner tool is
called as cheaply as it can be: against a store that does not exist, or with no arguments.

Usage: python3 bench/startup_bench.py CLIENT RUNNER_BIN WORK [ROUNDS RUNS]
Prints one JSON object: for each command its median and minimum in seconds, and /bin/true's."""

import json
import os
import random
import statistics
import subprocess
import sys


def main():
    client, runner_bin, work = sys.argv[1:4]
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 10
    runs = int(sys.argv[5]) if len(sys.argv) > 5 else 100
    tool = lambda name: os.path.join(runner_bin, "velquint-runner-" + name)
    commands = {
        "/bin/true": "/bin/true",
        "client --dependencies": client + " --dependencies",
        "client wait (no store)": client + " wait --id none --timeout 0",
        "submit (usage)": tool("submit"),
        "jump (no store)": tool("jump") + " none --output-json",
        "kill (no store)": tool("kill") + " none --output-json",
        "top (no store)": tool("top") + " --once --output-json",
        "prune (no store)": tool("prune") + " --output-json",
        # Every call of the register tool reads the crontab: `crontab -l` is part of its figure.
        "register --dry-run (runs crontab -l)": tool("register") + " --dry-run --output-json",
        # The one program behind the six names, answering before any tool runs.
        "velquint-runner --version": os.path.join(os.path.dirname(runner_bin.rstrip("/")),
                                                  "velquint-runner") + " --version",
    }
    env = dict(os.environ, VQ_RUNNER_HOME=os.path.join(work, "no-store"))
    times = {name: [] for name in commands}
    for r in range(rounds):
        names = list(commands)
        random.shuffle(names)
        out = os.path.join(work, "startup-%d.json" % r)
        args = ["hyperfine", "-N", "-i", "--style", "none", "--warmup", "10", "--runs", str(runs),
                "--export-json", out]
        for name in names:
            args += ["-n", name, commands[name]]
        subprocess.run(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=True)
        with open(out) as f:
            for result in json.load(f)["results"]:
                times[result["command"]].extend(result["times"])
    print(json.dumps({name: {"median": statistics.median(t), "min": min(t), "runs": len(t)}
                      for name, t in times.items()}))


main()
