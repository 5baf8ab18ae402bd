"""The reference runner's Slurm backend, through the client and the real tools: the same store
and answers, the jobs run by Slurm on the cluster's node."""

import os
import signal
import subprocess
import time

import pytest

from conftest import (NODE, RUNNER_BIN, job_state, pending_order, slurm, until)

pytestmark = pytest.mark.skipif(not RUNNER_BIN, reason="the reference runner is not built")


def processes_with(marker):
    """Pids whose command line holds `marker`."""
    found = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    if marker.encode() in f.read():
                        found.append(pid)
            except OSError:
                pass
    return found


def test_backend_is_kept_shown_and_changed_only_without_active_jobs(cluster_runner):
    r = cluster_runner
    assert r.runner("backend").json() == {"ok": True, "backend": "local"}
    assert r.use_slurm("--partition", "all", "--time=60") == {
        "ok": True, "backend": "slurm", "partition": "all", "sbatch_options": ["--time=60"]}
    top = r.top()
    assert (top["backend"], top["partition"], top["max_running"]) == ("slurm", "all", None)
    job = r.submit("sleep 300")
    for word in ("local", "slurm"):
        refused = r.runner("backend", word)
        assert refused.status == 1 and "queued or running" in refused.json()["error"], refused
    assert r.client("kill", "--id", job).status == 0
    assert r.runner("backend", "local").json() == {"ok": True, "backend": "local"}
    assert r.top()["backend"] == "local"


@pytest.mark.parametrize("options", [
    ["--output=/tmp/x"], ["-J", "name"], ["--wrap=true"], ["script.sh"], ["--time", "10"],
    ["--partition"],
])
def test_backend_refuses_options_it_sets_itself_or_cannot_carry(cluster_runner, options):
    r = cluster_runner.runner("backend", "slurm", *options)
    assert r.status == 2 and r.json()["ok"] is False, r
    assert cluster_runner.runner("backend").json()["backend"] == "local"


def private_mounts():
    """Whether this machine lets a process mount in a namespace of its own."""
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                          capture_output=True).returncode == 0


@pytest.mark.skipif(not private_mounts(), reason="no mount namespace here (unshare --mount)")
@pytest.mark.parametrize("hidden, word", [("home", "home"), ("program", "velquint-runner")])
def test_backend_refused_where_a_node_does_not_see_the_same_paths(tmp_path, hidden, word):
    # A folder mounted in a namespace of the submitter's own: the node sees the empty folder
    # beneath, as a node without the shared storage would.
    private = tmp_path / "private"
    private.mkdir()
    program = os.path.realpath(os.path.join(RUNNER_BIN, "..", "velquint-runner"))
    home = (private if hidden == "home" else tmp_path) / "home"
    script = 'mount -t tmpfs none "$1" && mkdir -p "$2" && cp "$3" "$1/velquint-runner" && ' \
             'if [ "$4" = program ]; then p="$1/velquint-runner"; else p="$3"; fi && ' \
             'VQ_RUNNER_HOME="$2" exec "$p" backend slurm --partition=all'
    proc = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                           "sh", str(private), str(home), program, hidden],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 1, proc
    error = proc.stdout
    assert "refusing the Slurm backend" in error and word in error, error
    assert not (home / "backend").exists()


def test_cycle_with_wait_log_follow_and_exit_codes(cluster_runner, tmp_path):
    r = cluster_runner
    r.use_slurm("--partition", "all")
    gate = tmp_path / "gate"
    ok = r.submit("echo first; while [ ! -e '%s' ]; do sleep 0.05; done; echo second" % gate)
    bad = r.submit("echo bad >&2; exit 3")
    assert r.record(ok)["slurm_job"] == r.listed(ok)["slurm_job"] != ""
    follower = subprocess.Popen([os.environ["VQ_CLIENT"], "log", "--id", ok, "--follow"],
                                env=r.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        until(lambda: r.log(ok) == "first\n", "the first line in the log")
        gate.touch()
        out, _ = follower.communicate(timeout=120)
    finally:
        follower.kill()
    assert (follower.returncode, out) == (0, b"first\nsecond\n")
    assert r.wait(ok) == (0, "done")
    assert r.wait(bad) == (1, "failed")
    assert r.log(bad) == "bad\nvelquint-runner: exited with status 3\n"
    assert r.listed(bad)["exit"] == 3
    until(lambda: job_state(r.record(ok)["slurm_job"])[0] == "COMPLETED", "Slurm saw it end")


def test_environment_folder_and_umask_on_the_node(cluster_runner):
    r = cluster_runner
    r.use_slurm()
    r.env["FROM_SUBMITTER"] = "submitter's value"
    job = subprocess.run(
        ["sh", "-c", 'umask 027; exec "$@"', "sh", os.environ["VQ_CLIENT"], "run", "--repo",
         str(r.repo), "--agent", "sh", "--args",
         '-c "echo $FROM_SUBMITTER; echo $GIVEN; pwd; umask; echo ${SLURM_JOB_ID:-none}"',
         "-e", "GIVEN=given value"],
        env=r.env, capture_output=True, timeout=60)
    job_id = __import__("json").loads(job.stdout)["id"]
    assert r.wait(job_id) == (0, "done")
    assert r.log(job_id).split("\n") == [
        "submitter's value", "given value", str(r.repo), "0027", "none", ""]


def test_no_job_environment_in_ps_or_in_slurm(cluster_runner, tmp_path):
    r = cluster_runner
    r.use_slurm()
    secret, given = "base-secret-%d" % os.getpid(), "given-secret-%d" % os.getpid()
    r.env["VQ_TEST_SECRET"] = secret
    gate = tmp_path / "gate"
    job = r.submit("while [ ! -e '%s' ]; do sleep 0.05; done" % gate, "-e", "GIVEN=" + given)
    r.until_state(job, ("running",))
    slurm_job = r.record(job)["slurm_job"]
    shown = slurm("ps", "-eo", "args") + slurm("scontrol", "show", "job", "-dd", slurm_job)
    shown += slurm("scontrol", "write", "batch_script", slurm_job, "-")
    assert "velquint-runner --supervise " + job in shown
    assert secret not in shown and given not in shown
    gate.touch()
    assert r.wait(job) == (0, "done")


def test_kill_ends_a_term_ignoring_job_and_its_setsid_descendant(cluster_runner):
    r = cluster_runner
    r.use_slurm()
    marker = "4242.%d" % os.getpid()
    job = r.submit("trap '' TERM; setsid sh -c 'trap \\\"\\\" TERM; sleep %s' & "
                   "sleep %s; wait" % (marker, marker))
    r.until_state(job, ("running",))
    until(lambda: len(processes_with(marker)) >= 2, "both sleeps")
    killed = r.client("kill", "--id", job)
    assert (killed.status, killed.json()) == (0, {"ok": True, "id": job, "state": "killed"})
    assert r.wait(job, 0) == (1, "killed")
    assert processes_with(marker) == []
    slurm_job = r.record(job)["slurm_job"]
    assert job_state(slurm_job)[0] in ("CANCELLED", "COMPLETED", "FAILED")
    again = r.client("kill", "--id", job)
    assert again.status == 1 and again.json()["ok"] is False


def test_jump_reorders_pending_jobs_on_one_cpu(cluster_runner, tmp_path):
    r = cluster_runner
    r.use_slurm("--partition=one")
    gate, order = tmp_path / "gate", tmp_path / "order"
    blocker = r.submit("while [ ! -e '%s' ]; do sleep 0.05; done" % gate)
    r.until_state(blocker, ("running",))
    later = [r.submit("echo %s >> '%s'" % (name, order)) for name in ("b", "c", "d")]
    ids = [r.record(j)["slurm_job"] for j in later]
    until(lambda: pending_order("one") == ids, "pending in submit order")
    assert r.client("jump", "--id", later[2]).status == 0
    assert r.client("jump", "--id", later[1], "--priority", "-5").status == 0
    assert pending_order("one") == [ids[2], ids[0], ids[1]]
    gate.touch()
    for j in later:
        assert r.wait(j) == (0, "done")
    assert order.read_text().split() == ["d", "b", "c"]


@pytest.mark.parametrize("end, words", [
    (lambda sid: ("scancel", sid), ["Slurm ended job"]),
    (lambda sid: ("scontrol", "update", "nodename=" + NODE, "state=down", "reason=vq-test"),
     ["Slurm ended job", "NODE_FAIL"]),
])
def test_running_job_that_slurm_ends_behind_our_back_fails_with_the_reason(
        cluster_runner, end, words):
    r = cluster_runner
    r.use_slurm()
    job = r.submit("echo started; sleep 300")
    r.until_state(job, ("running",))
    until(lambda: r.log(job) == "started\n", "the agent runs")
    slurm(*end(r.record(job)["slurm_job"]))
    assert r.wait(job) == (1, "failed")
    log = r.log(job)
    assert all(word in log for word in words), log


def test_queued_job_that_slurm_cancels_fails_with_the_reason(cluster_runner, tmp_path):
    r = cluster_runner
    r.use_slurm("--partition=one")
    gate = tmp_path / "gate"
    blocker = r.submit("while [ ! -e '%s' ]; do sleep 0.05; done" % gate)
    r.until_state(blocker, ("running",))
    queued = r.submit("echo never")
    slurm_job = r.record(queued)["slurm_job"]
    until(lambda: job_state(slurm_job)[0] == "PENDING", "the job pending")
    slurm("scancel", slurm_job)
    r.until_state(queued, ("failed",))
    assert "Slurm job %s ended CANCELLED" % slurm_job in r.log(queued)
    gate.touch()
    assert r.wait(blocker) == (0, "done")


def test_job_that_slurm_no_longer_knows_fails(cluster_runner, tmp_path):
    # A record whose Slurm job does not exist at all, as after a controller lost its state.
    r = cluster_runner
    r.use_slurm("--partition=one")
    gate = tmp_path / "gate"
    blocker = r.submit("while [ ! -e '%s' ]; do sleep 0.05; done" % gate)
    r.until_state(blocker, ("running",))
    job = r.submit("sleep 300")
    slurm_job = r.record(job)["slurm_job"]
    slurm("scancel", slurm_job)
    path = r.home / "jobs" / "starting" / (job + ".json")
    path.write_text(path.read_text().replace('"slurm_job":"%s"' % slurm_job,
                                             '"slurm_job":"999999"'))
    r.until_state(job, ("failed",))
    assert "Slurm no longer knows job 999999" in r.log(job)
    gate.touch()
    assert r.wait(blocker) == (0, "done")
