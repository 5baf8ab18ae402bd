"""Dependencies, time limits and retries of the reference runner's submit: --after, --timeout
and --retries, driven through the runner's own submit tool and read back through the client."""

import json
import os
import subprocess

import pytest

from conftest import CLIENT, LAUNCHER, RUNNER_BIN, processes_with
from conftest import poll as until

pytestmark = pytest.mark.skipif(not RUNNER_BIN, reason="the reference runner is not built")


def submit(runner, script, *extra):
    r = runner.tool("submit", str(runner.repo), "sh", "--args",
                    '-c "%s"' % script.replace('"', '\\"'), *extra, "--output-json")
    assert r.status == 0, r
    return json.loads(r.out)["id"]


def log(runner, job):
    return runner.client("log", "--id", job).out.decode()


def listed(runner, job):
    return {j["id"]: j for j in runner.top()["jobs"]}[job]


def gate_script(gate, then="true"):
    return "while [ ! -e '%s' ]; do sleep 0.02; done; %s" % (gate, then)


# ---- --after ----

@pytest.mark.parametrize("ends, script, said", [
    ("done", "true", None),
    ("failed", "exit 3", "job {dep} ended failed"),
    ("killed", None, "job {dep} ended killed"),
])
def test_a_job_after_another_runs_only_when_it_ended_done(runner, tmp_path, ends, script, said):
    gate = tmp_path / "gate"
    dep = submit(runner, gate_script(gate, script or "true"))
    job = submit(runner, "echo ran", "--after", dep)
    runner.until(dep, ["running"])
    assert runner.state(job) == "starting"
    if ends == "killed":
        assert runner.client("kill", "--id", dep).status == 0
    else:
        gate.touch()
    assert runner.wait(dep)[1] == ends
    if said is None:
        assert runner.wait(job) == (0, "done")
        assert log(runner, job) == "ran\n"
    else:
        assert runner.wait(job) == (1, "failed")
        # Never started: nothing of its agent in the log, which names the job and its end.
        assert log(runner, job) == (
            "velquint-runner: not started: %s, and this job was to start after it ended done\n"
            % said.format(dep=dep))
        assert listed(runner, job)["started"] == 0


def test_a_job_after_one_pruned_before_it_could_start_fails(runner, tmp_path):
    # One slot, taken: the job waits for it although its dependency ended done, and the
    # dependency is pruned meanwhile. Once the slot is free the job finds it gone.
    runner.env["VQ_RUNNER_MAX_JOBS"] = "1"
    dep = submit(runner, "true")
    assert runner.wait(dep) == (0, "done")
    gate = tmp_path / "gate"
    blocker = submit(runner, gate_script(gate))
    job = submit(runner, "echo ran", "--after", dep)
    runner.until(blocker, ["running"])
    assert runner.tool("prune").status == 0
    assert runner.state(job) == "starting"
    gate.touch()
    assert runner.wait(job) == (1, "failed")
    assert "job %s is not in the store (pruned)" % dep in log(runner, job)


def test_a_job_waiting_for_others_holds_no_slot(runner, tmp_path):
    # Two slots: one taken by the dependency, and the waiting job leaves the other to a job
    # queued after it.
    runner.env["VQ_RUNNER_MAX_JOBS"] = "2"
    gate = tmp_path / "gate"
    dep = submit(runner, gate_script(gate))
    waiting = submit(runner, "echo ran", "--after", dep)
    later = submit(runner, "true")
    assert runner.wait(later) == (0, "done")
    assert runner.state(dep) == "running" and runner.state(waiting) == "starting"
    # top shows what it waits for, in its JSON and its table.
    assert listed(runner, waiting)["after"] == [dep]
    assert "[after %s]" % dep in runner.tool("top").out.decode()
    gate.touch()
    assert runner.wait(waiting) == (0, "done")
    assert log(runner, waiting) == "ran\n"
    # Once started it waits for nothing, and the table says so no more.
    assert "[after" not in runner.tool("top").out.decode()


def test_a_job_after_several_waits_for_all_and_fails_on_any(runner, tmp_path):
    first, second = tmp_path / "first", tmp_path / "second"
    quick = submit(runner, "true")
    slow = submit(runner, gate_script(first))
    failing = submit(runner, gate_script(second, "exit 5"))
    all_good = submit(runner, "echo all", "--after", "%s,%s" % (quick, slow))
    one_bad = submit(runner, "echo bad", "--after", quick, "--after", "%s,%s" % (slow, failing))
    assert listed(runner, one_bad)["after"] == [quick, slow, failing]
    assert runner.wait(quick) == (0, "done")
    # The failed one decides at once, though another is still running.
    second.touch()
    assert runner.wait(one_bad) == (1, "failed")
    assert "job %s ended failed" % failing in log(runner, one_bad)
    assert runner.state(all_good) == "starting"
    first.touch()
    assert runner.wait(all_good) == (0, "done")


def test_a_chain_fails_whole_when_its_first_job_is_killed_queued_with_every_slot_taken(
        runner, tmp_path):
    # The one slot is taken, so no slot frees: the kill alone must decide the jobs after it.
    runner.env["VQ_RUNNER_MAX_JOBS"] = "1"
    gate = tmp_path / "gate"
    blocker = submit(runner, gate_script(gate))
    first = submit(runner, "true")
    second = submit(runner, "true", "--after", first)
    third = submit(runner, "true", "--after", second)
    runner.until(blocker, ["running"])
    assert runner.client("kill", "--id", first).status == 0
    assert runner.wait(third, timeout=10) == (1, "failed")
    assert runner.state(second) == "failed"
    assert "job %s ended killed" % first in log(runner, second)
    assert "job %s ended failed" % second in log(runner, third)
    assert runner.state(blocker) == "running"
    gate.touch()
    assert runner.wait(blocker) == (0, "done")


def test_after_is_refused_with_the_slurm_backend(runner):
    done = submit(runner, "true")
    assert runner.wait(done) == (0, "done")
    # The home's backend as `velquint-runner backend slurm` keeps it; Slurm is never reached,
    # since the refusal comes first.
    (runner.home / "backend").write_text("slurm\n")
    r = runner.tool("submit", str(runner.repo), "true", "--after", done, "--output-json")
    assert r.status == 2, r
    assert b"--after is not available with the Slurm backend" in r.out
    (runner.home / "backend").write_text("local\n")
    assert [j["id"] for j in runner.top()["jobs"]] == [done]


# ---- --timeout ----

@pytest.mark.parametrize("agent, limit, said", [
    # Sleeps far longer than its limit.
    ("sleep {marker}", "1", "1s"),
    # Ends well when asked to end: a job that ran out of time fails all the same.
    ("trap 'exit 0' TERM; sleep {marker} & wait", "1s", "1s"),
    # Ignores SIGTERM and leaves a child behind: both ended by force after the grace.
    ("trap '' TERM; (trap '' TERM; sleep {marker}) & sleep {marker}; wait", "1", "1s"),
])
def test_a_job_that_runs_out_of_time_ends_failed_with_its_processes(runner, agent, limit, said):
    marker = "35%d" % os.getpid()
    job = submit(runner, agent.format(marker=marker), "--timeout", limit)
    assert runner.wait(job, timeout=60) == (1, "failed")
    assert "velquint-runner: timed out after %s\n" % said in log(runner, job)
    assert processes_with(marker.encode()) == []
    ended = listed(runner, job)
    assert ended["timeout"] == 1 and ended["timed_out"] > 0 and ended["kill_requested"] == 0


def test_a_kill_stays_a_kill_whether_the_limit_comes_before_it_or_in_its_grace(runner):
    # The agent ignores SIGTERM, so that the kill's grace (or the limit's) lasts its whole
    # length: whichever comes first, the other comes within it, and the kill decides.
    marker = "36%d" % os.getpid()
    job = submit(runner, "trap '' TERM; sleep %s; true" % marker, "--timeout", "3")
    runner.until(job, ["running"])
    r = runner.client("kill", "--id", job)
    assert r.status == 0, r
    assert runner.wait(job) == (1, "killed")
    assert processes_with(marker.encode()) == []
    assert listed(runner, job)["kill_requested"] > 0


@pytest.mark.parametrize("value, seconds", [("90", 90), ("90s", 90), ("15m", 900), ("2h", 7200)])
def test_time_limits_are_read_in_seconds_minutes_or_hours(runner, value, seconds):
    job = submit(runner, "true", "--timeout", value)
    assert runner.wait(job) == (0, "done")
    assert listed(runner, job)["timeout"] == seconds
    assert "timeout" not in listed(runner, submit(runner, "true"))


@pytest.mark.parametrize("option, value", [
    ("--timeout", v) for v in ["0", "-5", "", "s", "1.5h", "15M", "10w", "400d", "5 ", "0x10",
                              "99999999999999999999", "9000h"]
] + [
    ("--retries", v) for v in ["-1", "101", "x", "", "1.0"]
] + [
    ("--after", v) for v in ["", ",", "j1,,j2", "nosuchjob", "j1,"]
])
def test_bad_values_are_refused_with_one_json_line_and_no_job(runner, option, value):
    runner.tool("top")  # a store to look in
    r = runner.tool("submit", str(runner.repo), "true", option, value, "--output-json")
    assert r.status == 2, r
    [line] = r.out.splitlines()
    answer = json.loads(line)
    assert answer["ok"] is False
    assert option in answer["error"], answer
    assert runner.top().get("jobs", []) == []


def test_after_with_a_schedule_is_refused(runner):
    done = submit(runner, "true")
    r = runner.tool("submit", str(runner.repo), "true", "--sched", "@daily", "--after", done,
                    "--output-json")
    assert r.status == 2 and b"--after cannot be given with --sched" in r.out, r


# ---- --retries ----

def test_retries_that_all_fail_end_once_with_each_attempt_in_the_log(runner, tmp_path):
    gate = tmp_path / "gate"
    job = submit(runner, "echo try; %s" % gate_script(gate, "exit 4"), "--retries", "2")
    runner.until(job, ["running"])
    assert listed(runner, job)["attempts"] == 1
    assert "[attempt 1 of 3]" in runner.tool("top").out.decode()
    # A wait begun during the first attempt answers once, for the last.
    waiting = subprocess.Popen([*LAUNCHER, CLIENT, "wait", "--id", job, "--timeout", "60"],
                               env=runner.env, stdout=subprocess.PIPE)
    gate.touch()
    out, _ = waiting.communicate(timeout=90)
    assert (waiting.returncode, json.loads(out)["status"]) == (1, "failed")
    assert log(runner, job) == (
        "try\n"
        "velquint-runner: attempt 2 of 3 (the last ended with status 4)\n"
        "try\n"
        "velquint-runner: attempt 3 of 3 (the last ended with status 4)\n"
        "try\n"
        "velquint-runner: exited with status 4\n")
    ended = listed(runner, job)
    assert (ended["attempts"], ended["retries"], ended["exit"]) == (3, 2, 4)


def test_a_retry_that_succeeds_ends_done(runner):
    count = runner.repo / "count"
    job = submit(runner, "n=$(( $(cat count 2>/dev/null || echo 0) + 1 )); echo $n > count; "
                 "printf 'run %s' $n; [ $n -ge 2 ]", "--retries", "5")
    assert runner.wait(job) == (0, "done")
    assert count.read_text() == "2\n"
    # The next attempt's line stands on a line of its own, whatever the last one printed.
    assert log(runner, job).startswith(
        "run 1\nvelquint-runner: attempt 2 of 6 (the last ended with status 1)\nrun 2")
    assert listed(runner, job)["attempts"] == 2


def test_a_timed_out_attempt_is_retried_and_a_killed_one_is_not(runner):
    marker = "37%d" % os.getpid()
    timed = submit(runner, "sleep %s" % marker, "--timeout", "1", "--retries", "1")
    assert runner.wait(timed, timeout=60) == (1, "failed")
    assert log(runner, timed).count("velquint-runner: timed out after 1s\n") == 2
    assert "velquint-runner: attempt 2 of 2 (the last timed out after 1s)\n" in log(runner, timed)
    killed = submit(runner, "sleep %s" % marker, "--retries", "3")
    runner.until(killed, ["running"])
    assert runner.client("kill", "--id", killed).status == 0
    assert runner.wait(killed) == (1, "killed")
    assert "attempt 2" not in log(runner, killed)
    assert listed(runner, killed)["attempts"] == 1
    until(lambda: processes_with(marker.encode()) == [])
