"""Crash soak of the reference runner: many submits while runner processes (submit tools and
supervisors) are killed with SIGKILL at random moments; then any runner tool must bring the
store back to a consistent state.

Usage: python3 bench/crash_soak.py CLIENT RUNNER_BIN [JOBS]
Prints the counts: jobs in exactly one state with their log and the content of that state, jobs
that ran twice, agents that outlived their job, leftovers."""

import collections
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

client, runner_bin = sys.argv[1:3]
count = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
work = tempfile.mkdtemp(prefix="vq-soak.")
home = os.path.join(work, "home")
repo = os.path.join(work, "repo")
ran = os.path.join(work, "ran")
os.makedirs(repo)
marker = "soak%d" % os.getpid()
env = dict(os.environ, VQ_RUNNER_HOME=home, VQ_RUNNER_MAX_JOBS="4",
           PATH=runner_bin + os.pathsep + os.environ["PATH"])
STATES = ("starting", "running", "done", "failed", "killed")


def runner_processes():
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                args = f.read()
        except OSError:
            continue
        if args.startswith(b"velquint-runner") or b"/velquint-runner" in args.split(b"\0")[0]:
            found.append(int(pid))
    return found


def with_marker():
    found = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    if marker.encode() in f.read():
                        found.append(int(pid))
            except OSError:
                pass
    return found


def submit(n):
    script = "echo out %d; echo %d >> %s; sleep 0.0%d; : %s" % (n, n, ran, n % 10, marker)
    r = subprocess.run([client, "run", "--repo", repo, "--agent", "sh", "--args",
                        '-c "%s"' % script], env=env, capture_output=True)
    return r.returncode


stop = threading.Event()
kills = collections.Counter()


def killer():
    rng = random.Random(1)
    while not stop.is_set():
        time.sleep(rng.uniform(0.002, 0.03))
        processes = runner_processes()
        if processes:
            pid = rng.choice(processes)
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    kind = b"supervisor" if b"--supervise" in f.read() else b"tool"
                os.kill(pid, signal.SIGKILL)
                kills[kind.decode()] += 1
            except OSError:
                pass


thread = threading.Thread(target=killer)
thread.start()
start = time.monotonic()
with ThreadPoolExecutor(max_workers=8) as pool:
    statuses = collections.Counter(pool.map(submit, range(count)))
stop.set()
thread.join()

# Any runner tool brings the store back; a few rounds let the queue run out.
deadline = time.monotonic() + 300
while True:
    top = json.loads(subprocess.run([client, "runs"], env=env, capture_output=True).stdout)
    if top["counts"]["starting"] == 0 and top["counts"]["running"] == 0:
        break
    if time.monotonic() > deadline:
        break
    time.sleep(0.2)
elapsed = time.monotonic() - start

# Every job in exactly one state, with its log and the content of that state.
where = collections.defaultdict(list)
leftovers = 0
for state in STATES:
    folder = os.path.join(home, "jobs", state)
    names = set(os.listdir(folder))
    for name in names:
        if name.endswith(".json") and not name.startswith("."):
            where[name[:-5]].append(state)
        elif not (name.endswith(".log") and name[:-4] + ".json" in names):
            leftovers += 1
consistent = 0
problems = collections.Counter()
for job, states in where.items():
    if len(states) != 1:
        problems["in %d states" % len(states)] += 1
        continue
    state = states[0]
    folder = os.path.join(home, "jobs", state)
    try:
        with open(os.path.join(folder, job + ".json")) as f:
            record = json.loads(f.read())
        with open(os.path.join(folder, job + ".log"), "rb") as f:
            log = f.read()
    except (OSError, ValueError):
        problems["record or log unreadable"] += 1
        continue
    if state in ("starting", "running"):
        problems["still " + state] += 1
    elif record.get("finished", 0) <= 0:
        problems["ended without an end time"] += 1
    elif state == "done" and (record.get("exit") != 0 or not log.startswith(b"out ")):
        problems["done with wrong content"] += 1
    else:
        consistent += 1

with open(ran) as f:
    runs = collections.Counter(f.read().split())
twice = sum(1 for n in runs.values() if n > 1)
time.sleep(1)  # agents killed with their group are reaped by then
outlived = len(with_marker())
print(json.dumps({
    "submits": count, "submit statuses": dict(statuses), "kills": dict(kills),
    "jobs in the store": len(where), "consistent": consistent, "problems": dict(problems),
    "states": dict(collections.Counter(s[0] for s in where.values() if len(s) == 1)),
    "ran twice": twice, "agents outliving their job": outlived, "leftover files": leftovers,
    "seconds": round(elapsed, 1)}, indent=1))
subprocess.run(["rm", "-rf", work])
