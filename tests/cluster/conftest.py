"""Cluster harness: the tests here run against the single-node Slurm cluster that
tests/cluster/cluster.sh started (SLURM_CONF names its configuration, VQ_CLUSTER_NODE its node).

The partition "all" gives the node's every CPU; "one" gives one CPU, so that jobs queue there.
Run them through `cluster.sh run`, one at a time: they share the cluster.
"""

import os
import subprocess
import time

import pytest

NODE = os.environ.get("VQ_CLUSTER_NODE", "vqnode")
DEADLINE_SECONDS = 60


def slurm(*args, check=True, **kwargs):
    """Runs one Slurm command and returns its standard output as text."""
    proc = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=60,
                          **kwargs)
    if check:
        assert proc.returncode == 0, (args, proc.stdout, proc.stderr)
    return proc.stdout if check else proc


def sbatch(*args, script="true"):
    """Submits a batch job that runs `script`, its output thrown away; returns its id."""
    out = slurm("sbatch", "--parsable", "--output=/dev/null", *args, "--wrap", script)
    return out.strip().split(";")[0]


def job_state(job_id):
    """(state, reason) as squeue tells it, ended jobs included; None once squeue forgot it."""
    out = slurm("squeue", "-h", "-t", "all", "-j", job_id, "-o", "%T|%r", check=False).stdout
    if not out.strip():
        return None
    state, reason = out.strip().split("|", 1)
    return state, reason


def until(predicate, what, seconds=DEADLINE_SECONDS, step=0.1):
    """Polls `predicate` until it gives something true; fails naming `what` at the deadline."""
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value:
            return value
        assert time.monotonic() < deadline, "never happened within %d s: %s" % (seconds, what)
        time.sleep(step)


def pending_order(partition):
    """The ids of the pending jobs of `partition`, in the order Slurm will start them."""
    out = slurm("squeue", "-h", "-t", "pending", "-p", partition, "--sort=-p,i", "-o", "%i")
    return out.split()


@pytest.fixture(autouse=True)
def no_jobs_left():
    """Every test starts and ends with an empty queue and an idle node."""
    def idle():
        return not slurm("squeue", "-h", "-o", "%i").split() and \
            slurm("sinfo", "-h", "-n", NODE, "-o", "%T").strip() == "idle"
    slurm("scontrol", "update", "nodename=" + NODE, "state=resume", check=False)
    until(idle, "an idle cluster before the test")
    yield
    slurm("scancel", "--user=" + str(os.getuid()), check=False)
    slurm("scontrol", "update", "nodename=" + NODE, "state=resume", check=False)
    until(idle, "an idle cluster after the test")
