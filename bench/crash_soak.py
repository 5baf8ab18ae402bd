"""Crash soak of the reference runner: many submits while runner processes (submit tools and
supervisors) are killed with SIGKILL at random moments, until the queue has run out; then any
runner tool must bring the store back to a consistent state. Many agents leave processes
behind: background children, children in a session of their own, daemons that ignore SIGTERM.

Usage: python3 bench/crash_soak.py CLIENT RUNNER_BIN [JOBS] [LIMIT]
Prints the counts: acknowledged submits missing from the store (target: none), jobs in exactly
one state with their log and the content of that state, jobs that ran twice, processes of a job seen alive after their job was recorded as ended (target:
none), the most jobs with living processes at once against the limit (target: never above),
agents that outlived the soak, leftovers."""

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
limit = int(sys.argv[4]) if len(sys.argv) > 4 else 4
work = tempfile.mkdtemp(prefix="vq-soak.")
home = os.path.join(work, "home")
repo = os.path.join(work, "repo")
ran = os.path.join(work, "ran")
os.makedirs(repo)
marker = "soak%d" % os.getpid()
env = dict(os.environ, VQ_RUNNER_HOME=home, VQ_RUNNER_MAX_JOBS=str(limit),
           PATH=runner_bin + os.pathsep + os.environ["PATH"])
STATES = ("starting", "running", "done", "failed", "killed")


def runner_processes():
    """The runner processes of this soak's store alone: the machine may run other runners, which
    are not the soak's to kill."""
    found = []
    own = b"VQ_RUNNER_HOME=" + home.encode()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                args = f.read()
            with open("/proc/%s/environ" % pid, "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            continue
        runner = args.startswith(b"velquint-runner") or b"/velquint-runner" in args.split(b"\0")[0]
        if runner and own in environ:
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


# What agents leave behind when they end, each with the soak's marker in its arguments.
LEFT_BEHIND = [
    "",
    "sh -c 'sleep 30' %(m)s &",                               # a background child
    "setsid sh -c 'sleep 30' %(m)s &",                        # one in a session of its own
    "(trap '' TERM; setsid sh -c 'sleep 0.3 & sleep 0.2' %(m)s &);",  # a daemon
    "(set -m; sh -c 'sleep 30' %(m)s &);",                    # one in a group of its own
]


def submit(n):
    left = LEFT_BEHIND[n % len(LEFT_BEHIND)]
    if n % 50 == 7:
        left = "(trap '' TERM; setsid sh -c 'sleep 30' %(m)s &);"  # lives out the grace
    script = "%s echo out %d; echo %d >> %s; sleep 0.0%d; : %s" % (
        left % {"m": marker}, n, n, ran, n % 10, marker)
    r = subprocess.run([client, "run", "--repo", repo, "--agent", "sh", "--args",
                        '-c "%s"' % script], env=env, capture_output=True)
    if r.returncode == 0:
        acknowledged.append(json.loads(r.stdout)["id"])
    return r.returncode


acknowledged = []  # the ids whose submit answered: each must be found in the store
stop = threading.Event()
done_watching = threading.Event()
kills = collections.Counter()
seen = {"after end": set(), "most at once": 0, "samples": 0}
ENDED = ("done", "failed", "killed")


def job_processes():
    """{pid: (job id, start)} of every living process that carries a job's marker."""
    found = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if fields[0] in ("Z", "X"):
                continue
            with open("/proc/%s/environ" % pid, "rb") as f:
                environ = f.read().split(b"\0")
        except (OSError, IndexError):
            continue
        for pair in environ:
            if pair.startswith(b"VQ_RUNNER_JOB="):
                found[int(pid)] = (pair[14:].decode().split("@")[0], fields[19])
    return found


def in_states(job, states):
    return any(os.path.exists(os.path.join(home, "jobs", s, job + ".json")) for s in states)


def ended(job):
    return in_states(job, ENDED)


def watcher():
    """Looks, again and again, for processes of jobs that have ended, and counts the jobs whose
    processes live at once. A process counts as outliving its job only when it is seen alive
    after its job was seen ended: the end is never undone, so that is no race."""
    while not done_watching.is_set():
        # Only this soak's jobs: other stores on the machine have jobs of their own.
        processes = {pid: (job, start) for pid, (job, start) in job_processes().items()
                     if in_states(job, STATES)}
        seen["most at once"] = max(seen["most at once"], len({j for j, _ in processes.values()}))
        seen["samples"] += 1
        for pid, (job, start) in processes.items():
            if ended(job):
                try:
                    with open("/proc/%d/stat" % pid) as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                    if fields[0] not in ("Z", "X") and fields[19] == start:
                        seen["after end"].add((pid, job))
                except (OSError, IndexError):
                    pass
        time.sleep(0.01)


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
watch = threading.Thread(target=watcher)
watch.start()
start = time.monotonic()
with ThreadPoolExecutor(max_workers=8) as pool:
    statuses = collections.Counter(pool.map(submit, range(count)))


def active():
    """Jobs queued or running, as a runner tool finds them; None when the tool was killed."""
    r = subprocess.run([client, "runs"], env=env, capture_output=True)
    try:
        counts = json.loads(r.stdout)["counts"]
    except (ValueError, KeyError):
        return None
    return counts["starting"] + counts["running"]


# The submits end long before the queue does: the killer goes on while it runs out, so that the
# supervisors that launch queued jobs, and the jobs they launch, are killed too.
deadline = time.monotonic() + 300
while active() != 0 and time.monotonic() < deadline:
    time.sleep(0.2)
stop.set()
thread.join()

# Any runner tool brings the store back; a few rounds let the queue run out.
deadline = time.monotonic() + 300
while active() != 0 and time.monotonic() < deadline:
    time.sleep(0.2)
elapsed = time.monotonic() - start
time.sleep(1)  # the watcher's last looks
done_watching.set()
watch.join()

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
examples = []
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
        examples.append((job, record.get("exit"), log[:120].decode("utf-8", "replace")))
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
    "acknowledged submits missing from the store": sum(1 for j in acknowledged if j not in where),
    "ran twice": twice, "limit": limit, "most jobs with living processes at once":
    seen["most at once"], "processes seen alive after their job ended": len(seen["after end"]),
    "watcher's looks": seen["samples"], "agents outliving the soak": outlived,
    "leftover files": leftovers, "examples of problems": examples[:5],
    "seconds": round(elapsed, 1)}, indent=1))
subprocess.run(["rm", "-rf", work])
