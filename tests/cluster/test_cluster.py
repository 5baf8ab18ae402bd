"""What the Slurm backend relies on, checked on the test cluster itself: ended jobs keep their
state and exit code where squeue and sacct -c find them, scontrol top and nice reorder pending
jobs, scancel and a node set down end jobs with a reason, and a job's own process writes where
the submitting host reads."""

import pytest

from conftest import NODE, job_state, pending_order, sbatch, slurm, until


@pytest.mark.parametrize("script, state, exit_code", [
    ("true", "COMPLETED", "0:0"),
    ("exit 3", "FAILED", "3:0"),
])
def test_ended_job_state_and_exit_code(script, state, exit_code):
    job = sbatch(script=script)
    until(lambda: job_state(job) and job_state(job)[0] == state, "job %s %s" % (job, state))
    # The completion log answers after squeue has forgotten the job: one call for several ids.
    other = sbatch(script="true")
    until(lambda: job_state(other) and job_state(other)[0] == "COMPLETED", "second job ended")
    rows = slurm("sacct", "-c", "-n", "-P", "-o", "jobid,state,exitcode", "-j",
                 "%s,%s" % (job, other)).split()
    assert "%s|%s|%s" % (job, state, exit_code) in rows
    assert "%s|COMPLETED|0:0" % other in rows


def test_squeue_of_several_ids_leaves_out_unknown_ones():
    job = sbatch(script="true")
    out = slurm("squeue", "-h", "-t", "all", "-j", "%s,999999" % job, "-o", "%i")
    assert out.split() == [job]
    alone = slurm("squeue", "-h", "-t", "all", "-j", "999999", check=False)
    assert alone.returncode != 0 and "Invalid job id" in alone.stderr


def test_top_and_nice_reorder_pending_jobs_on_one_cpu():
    blocker = sbatch("-p", "one", script="sleep 300")
    until(lambda: job_state(blocker)[0] == "RUNNING", "the blocker runs")
    first, second, third = (sbatch("-p", "one", script="true") for _ in range(3))
    until(lambda: pending_order("one") == [first, second, third], "pending in submit order")
    slurm("scontrol", "top", third)
    assert pending_order("one")[0] == third
    slurm("scontrol", "update", "jobid=" + third, "nice=100")
    assert pending_order("one")[-1] == third


@pytest.mark.parametrize("end, state", [
    (lambda job: ("scancel", job), "CANCELLED"),
    (lambda job: ("scontrol", "update", "nodename=" + NODE, "state=down", "reason=vq-test"),
     "NODE_FAIL"),
])
def test_jobs_ended_behind_our_back(end, state):
    job = sbatch("--no-requeue", script="sleep 300")
    until(lambda: job_state(job)[0] == "RUNNING", "the job runs")
    slurm(*end(job))
    until(lambda: job_state(job) and job_state(job)[0] == state, "job %s %s" % (job, state))


def test_job_writes_where_the_submitter_reads(tmp_path):
    job = sbatch("--chdir", tmp_path, script="echo from-node > out; mv out moved")
    until(lambda: (tmp_path / "moved").exists(), "the job's file")
    assert (tmp_path / "moved").read_text() == "from-node\n"
    until(lambda: job_state(job)[0] == "COMPLETED", "the job ended")
