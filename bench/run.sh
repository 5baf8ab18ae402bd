#!/usr/bin/env bash
# Benchmarks of the client against the standard tools, each pair measured side by side in the
# same run with hyperfine (medians) and /usr/bin/time (peak memory). Builds a Release binary
# first; makes its large files in a temp folder and removes them at the end.
# Needs: hyperfine, GNU coreutils, /usr/bin/time (Debian's "time" package), and the peer job
# queues nq and task-spooler, measured against (installed from Debian's packages when missing
# and root; they are peers, not parts of the product).
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD

needed=()
for p in hyperfine time nq task-spooler; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || needed+=("$p")
done
if [ ${#needed[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${needed[@]}" \
      >/dev/null
  else
    echo "the benchmark needs: ${needed[*]} (apt-get install ${needed[*]})" >&2
    exit 1
  fi
fi

cmake --preset release >/dev/null
cmake --build build-release >/dev/null
client=$here/build-release/velquint-cli-pipeline

work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/vq-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
home=$work/home
mkdir -p "$home"/jobs/{starting,running,done,failed,killed}
export VQ_RUNNER_HOME=$home

echo "making a 1 GiB log and a 100 GiB sparse one in $work ..." >&2
done_dir=$home/jobs/done
echo '{}' >"$done_dir/big.json"
python3 - "$done_dir/big.log" <<'PY'
import sys
line = b"2026-12-16T12:00:00Z worker[4711] step %07d: compiled module ok, 42 warnings, 0 errors\n"
block = b"".join(line % i for i in range(10000))
with open(sys.argv[1], "wb") as f:
    for _ in range((1 << 30) // len(block)):
        f.write(block)
PY
echo '{}' >"$done_dir/sparse.json"
truncate -s 100G "$done_dir/sparse.log"
tail -c 100000 "$done_dir/big.log" >>"$done_dir/sparse.log"
echo '{}' >"$done_dir/finished.json"
echo '{}' >"$home/jobs/running/busy.json"
cat "$done_dir/big.log" >/dev/null # warm the page cache

# A runner tool that writes 1 GiB to standard output.
tools=$work/tools
mkdir -p "$tools"
cat >"$tools/velquint-runner-top" <<'SH'
#!/bin/sh
exec head -c 1073741824 /dev/zero
SH
chmod +x "$tools/velquint-runner-top"
export PATH=$tools:$PATH

results=$work/results
mkdir -p "$results"
# pair NAME "ours" "theirs": hyperfine medians of both, in one run.
pair() {
  hyperfine -N --style none --warmup 5 --runs "${RUNS:-10}" --export-json "$results/$1.json" \
    "$2" "$3" >/dev/null 2>&1 || hyperfine --style none --warmup 2 --runs "${RUNS:-10}" \
    --export-json "$results/$1.json" "$2" "$3" >/dev/null
}
shell_pair() {
  hyperfine --style none --warmup 2 --runs "${RUNS:-10}" --export-json "$results/$1.json" \
    "$2" "$3" >/dev/null
}
peak() { # peak resident memory in KiB
  { /usr/bin/time -f %M "$@" 2>&1 >/dev/null || true; } | tail -n 1
}

# Cases of a few milliseconds need many runs for a steady median.
RUNS=100 pair tail200 "$client log --id big --tail 200" "tail -n 200 $done_dir/big.log"
RUNS=100 pair sparse200 "$client log --id sparse --tail 200" "$client log --id big --tail 200"
# Throughput cases swing from run to run on a shared machine: enough runs, and the minimum
# reported beside the median, tell noise from a regression.
RUNS=30 shell_pair full_file "$client log --id big --full > $work/out" "cat $done_dir/big.log > $work/out"
RUNS=30 shell_pair full_pipe "$client log --id big --full | cat > /dev/null" \
  "cat $done_dir/big.log | cat > /dev/null"
RUNS=100 pair peek "$client peek --id big" "tail -n 60 $done_dir/big.log"
RUNS=50 pair tail100k "$client log --id big --tail 100000" "tail -n 100000 $done_dir/big.log"
RUNS=30 shell_pair relay "$client runs > /dev/null" "velquint-runner-top | cat > /dev/null"
RUNS=300 pair startup "$client wait --id finished --timeout 0" "/bin/true"
rm -f "$work/out"

# The commonest script: submit a job that runs `true`, then wait for it. Ours through the
# reference runner, beside nq and task-spooler, in one hyperfine run.
cycle=$work/cycle
mkdir -p "$cycle/repo" "$cycle/nq"
export NQDIR=$cycle/nq TS_SOCKET=$cycle/tsp.socket TS_MAXFINISHED=10000
ours_cycle="export VQ_RUNNER_HOME=$cycle/home PATH=$here/build-release/runner/bin:\$PATH;"
ours_cycle+=" id=\$($client run --repo $cycle/repo --agent true | sed 's/.*\"id\":\"\\([^\"]*\\)\".*/\\1/');"
ours_cycle+=" $client wait --id \$id >/dev/null"
hyperfine --style none --warmup 5 --runs "${CYCLE_RUNS:-100}" --export-json "$results/cycle.json" \
  -n ours "$ours_cycle" -n nq 'id=$(nq -q true); nq -w $id' \
  -n task-spooler 'id=$(tsp true); tsp -w $id >/dev/null' >/dev/null
tsp -K >/dev/null 2>&1 || true
unset NQDIR TS_SOCKET TS_MAXFINISHED

# log --follow latency, and what waiting costs while nothing happens to the job.
watch=$(python3 bench/watch_bench.py "$client" "$work/watch-home")

mem_tail_ours=$(peak "$client" log --id big --tail 200)
mem_tail_theirs=$(peak tail -n 200 "$done_dir/big.log")
mem_full=$(peak "$client" log --id big --full)
mem_tail100k=$(peak "$client" log --id big --tail 100000)
# CPU time of a 10-second wait, to the microsecond (time(1) counts in hundredths).
cpu_wait=$(python3 -c '
import resource, subprocess, sys
before = resource.getrusage(resource.RUSAGE_CHILDREN)
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL)
after = resource.getrusage(resource.RUSAGE_CHILDREN)
print(after.ru_utime - before.ru_utime, after.ru_stime - before.ru_stime)' \
  "$client" wait --id busy --timeout 10)

python3 - "$results" "$mem_tail_ours" "$mem_tail_theirs" "$mem_full" "$mem_tail100k" \
  "$cpu_wait" "$watch" <<'PY'
import json, os, sys
results, mem_ours, mem_tail, mem_full, mem_100k, cpu, watch = sys.argv[1:8]
watch = json.loads(watch)

def timings(name):
    """(median, minimum) of ours and of the command compared with."""
    with open(os.path.join(results, name + ".json")) as f:
        runs = json.load(f)["results"]
    return [(r["median"], r["min"]) for r in runs[:2]]

def ms(s):
    return "%.2f ms" % (s * 1000)

rows = []
def row(case, name, against, target, check):
    (ours, ours_min), (theirs, theirs_min) = timings(name)
    ratio = ours / theirs
    rows.append((case, ms(ours), ms(ours_min), "%s %s (min %s)" % (against, ms(theirs),
                 ms(theirs_min)), "%.2f" % ratio, "%.2f" % (ours_min / theirs_min), target,
                 "yes" if check(ratio) else "NO"))

row("log --tail 200, 1 GiB", "tail200", "tail -n 200", "<= 1.0", lambda r: r <= 1.0)
row("log --tail 200, 100 GiB sparse", "sparse200", "1 GiB case", "~1.0", lambda r: r <= 1.3)
row("log --full, 1 GiB to a file", "full_file", "cat", "<= 1.0", lambda r: r <= 1.0)
row("log --full, 1 GiB to a pipe", "full_pipe", "cat", "<= 1.0", lambda r: r <= 1.0)
row("peek, 1 GiB", "peek", "tail -n 60", "<= 1.0", lambda r: r <= 1.0)
row("log --tail 100000, 1 GiB", "tail100k", "tail -n 100000", "<= 1.0", lambda r: r <= 1.0)
row("runs, tool writes 1 GiB", "relay", "tool | cat", "<= 1.05", lambda r: r <= 1.05)
row("wait --timeout 0, finished job", "startup", "/bin/true", "<= 2.0", lambda r: r <= 2.0)

user, system = (float(x) for x in cpu.split())
extra = [
    ("peak memory, log --tail 200", "%s KiB" % mem_ours, "", "tail %s KiB" % mem_tail, "", "",
     "<= tail's", "yes" if int(mem_ours) <= int(mem_tail) else "NO"),
    ("peak memory, log --full 1 GiB", "%s KiB" % mem_full, "", "", "", "", "<= 4096 KiB",
     "yes" if int(mem_full) <= 4096 else "NO"),
    ("peak memory, log --tail 100000", "%s KiB" % mem_100k, "", "", "", "", "", ""),
    ("CPU, wait --timeout 10 on a running job", "%.1f ms" % ((user + system) * 1000), "", "",
     "", "", "< 10 ms", "yes" if user + system < 0.010 else "NO"),
    ("CPU, 10 s wait, 1000 other records move/s", "%.1f ms" % watch["wait_cpu_ms"], "", "",
     "", "", "< 50 ms", "yes" if watch["wait_cpu_ms"] < 50 else "NO"),
    ("CPU, 10 s log --follow of an idle log", "%.1f ms" % watch["idle_follow_cpu_ms"], "", "",
     "", "", "", ""),
    ("log --follow latency, median", "%.2f ms" % watch["follow_median_ms"], "", "", "", "",
     "<= 2 ms", "yes" if watch["follow_median_ms"] <= 2 else "NO"),
    ("log --follow latency, 99th percentile", "%.2f ms" % watch["follow_p99_ms"], "", "", "",
     "", "<= 20 ms", "yes" if watch["follow_p99_ms"] <= 20 else "NO"),
]

# The cycle: three commands in one run; ours against the faster peer.
with open(os.path.join(results, "cycle.json")) as f:
    cycle = {r["command"]: (r["median"], r["min"]) for r in json.load(f)["results"]}
faster = min(("nq", "task-spooler"), key=lambda name: cycle[name][0])
ours, ours_min = cycle["ours"]
theirs, theirs_min = cycle[faster]
peers = ", ".join("%s %s (min %s)" % (n, ms(cycle[n][0]), ms(cycle[n][1]))
                  for n in ("nq", "task-spooler"))
rows.append(("run, then wait, a job running true", ms(ours), ms(ours_min), peers,
             "%.2f" % (ours / theirs), "%.2f" % (ours_min / theirs_min), "<= 1.0 of the faster",
             "yes" if ours <= theirs else "NO"))
header = ("case", "ours (median)", "ours (min)", "compared with (median, min)",
          "ratio", "ratio of minima", "target", "met")
table = [header] + rows + extra
widths = [max(len(r[i]) for r in table) for i in range(len(header))]
print("cores: %d" % os.cpu_count())
for i, r in enumerate(table):
    print("| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |")
    if i == 0:
        print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
PY
