"""End to end: the real client with the real reference runner, no fakes."""

import json
import os
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import RUNNER_BIN, processes_with

pytestmark = pytest.mark.skipif(not RUNNER_BIN, reason="the reference runner is not built")


def test_submit_wait_log(runner):
    job = runner.submit('echo "in $PWD: $GREETING"; echo to-stderr >&2',
                        "-e", "GREETING=hello there", "-e", "EMPTY=")
    assert runner.wait(job) == (0, "done")
    r = runner.client("log", "--id", job)
    assert r.status == 0
    assert r.out == ("in %s: hello there\nto-stderr\n" % runner.repo).encode()
    # The -e values may be secrets: kept private to the user, and listed by name only.
    [listed] = runner.top()["jobs"]
    assert listed["env"] == ["GREETING", "EMPTY"]
    record = runner.home / "jobs" / "done" / (job + ".json")
    assert record.stat().st_mode & 0o077 == 0
    assert (runner.home / "jobs").stat().st_mode & 0o077 == 0


def test_args_are_split_by_the_windows_convention(runner):
    r = runner.client("run", "--repo", str(runner.repo), "--agent", "printf",
                      "--args", '"[%s]" "two words" back\\slash "q\\"uote" ""')
    job = json.loads(r.out)["id"]
    assert runner.wait(job) == (0, "done")
    assert runner.client("log", "--id", job).out == b"[two words][back\\slash][q\"uote][]\n"


def test_failing_and_missing_agents_end_in_failed(runner):
    failing = runner.submit("echo bad; exit 3")
    missing = json.loads(runner.client("run", "--repo", str(runner.repo),
                                       "--agent", "no-such-agent-xyz").out)["id"]
    assert runner.wait(failing) == (1, "failed")
    assert runner.wait(missing) == (1, "failed")
    assert b"cannot start agent no-such-agent-xyz" in runner.client("log", "--id", missing).out
    exits = {j["id"]: j["exit"] for j in runner.top()["jobs"]}
    assert (exits[failing], exits[missing]) == (3, 127)


def test_kill_ends_the_job_and_everything_it_started(runner):
    marker = "31.%d" % os.getpid()
    job = runner.submit("sleep %s & sleep %s; wait" % (marker, marker))
    runner.until(job, ("running",))
    deadline = time.monotonic() + 30
    while len(processes_with(marker.encode())) < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    r = runner.client("kill", "--id", job)
    assert (r.status, json.loads(r.out)) == (0, {"ok": True, "id": job, "state": "killed"})
    assert runner.wait(job, 0) == (1, "killed")
    assert processes_with(marker.encode()) == []
    again = runner.client("kill", "--id", job)
    assert again.status == 1 and json.loads(again.out)["ok"] is False


def test_unknown_ids_are_refused(runner):
    runner.submit("true")
    for word in ("kill", "jump"):
        r = runner.client(word, "--id", "nope")
        assert r.status == 1
        assert json.loads(r.out)["ok"] is False


def test_running_limit_and_jump(runner, tmp_path):
    runner.env["VQ_RUNNER_MAX_JOBS"] = "1"
    gate = tmp_path / "gate"
    order = tmp_path / "order"
    blocker = runner.submit("while [ ! -e '%s' ]; do sleep 0.02; done" % gate)
    runner.until(blocker, ("running",))
    later = [runner.submit("echo %s >> '%s'" % (name, order)) for name in ("b", "c", "d")]
    time.sleep(0.2)
    assert [runner.state(j) for j in later] == ["starting"] * 3
    r = runner.client("jump", "--id", later[2])
    assert r.status == 0
    r = runner.client("jump", "--id", later[1], "--priority", "-5")
    assert r.status == 0
    gate.touch()
    for j in later:
        assert runner.wait(j) == (0, "done")
    assert order.read_text().split() == ["d", "b", "c"]
    counts = runner.top()["counts"]
    assert counts == {"starting": 0, "running": 0, "done": 4, "failed": 0, "killed": 0}


def test_prune_removes_finished_jobs_only(runner, tmp_path):
    done = runner.submit("true")
    assert runner.wait(done) == (0, "done")
    running = runner.submit("sleep 30")
    runner.until(running, ("running",))
    r = runner.client("cleanup")
    assert (r.status, json.loads(r.out)["ids"]) == (0, [done])
    assert runner.state(done) == "queue"
    assert runner.state(running) == "running"


def test_simultaneous_submits_get_distinct_ids(runner):
    runner.env["VQ_RUNNER_MAX_JOBS"] = "2"
    with ThreadPoolExecutor(max_workers=12) as pool:
        ids = list(pool.map(lambda _: runner.submit("true"), range(24)))
    assert len(set(ids)) == 24
    for job in ids:
        assert runner.wait(job) == (0, "done")
