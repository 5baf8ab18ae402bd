"""The cycle's timeline from `perf trace -o FILE -e execve,clone,clone3,vfork,fsync,renameat,
rename,exit_group,flock,write -- drive cycle N 0 CASE` (perf trace slows only the calls it
traces, far less than strace): each step's median time after the client's run was executed,
over the cycles; a step is listed when at least 80% of the cycles have it. A step seen more
than once a cycle is numbered (#2, #3). Process names are the kernel's, cut at 15 characters:
velquint-runne is the submit tool (and the floor's job process), vq-supervisor ours.

Usage: python3 bench/floor/perf_timeline.py FILE"""
import re, sys, statistics, collections
lines = open(sys.argv[1]).read().splitlines()
ev = []
for l in lines:
    m = re.match(r"\s*([\d.]+) \(\s*([\d.]*)\s*(?:ms)?\): (\S+)/(\d+)\s+(.*)$", l)
    if not m: continue
    t, dur, comm, pid, rest = m.groups()
    t = float(t); d = float(dur) if dur else 0.0
    cont = "[continued]" in rest
    name = re.search(r"([a-z_0-9]+)\(", rest.replace("... [continued]: ", ""))
    ev.append((t + (d if cont or d else 0), t, comm, int(pid), name.group(1) if name else "?", rest, cont))
# cycles: start at a drive clone3 whose child execs the client with a vfork (the run)
ev.sort()
# mark cycle starts: client execve lines of a pid that later vforks
vforkers = {p for _, _, c, p, n, r, _ in ev if n == "vfork" and c.startswith("velquint-cli")}
starts = [(end, p) for end, t, c, p, n, r, cont in ev if n == "execve" and p in vforkers and "= 0" in r]
steps = collections.defaultdict(list)
for i, (t0, run) in enumerate(starts):
    t1 = starts[i + 1][0] if i + 1 < len(starts) else 1e18
    seen = set()
    for end, t, c, p, n, r, cont in ev:
        if not (t0 <= end < t1): continue
        key = None
        if n == "execve" and "= 0" in r and p != run:
            key = "execve by " + ("submit tool" if c.startswith("velquint-run") and "submit tool executed" not in seen else c)
        elif n == "fsync":
            key = "fsync end (" + c + ")"
        elif n == "write" and "fd: 1," in r and c.startswith("velquint-runne"):
            key = "submit tool: answer written"
        elif n in ("clone", "vfork", "clone3") and (cont and "= 0" not in r[-4:]):
            key = n + " (" + c + ")"
        elif n == "exit_group":
            key = "exit (" + c + ")"
        elif n in ("renameat", "rename"):
            key = "rename (" + c + ")"
        if key:
            k = key; j = 2
            while k in seen:
                k = "%s #%d" % (key, j); j += 1
            seen.add(k)
            steps[k].append((end - t0, i))
n = len(starts)
rows = [(statistics.median(v for v, _ in vals), k, len(vals)) for k, vals in steps.items() if len(vals) >= n * 0.8]
for med, k, cnt in sorted(rows):
    print("%8.2f ms  %s" % (med, k))
