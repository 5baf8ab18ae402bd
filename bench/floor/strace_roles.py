"""Per-process breakdown of the cycle from `strace -f -ff -T -o DIR/t` of the driver: each
process is given the role of what it executed (client run, client wait, submit tool, agent) or,
for a fork that executed nothing, the role of its parent with " (fork)" (the supervisor, the
floor's job process). Prints, per role and per cycle: processes, syscalls, time inside them,
the syncs and their time, and the commonest calls.

Usage: python3 bench/floor/strace_roles.py DIR CYCLES"""

import collections
import os
import re
import sys

folder, cycles = sys.argv[1], int(sys.argv[2])
call = re.compile(r"^(?:\d+\.\d+ )?([a-z_0-9]+)\((.*)\)\s+= (-?\d+|\?)[^<]*(?:<([\d.]+)>)?\s*$")
files = {int(name.split(".")[-1]): os.path.join(folder, name) for name in os.listdir(folder)}
parent, role, calls = {}, {}, {}
for pid, path in files.items():
    counts, times = collections.Counter(), collections.Counter()
    for line in open(path, errors="replace"):
        m = call.match(line.strip())
        if not m:
            continue
        name, args, result, took = m.groups()
        counts[name] += 1
        times[name] += float(took or 0)
        if name in ("clone", "clone3", "vfork", "fork") and result.isdigit():
            parent[int(result)] = pid
        if name == "execve" and result == "0" and pid not in role:
            argv = re.findall(r'"((?:[^"\\]|\\.)*)"', args)
            program = os.path.basename(argv[0]) if argv else "?"
            if program == "velquint-cli-pipeline" and len(argv) > 2:
                program = "client " + argv[2]
            role[pid] = program
    calls[pid] = (counts, times)


def role_of(pid):
    if pid in role:
        return role[pid]
    if pid in parent:
        return role_of(parent[pid]).replace(" (fork)", "") + " (fork)"
    return "?"


SYNCS = ("fsync", "fdatasync", "sync_file_range", "syncfs")
totals = collections.defaultdict(lambda: [0, collections.Counter(), collections.Counter()])
for pid, (counts, times) in calls.items():
    r = role_of(pid)
    if r in ("drive", "?"):
        continue
    totals[r][0] += 1
    totals[r][1].update(counts)
    totals[r][2].update(times)
print("| process | per cycle | syscalls | time in syscalls | syncs | time in syncs | commonest calls |")
print("|---|---|---|---|---|---|---|")
for r, (procs, counts, times) in sorted(totals.items(), key=lambda t: -sum(t[1][1].values())):
    syncs = sum(counts[s] for s in SYNCS)
    sync_time = sum(times[s] for s in SYNCS)
    common = ", ".join("%s %.1f" % (n, c / cycles) for n, c in counts.most_common(8))
    print("| %s | %.1f | %.0f | %.2f ms | %.1f | %.2f ms | %s |" % (
        r, procs / cycles, sum(counts.values()) / cycles, sum(times.values()) * 1e3 / cycles,
        syncs / cycles, sync_time * 1e3 / cycles, common))
