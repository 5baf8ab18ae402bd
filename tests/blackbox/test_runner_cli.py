"""The reference runner's own command line for people and scripts: labels, waiting for several
jobs, submitting a job again, and listing one state's jobs."""

import json
import os
import subprocess
import unicodedata

import pytest

from conftest import RUNNER_BIN, plant, poll, record

pytestmark = pytest.mark.skipif(not RUNNER_BIN, reason="needs the reference runner")

STATES = ("starting", "running", "done", "failed", "killed")


def program():
    return os.path.join(RUNNER_BIN, os.pardir, "velquint-runner")


def runner_run(runner, *args, **kwargs):
    """velquint-runner ARGS..., its status and its output lines as JSON."""
    proc = subprocess.run([program()] + list(args), env=runner.env, capture_output=True,
                          timeout=kwargs.get("timeout", 60))
    return proc.returncode, [json.loads(line) for line in proc.stdout.splitlines()]


def submit(runner, script, *extra):
    """A job of the runner's own submit tool, running `sh -c SCRIPT`."""
    r = runner.tool("submit", str(runner.repo), "sh", "--args", "-c '%s'" % script, *extra)
    assert r.status == 0, r
    return json.loads(r.out)["id"]


def gated(runner, gate):
    """A job that runs until `gate` exists."""
    job = submit(runner, "while [ ! -e %s ]; do sleep 0.02; done" % gate)
    runner.until(job, ("running",))
    return job


def listing(runner, *args):
    r = runner.tool("top", "--once", "--output-json", *args)
    assert r.status == 0, r
    return json.loads(r.out)


def table(runner, *args):
    r = runner.tool("top", "--once", *args)
    assert r.status == 0, r
    return r.out.decode("utf-8", "strict").splitlines()


# --label

HOSTILE = "\x1b[2J\x07bell\nnext\r\u009b" + "\u6f22" * 20 + "x" * 500


def test_label_is_listed_whole_and_tabled_printable_and_short(runner):
    labelled = submit(runner, "true", "--label", HOSTILE)
    plain = submit(runner, "true")
    for job in (labelled, plain):
        assert runner.wait(job) == (0, "done")
    jobs = {j["id"]: j for j in listing(runner)["jobs"]}
    assert jobs[labelled]["label"] == HOSTILE
    assert "label" not in jobs[plain]
    lines = table(runner)
    head = lines[1]
    assert head.split()[:3] == ["ID", "LABEL", "STATE"]
    rows = {line.split()[0]: line for line in lines[2:]}
    assert set(rows) == {labelled, plain}
    start, end = head.index("LABEL"), head.index("STATE")
    # Count the columns a terminal gives the cell: the wide characters take two.
    def columns(text):
        return sum(2 if unicodedata.east_asian_width(c) == "W" else 1 for c in text)

    labelled_row = rows[labelled]
    cell = labelled_row.split(labelled, 1)[1].strip().split("  ")[0]
    assert cell == "?[2J?bell?next??" + "\u6f22" * 3 + "\u2026", cell
    assert not any(unicodedata.category(c) == "Cc" for c in labelled_row)
    assert rows[plain][start:end].split() == ["-"]
    # Every row's state stands where the head's STATE does, however wide the label.
    assert all(columns(line[:line.index("done")]) == columns(head[:end]) for line in lines[2:])


def test_no_label_no_column(runner):
    job = submit(runner, "true")
    assert runner.wait(job) == (0, "done")
    assert table(runner)[1].split()[:2] == ["ID", "STATE"]


def test_a_schedule_keeps_its_label(runner):
    r = runner.tool("submit", str(runner.repo), "true", "--sched", "0 3 * * *",
                    "--label", "nightly")
    assert r.status == 0, r
    [schedule] = listing(runner)["schedules"]
    assert schedule["label"] == "nightly"
    # What it fires is a copy of its record, the label with it.
    [name] = os.listdir(runner.home / "schedules")
    assert json.loads((runner.home / "schedules" / name).read_text())["label"] == "nightly"


# velquint-runner wait

def test_wait_answers_each_job_and_fails_when_any_failed(runner):
    done = submit(runner, "true")
    failed = submit(runner, "exit 7")
    status, lines = runner_run(runner, "wait", done, failed, done)  # an id twice waits once
    assert status == 1
    assert sorted(lines, key=lambda line: line["id"] != done) == [
        {"ok": True, "id": done, "status": "done", "finished": True, "exit": 0},
        {"ok": True, "id": failed, "status": "failed", "finished": True, "exit": 7}]
    assert runner_run(runner, "wait", done) == (
        0, [{"ok": True, "id": done, "status": "done", "finished": True, "exit": 0}])


def test_wait_all_waits_for_every_queued_and_running_job(runner, tmp_path):
    runner.env["VQ_RUNNER_MAX_JOBS"] = "1"
    gate = tmp_path / "gate"
    first = gated(runner, gate)
    queued = submit(runner, "exit 3")
    killed = submit(runner, "true")
    assert runner.client("kill", "--id", killed).status == 0
    # The wait's holdings of the store lock are written down: the first is its snapshot of the
    # jobs, which must see the gated one still running.
    stats = tmp_path / "lock-stats"
    env = dict(runner.env, VQ_RUNNER_LOCK_STATS=str(stats))
    waiting = subprocess.Popen([program(), "wait", "--all"], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    poll(lambda: stats.exists() and any(line.startswith("wait ")
                                        for line in stats.read_text().splitlines()))
    gate.touch()
    out, err = waiting.communicate(timeout=60)
    assert waiting.returncode == 1, (out, err)
    lines = [json.loads(line) for line in out.splitlines()]
    assert {line["id"]: (line["status"], line["exit"]) for line in lines} == {
        first: ("done", 0), queued: ("failed", 3)}


@pytest.mark.parametrize("args,status,error", [
    ([], 2, "wait takes job ids, or --all"),
    (["--timeout", "5"], 2, "wait takes job ids, or --all"),
    (["--timeout"], 2, "--timeout takes a duration"),
    (["--timeout", "1.5s", "--all"], 2, "--timeout takes a duration"),
    (["--timeout", "-1", "--all"], 2, "--timeout takes a duration"),
    (["--bogus", "j1"], 2, "unexpected argument --bogus"),
])
def test_wait_refuses_bad_arguments(runner, args, status, error):
    got, lines = runner_run(runner, "wait", *args)
    assert got == status and len(lines) == 1
    assert lines[0]["ok"] is False and lines[0]["error"].startswith(error), lines


def test_wait_times_out_with_a_line_for_each_job_still_running(runner, tmp_path):
    done = submit(runner, "true")
    running = gated(runner, tmp_path / "gate")
    assert runner.wait(done) == (0, "done")
    status, lines = runner_run(runner, "wait", running, done, "--timeout", "1s")
    assert status == 3
    assert lines == [
        {"ok": True, "id": done, "status": "done", "finished": True, "exit": 0},
        {"ok": True, "id": running, "status": "running", "finished": False, "timeout": True}]
    # A timeout of 0 looks once.
    assert runner_run(runner, "wait", "--all", "--timeout", "0")[0] == 3


def test_wait_on_unknown_ids(runner):
    done = submit(runner, "true")
    assert runner.wait(done) == (0, "done")
    status, lines = runner_run(runner, "wait", "no-such-job", done, "../" + done)
    assert status == 1
    assert lines == [
        {"ok": False, "id": "no-such-job", "error": "unknown job"},
        {"ok": True, "id": done, "status": "done", "finished": True, "exit": 0},
        {"ok": False, "id": "../" + done, "error": "unknown job"}]


def test_wait_on_a_home_that_does_not_exist(runner):
    assert runner_run(runner, "wait", "--all") == (0, [])
    assert runner_run(runner, "wait", "j1") == (1, [{"ok": False, "id": "j1",
                                                      "error": "unknown job"}])
    assert not runner.home.exists()


def test_wait_is_no_tool_name_of_its_own(runner):
    r = subprocess.run([program(), "velquint-runner-wait", "--all"], env=runner.env,
                       capture_output=True, timeout=60)
    assert r.returncode == 2 and b"unknown runner tool" in r.stdout


# submit --again

def test_again_runs_a_failed_job_with_its_settings_and_environment(runner, tmp_path):
    runner.env["FROM_SUBMITTER"] = "first"
    r = runner.tool("submit", str(runner.repo), "sh",
                    "--args", "-c 'echo \"$SECRET $FROM_SUBMITTER $0\"; exit 5' 'a b'",
                    "-e", "SECRET=hunter2", "-e", "EMPTY=", "--priority", "3",
                    "--label", "retry me")
    old = json.loads(r.out)["id"]
    assert runner.wait(old) == (1, "failed")
    # Another environment now: the new job gets the one its first submit had.
    runner.env["FROM_SUBMITTER"] = "second"
    again = runner.tool("submit", "--again", old, "--output-json")
    assert again.status == 0, again
    assert b"hunter2" not in again.out + again.err
    new = json.loads(again.out)["id"]
    assert new != old
    assert runner.wait(new) == (1, "failed")
    for job in (old, new):
        assert runner.client("log", "--id", job).out.startswith(b"hunter2 first a b\n")
    jobs = {j["id"]: j for j in listing(runner)["jobs"]}
    assert b"hunter2" not in json.dumps(jobs).encode()
    for field in ("repo", "agent", "args", "env", "priority", "label"):
        assert jobs[new][field] == jobs[old][field], field
    assert jobs[new]["env"] == ["SECRET", "EMPTY"]
    # The program's own name for the tool takes it too.
    status, [line] = runner_run(runner, "submit", "--again", new)
    assert status == 0 and line["ok"] and line["id"] not in (old, new)


def test_again_leaves_the_schedule_behind(runner):
    submit(runner, "true")  # makes the store
    made = "j1700000000000000"
    plant(runner.home / "jobs" / "done" / (made + ".json"),
          record(made, repo=str(runner.repo), agent="true", args="", sched="0 3 * * *",
                 env=[], base_env=["PATH=" + os.environ["PATH"]], umask=18, priority=0,
                 submitted=1, pid=0, boot="", pid_start=0, started=1, finished=2, exit=0,
                 kill_requested=0, schedule="s1", due=1700000000, args_split="posix"))
    r = runner.tool("submit", "--again", made)
    assert r.status == 0, r
    new = json.loads(r.out)["id"]
    assert runner.wait(new) == (0, "done")
    stored = json.loads((runner.home / "jobs" / "done" / (new + ".json")).read_text())
    assert "schedule" not in stored and "due" not in stored and stored["sched"] == ""


@pytest.mark.parametrize("args,status,error", [
    (["--again", "no-such-job"], 1, "no job no-such-job"),
    (["--again", "s123"], 1, "s123 is a schedule, not a job"),
    (["--again"], 2, "usage: velquint-runner-submit --again ID"),
    (["--again", "j1", "--priority", "4"], 2, "unexpected argument --priority"),
])
def test_again_refuses(runner, args, status, error):
    submit(runner, "true")
    r = runner.tool("submit", *args)
    assert r.status == status
    answer = json.loads(r.out)
    assert answer["ok"] is False and answer["error"].startswith(error), answer


# top --state

def test_top_lists_one_state_and_counts_them_all(runner, tmp_path):
    runner.env["VQ_RUNNER_MAX_JOBS"] = "1"
    done = submit(runner, "true")
    assert runner.wait(done) == (0, "done")
    failed = submit(runner, "exit 1")
    assert runner.wait(failed) == (1, "failed")
    running = gated(runner, tmp_path / "gate")
    starting = submit(runner, "true")
    killed = submit(runner, "true")
    assert runner.client("kill", "--id", killed).status == 0
    expected = {"starting": starting, "running": running, "done": done, "failed": failed,
                "killed": killed}
    counts = {state: 1 for state in STATES}
    for asked in STATES + ("queued",):
        state = "starting" if asked == "queued" else asked
        answer = listing(runner, "--state", asked)
        assert answer["counts"] == counts, asked
        assert [(j["state"], j["id"]) for j in answer["jobs"]] == [(state, expected[state])]
        lines = table(runner, "--state", asked)
        assert lines[0].startswith("limit 1, 1 running, 1 queued, 3 ended"), lines
        assert [line.split()[:2] for line in lines[2:]] == [[expected[state], state]], asked


def test_top_state_with_no_such_jobs_says_so(runner):
    job = submit(runner, "true")
    assert runner.wait(job) == (0, "done")
    assert listing(runner, "--state", "failed")["jobs"] == []
    assert table(runner, "--state", "queued")[1:] == ["no queued jobs"]
    assert table(runner, "--state", "killed")[1:] == ["no killed jobs"]


@pytest.mark.parametrize("args", [["--state", "bogus"], ["--state"], ["--state", ""],
                                  ["--state", "Done"], ["--output-json", "--state", "ended"]])
def test_top_refuses_an_unknown_state(runner, args):
    r = runner.tool("top", *args)
    assert r.status == 2
    assert json.loads(r.out)["error"].startswith("--state takes starting (or queued), running")


def test_usages_name_the_new_options(runner):
    usage = subprocess.run([program(), "--help"], capture_output=True, timeout=60).stdout
    for word in (b"--label TEXT", b"submit --again ID", b"--state STATE",
                 b"velquint-runner wait [ID]... [--all] [--timeout DURATION]"):
        assert word in usage, word
    wait = subprocess.run([program(), "wait", "--help"], capture_output=True, timeout=60)
    assert wait.returncode == 0 and wait.stdout.startswith(b"usage: velquint-runner wait")
    assert runner.tool("top", "--help").out.startswith(
        b"usage: velquint-runner-top [--once] [--output-json] [--state STATE]")
