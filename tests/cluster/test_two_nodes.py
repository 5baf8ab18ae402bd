"""The Slurm backend on both nodes of the test cluster: the second node is a slurmd in a network
namespace of its own, reached over a veth pair at an address of its own (cluster.sh). Jobs land
on both, each writing its log into the shared store, and a node set down fails its jobs with
Slurm's word while the other node's finish."""

import os

import pytest

from conftest import NODE, RUNNER_BIN, slurm, until

pytestmark = pytest.mark.skipif(not RUNNER_BIN, reason="the reference runner is not built")

NODE2 = os.environ.get("VQ_CLUSTER_NODE2", "vqnode2")
PER_NODE = 3  # jobs running on each node at once, where a node has as many CPUs


@pytest.fixture
def second_node_back():
    yield
    slurm("scontrol", "update", "nodename=" + NODE2, "state=resume", check=False)
    until(lambda: slurm("sinfo", "-h", "-n", NODE2, "-o", "%T").strip() == "idle",
          "the second node idle again")


def nodes_of(slurm_jobs):
    """Slurm job id -> the node it runs on, for those that run."""
    out = slurm("squeue", "-h", "-t", "running", "-j", ",".join(slurm_jobs), "-o", "%i|%N")
    return dict(line.split("|") for line in out.split())


def net_namespace(node_pid_file):
    with open(node_pid_file) as f:
        return os.readlink("/proc/%s/ns/net" % f.read().strip())


def test_jobs_land_on_both_nodes_and_a_node_down_fails_only_its_own(
        cluster_runner, tmp_path, second_node_back):
    r = cluster_runner
    # As many jobs as both nodes hold at once, a share of a node's CPUs each: the scheduler has
    # to use both. (A node has as many CPUs as the machine: on two, two jobs a node.)
    cpus = int(slurm("sinfo", "-h", "-n", NODE, "-o", "%c").strip())
    per_node = min(PER_NODE, cpus)
    r.use_slurm("--partition=two", "--cpus-per-task=%d" % (cpus // per_node))
    gate = tmp_path / "gate"
    jobs = [r.submit("readlink /proc/self/ns/net; while [ ! -e '%s' ]; do sleep 0.05; done"
                     % gate) for _ in range(2 * per_node)]
    slurm_jobs = {job: r.record(job)["slurm_job"] for job in jobs}
    placed = until(lambda: (lambda n: n if len(n) == len(jobs) else None)(
        nodes_of(list(slurm_jobs.values()))), "every job running")
    on = {node: [j for j in jobs if placed[slurm_jobs[j]] == node] for node in (NODE, NODE2)}
    assert on[NODE] and on[NODE2], placed
    # Each job's agent ran where Slurm says: its log names that node's network namespace.
    cluster = os.environ["VQ_CLUSTER_DIR"]
    for node in (NODE, NODE2):
        expected = net_namespace(os.path.join(cluster, "slurmd-%s.pid" % node)) + "\n"
        for job in on[node]:
            until(lambda: r.log(job) == expected, "job %s's log from %s" % (job, node))
    assert net_namespace(os.path.join(cluster, "slurmd-%s.pid" % NODE2)) != \
        os.readlink("/proc/self/ns/net")
    slurm("scontrol", "update", "nodename=" + NODE2, "state=down", "reason=vq-test")
    for job in on[NODE2]:
        r.until_state(job, ("failed",))
    gate.touch()
    for job in on[NODE]:
        assert r.wait(job) == (0, "done")
    for job in on[NODE2]:
        until(lambda: r.top() and "NODE_FAIL" in r.log(job), "Slurm's word for job " + job)
