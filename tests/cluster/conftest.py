"""Cluster harness: the tests here run against the single-node Slurm cluster that
tests/cluster/cluster.sh started (SLURM_CONF names its configuration, VQ_CLUSTER_NODE its node).

The partition "all" gives the node's every CPU; "one" gives one CPU, so that jobs queue there.
Run them through `cluster.sh run`, one at a time: they share the cluster.
"""

import json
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
        # No job left, and the node up. (Its CPU count may lag a moment behind the jobs.)
        if slurm("squeue", "-h", "-o", "%i").split():
            return False
        state = slurm("sinfo", "-h", "-n", NODE, "-o", "%T").strip()
        return state in ("idle", "mixed", "allocated")
    slurm("scontrol", "update", "nodename=" + NODE, "state=resume", check=False)
    until(idle, "an idle cluster before the test")
    yield
    slurm("scancel", "--user=" + str(os.getuid()), check=False)
    slurm("scontrol", "update", "nodename=" + NODE, "state=resume", check=False)
    until(idle, "an idle cluster after the test")


CLIENT = os.environ.get("VQ_CLIENT")
RUNNER_BIN = os.environ.get("VQ_RUNNER_BIN")


class Result:
    def __init__(self, proc):
        self.status = proc.returncode
        self.out = proc.stdout
        self.err = proc.stderr

    def json(self):
        return json.loads(self.out)

    def __repr__(self):
        return "Result(%d, %r, %r)" % (self.status, self.out, self.err)


class ClusterRunner:
    """The real client and the reference runner on a fresh store whose jobs Slurm runs."""

    def __init__(self, tmp_path):
        self.home = tmp_path / "home"
        self.repo = tmp_path / "repo"
        self.repo.mkdir()
        self.program = os.path.join(RUNNER_BIN, "..", "velquint-runner")
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("VQ_RUNNER_HOME", "LOCALAPPDATA", "VQ_RUNNER_MAX_JOBS")}
        self.env["VQ_RUNNER_HOME"] = str(self.home)
        self.env["PATH"] = RUNNER_BIN + os.pathsep + self.env["PATH"]

    def client(self, *args, timeout=120, **kwargs):
        proc = subprocess.run([CLIENT] + [str(a) for a in args], env=self.env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout,
                              **kwargs)
        return Result(proc)

    def runner(self, *args, timeout=300, **kwargs):
        proc = subprocess.run([self.program] + [str(a) for a in args], env=self.env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout,
                              **kwargs)
        return Result(proc)

    def use_slurm(self, *options):
        r = self.runner("backend", "slurm", *options)
        assert r.status == 0, r
        return r.json()

    def submit(self, script, *extra):
        r = self.client("run", "--repo", self.repo, "--agent", "sh",
                        "--args", '-c "%s"' % script.replace('"', '\\"'), *extra)
        assert r.status == 0, r
        return r.json()["id"]

    def wait(self, job_id, timeout=DEADLINE_SECONDS):
        r = self.client("wait", "--id", job_id, "--timeout", str(timeout))
        return r.status, r.json()["status"]

    def log(self, job_id):
        return self.client("log", "--id", job_id).out.decode()

    def top(self):
        return self.client("runs").json()

    def listed(self, job_id):
        [job] = [j for j in self.top()["jobs"] if j["id"] == job_id]
        return job

    def state(self, job_id):
        """The job's state after a settle (which asks Slurm about lost jobs)."""
        return self.listed(job_id)["state"]

    def until_state(self, job_id, states, seconds=DEADLINE_SECONDS):
        return until(lambda: self.state(job_id) in states,
                     "job %s %s" % (job_id, "/".join(states)), seconds, step=0.2)

    def record(self, job_id):
        for state in ("starting", "running", "done", "failed", "killed"):
            path = self.home / "jobs" / state / (job_id + ".json")
            if path.exists():
                return json.loads(path.read_text())
        return None


@pytest.fixture
def cluster_runner(tmp_path):
    r = ClusterRunner(tmp_path)
    yield r
    if (r.home / "jobs").exists():
        for job in r.top().get("jobs", []):
            if job["state"] in ("starting", "running"):
                r.client("kill", "--id", job["id"])
