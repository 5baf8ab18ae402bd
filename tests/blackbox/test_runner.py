"""End to end: the real client with the real reference runner, no fakes."""

import fcntl
import json
import os
import shutil
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import RUNNER_BIN, plant, processes_with, run_client
from conftest import poll as until

BOOT_ID = open("/proc/sys/kernel/random/boot_id").read().strip()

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


def test_args_are_split_as_a_posix_shell_splits_them(runner):
    r = runner.client("run", "--repo", str(runner.repo), "--agent", "printf",
                      "--args", '"[%s]" "two words" back\\\\slash "q\\"uote" ""')
    job = json.loads(r.out)["id"]
    assert runner.wait(job) == (0, "done")
    assert runner.client("log", "--id", job).out == b"[two words][back\\slash][q\"uote][]\n"


def test_failing_and_vanished_agents_end_in_failed(runner, tmp_path):
    gate = tmp_path / "gate"
    runner.env["VQ_RUNNER_MAX_JOBS"] = "1"
    blocker = runner.submit("while [ ! -e '%s' ]; do sleep 0.02; done" % gate)
    failing = runner.submit("echo bad; exit 3")
    signalled = runner.submit("echo bye; kill -SEGV $$")
    unfinished = runner.submit("printf half; exit 4")
    # An agent that was there at the submit and is gone when the job starts.
    agent = runner.repo / "vanishing"
    agent.write_text("#!/bin/sh\n")
    agent.chmod(0o755)
    r = runner.client("run", "--repo", str(runner.repo), "--agent", "./vanishing")
    assert r.status == 0, r
    vanished = json.loads(r.out)["id"]
    agent.unlink()
    gate.touch()
    assert runner.wait(blocker) == (0, "done")
    assert runner.wait(failing) == (1, "failed")
    assert runner.wait(signalled) == (1, "failed")
    assert runner.wait(unfinished) == (1, "failed")
    assert runner.wait(vanished) == (1, "failed")
    assert b"cannot start agent ./vanishing" in runner.client("log", "--id", vanished).out
    exits = {j["id"]: j["exit"] for j in runner.top()["jobs"]}
    assert (exits[failing], exits[signalled], exits[vanished]) == (3, 128 + 11, 127)
    # The log says how each ended, on its last line.
    assert runner.client("log", "--id", failing).out == (
        b"bad\nvelquint-runner: exited with status 3\n")
    assert runner.client("log", "--id", signalled).out == (
        b"bye\nvelquint-runner: ended by signal 11 (SIGSEGV)\n")
    # On a line of its own, whatever the agent's output ended with.
    assert runner.client("log", "--id", unfinished).out == (
        b"half\nvelquint-runner: exited with status 4\n")
    assert runner.client("log", "--id", vanished).out.endswith(
        b"\nvelquint-runner: exited with status 127\n")
    assert runner.client("log", "--id", blocker).out == b""  # a job that did well: nothing


@pytest.mark.parametrize("agent,env,expected", [
    ("no-such-agent-xyz", [], "cannot find agent no-such-agent-xyz"),
    ("sh -c", [], "cannot find agent sh -c"),
    ("./not-executable", [], "agent ./not-executable is not an executable file"),
    ("./missing", [], "agent ./missing is not an executable file"),
    ("sh", ["-e", "PATH=/nowhere"], "cannot find agent sh"),  # the job's own PATH decides
    ("tool", [], "cannot find agent tool"),  # a folder of that name is no agent
])
def test_submit_refuses_an_agent_the_job_could_not_start(runner, agent, env, expected):
    (runner.repo / "not-executable").write_text("#!/bin/sh\n")
    (runner.repo / "bin" / "tool").mkdir(parents=True)
    r = runner.client("run", "--repo", str(runner.repo), "--agent", agent, *env)
    assert r.status == 2
    assert json.loads(r.out) == {"ok": False, "error": expected + (
        "" if "/" in agent else " along the job's PATH")}
    assert runner.top()["jobs"] == []


@pytest.mark.parametrize("agent,env", [
    ("./script", []),                       # relative to the repository
    ("script", ["-e", "PATH=."]),           # a relative PATH entry, from the repository
    ("script", ["-e", "PATH=/nowhere:"]),   # an empty entry is the repository
    ("printf", []),                         # the submitter's PATH
])
def test_submit_finds_the_agent_as_the_job_will(runner, agent, env):
    script = runner.repo / "script"
    script.write_text("#!/bin/sh\necho ran\n")
    script.chmod(0o755)
    args = ["--args", "'ran\\n'"] if agent == "printf" else []
    r = runner.client("run", "--repo", str(runner.repo), "--agent", agent, *args, *env)
    assert r.status == 0, r
    job = json.loads(r.out)["id"]
    assert runner.wait(job) == (0, "done")
    assert runner.client("log", "--id", job).out == b"ran\n"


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


def test_an_ended_record_is_whole_and_exact_as_soon_as_a_wait_sees_it(runner, tmp_path):
    """The end each job's record keeps, read from its file the moment the client's wait
    returns: whether it ended as most do (status 0 at once), with another status, in a later
    second than it started, or by a kill; and while it runs, who supervises it."""
    gate = tmp_path / "gate"
    jobs = {"at once": runner.submit("true"), "status 3": runner.submit("exit 3"),
            "a second later": runner.submit("sleep 1.2"),
            "killed": runner.submit("while [ ! -e %s ]; do sleep 0.05; done; sleep 60" % gate)}
    runner.until(jobs["killed"], ("running",))
    [running] = [j for j in runner.top()["jobs"] if j["id"] == jobs["killed"]]
    assert running["pid"] > 1 and running["started"] > 0 and running["boot"] == BOOT_ID
    gate.touch()
    assert runner.client("kill", "--id", jobs["killed"]).status == 0
    expected = {"at once": (0, "done", 0), "status 3": (1, "failed", 3),
                "a second later": (0, "done", 0), "killed": (1, "killed", None)}
    for name, job in jobs.items():
        status, state, exit_status = expected[name]
        assert runner.wait(job) == (status, state), name
        record = json.loads((runner.home / "jobs" / state / (job + ".json")).read_text())
        assert record["pid"] > 1 and record["boot"] == BOOT_ID, name
        assert 0 < record["started"] <= record["finished"], name
        if exit_status is not None:
            assert record["exit"] == exit_status, name
        if name == "a second later":
            assert record["finished"] > record["started"]
        if name == "killed":
            assert record["kill_requested"] > 0
    # Nothing is left beside them once their supervisors are done.
    until(lambda: not list((runner.home / "jobs" / "running").iterdir()))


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


# ---- the limit ---------------------------------------------------------------------------

def listed_states(runner):
    return {j["id"]: j["state"] for j in runner.top()["jobs"]}


def test_a_queued_job_whose_supervisor_is_on_its_way_holds_its_slot(runner):
    # The queued job j1 has been claimed on this boot, and its supervisor holds its log's lock,
    # but has not moved it to running yet. A job of a higher priority must not take the slot
    # meanwhile.
    runner.env["VQ_RUNNER_MAX_JOBS"] = "1"
    assert runner.wait(runner.submit("true")) == (0, "done")  # makes the store
    starting = runner.home / "jobs" / "starting"
    plant(starting / "j1.log", b"")
    plant(starting / "j1.json", json.dumps(
        {"id": "j1", "repo": str(runner.repo), "agent": "true", "submitted": 1,
         "boot": BOOT_ID}, separators=(",", ":")) + "\n")
    with open(starting / "j1.log") as log:
        fcntl.flock(log, fcntl.LOCK_EX)
        urgent = runner.submit("true", "--priority", "5")
        assert listed_states(runner)[urgent] == "starting"
        assert runner.state(urgent) == "starting"
    # The lock is let go without a move, as a supervisor that died would: nothing of j1 ran, and
    # the next tool starts both, the urgent one first.
    runner.top()
    assert runner.wait(urgent) == (0, "done")
    runner.top()
    assert runner.wait("j1") == (0, "done")


def test_a_job_claimed_before_the_system_restarted_ends_failed_and_never_runs(runner, tmp_path):
    # Claimed on an earlier boot: its agent may have run before the power went, so it must not
    # run again.
    assert runner.wait(runner.submit("true")) == (0, "done")  # makes the store
    ran = tmp_path / "ran"
    starting = runner.home / "jobs" / "starting"
    plant(starting / "j1.log", b"")
    plant(starting / "j1.json", json.dumps(
        {"id": "j1", "repo": str(runner.repo), "agent": "touch", "args": str(ran), "submitted": 1,
         "boot": "an-earlier-boot"}, separators=(",", ":")) + "\n")
    runner.top()
    assert runner.wait("j1") == (1, "failed")
    assert b"supervisor was lost" in runner.client("log", "--id", "j1").out
    assert not ran.exists()


def test_a_job_claimed_by_a_refused_backend_change_still_runs(runner):
    # A queued job with a slot free, as a lost supervisor leaves one: the backend tool settles
    # the store, which claims the job, before it refuses the change. The job runs all the same,
    # without another runner tool (the client's wait starts none).
    assert runner.wait(runner.submit("true")) == (0, "done")  # makes the store
    starting = runner.home / "jobs" / "starting"
    plant(starting / "j1.log", b"")
    plant(starting / "j1.json", json.dumps(
        {"id": "j1", "repo": str(runner.repo), "agent": "true", "submitted": 1},
        separators=(",", ":")) + "\n")
    program = os.path.join(RUNNER_BIN, os.pardir, "velquint-runner")
    r = subprocess.run([program, "backend", "local"], env=runner.env, capture_output=True,
                       timeout=60)
    assert r.returncode == 1 and b"1 job is queued or running" in r.stdout, r
    assert runner.wait("j1") == (0, "done")


def test_leftovers_of_an_ended_agent_keep_the_slot_until_they_are_gone(runner):
    runner.env["VQ_RUNNER_MAX_JOBS"] = "1"
    marker = "34.%d" % os.getpid()
    # The agent ends at once; what it leaves ignores SIGTERM and lives out the grace.
    first = runner.submit("(trap '' TERM; setsid sleep %s &); true" % marker)
    second = runner.submit("true")
    until(lambda: processes_with(marker.encode()))
    # The leftover is ended after the grace, and only then is the slot given on.
    until(lambda: runner.state(second) != "starting")
    assert processes_with(marker.encode()) == []
    assert runner.wait(first) == (0, "done")
    assert runner.wait(second) == (0, "done")


def test_a_limit_given_once_is_kept_until_another_is_given(runner, tmp_path):
    gate = tmp_path / "gate"
    block = "while [ ! -e '%s' ]; do sleep 0.02; done" % gate
    runner.env["VQ_RUNNER_MAX_JOBS"] = "1"
    jobs = [runner.submit(block) for _ in range(3)]
    del runner.env["VQ_RUNNER_MAX_JOBS"]
    top = runner.top()  # a tool without the variable
    assert top["max_running"] == 1
    assert sorted(listed_states(runner)[j] for j in jobs) == ["running", "starting", "starting"]
    r = runner.tool("top", "--once")
    assert b"limit 1" in r.out
    runner.env["VQ_RUNNER_MAX_JOBS"] = "2"
    assert runner.top()["max_running"] == 2
    del runner.env["VQ_RUNNER_MAX_JOBS"]
    assert runner.top()["max_running"] == 2
    assert sorted(listed_states(runner)[j] for j in jobs) == ["running", "running", "starting"]
    gate.touch()
    for job in jobs:
        assert runner.wait(job) == (0, "done")


def test_a_limit_given_to_runs_before_the_home_exists_is_kept(runner, tmp_path):
    # The answer shows the limit: it holds for what comes next, though no home was there.
    runner.env["VQ_RUNNER_MAX_JOBS"] = "1"
    assert not runner.home.exists()
    assert runner.top()["max_running"] == 1
    del runner.env["VQ_RUNNER_MAX_JOBS"]
    assert runner.top()["max_running"] == 1
    gate = tmp_path / "gate"
    jobs = [runner.submit("while [ ! -e '%s' ]; do sleep 0.02; done" % gate) for _ in range(2)]
    assert sorted(listed_states(runner)[j] for j in jobs) == ["running", "starting"]
    gate.touch()
    for job in jobs:
        assert runner.wait(job) == (0, "done")


def test_runs_on_a_new_home_without_a_limit_makes_no_home(runner):
    assert runner.top()["max_running"] == 4
    assert not runner.home.exists()


@pytest.mark.parametrize("value", ["0", "-1", "abc", "2x", ""])
def test_a_limit_that_is_no_positive_number_is_ignored(runner, value):
    runner.env["VQ_RUNNER_MAX_JOBS"] = "3"
    runner.submit("true")
    runner.env["VQ_RUNNER_MAX_JOBS"] = value
    assert runner.top()["max_running"] == 3


# ---- cost that does not grow with history ------------------------------------------------

@pytest.mark.skipif(not shutil.which("strace"), reason="needs strace to see what is read")
@pytest.mark.parametrize("tool", ["submit", "kill", "jump", "register --dry-run", "--tick"])
def test_tools_never_list_the_folders_of_finished_jobs(runner, tool):
    done = runner.submit("true")
    assert runner.wait(done) == (0, "done")
    queued = runner.submit("sleep 30", "--priority", "-1") if tool != "--tick" else done
    name, *args = tool.split()
    command = [os.path.join(RUNNER_BIN, os.pardir, "velquint-runner")]
    if name == "submit":
        args = [str(runner.repo), "true"]
    elif name in ("kill", "jump"):
        args = [queued]
    command += [name] + args
    trace = subprocess.run(["strace", "-f", "-y", "-e", "trace=getdents64,getdents"] + command,
                           env=dict(runner.env, ASAN_OPTIONS="detect_leaks=0"),
                           capture_output=True, timeout=60)
    listed = {line.split(b"<", 1)[1].split(b">", 1)[0]
              for line in trace.stderr.splitlines() if b"getdents" in line and b"<" in line}
    assert listed, trace.stderr
    for state in (b"done", b"failed", b"killed"):
        assert not [folder for folder in listed if folder.endswith(b"/jobs/" + state)]


# ---- the default home --------------------------------------------------------------------

@pytest.mark.parametrize("home", [True, False])
def test_default_home_is_in_the_users_home_folder(runner, tmp_path, home):
    env = {k: v for k, v in runner.env.items()
           if k not in ("VQ_RUNNER_HOME", "LOCALAPPDATA", "HOME")}
    user = tmp_path / "user"
    user.mkdir()
    work = tmp_path / "work"
    work.mkdir()
    if home:
        env["HOME"] = str(user)
    r = run_client(["run", "--repo", str(runner.repo), "--agent", "true"], env=env, cwd=work)
    job = json.loads(r.out)["id"]
    store = (user / ".velquint" / "runner") if home else (work / ".\\velquint\\runner")
    r = run_client(["wait", "--id", job, "--timeout", "30"], env=env, cwd=work)
    assert (r.status, json.loads(r.out)["status"]) == (0, "done")
    assert (store / "jobs" / "done" / (job + ".json")).exists()
    if home:
        assert (user / ".velquint").stat().st_mode & 0o077 == 0


# ---- small things ------------------------------------------------------------------------

def test_repository_is_recorded_absolute_and_normal(runner, tmp_path):
    app = tmp_path / "app"
    (app / "sub").mkdir(parents=True)
    (tmp_path / "link").symlink_to(app)
    real = tmp_path / "elsewhere" / "deep"
    real.mkdir(parents=True)
    (app / "jump").symlink_to(real)
    cases = [(".", app, app), ("./sub/..//.", app, app), (str(app) + "//sub/./", app, app / "sub"),
             ("sub/../../app", app, app), (".", tmp_path / "link", tmp_path / "link"),
             # ".." after a link leaves the folder the link leads to, as the kernel goes
             ("jump/..", app, tmp_path / "elsewhere")]
    for repo, cwd, expected in cases:
        proc = subprocess.run([os.path.join(RUNNER_BIN, "velquint-runner-submit"), repo, "true"],
                              env=dict(runner.env, PWD=str(cwd)), cwd=cwd, capture_output=True)
        job = json.loads(proc.stdout)["id"]
        [listed] = [j for j in runner.top()["jobs"] if j["id"] == job]
        assert listed["repo"] == str(expected), repo


@pytest.mark.parametrize("args", [[], ["--help"], ["-h"]])
def test_runner_program_alone_prints_its_usage(runner, args):
    program = os.path.join(RUNNER_BIN, os.pardir, "velquint-runner")
    r = subprocess.run([program] + args, capture_output=True, timeout=60)
    assert r.returncode == 0
    for word in (b"submit", b"kill", b"top", b"prune", b"register", b"jump",
                 b"VQ_RUNNER_HOME", b"VQ_RUNNER_MAX_JOBS", b"velquint-runner(1)"):
        assert word in r.stdout
    version = subprocess.run([program, "--version"], capture_output=True, timeout=60)
    assert (version.returncode, version.stdout) == (0, b"velquint-runner 0.1.0\n")
    wrong = subprocess.run([program, "--bogus"], capture_output=True, timeout=60)
    assert wrong.returncode == 2
    assert json.loads(wrong.stdout)["error"].startswith("unknown runner tool --bogus")


def test_top_for_a_person_is_a_table_and_for_a_program_json(runner):
    done = runner.submit("true")
    assert runner.wait(done) == (0, "done")
    running = runner.client("run", "--repo", str(runner.repo), "--agent", "sh",
                            "--args", '-c "sleep 30" "line\nbreak"')
    running = json.loads(running.out)["id"]
    runner.until(running, ("running",))
    table = runner.tool("top", "--once")
    assert table.status == 0
    lines = table.out.decode().splitlines()
    assert lines[0].startswith("limit 4, 1 running, 0 queued, 1 ended")
    assert lines[1].split() == ["ID", "STATE", "PRI", "EXIT", "STARTED", "DURATION",
                                "REPOSITORY", "COMMAND"]
    rows = {line.split()[0]: line.split() for line in lines[2:]}
    assert len(lines) == 4
    assert rows[done][1:4] == ["done", "0", "0"] and rows[done][-3:] == ["sh", "-c", '"true"']
    assert rows[running][1:4] == ["running", "0", "-"]
    assert rows[running][-6:] == [str(runner.repo), "sh", "-c", '"sleep', '30"', '"line?break"']
    # The JSON line is unchanged: one line, every job with its state first.
    r = runner.tool("top", "--once", "--output-json")
    assert r.out.count(b"\n") == 1 and r.out == runner.client("runs").out
    assert [j["state"] for j in json.loads(r.out)["jobs"]] == ["running", "done"]


def test_listing_is_utf8_and_the_table_counts_characters(runner, tmp_path):
    # A job whose arguments are no UTF-8, in a folder whose name is UTF-8 but not ASCII.
    plain = runner.repo
    odd = tmp_path / "my repo \u00fc"
    odd.mkdir()
    ids = []
    for repo, args in ((odd, b"a\xffb"), (plain, b"x")):
        r = runner.client("run", "--repo", str(repo), "--agent", "true", "--args", args)
        assert r.status == 0, r
        ids.append(json.loads(r.out)["id"])
        assert runner.wait(ids[-1]) == (0, "done")
    # Strict UTF-8, the ill-formed byte shown as U+FFFD; the record keeps the exact bytes.
    out = runner.client("runs").out
    jobs = {job["id"]: job for job in json.loads(out.decode("utf-8", "strict"))["jobs"]}
    assert jobs[ids[0]]["args"] == "a\ufffdb" and jobs[ids[0]]["repo"] == str(odd)
    assert b'"args":"a\xffb"' in (runner.home / "jobs" / "done" / (ids[0] + ".json")).read_bytes()
    # Every row's command starts in the same column as the head's COMMAND.
    lines = runner.tool("top", "--once").out.decode("utf-8", "strict").splitlines()
    column = lines[1].index("COMMAND")
    rows = [line for line in lines[2:] if line.split()[0] in ids]
    assert len(rows) == 2
    assert [row[column:].split()[0] for row in rows] == ["true", "true"], rows
    assert "a\ufffdb" in rows[0] + rows[1]


def test_args_split_as_a_posix_shell_splits_words(runner, tmp_path):
    def run(args):
        r = runner.client("run", "--repo", str(runner.repo), "--agent", "sh", "--args", args)
        return r.status, json.loads(r.out)

    for args, shown in (("-c 'echo hello world'", b"hello world\n"),
                        ('-c "echo hello world"', b"hello world\n"),
                        ("-c 'printf \"<%s>\" \"$@\"' sh 'a b' c\\ d \"$HOME\" '*'",
                         b"<a b><c d><$HOME><*>\n")):
        status, answer = run(args)
        assert status == 0, answer
        assert runner.wait(answer["id"]) == (0, "done"), args
        assert runner.client("log", "--id", answer["id"]).out == shown, args
    # A text that does not split is refused at once, with the rule, and no job is made.
    for args in ("-c 'echo hello world", '-c "echo', "a\\"):
        status, answer = run(args)
        assert (status, answer["ok"]) == (2, False), args
        assert "POSIX shell" in answer["error"], answer
    assert len(runner.top()["jobs"]) == 3


def test_a_job_queued_before_the_posix_rule_runs_as_it_would_have(runner, tmp_path):
    runner.env["VQ_RUNNER_MAX_JOBS"] = "1"
    gate = tmp_path / "gate"
    blocker = runner.submit("while [ ! -e '%s' ]; do sleep 0.02; done" % gate)
    runner.until(blocker, ("running",))
    r = runner.client("run", "--repo", str(runner.repo), "--agent", "sh",
                      "--args", "-c 'echo \"$0\"' 'x y'")
    old = json.loads(r.out)["id"]
    path = runner.home / "jobs" / "starting" / (old + ".json")
    stored = json.loads(path.read_text())
    assert stored.pop("args_split") == "posix"
    # As an earlier runner wrote it: no rule named, the Windows convention's.
    stored["args"] = "-c \"echo $0\" 'x y'"
    plant(path, json.dumps(stored, separators=(",", ":")) + "\n")
    gate.touch()
    assert runner.wait(old) == (0, "done")
    assert runner.client("log", "--id", old).out == b"'x\n"


def test_table_lists_queued_jobs_in_the_order_they_will_run(runner, tmp_path):
    runner.env["VQ_RUNNER_MAX_JOBS"] = "1"
    gate = tmp_path / "gate"
    blocker = runner.submit("while [ ! -e '%s' ]; do sleep 0.02; done" % gate)
    runner.until(blocker, ("running",))
    first, second, third = (runner.submit("true") for _ in range(3))
    assert runner.client("jump", "--id", third).status == 0  # priority 1: next
    urgent = runner.submit("true", "--priority", "5")
    lines = runner.tool("top", "--once").out.decode().splitlines()
    assert lines[1].split()[:3] == ["ID", "STATE", "PRI"]
    listed = [line.split()[:3] for line in lines[2:]]
    assert listed == [[urgent, "starting", "5"], [third, "starting", "1"],
                      [first, "starting", "0"], [second, "starting", "0"],
                      [blocker, "running", "0"]]
    # The order the table shows is the order they run in.
    gate.touch()
    for job in (urgent, third, first, second):
        assert runner.wait(job) == (0, "done")
    started = {j["id"]: j["started"] for j in runner.top()["jobs"]}
    assert started[urgent] <= started[third] <= started[first] <= started[second]


@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_top_help_prints_a_usage_not_the_table(runner, flag):
    runner.submit("true")
    r = runner.tool("top", flag)
    assert r.status == 0
    assert r.out.startswith(b"usage: velquint-runner-top") and b"ID" not in r.out
