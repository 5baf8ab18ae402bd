#!/usr/bin/env bash
# Benchmarks of the client and the reference runner against the standard tools and the peer job
# queues, each pair measured side by side in the same run. Builds a Release binary first; makes
# its large files in a temp folder and removes them at the end. Takes a few minutes.
#   log         log, peek, runs and wait against tail and cat (hyperfine medians, peak memory)
#   startup     the client and each runner tool against /bin/true (hyperfine -N, alternated)
#   cycle       run then wait of a job running true: ours, the floor (bench/floor; also with
#               the runner's two synced record rewrites, "floor+syncs"), nq and
#               task-spooler, round-robin, on all cores and on two (taskset -c 0,1), driven by
#               a C program (bench/floor/drive.c); then the store lock holdings of 100 cycles
#   top         the top tool's peak memory with 100,000 jobs in the store
#   throughput  8 submitters into 8 slots, ours against the floor, nq and task-spooler
#               (tsp -S 8), medians of 5 runs, on all cores and on two, beside the driver's own
#               ceiling (/bin/true through it); how all four grow from 1 to 32 submitters; and
#               how long the runner holds its store lock
#   waitcpu     the CPU of a 10 s wait while 1,000 other records move each second
#   history     submit, kill, jump, a settle and run + wait with 0, 20,000 and 100,000 finished
#               jobs in the store, and prune of all of them (HISTORY_RUNS runs each, default 20)
# BENCH_PARTS picks parts (default: all, in that order). CYCLE_ROUNDS, THROUGHPUT_JOBS,
# THROUGHPUT_RUNS and STARTUP_ROUNDS (of 100 runs) set their sizes; CYCLE_EXTRA="NAME=CLIENT:BIN"
# adds other builds of ours to the cycle.
# Needs: hyperfine, GNU coreutils, /usr/bin/time (Debian's "time" package), util-linux's taskset,
# and the peer job queues nq and task-spooler, measured against (installed from Debian's packages
# when missing and root; they are peers, not parts of the product).
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD
parts=${BENCH_PARTS:-log startup cycle top throughput waitcpu history}
wants() { [[ " $parts " == *" $1 "* ]]; }

needed=()
for p in hyperfine time nq task-spooler util-linux; do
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
runner_bin=$here/build-release/runner/bin

work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/vq-bench.XXXXXX")
trap 'tsp -K >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
ms() { python3 -c 'import sys; print("%.2f ms" % (float(sys.argv[1]) * 1000))' "$1"; }

part_log() {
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
}

part_startup() {
  local rounds=${STARTUP_ROUNDS:-10}
  echo "== start-up against /bin/true: hyperfine -N, $((rounds * 100)) runs each, alternated"
  python3 bench/startup_bench.py "$client" "$runner_bin" "$work" "$rounds" 100 >"$work/startup.json"
  python3 - "$work/startup.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
true = r.pop("/bin/true")
print("| program | median | min | ratio of medians | ratio of minima | <= 1.0 |")
print("|---|---|---|---|---|---|")
print("| /bin/true | %.3f ms | %.3f ms | 1.00 | 1.00 | |" % (true["median"] * 1e3, true["min"] * 1e3))
for name, t in r.items():
    ratio = t["median"] / true["median"]
    print("| %s | %.3f ms | %.3f ms | %.2f | %.2f | %s |" % (name, t["median"] * 1e3,
          t["min"] * 1e3, ratio, t["min"] / true["min"], "yes" if ratio <= 1.0 else "NO"))
PY
}

# The floor (bench/floor): a submit tool that does only what the protocol and the durability
# promise need, installed under the submit tool's name in a folder of its own; and the C driver
# that starts every command of the cycle and throughput parts.
floor_bin=$work/floor/bin
drive=$work/floor/drive
build_floor() {
  [ -x "$drive" ] && return
  mkdir -p "$floor_bin"
  cc -O2 -Wall -Wextra -Werror -o "$floor_bin/velquint-runner-submit" bench/floor/floor_submit.c
  cc -O2 -Wall -Wextra -Werror -o "$drive" bench/floor/drive.c
}

# case_line NAME HOME [ENV]: the driver's case for ours (HOME a store) or the floor (NAME
# floor...), ENV added to its environment; the count folders last (ended records, which the
# throughput counts).
case_line() {
  local bin=$runner_bin
  [[ $1 == floor* ]] && bin=$floor_bin
  printf '%s\tVQ_RUNNER_HOME=%s PATH=%s:%s %s\t%s run --repo %s --agent true\t%s wait --id {}\t%s\n' \
    "$1" "$2" "$bin" "$PATH" "${3:-}" "$client" "$work/repo" "$client" "$2/jobs/done,$2/jobs/failed"
}
tsp_line() { # tsp_line SOCKET
  printf 'task-spooler\tTS_SOCKET=%s TS_MAXFINISHED=100000 TS_SAVELIST=\ttsp true\ttsp -w {}\n' "$1"
}

# cycle_table CORES_LABEL JSON: the cycle's table row per queue, against the floor and the
# faster peer.
cycle_table() {
  python3 - "$1" "$2" <<'PY'
import json, sys
label, path = sys.argv[1:3]
r = json.load(open(path))
faster = min(("nq", "task-spooler"), key=lambda n: r[n]["median"])
print("| %s | queue | median | min | run / wait (medians) | ratio to floor (median) "
      "| ratio (min) | ratio to %s |" % (label, faster))
print("|---|---|---|---|---|---|---|---|")
names = ["ours"] + [n for n in r if n not in ("ours", "floor", "nq", "task-spooler")] + \
        ["floor", "nq", "task-spooler"]
for name in names:
    t = r[name]
    print("| | %s | %.2f ms | %.2f ms | %.2f / %.2f ms | %.2f | %.2f | %.2f |" % (name,
          t["median"] * 1e3, t["min"] * 1e3, t["submit_median"] * 1e3, t["wait_median"] * 1e3,
          t["median"] / r["floor"]["median"], t["min"] / r["floor"]["min"],
          t["median"] / r[faster]["median"]))
ratio = r["ours"]["median"] / r["floor"]["median"]
print("(%d rounds; target: ours <= 1.10 of the floor: %.2f, %s)" % (r["ours"]["rounds"], ratio,
      "met" if ratio <= 1.10 else "NOT met"))
PY
}

part_cycle() {
  local rounds=${CYCLE_ROUNDS:-300} cores extra name build
  build_floor
  mkdir -p "$work/repo" "$work/cycle/nq"
  echo "== run, then wait, a job running true: ours, the floor, nq and task-spooler, round-robin"
  echo "   in a fresh random order each round, $rounds rounds (C driver, bench/floor/drive.c)"
  for cores in all two; do
    local pin=() label="$(nproc) cores" c=$work/cycle/$cores
    [ "$cores" = two ] && pin=(taskset -c 0,1) label="2 cores"
    mkdir -p "$c/nq"
    {
      case_line ours "$c/home"
      case_line floor "$c/floor"
      # The floor with the runner's two record rewrites (each synced) before its moves: what
      # those syncs cost the cycle, apart from the rest of the runner's work.
      case_line floor+syncs "$c/floor-syncs" VQ_FLOOR_RECORD_SYNCS=1
      printf 'nq\tNQDIR=%s\tnq true\tnq -w {}\n' "$c/nq"
      tsp_line "$c/tsp.socket"
      # CYCLE_EXTRA="NAME=CLIENT:RUNNER_BIN ...": other builds of ours, measured in the same run.
      for extra in ${CYCLE_EXTRA:-}; do
        name=${extra%%=*} build=${extra#*=}
        printf '%s\tVQ_RUNNER_HOME=%s PATH=%s:%s\t%s run --repo %s --agent true\t%s wait --id {}\n' \
          "$name" "$c/home-$name" "${build#*:}" "$PATH" "${build%%:*}" "$work/repo" "${build%%:*}"
      done
    } >"$c.cases"
    "${pin[@]}" "$drive" cycle "$rounds" 10 "$c.cases" >"$c.json"
    TS_SOCKET=$c/tsp.socket tsp -K >/dev/null 2>&1 || true
    cycle_table "$label" "$c.json"
  done
  # What each holding of the store lock and each sync costs in the cycle (ours alone, 100 more
  # cycles, untimed): the syncs are the rows sync/HOLDER/WHAT.
  local home=$work/cycle-locks
  case_line ours "$home/store" "VQ_RUNNER_LOCK_STATS=$home/locks" >"$home.cases"
  "$drive" cycle 100 0 "$home.cases" >/dev/null
  echo "== store lock holdings and syncs of 100 cycles (VQ_RUNNER_LOCK_STATS)"
  lock_table "$home/locks"
}

part_top() {
  echo "== top with 100,000 jobs in the store"
  python3 bench/top_memory.py "$runner_bin" "$work/top" 100000 >"$work/top.json"
  python3 - "$work/top.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
print("top --once --output-json, %d jobs: peak RSS %d KiB (target <= 4096 KiB: %s), %.2f s, "
      "%d bytes" % (r["jobs"], r["peak_kib"], "met" if r["peak_kib"] <= 4096 else "NOT met",
                    r["seconds"], r["bytes"]))
PY
  rm -rf "$work/top"
}

# lock_table FILE: how long each kind of holder held the store lock, and waited for it.
lock_table() {
  python3 - "$1" <<'PY'
import collections, statistics, sys
held, waited = collections.defaultdict(list), collections.defaultdict(list)
cpu = collections.defaultdict(list)
for line in open(sys.argv[1]):
    who, wait_us, hold_us, cpu_us = line.split()
    held[who].append(int(hold_us))
    waited[who].append(int(wait_us))
    cpu[who].append(int(cpu_us))
def pct(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, int(len(v) * p))]
# Syncs are listed as holders named sync/WHO/WHAT: their time, outside the lock.
print("| holder | holdings | held: median | p90 | p99 | max | CPU used: median | p90 "
      "| waited: median | p90 |")
print("|---|---|---|---|---|---|---|---|---|---|")
for who in sorted(held):
    h, w, c = held[who], waited[who], cpu[who]
    print("| %s | %d | %d us | %d us | %d us | %d us | %d us | %d us | %d us | %d us |" % (
          who, len(h), statistics.median(h), pct(h, 0.9), pct(h, 0.99), max(h),
          statistics.median(c), pct(c, 0.9), statistics.median(w), pct(w, 0.9)))
PY
}

# burst QUEUE SUBMITTERS JOBS [LOCK_STATS]: one run of the driver's burst, in a fresh store or
# queue (processes of the last run may still be finishing), pinned as the caller's `pin` says;
# prints its JSON.
burst() {
  local queue=$1 n=$2 jobs=$3 at
  at=$(mktemp -d "$work/tp/run.XXXXXX")
  case $queue in
  ceiling) printf 'ceiling\t-\t/bin/true\t-\n' >"$at/case" ;;
  ours) case_line ours "$at/home" "VQ_RUNNER_MAX_JOBS=8${4:+ VQ_RUNNER_LOCK_STATS=$4}" >"$at/case" ;;
  floor) case_line floor "$at/home" >"$at/case" ;;
  nq)
    mkdir -p "$at/nq"
    printf 'nq\tNQDIR=%s\tnq true\tnq -w {}\n' "$at/nq" >"$at/case" ;;
  task-spooler)
    tsp_line "$at/socket" >"$at/case"
    TS_SOCKET=$at/socket "${pin[@]}" tsp -S 8 ;;
  esac
  "${pin[@]}" "$drive" burst "$n" "$jobs" "$at/case"
  [ "$queue" = task-spooler ] && { TS_SOCKET=$at/socket tsp -K >/dev/null 2>&1 || true; }
  true
}

part_throughput() {
  local jobs=${THROUGHPUT_JOBS:-400} runs=${THROUGHPUT_RUNS:-5} n cores queue
  build_floor
  mkdir -p "$work/repo" "$work/tp"
  local queues="ceiling ours floor nq task-spooler"
  echo "== 8 submitters, 8 slots (the floor has no limit, nq runs one job at a time), $jobs jobs"
  echo "   of true; medians of $runs"
  echo "   runs, alternated (C driver; ceiling: /bin/true through the same driver)"
  echo "| cores | queue | submits/s | jobs done/s, end to end |"
  echo "|---|---|---|---|"
  for cores in all two; do
    local pin=() label="$(nproc)"
    [ "$cores" = two ] && pin=(taskset -c 0,1) label=2
    : >"$work/tp-$cores.lines"
    for _ in $(seq "$runs"); do
      for queue in $queues; do
        echo "$queue $(burst "$queue" 8 "$jobs")" >>"$work/tp-$cores.lines"
      done
    done
    burst ours 8 "$jobs" "$work/locks-$cores" >/dev/null # untimed: the lock holdings
    python3 - "$label" "$work/tp-$cores.lines" <<'PY'
import collections, json, statistics, sys
label, path = sys.argv[1:3]
runs = collections.defaultdict(list)
for line in open(path):
    queue, figures = line.split(" ", 1)
    runs[queue].append(json.loads(figures))
r = {q: {k: statistics.median(x[k] for x in v) for k in ("submits", "done")}
     for q, v in runs.items()}
for name in ("ceiling", "ours", "floor", "nq", "task-spooler"):
    print("| %s | %s | %.0f | %.0f |" % (label, name if name != "ceiling" else
          "driver ceiling (/bin/true)", r[name]["submits"], r[name]["done"]))
for base in ("floor", "nq", "task-spooler"):
    print("| %s | ours / %s | %.2f | %.2f |" % (label, base,
          r["ours"]["submits"] / r[base]["submits"], r["ours"]["done"] / r[base]["done"]))
print("| %s | ours, every run | %s | %s |" % (label,
      " ".join("%.0f" % x["submits"] for x in runs["ours"]),
      " ".join("%.0f" % x["done"] for x in runs["ours"])))
print("| %s | floor, every run | %s | %s |" % (label,
      " ".join("%.0f" % x["submits"] for x in runs["floor"]),
      " ".join("%.0f" % x["done"] for x in runs["floor"])))
PY
  done
  echo "== growth with the submitters: 8 slots, $((jobs / 2)) jobs, one run each, all cores"
  echo "| submitters | ceiling /s | ours submits/s | ours done/s | floor submits/s | floor done/s | nq submits/s | nq done/s | task-spooler submits/s | task-spooler done/s |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
  local pin=()
  for n in 1 2 4 8 16 32; do
    local row="| $n |"
    for queue in $queues; do
      local r
      r=$(burst "$queue" "$n" $((jobs / 2)))
      if [ "$queue" = ceiling ]; then
        row+=" $(python3 -c 'import json,sys; print("%.0f |" % json.loads(sys.argv[1])["submits"])' "$r")"
      else
        row+=" $(python3 -c 'import json,sys; r=json.loads(sys.argv[1]); print("%.0f | %.0f |" % (r["submits"], r["done"]))' "$r")"
      fi
    done
    echo "$row"
  done
  for cores in all two; do
    echo "== store lock holdings, 8 submitters, 8 slots ($cores cores; VQ_RUNNER_LOCK_STATS)"
    lock_table "$work/locks-$cores"
  done
  rm -rf "$work/tp"
}

# CPU of a 10-second wait while 1,000 other records move each second (and the follow figures).
part_waitcpu() {
  python3 bench/watch_bench.py "$client" "$work/watch-home" | python3 -c '
import json, sys
w = json.load(sys.stdin)
print("== CPU of wait --timeout 10 on a running job while 1,000 other records move each second:"
      " %.1f ms (target < 50 ms: %s)" % (w["wait_cpu_ms"], "met" if w["wait_cpu_ms"] < 50
                                          else "NOT met"))'
}

part_history() {
  echo "== cost as finished jobs pile up"
  BENCH_DIR=$work python3 bench/history_bench.py "$client" "$runner_bin" "${HISTORY_RUNS:-20}"
}

wants log && (part_log)
wants startup && part_startup
wants cycle && part_cycle
wants top && part_top
wants throughput && part_throughput
wants waitcpu && part_waitcpu
wants history && part_history
true
