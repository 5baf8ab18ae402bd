"""Schedules through the client and the reference runner, the runner's clock set by faketime.

A schedule is submitted at the real time; the ticks and tools that follow run under faketime at
chosen instants after it, as the runner would run at those times. Every tool settles the store
and so fires what is due by its clock: the listings too run at a chosen instant, never at the
real time, which may have reached a due time meanwhile. faketime's clock starts at the instant
and runs on, so that a slow start on a busy machine reads a later time: every instant keeps
minutes from the due times around it.
"""

EARLY = 120  # seconds before a due time: "not yet", however slowly the tool starts

import json
import os
import shutil
import subprocess
import time

import pytest

from conftest import CLIENT, RUNNER_BIN

FAKETIME = shutil.which("faketime")
pytestmark = pytest.mark.skipif(not RUNNER_BIN or not FAKETIME,
                                reason="needs the reference runner and faketime")

MINUTE = 60
HOUR = 3600
DAY = 86400


def runner_program():
    return os.path.realpath(os.path.join(RUNNER_BIN, "velquint-runner-top"))


def at_time(runner, instant, *command):
    """Starts `command` (a runner tool name and its arguments, or --tick) with the clock at
    `instant`."""
    env = dict(runner.env)
    # AddressSanitizer wants to come first among the preloaded libraries; faketime is first.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    if command[0] == "--tick":
        program = [runner_program(), "--tick"]
    else:
        program = [os.path.join(RUNNER_BIN, "velquint-runner-" + command[0])] + list(command[1:])
    return subprocess.Popen([FAKETIME, "@%d" % instant] + program, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def run_at(runner, instant, *command):
    proc = at_time(runner, instant, *command)
    out, err = proc.communicate(timeout=60)
    return proc.returncode, out, err


def tick(runner, instant):
    status, out, err = run_at(runner, instant, "--tick")
    assert (status, out, err) == (0, b"", b"")  # quiet: cron mails whatever a line prints


def schedule(runner, value, *extra, args="-c \"echo ran\""):
    r = runner.client("run", "--repo", str(runner.repo), "--agent", "sh", "--args", args,
                      "--schedule", value, *extra)
    answer = json.loads(r.out)
    assert r.status == 0 and answer["ok"], answer
    return answer


def top(runner, instant):
    status, out, _ = run_at(runner, instant, "top", "--once", "--output-json")
    assert status == 0
    return json.loads(out)


def made_by(runner, schedule_id, instant):
    return [job for job in top(runner, instant)["jobs"] if job.get("schedule") == schedule_id]


@pytest.fixture
def utc_runner(runner):
    runner.env["TZ"] = "UTC0"
    return runner


def test_submit_makes_a_schedule_and_starts_nothing(utc_runner):
    runner = utc_runner
    before = int(time.time())
    answer = schedule(runner, "0 3 * * *")
    assert answer["id"].startswith("s") and answer["schedule"] == "0 3 * * *"
    # It runs until it is removed: the answer says how.
    assert answer["remove_with"] == "velquint-cli-pipeline kill --id " + answer["id"]
    # The next 03:00 UTC after the submit.
    assert answer["next"] > before and answer["next"] % DAY == 3 * HOUR
    assert answer["next"] - before <= DAY
    listed = top(runner, answer["next"] - EARLY)
    assert listed["jobs"] == []
    assert [(s["id"], s["schedule"], s["repo"], s["agent"], s["args"], s["priority"], s["next"],
             s["last"]) for s in listed["schedules"]] == [
        (answer["id"], "0 3 * * *", str(runner.repo), "sh", '-c "echo ran"', 0, answer["next"],
         None)]


def test_a_tick_fires_once_per_due_time(utc_runner):
    runner = utc_runner
    answer = schedule(runner, "*/10 * * * *")
    due = answer["next"]
    tick(runner, due - EARLY)  # not yet
    assert made_by(runner, answer["id"], due - EARLY) == []
    tick(runner, due + 5)
    jobs = made_by(runner, answer["id"], due + 5)
    assert len(jobs) == 1 and jobs[0]["due"] == due
    assert runner.wait(jobs[0]["id"]) == (0, "done")
    assert runner.client("log", "--id", jobs[0]["id"]).out == b"ran\n"
    tick(runner, due + 50)  # the same minute again: nothing
    assert len(made_by(runner, answer["id"], due + 50)) == 1
    tick(runner, due + 10 * MINUTE + 1)  # the next due time
    assert len(made_by(runner, answer["id"], due + 10 * MINUTE + 1)) == 2
    listed = top(runner, due + 10 * MINUTE + 2)["schedules"][0]
    assert (listed["last"], listed["next"], listed["missed"]) == (due + 10 * MINUTE,
                                                                 due + 20 * MINUTE, 0)


def test_ticks_and_tools_at_once_make_one_job(utc_runner):
    runner = utc_runner
    answer = schedule(runner, "@hourly")
    due = answer["next"]
    # (No prune among them: it would remove the job once done.)
    commands = [("--tick",)] * 4 + [("top", "--once", "--output-json"), ("jump", "j0"),
                                    ("register", "--dry-run", "--output-json"), ("kill", "j0")]
    procs = [at_time(runner, due + 20, *command) for command in commands]
    for proc in procs:
        proc.communicate(timeout=60)
    assert len(made_by(runner, answer["id"], due + 20)) == 1


def test_any_tool_fires_what_is_due(utc_runner):
    runner = utc_runner
    answer = schedule(runner, "@hourly")
    status, out, _ = run_at(runner, answer["next"] + 1, "top", "--once", "--output-json")
    listed = json.loads(out)
    assert [job["schedule"] for job in listed["jobs"]] == [answer["id"]]
    assert listed["schedules"][0]["last"] == answer["next"]


def test_times_missed_fire_once(utc_runner):
    runner = utc_runner
    answer = schedule(runner, "0 * * * *")
    # The machine was off for a day and a bit: 25 due times passed, one job for them.
    later = answer["next"] + DAY + 30 * MINUTE
    tick(runner, later)
    assert len(made_by(runner, answer["id"], later)) == 1
    listed = top(runner, later)["schedules"][0]
    assert (listed["last"], listed["missed"]) == (answer["next"] + DAY, 24)
    tick(runner, later + 1)
    assert len(made_by(runner, answer["id"], later + 1)) == 1


def test_same_schedule_text_replaces_the_schedule(utc_runner):
    runner = utc_runner
    first = schedule(runner, "0 3 * * *")
    tick(runner, first["next"] + 1)
    second = schedule(runner, "0 3 * * *", "--priority", "7", "-e", "WHO=second",
                      args="-c \"echo $WHO\"")
    assert second["id"] == first["id"] and second.get("replaced") is True
    assert "replaced" not in first
    listed = top(runner, first["next"] + 1)["schedules"]
    assert [(s["id"], s["args"], s["priority"], s["env"]) for s in listed] == [
        (first["id"], '-c "echo $WHO"', 7, ["WHO"])]
    # What had fired stays fired; the next run is the new one.
    tick(runner, first["next"] + 2)
    assert len(made_by(runner, first["id"], first["next"] + 2)) == 1
    next_day = first["next"] + DAY + 1
    tick(runner, next_day)
    newest = max(made_by(runner, first["id"], next_day), key=lambda job: job["due"])
    assert newest["priority"] == 7
    assert runner.wait(newest["id"]) == (0, "done")
    assert runner.client("log", "--id", newest["id"]).out == b"second\n"
    # Another text is another schedule.
    other = schedule(runner, "0 4 * * *")
    assert other["id"] != first["id"] and len(top(runner, next_day)["schedules"]) == 2


def test_kill_removes_the_schedule_and_leaves_its_jobs(utc_runner):
    runner = utc_runner
    answer = schedule(runner, "*/5 * * * *")
    tick(runner, answer["next"] + 1)
    made = made_by(runner, answer["id"], answer["next"] + 1)
    r = runner.client("kill", "--id", answer["id"])
    assert (r.status, json.loads(r.out)) == (0, {"ok": True, "id": answer["id"],
                                                 "removed": True})
    assert top(runner, answer["next"] + 1)["schedules"] == []
    tick(runner, answer["next"] + HOUR)
    assert [job["id"] for job in made_by(runner, answer["id"], answer["next"] + HOUR)] == [made[0]["id"]]
    r = runner.client("kill", "--id", answer["id"])
    assert r.status == 1 and "no schedule" in json.loads(r.out)["error"]


def test_jump_of_a_schedule_sets_the_priority_of_its_jobs(utc_runner):
    runner = utc_runner
    # Due long after the real time, which the jumps below run at.
    answer = schedule(runner, "0 0 29 2 *")
    r = runner.client("jump", "--id", answer["id"])
    assert r.status == 2
    assert "--priority" in json.loads(r.out)["error"]
    r = runner.client("jump", "--id", answer["id"], "--priority", "-3")
    assert (r.status, json.loads(r.out)) == (0, {"ok": True, "id": answer["id"],
                                                 "priority": -3})
    assert top(runner, answer["next"] - EARLY)["schedules"][0]["priority"] == -3
    tick(runner, answer["next"] + 1)
    assert [job["priority"] for job in made_by(runner, answer["id"], answer["next"] + 1)] == [-3]
    r = runner.client("jump", "--id", "s1", "--priority", "1")
    assert r.status == 1 and "no schedule s1" in json.loads(r.out)["error"]


@pytest.mark.parametrize("value, names", [
    ("0 0 30 2 *", "day of month"),
    ("61 * * * *", "minute"),
    ("* 24 * * *", "hour"),
    ("* * * 13 *", "month"),
    ("* * * * funday", "day of week"),
    ("* * * *", "five fields"),
    ("@reboot", "@reboot"),
])
def test_a_schedule_that_cannot_fire_is_refused_and_nothing_stored(utc_runner, value, names):
    runner = utc_runner
    r = runner.client("run", "--repo", str(runner.repo), "--agent", "sh", "--schedule", value)
    answer = json.loads(r.out)
    assert (r.status, answer["ok"]) == (2, False)
    assert names in answer["error"] and value in answer["error"]
    assert not runner.home.exists()  # not even a store was made for it


@pytest.mark.parametrize("text", ["", " ", "REPO/sh/"])
def test_an_empty_schedule_given_to_the_runner_is_refused_not_run_now(utc_runner, text):
    runner = utc_runner
    text = text.replace("REPO", str(runner.repo))
    status, out, _ = run_at(runner, int(time.time()), "submit", str(runner.repo), "sh", "--args",
                            "-c true", "--sched", text, "--output-json")
    answer = json.loads(out)
    assert (status, answer["ok"]) == (2, False) and "five fields" in answer["error"], answer
    assert not runner.home.exists()


def test_fired_job_runs_in_the_recorded_folder_environment_and_umask(utc_runner, tmp_path):
    runner = utc_runner
    (runner.repo / "sub").mkdir()
    runner.env["FROM_SUBMITTER"] = "kept"
    r = subprocess.run(
        ["sh", "-c", 'umask 027 && exec "$0" "$@"', CLIENT, "run", "--repo",
         "sub", "--agent", "sh", "--args",
         '-c "pwd; echo $FROM_SUBMITTER $SECRET; umask; echo $FAKETIME"', "-e",
         "SECRET=hunter2", "--schedule", "*/5 * * * *"],
        cwd=runner.repo, env=runner.env, capture_output=True, timeout=60)
    answer = json.loads(r.stdout)
    listed = json.dumps(top(runner, answer["next"] - EARLY))
    assert "hunter2" not in listed and "kept" not in listed  # secrets are never shown
    # The tick runs elsewhere, with another environment and umask.
    runner.env.pop("FROM_SUBMITTER")
    tick(runner, answer["next"] + 1)
    job = made_by(runner, answer["id"], answer["next"] + 1)[0]
    assert runner.wait(job["id"]) == (0, "done")
    assert runner.client("log", "--id", job["id"]).out == (
        b"%s\nkept hunter2\n0027\n\n" % str(runner.repo / "sub").encode())


def test_schedule_is_read_in_the_submitters_time_zone(runner):
    runner.env["TZ"] = "Asia/Tokyo"  # UTC+9, no daylight saving
    answer = schedule(runner, "0 3 * * *")
    assert answer["next"] % DAY == 18 * HOUR  # 03:00 in Tokyo
    runner.env["TZ"] = "UTC0"  # whoever fires it, it stays Tokyo's 03:00
    tick(runner, answer["next"] - EARLY)
    assert made_by(runner, answer["id"], answer["next"] - EARLY) == []
    tick(runner, answer["next"])
    assert len(made_by(runner, answer["id"], answer["next"])) == 1
    assert top(runner, answer["next"])["schedules"][0]["zone"] == "Asia/Tokyo"


def test_a_schedule_is_its_folder_agent_and_time_whatever_spells_them(utc_runner, tmp_path):
    runner = utc_runner
    a = tmp_path / "x" / "A"
    b = tmp_path / "x" / "B"
    a.mkdir(parents=True)
    b.mkdir()

    def submit(folder, repo, value="0 4 * * *"):
        r = runner.client("run", "--repo", repo, "--agent", "pwd", "--schedule", value,
                          cwd=folder)
        answer = json.loads(r.out)
        assert r.status == 0 and answer["ok"], answer
        return answer

    # "." in two folders: two schedules, neither replacing the other.
    in_a = submit(a, ".")
    in_b = submit(b, ".")
    assert in_b["id"] != in_a["id"] and "replaced" not in in_b
    # The same folder, agent and time, spelt otherwise: the same schedule each time.
    for repo, value in ((str(b), "0 4 * * *"), (str(b) + "/", "0 4 * * *"),
                        ("../B", "0  4 *  * *"), (str(b) + "/./", "0 4 * * *")):
        again = submit(b, repo, value)
        assert (again["id"], again.get("replaced")) == (in_b["id"], True), (repo, value)
    # Another agent or another time is another schedule.
    other_time = submit(b, ".", "0 5 * * *")
    assert other_time["id"] not in (in_a["id"], in_b["id"])
    listed = top(runner, in_a["next"] - EARLY)["schedules"]
    assert sorted((s["repo"], s["schedule"]) for s in listed) == [
        (str(a), "0 4 * * *"), (str(b), "0 4 * * *"), (str(b), "0 5 * * *")]
    # Each folder's schedule fires once at its time, and runs in its own folder.
    tick(runner, in_a["next"] + 1)
    for answer, folder in ((in_a, a), (in_b, b)):
        jobs = made_by(runner, answer["id"], in_a["next"] + 1)
        assert len(jobs) == 1
        assert runner.wait(jobs[0]["id"]) == (0, "done")
        assert runner.client("log", "--id", jobs[0]["id"]).out == str(folder).encode() + b"\n"


def test_a_schedule_stored_before_the_posix_rule_makes_jobs_as_it_would_have(utc_runner):
    runner = utc_runner
    answer = schedule(runner, "*/5 * * * *", args="-c 'echo \"$0\"' 'x y'")
    path = runner.home / "schedules" / (answer["id"] + ".json")
    stored = json.loads(path.read_text())
    assert stored.pop("args_split") == "posix"
    stored["args"] = "-c \"echo $0\" 'x y'"  # as an earlier runner kept it
    path.write_text(json.dumps(stored, separators=(",", ":")) + "\n")
    tick(runner, answer["next"] + 1)
    job = made_by(runner, answer["id"], answer["next"] + 1)[0]
    assert runner.wait(job["id"]) == (0, "done")
    assert runner.client("log", "--id", job["id"]).out == b"'x\n"
    # A new submit of it is stored by the POSIX rule again.
    again = schedule(runner, "*/5 * * * *", args="-c 'echo \"$0\"' 'x y'")
    assert again["id"] == answer["id"]
    assert json.loads(path.read_text())["args_split"] == "posix"


@pytest.mark.parametrize("zone", ["Europe/Berln", ":Europe/Berln", "Mars/Olympus_Mons"])
def test_a_time_zone_the_system_does_not_know_is_refused_by_name(runner, zone):
    runner.env["TZ"] = zone
    r = runner.client("run", "--repo", str(runner.repo), "--agent", "sh", "--schedule",
                      "30 2 * * *")
    answer = json.loads(r.out)
    assert (r.status, answer["ok"]) == (2, False)
    assert ('TZ "%s"' % zone) in answer["error"] and "time zone" in answer["error"]
    assert not runner.home.exists()  # nothing stored, not even a store


@pytest.mark.parametrize("zone", ["Europe/Berlin", ":Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3"])
def test_a_time_zone_the_system_knows_is_taken(runner, zone):
    runner.env["TZ"] = zone
    answer = schedule(runner, "30 2 * * *")
    # 02:30 in Berlin is 00:30 or 01:30 UTC, never 02:30.
    assert answer["next"] % DAY in (30 * MINUTE, HOUR + 30 * MINUTE)


def test_across_daylight_saving_cron_rule_holds(runner):
    # New York goes back from 02:00 EDT to 01:00 EST at 06:00 UTC on 1 November 2026.
    runner.env["TZ"] = "America/New_York"
    change = 1793512800  # 2026-11-01 06:00 UTC
    every = schedule(runner, "*/15 * * * *")
    nightly = schedule(runner, "30 1 * * *")
    # As if each had last fired just before the change: at 01:45 EDT, and at 01:30 EDT.
    for answer, last in ((every, change - 15 * MINUTE), (nightly, change - 30 * MINUTE)):
        path = runner.home / "schedules" / (answer["id"] + ".json")
        stored = json.loads(path.read_text())
        stored["due"] = last
        path.write_text(json.dumps(stored, separators=(",", ":")) + "\n")
    # By the clock, */15 is due at 01:00 EST, the clock's second 01:00; the fixed 01:30 is not
    # due again at its second showing.
    tick(runner, change + 30)
    assert [job["due"] for job in made_by(runner, every["id"], change + 30)] == [change]
    tick(runner, change + 30 * MINUTE + 30)
    assert len(made_by(runner, every["id"], change + 30 * MINUTE + 30)) == 2
    assert made_by(runner, nightly["id"], change + 30 * MINUTE + 30) == []
    listed = {s["id"]: s for s in top(runner, change + 30 * MINUTE + 40)["schedules"]}
    assert listed[nightly["id"]]["next"] == change + DAY + 30 * MINUTE  # 01:30 EST tomorrow
