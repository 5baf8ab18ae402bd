"""The Slurm backend as an adversarial user or a failing cluster would try it: options that sbatch
could read two ways, the submitter's SLURM_* and SBATCH_* variables, Slurm commands that hang or
cannot reach the controller, sbatch answers that come too late, priorities beyond Slurm's range
and a job that its time limit ends.

Slurm's commands are made to hang or fail by stand-ins put first on the runner tools' PATH (the
jobs on the node never see them): each notes its start in a file and, where it hangs, waits for a
gate file that the test opens, so that no test depends on how fast anything runs."""

import glob
import json
import os
import shutil
import subprocess
import time

import pytest

from conftest import RUNNER_BIN, job_state, slurm, until

pytestmark = pytest.mark.skipif(not RUNNER_BIN, reason="the reference runner is not built")

REAL = {name: shutil.which(name) for name in ("sbatch", "squeue", "scancel")}
UNREACHABLE = ("echo 'sbatch: error: Batch job submission failed: Unable to contact slurm "
               "controller (connect failure)' >&2; exit 1")


class StandIns:
    """A folder of stand-in Slurm commands, first on the runner tools' PATH."""

    def __init__(self, tmp_path, runner):
        self.dir = tmp_path / "standins"
        self.dir.mkdir()
        self.runner = runner
        self.gate = self.dir / "gate"
        self.saved_path = runner.env["PATH"]
        runner.env["PATH"] = str(self.dir) + os.pathsep + self.saved_path

    def add(self, name, body):
        """`body` runs as sh; $REAL is the real command, $DIR this folder."""
        path = self.dir / name
        path.write_text('#!/bin/sh\nREAL=%s\nDIR=%s\necho $$ >> "$DIR/%s.started"\n%s\n'
                        % (REAL[name], self.dir, name, body))
        path.chmod(0o755)

    def hanging(self, name, then="exec $REAL \"$@\""):
        self.add(name, 'while [ ! -e "$DIR/gate" ]; do sleep 0.05; done\n' + then)

    def starts(self, name):
        path = self.dir / (name + ".started")
        return len(path.read_text().split()) if path.exists() else 0

    def remove(self):
        """The real commands again."""
        self.gate.touch()
        self.runner.env["PATH"] = self.saved_path


@pytest.fixture
def standins(tmp_path, cluster_runner):
    s = StandIns(tmp_path, cluster_runner)
    yield s
    s.gate.touch()


def background(runner, *args):
    return subprocess.Popen([os.environ["VQ_CLIENT"]] + [str(a) for a in args], env=runner.env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def gated_job(runner, gate):
    return runner.submit("while [ ! -e '%s' ]; do sleep 0.05; done" % gate)


# -- options that cannot be read two ways -------------------------------------------------------

@pytest.mark.parametrize("option, named", [
    ("--wra=touch {pwned}", "--wra"),        # a prefix of --wrap: the check job would run it
    ("--arr=0-3", "--arr"),                  # a prefix of --array
    ("--outp={pwned}", "--outp"),            # a prefix of --output
    ("-vo{pwned}", "-vo"),                   # clustered short options, -o among them
    ("-t10", "-t10"),                        # a short option, however harmless
    ("--", "--"),                            # the end of sbatch's options
    ("--time", "--time"),                    # its value would be the next word
    ("--contiguous=yes", "--contiguous"),    # a flag given a value
    ("--get-user-env", "--get-user-env"),    # the submitter's login environment into the job
    ("--time=", "--time"),
])
def test_backend_takes_only_whole_allowed_names_with_their_value_in_the_word(
        cluster_runner, tmp_path, option, named):
    r = cluster_runner
    pwned = tmp_path / "PWNED"
    refused = r.runner("backend", "slurm", "--partition", "all", option.format(pwned=pwned),
                       "--time=10")
    assert refused.status == 2, refused
    assert named in refused.json()["error"], refused
    assert r.runner("backend").json()["backend"] == "local"
    assert not pwned.exists()
    assert slurm("squeue", "-h", "-o", "%i").split() == []  # no check job was made


def test_backend_keeps_allowed_options_and_a_home_with_a_refused_one_hands_nothing(
        cluster_runner):
    r = cluster_runner
    kept = r.use_slurm("--partition=all", "--time=10", "--exclusive", "--comment=a b")
    assert kept["sbatch_options"] == ["--time=10", "--exclusive", "--comment=a b"]
    job = r.submit("true")
    assert r.wait(job) == (0, "done")
    # A home kept by an older runner with an option that is refused now.
    (r.home / "backend").write_text("slurm\npartition all\noption --arr=0-3\n")
    job = r.submit("echo ran")
    assert r.wait(job) == (1, "failed")
    log = r.log(job)
    assert "--arr" in log and "set the backend again" in log and "ran" not in log, log


# -- the environment Slurm's commands get -------------------------------------------------------

def test_submitters_slurm_and_sbatch_variables_never_reach_slurm(cluster_runner, tmp_path):
    r = cluster_runner
    r.use_slurm("--partition=all")
    secret = "slurm-token-secret-%d" % os.getpid()
    r.env.update({"SLURM_TOKEN": secret, "SBATCH_WAIT": "1", "SBATCH_HOLD": "1",
                  "SBATCH_ARRAY_INX": "0-3", "SLURM_TEST_VALUE": secret})
    gate = tmp_path / "gate"
    job = gated_job(r, gate)
    r.until_state(job, ("running",))
    slurm_job = r.record(job)["slurm_job"]
    [saved] = glob.glob(os.path.join(os.environ["VQ_CLUSTER_DIR"], "state", "hash.*",
                                     "job." + slurm_job, "environment"))
    with open(saved, "rb") as f:
        assert secret.encode() not in f.read()
    assert job_state(slurm_job)[0] == "RUNNING"  # neither held nor an array
    gate.touch()
    assert r.wait(job) == (0, "done")
    # The agent still runs in the submitter's environment, as the store keeps it.
    job = r.submit("echo $SLURM_TOKEN")
    assert r.wait(job) == (0, "done")
    assert r.log(job) == secret + "\n"


# -- no store lock across a call to Slurm -------------------------------------------------------

def test_a_hanging_squeue_holds_up_no_other_tool_and_is_not_asked_twice(
        cluster_runner, standins, tmp_path):
    r = cluster_runner
    r.use_slurm("--partition=all")
    gate = tmp_path / "job-gate"
    first = gated_job(r, gate)
    r.until_state(first, ("running",))
    time.sleep(1.1)  # Slurm is asked at most once a second: the next runs asks
    standins.hanging("squeue")
    listing = background(r, "runs")
    try:
        until(lambda: standins.starts("squeue") == 1, "the first runs asks squeue")
        # While that squeue hangs, other tools answer, and a submit is handed to Slurm.
        again = r.client("runs", timeout=60)
        assert again.status == 0 and first in [j["id"] for j in again.json()["jobs"]], again
        second = r.submit("true")
        assert r.record(second)["slurm_job"] != ""
        if listing.poll() is None:  # still in its call: nobody started a second one
            assert standins.starts("squeue") == 1
    finally:
        standins.remove()
        out, _ = listing.communicate(timeout=120)
    assert listing.returncode == 0, out
    gate.touch()
    assert r.wait(first) == (0, "done")
    assert r.wait(second) == (0, "done")


def test_submits_hand_their_jobs_to_sbatch_side_by_side(cluster_runner, standins):
    r = cluster_runner
    r.use_slurm("--partition=all")
    standins.hanging("sbatch")
    submits = [background(r, "run", "--repo", r.repo, "--agent", "true") for _ in range(3)]
    try:
        until(lambda: standins.starts("sbatch") == 3, "three sbatch calls at once")
    finally:
        standins.remove()
        answers = [json.loads(p.communicate(timeout=120)[0]) for p in submits]
    for answer in answers:
        assert answer["ok"] is True
        assert r.wait(answer["id"]) == (0, "done")


def test_a_squeue_that_never_answers_bounds_a_listing(cluster_runner, standins, tmp_path):
    r = cluster_runner
    r.use_slurm("--partition=all")
    gate = tmp_path / "job-gate"
    job = gated_job(r, gate)
    r.until_state(job, ("running",))
    standins.hanging("squeue")
    listed = r.client("runs", timeout=150)  # the squeue is given up, never the listing
    assert listed.status == 0, listed
    standins.remove()
    gate.touch()
    assert r.wait(job) == (0, "done")


# -- kill within a wall-clock deadline ----------------------------------------------------------

def test_kill_answers_within_its_deadline_while_squeue_hangs(cluster_runner, standins):
    r = cluster_runner
    r.use_slurm("--partition=all")
    job = r.submit("sleep 300")
    r.until_state(job, ("running",))
    slurm_job = r.record(job)["slurm_job"]
    standins.hanging("squeue")
    killed = r.client("kill", "--id", job, timeout=150)
    assert killed.status == 1, killed
    assert killed.json()["error"] == (
        "job %s is recorded killed, but Slurm still holds job %s" % (job, slurm_job))
    assert r.wait(job, 0) == (1, "killed")


def test_kill_that_cannot_reach_slurm_is_finished_by_a_later_tool(cluster_runner, standins):
    r = cluster_runner
    r.use_slurm("--partition=all")
    job = r.submit("echo started; sleep 300")
    r.until_state(job, ("running",))
    until(lambda: r.log(job) == "started\n", "the agent runs")
    standins.add("scancel", "echo 'scancel: error: Unable to contact slurm controller' >&2; "
                            "exit 1")
    killed = r.client("kill", "--id", job, timeout=150)
    assert killed.status == 1, killed
    assert "cannot be asked to cancel job" in killed.json()["error"], killed
    assert r.state(job) == "running"
    standins.remove()
    r.until_state(job, ("killed",), seconds=120)


# -- an outage delays, never fails --------------------------------------------------------------

def test_submits_while_slurm_cannot_be_reached_stay_queued_and_run_later(
        cluster_runner, standins, tmp_path):
    r = cluster_runner
    r.use_slurm("--partition=all")
    standins.add("sbatch", UNREACHABLE)
    out = tmp_path / "out"
    jobs = [r.submit("echo %d >> '%s'" % (n, out)) for n in range(3)]
    for job in jobs:
        assert (job + ".json") in os.listdir(r.home / "jobs" / "starting")
        assert r.record(job).get("slurm_job", "") == ""
    # One sbatch a submit while Slurm does not answer: the rest wait for a later tool.
    assert standins.starts("sbatch") == 3
    standins.remove()
    assert r.client("runs").status == 0  # any tool hands them on once Slurm answers
    for job in jobs:
        assert r.wait(job) == (0, "done")
    assert sorted(out.read_text().split()) == ["0", "1", "2"]


def test_sbatch_that_answers_too_late_is_found_by_name_not_submitted_again(
        cluster_runner, standins, tmp_path):
    r = cluster_runner
    r.use_slurm("--partition=one")
    gate, out = tmp_path / "gate", tmp_path / "out"
    blocker = gated_job(r, gate)
    r.until_state(blocker, ("running",))
    # Slurm takes the job; its answer never comes back within the runner's patience.
    standins.add("sbatch", '$REAL "$@" > "$DIR/sbatch.out"\n'
                           'while [ ! -e "$DIR/gate" ]; do sleep 0.05; done\n'
                           'cat "$DIR/sbatch.out"')
    late = r.submit("echo once >> '%s'" % out)
    taken = (standins.dir / "sbatch.out").read_text().strip().split(";")[0]
    # Still queued, not failed, whatever the runner could not learn.
    assert (late + ".json") in os.listdir(r.home / "jobs" / "starting")
    assert r.record(late).get("slurm_job", "") == ""
    assert "did not take" not in r.log(late)
    standins.remove()
    until(lambda: r.top() and r.record(late)["slurm_job"] == taken,
          "the late job found by its name")
    named = slurm("squeue", "-h", "-t", "all", "--name=velquint-" + late, "-o", "%i").split()
    assert named == [taken]
    gate.touch()
    assert r.wait(late) == (0, "done")
    assert out.read_text() == "once\n"


# -- priorities beyond Slurm's range ------------------------------------------------------------

def test_priorities_beyond_slurms_range_are_clamped_and_said(cluster_runner, tmp_path):
    r = cluster_runner
    r.use_slurm("--partition=one")
    gate = tmp_path / "gate"
    blocker = gated_job(r, gate)
    r.until_state(blocker, ("running",))
    cases = [("2147483646", "-2147483645"), ("-2147483646", "2147483645"),
             ("9999999999", "-2147483645")]
    jobs = [r.submit("true", "--priority", p) for p, _ in cases]
    for job, (priority, nice) in zip(jobs, cases):
        slurm_job = r.record(job)["slurm_job"]
        assert slurm("squeue", "-h", "-j", slurm_job, "-o", "%y").strip() == nice
        assert "priority %s is beyond what Slurm takes" % priority in r.log(job)
    gate.touch()
    for job in jobs:
        assert r.wait(job) == (0, "done")


# -- Slurm's final word ------------------------------------------------------------------------

def test_job_ended_by_its_time_limit_gets_slurms_word_timeout(cluster_runner):
    r = cluster_runner
    r.use_slurm("--partition=all", "--time=1")  # a minute, Slurm's least
    job = r.submit("echo started; sleep 600")
    ended = r.client("wait", "--id", job, "--timeout", "240", timeout=300)
    assert ended.json()["status"] == "failed", ended
    until(lambda: r.top() and "TIMEOUT" in r.log(job), "Slurm's final word in the log",
          seconds=120, step=1)
    assert r.log(job).startswith("started\n")
