#!/usr/bin/env bash
# A two-node Slurm cluster of our own, for the cluster tests and benchmarks: its whole
# configuration, state, logs and munge key live in one folder, its daemons run as root and are
# always torn down again. The controller and the first node (vqnode) listen on this machine;
# the second node (vqnode2) is a slurmd of its own in a network namespace, reached over a veth
# pair at an address of its own, as a node across a network is. It is joined with nsenter --net,
# not `ip netns exec`, which remounts /sys, where slurmd then finds no cgroup file system.
#
#   cluster.sh start DIR [CPUS]   writes the configuration into DIR, starts munged, slurmctld and
#                                 both slurmds, and waits until both nodes are idle; prints
#                                 SLURM_CONF=...
#   cluster.sh stop DIR           scontrol shutdown, then ends whatever of ours is left by its
#                                 pid, and removes the namespace and its veth pair
#   cluster.sh run CMD [ARG...]   start in a fresh folder, run CMD with SLURM_CONF exported
#                                 (and VQ_CLUSTER_DIR, VQ_CLUSTER_NODE, VQ_CLUSTER_NODE2), stop
#                                 whatever CMD did
#
# Where Slurm cannot start, it says why (the daemons' logs) and fails: nothing is skipped.
set -euo pipefail

readonly kNode=vqnode
readonly kNode2=vqnode2
# The link between this machine and the second node's namespace: a /30 of a block kept for
# documentation and tests, refused when this machine uses it already.
readonly kHostAddress=198.18.77.1
readonly kNode2Address=198.18.77.2
readonly kLinkPrefix=30
readonly kStartSeconds=60
readonly kStopSeconds=30
readonly kSbin=/usr/sbin

die() {
  echo "cluster: $*" >&2
  exit 1
}

# Two ports nobody listens on now. The daemons bind them a moment later; on a busy machine
# another program could take one in between, and then start fails with the daemon's word.
free_ports() {
  python3 -c '
import socket
sockets = [socket.socket() for _ in range(2)]
for s in sockets:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in sockets))'
}

write_config() {
  local dir=$1 cpus=$2 ctld_port slurmd_port
  read -r ctld_port slurmd_port <<<"$(free_ports)"
  mkdir -p "$dir/state" "$dir/spool" "$dir/log" "$dir/munge"
  chmod 700 "$dir/munge"
  cat >"$dir/slurm.conf" <<CONF
ClusterName=vq
SlurmctldHost=localhost($kHostAddress)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge/socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool/%n
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd-%n.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd-%n.log
SlurmctldDebug=info
SlurmdDebug=info
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/filetxt
JobCompLoc=$dir/log/jobcomp.txt
SchedulerType=sched/backfill
SchedulerParameters=batch_sched_delay=0,sched_interval=1
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
SwitchType=switch/none
ReturnToService=2
SlurmdParameters=config_overrides
NodeName=$kNode NodeAddr=127.0.0.1 NodeHostname=$(hostname) CPUs=$cpus State=UNKNOWN
NodeName=$kNode2 NodeAddr=$kNode2Address NodeHostname=$(hostname) CPUs=$cpus State=UNKNOWN
PartitionName=all Nodes=$kNode Default=YES MaxTime=INFINITE State=UP
# The same node seen one CPU at a time, so that jobs queue behind each other.
PartitionName=one Nodes=$kNode MaxCPUsPerNode=1 MaxTime=INFINITE State=UP
# Both nodes.
PartitionName=two Nodes=$kNode,$kNode2 MaxTime=INFINITE State=UP
CONF
  # A key of our own, so that nothing of a system munge is used or changed.
  dd if=/dev/urandom of="$dir/munge/key" bs=1024 count=1 status=none
  chmod 400 "$dir/munge/key"
}

# Whether both nodes answer as idle: the cluster is ready for jobs.
node_idle() {
  # A node is listed once for each of its partitions.
  [ "$(SLURM_CONF=$1/slurm.conf sinfo -h -N -n "$kNode,$kNode2" -o %N:%T 2>/dev/null |
    sort -u | grep -c ':idle$')" = 2 ]
}

show_logs() {
  local dir=$1 log
  for log in "$dir"/log/munged.log "$dir"/log/slurmctld.log "$dir"/log/slurmd-*.log; do
    [ -s "$log" ] || continue
    echo "---- $log (last lines)" >&2
    tail -n 15 "$log" >&2
  done
}

start() {
  local dir=$1 cpus=${2:-$(nproc)} deadline
  [ "$(id -u)" = 0 ] || die "the daemons run as root here; run this as root"
  for program in "$kSbin/munged" "$kSbin/slurmctld" "$kSbin/slurmd" sbatch sinfo scontrol; do
    command -v "$program" >/dev/null ||
      die "$program is missing: install slurmctld slurmd slurm-client munge (scripts/packages.sh)"
  done
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  write_config "$dir" "$cpus"
  make_link "$dir" || { stop "$dir"; die "cannot make the second node's network namespace"; }
  "$kSbin/munged" --socket="$dir/munge/socket" --key-file="$dir/munge/key" \
    --pid-file="$dir/munge/pid" --log-file="$dir/log/munged.log" \
    --seed-file="$dir/munge/seed" --force ||
    { show_logs "$dir"; die "munged did not start"; }
  SLURM_CONF=$dir/slurm.conf "$kSbin/slurmctld" -i ||
    { show_logs "$dir"; die "slurmctld did not start"; }
  SLURM_CONF=$dir/slurm.conf "$kSbin/slurmd" -N "$kNode" ||
    { show_logs "$dir"; die "slurmd did not start"; }
  start_second_node "$dir" || { show_logs "$dir"; stop "$dir"; die "$kNode2 did not start"; }
  deadline=$((SECONDS + kStartSeconds))
  until node_idle "$dir"; do
    if [ $SECONDS -ge $deadline ]; then
      SLURM_CONF=$dir/slurm.conf sinfo -N -l >&2 || true
      show_logs "$dir"
      stop "$dir"
      die "the node did not become idle within $kStartSeconds s"
    fi
    sleep 0.2
  done
  echo "SLURM_CONF=$dir/slurm.conf"
}

# The second node's namespace and link, named for this cluster's folder so that two clusters
# never share them; the name is kept in the folder for stop. Made before any daemon starts: the
# controller's address is this end of the link.
make_link() {
  local dir=$1 ns host_end node_end
  ns=vq-$(basename "$dir" | tr -dc 'a-zA-Z0-9' | tail -c 10)
  host_end=vqh${ns#vq-}
  node_end=vqn${ns#vq-}
  if ip -4 addr show | grep -q "inet ${kHostAddress%.*}\."; then
    echo "cluster: ${kHostAddress%.*}.0/$kLinkPrefix is in use on this machine" >&2
    return 1
  fi
  echo "$ns" >"$dir/netns"
  ip netns add "$ns" || return 1
  ip link add "${host_end:0:15}" type veth peer name "${node_end:0:15}" || return 1
  ip link set "${node_end:0:15}" netns "$ns" || return 1
  ip addr add "$kHostAddress/$kLinkPrefix" dev "${host_end:0:15}" || return 1
  ip link set "${host_end:0:15}" up || return 1
  ip -n "$ns" addr add "$kNode2Address/$kLinkPrefix" dev "${node_end:0:15}" || return 1
  ip -n "$ns" link set "${node_end:0:15}" up || return 1
  ip -n "$ns" link set lo up
}

start_second_node() {
  local dir=$1
  SLURM_CONF=$dir/slurm.conf nsenter --net="/run/netns/$(cat "$dir/netns")" \
    "$kSbin/slurmd" -N "$kNode2"
}

pid_alive() {
  [ -n "$1" ] && kill -0 "$1" 2>/dev/null
}

stop() {
  local dir=$1 pidfile pid deadline
  [ -f "$dir/slurm.conf" ] || return 0
  SLURM_CONF=$dir/slurm.conf timeout 10 scontrol shutdown >/dev/null 2>&1 || true
  # Whatever did not go, by the pids its own pid files name (never by a program's name, which
  # would reach a system's daemons too).
  for pidfile in "$dir/slurmd-$kNode.pid" "$dir/slurmd-$kNode2.pid" "$dir/slurmctld.pid" \
    "$dir/munge/pid"; do
    pid=$(cat "$pidfile" 2>/dev/null || true)
    [ "$pidfile" = "$dir/munge/pid" ] && pid_alive "$pid" && kill "$pid" 2>/dev/null
    deadline=$((SECONDS + kStopSeconds))
    while pid_alive "$pid" && [ $SECONDS -lt $deadline ]; do
      sleep 0.1
    done
    pid_alive "$pid" && kill -KILL "$pid" 2>/dev/null || true
  done
  # The namespace goes with its end of the link, and the link with it.
  if [ -s "$dir/netns" ]; then
    ip netns del "$(cat "$dir/netns")" 2>/dev/null || true
    rm -f "$dir/netns"
  fi
}

# The folder of `run`: global, since the trap that removes it runs after run has returned.
run_dir=

run() {
  local status=0
  run_dir=$(mktemp -d /tmp/vq-cluster.XXXXXX)
  trap 'stop "$run_dir"; rm -rf "$run_dir"' EXIT
  start "$run_dir" "${VQ_CLUSTER_CPUS:-$(nproc)}" >/dev/null
  SLURM_CONF=$run_dir/slurm.conf VQ_CLUSTER_DIR=$run_dir VQ_CLUSTER_NODE=$kNode \
    VQ_CLUSTER_NODE2=$kNode2 "$@" ||
    status=$?
  return $status
}

case "${1:-}" in
start) [ $# -ge 2 ] || die "usage: cluster.sh start DIR [CPUS]"; start "$2" "${3:-}" ;;
stop) [ $# -eq 2 ] || die "usage: cluster.sh stop DIR"; stop "$2" ;;
run) [ $# -ge 2 ] || die "usage: cluster.sh run CMD [ARG...]"; shift; run "$@" ;;
*) die "usage: cluster.sh start DIR [CPUS] | stop DIR | run CMD [ARG...]" ;;
esac
