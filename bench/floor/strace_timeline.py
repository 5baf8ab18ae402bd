"""The cycle's timeline from `strace -f -ff -ttt -o DIR/t` of the driver: for each cycle, when
each step happened after the client's run was executed, medians over the cycles. Tracing slows
every call, so the steps' order and relative sizes count, not their absolute times.

Usage: python3 bench/floor/strace_timeline.py DIR"""

import collections
import os
import re
import statistics
import sys

folder = sys.argv[1]
line_re = re.compile(r"^(\d+\.\d+) ([a-z_0-9]+)\((.*)$")
events = {}  # pid -> list of (time, call, rest)
parent = {}
for name in os.listdir(folder):
    pid = int(name.split(".")[-1])
    evs = []
    for line in open(os.path.join(folder, name), errors="replace"):
        m = line_re.match(line)
        if m:
            t, call, rest = float(m.group(1)), m.group(2), m.group(3)
            evs.append((t, call, rest))
            r = re.search(r"= (\d+)$", rest.strip())
            if call in ("clone", "clone3", "vfork", "fork") and r:
                parent[int(r.group(1))] = pid
        elif "+++ exited" in line or "+++ killed" in line:
            evs.append((float(line.split()[0]), "EXIT", ""))
    events[pid] = evs


def exec_of(pid):
    for t, call, rest in events.get(pid, []):
        if call == "execve" and rest.rstrip().endswith("= 0"):
            argv = re.findall(r'"((?:[^"\\]|\\.)*)"', rest)
            return t, argv
    return None, None


def first(pid):
    return events[pid][0][0] if events.get(pid) else None


def last(pid):
    return events[pid][-1][0] if events.get(pid) else None


def children(pid):
    return [c for c, p in parent.items() if p == pid]


steps = collections.defaultdict(list)
runs = []
for pid in events:
    t, argv = exec_of(pid)
    if argv and os.path.basename(argv[0]) == "velquint-cli-pipeline" and argv[2:3] == ["run"]:
        runs.append((t, pid))
waits = sorted((exec_of(p)[0], p) for p in events
               if (exec_of(p)[1] or [None, None, None])[2:3] == ["wait"])
for t0, run in sorted(runs):
    note = lambda name, t: t is not None and steps[name].append((t - t0) * 1e3)
    tool = next((c for c in children(run) if exec_of(c)[0]), None)
    if tool is None:
        continue
    note("submit tool executed", exec_of(tool)[0])
    for t, call, rest in events[tool]:
        if call in ("fsync", "fdatasync"):
            note("submit: sync ended (each)", t)
        if call == "write" and rest.startswith("1,") and "ok" in rest:
            note("submit: answer written", t)
    note("submit tool ended", last(tool))
    note("client run ended", last(run))
    forked = [c for c in children(tool) if not exec_of(c)[0]]
    for sup in forked:
        note("job process (supervisor) first call", first(sup))
        syncs = [t for t, call, _ in events[sup] if call in ("fsync", "fdatasync")]
        for i, t in enumerate(syncs):
            note("job process: sync %d ended" % (i + 1), t)
        for t, call, rest in events[sup]:
            if call in ("rename", "renameat", "renameat2") and "/done/" in rest and ".json" in rest:
                note("job process: record renamed into done", t)
        note("job process ended", last(sup))
        agent = next((c for c in children(sup) if exec_of(c)[0]), None)
        if agent:
            note("agent executed", exec_of(agent)[0])
            note("agent ended", last(agent))
    wait = next(((t, p) for t, p in waits if t > t0), None)
    if wait:
        note("client wait executed", wait[0])
        note("client wait ended", last(wait[1]))
print("| step (ms after the client's run was executed, medians) | ms |")
print("|---|---|")
for name, values in sorted(steps.items(), key=lambda kv: statistics.median(kv[1])):
    print("| %s | %.2f |" % (name, statistics.median(values)))
