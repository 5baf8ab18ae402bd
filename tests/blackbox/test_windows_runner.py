"""The whole cycle on Windows, under wine: the Windows client with the Windows runner's tools
(copies of one program under the six names) first on PATH, a real store in a temp folder, and
jobs whose agent is vq_agent.exe (tests/windows/agent.cpp), which does the steps it is given.
The answers are those the POSIX runner gives (test_runner.py).

Wine hands every process it starts the caller's standard error, a detached supervisor too: a
pipe there would stay open for the job's life, so standard error always goes to a file.
"""

import json
import os
import signal
import subprocess
import time

import pytest

from conftest import (CLIENT, LAUNCHER, WINDOWS_RUNNER_BIN, WINE_START_TRIES, Result, base_env,
                      native_path, poll, processes_with)

AGENT = os.environ.get("VQ_AGENT", "")

pytestmark = pytest.mark.skipif(not WINDOWS_RUNNER_BIN or not AGENT,
                                reason="the Windows runner under wine")

# Where the Windows runner takes its clock from in the tests, in place of the system's: seconds
# since the epoch (wine's programs cannot be given another clock from outside).
CLOCK_VARIABLE = "VQ_RUNNER_NOW"
EARLY = 120  # seconds before a due time: "not yet"


def tail(*steps):
    """The agent's command line tail for `steps`, quoted as Windows programs split it."""
    return subprocess.list2cmdline([str(step) for step in steps])


class WindowsRunner:
    """The Windows client and runner under wine, on a fresh store."""

    def __init__(self, tmp_path):
        self.tmp = tmp_path
        self.home = tmp_path / "home"
        self.repo = tmp_path / "repo"
        self.repo.mkdir()
        self.errors = tmp_path / "stderr"
        self.env = base_env()
        self.env["VQ_RUNNER_HOME"] = native_path(self.home)
        # The tools first, then the agent's folder: the agent is found along PATH, as vq_agent.
        self.env["WINEPATH"] = ";".join(
            native_path(folder) for folder in (WINDOWS_RUNNER_BIN, os.path.dirname(AGENT)))

    def start(self, command, stdout=subprocess.PIPE, env=None):
        with open(self.errors, "ab") as errors:
            return subprocess.Popen(LAUNCHER + command, env=env or self.env,
                                    stdin=subprocess.DEVNULL, stdout=stdout, stderr=errors)

    def call(self, command, timeout=120):
        # Under wine a program now and then fails to start at all: status 1, not a byte written.
        # Nothing of ours ran (the client and the tools always say why they fail), so it is
        # started again.
        for _ in range(WINE_START_TRIES):
            said = self.errors.stat().st_size if self.errors.exists() else 0
            proc = self.start(command)
            out, _ = proc.communicate(timeout=timeout)
            silent = proc.returncode == 1 and not out and said == (
                self.errors.stat().st_size if self.errors.exists() else 0)
            if not silent:
                break
        return Result(proc.returncode, out, b"")

    def client(self, *args, timeout=120):
        return self.call([CLIENT] + list(args), timeout=timeout)

    def tool(self, name, *args):
        """A runner tool started directly, as the client would start it."""
        return self.call([os.path.join(WINDOWS_RUNNER_BIN, "velquint-runner-%s.exe" % name)] +
                         list(args))

    def submit(self, *steps, extra=()):
        r = self.client("run", "--repo", native_path(self.repo), "--agent", "vq_agent",
                        "--args", tail(*steps), *extra)
        assert r.status == 0, (r, self.errors.read_bytes())
        return json.loads(r.out)["id"]

    def wait(self, job, timeout=60):
        r = self.client("wait", "--id", job, "--timeout", str(timeout), timeout=timeout + 120)
        assert r.out, (r, self.errors.read_bytes())
        return r.status, json.loads(r.out)["status"]

    def state(self, job):
        return self.wait(job, timeout=0)[1]

    def until(self, job, states):
        poll(lambda: self.state(job) in states, seconds=120)

    def log(self, job, *args):
        return self.client("log", "--id", job, *args).out

    def top(self):
        return json.loads(self.client("runs").out)

    def gate(self, name="gate"):
        """A file a job waits for, and its name as the job sees it."""
        return self.tmp / name, native_path(self.tmp / name)


@pytest.fixture
def runner(tmp_path):
    r = WindowsRunner(tmp_path)
    yield r
    if (r.home / "jobs").exists():
        for job in r.top().get("jobs", []):
            if job["state"] in ("starting", "running"):
                r.client("kill", "--id", job["id"])


def test_submit_wait_log(runner):
    job = runner.submit("cwd", "env", "GREETING", "error", "to-stderr",
                        extra=["-e", "GREETING=hello there", "-e", "EMPTY="])
    assert runner.wait(job) == (0, "done")
    r = runner.client("log", "--id", job)
    assert r.status == 0
    assert r.out == ("%s\nhello there\nto-stderr\n" % native_path(runner.repo)).encode()
    # The -e values may be secrets: listed by name only, and the store is the user's alone.
    [listed] = runner.top()["jobs"]
    assert listed["env"] == ["GREETING", "EMPTY"]
    # Wine keeps a folder's access list as its Unix mode, what Everyone may do as the bits for
    # others: a private one leaves them none.
    for folder in (runner.home, runner.home / "jobs", runner.home / "jobs" / "done"):
        assert folder.stat().st_mode & 0o007 == 0, folder


@pytest.mark.parametrize("spelling", ["velquint-runner-top.exe", "velquint-runner-top",
                                      "VELQUINT-RUNNER-TOP.EXE", "{bin}\\velquint-runner-top.exe"])
def test_a_tool_is_chosen_by_its_name_however_windows_spells_it(runner, spelling):
    # A program's first argument is whatever its caller wrote: with or without .exe, in any
    # case, a path or a bare name found along PATH.
    command = spelling.replace("{bin}", native_path(WINDOWS_RUNNER_BIN))
    r = runner.call(["cmd", "/c", command + " --once --output-json"])
    assert r.status == 0, r
    assert json.loads(r.out)["jobs"] == []


def test_args_are_the_tail_of_the_agents_command_line(runner):
    # Split by the agent itself, as Windows programs split their command line.
    r = runner.client("run", "--repo", native_path(runner.repo), "--agent", "vq_agent",
                      "--args", 'args "two words" back\\slash "q\\"uote" ""')
    job = json.loads(r.out)["id"]
    assert runner.wait(job) == (0, "done")
    assert runner.log(job) == b'[args][two words][back\\slash][q"uote][]\n'


@pytest.mark.parametrize("end,steps,status,state,log", [
    ("exit", ["print", "fine"], 0, "done", b"fine\n"),
    ("exit", ["print", "bad", "exit", "3"], 1, "failed",
     b"bad\nvelquint-runner: exited with status 3\n"),
    ("kill", ["print", "waiting", "gate", "{gate}"], 1, "killed",
     b"waiting\nvelquint-runner: killed\n"),
    ("timeout", ["print", "waiting", "gate", "{gate}"], 3, "running", b"waiting\n"),
])
def test_wait_tells_each_end(runner, end, steps, status, state, log):
    gate, gate_name = runner.gate()
    job = runner.submit(*[gate_name if step == "{gate}" else step for step in steps])
    if end != "exit":
        poll(lambda: runner.log(job) == b"waiting\n", seconds=120)
    if end == "kill":
        r = runner.client("kill", "--id", job)
        assert (r.status, json.loads(r.out)) == (0, {"ok": True, "id": job, "state": "killed"})
    timeout = 1 if end == "timeout" else 60
    assert runner.wait(job, timeout) == (status, state)
    assert runner.log(job) == log
    if end == "timeout":
        gate.touch()
        assert runner.wait(job) == (0, "done")


def test_log_and_peek_print_the_last_lines(runner):
    # Wine does not make byte-range locks mandatory, as Windows does: that the runner never
    # locks the bytes of a log the client reads shows only on Windows; here reads succeed
    # either way.
    lines = ["line %d" % n for n in range(1, 251)]
    job = runner.submit(*[word for line in lines for word in ("print", line)])
    assert runner.wait(job) == (0, "done")
    expected = lambda n: "".join(line + "\n" for line in lines[-n:]).encode()
    assert runner.log(job) == expected(200)
    assert runner.log(job, "--tail", "5") == expected(5)
    assert runner.log(job, "--full") == expected(250)
    assert runner.client("peek", "--id", job).out == expected(60)


def test_log_follow_prints_to_the_end(runner):
    gate, gate_name = runner.gate()
    job = runner.submit("print", "first", "gate", gate_name, "print", "second", "exit", "0")
    out = runner.tmp / "followed"
    with open(out, "wb") as followed:
        proc = runner.start([CLIENT, "log", "--id", job, "--follow"], stdout=followed)
    try:
        poll(lambda: out.read_bytes() == b"first\n", seconds=120)
        gate.touch()
        assert proc.wait(timeout=120) == 0
    finally:
        proc.kill()
    assert out.read_bytes() == b"first\nsecond\n"


def test_kill_ends_the_agent_and_what_it_started(runner):
    # The agent starts a copy of itself, then both wait for ever. A kill on Windows has no
    # grace: the job object is ended whole, the grandchild with it. (No console control event
    # reaches a detached process, and under wine a process ended by Ctrl-C exits with 0 where
    # Windows gives STATUS_CONTROL_C_EXIT: the runner relies on neither.)
    marker = "kill-%d" % os.getpid()
    _, started = runner.gate("started")
    job = runner.submit(marker, "spawn", marker, "touch", started, "sleep", "600000", "--",
                        "sleep", "600000")
    runner.until(job, ("running",))
    poll(lambda: len(processes_with(marker.encode())) == 2, seconds=120)
    r = runner.client("kill", "--id", job)
    assert (r.status, json.loads(r.out)) == (0, {"ok": True, "id": job, "state": "killed"})
    assert runner.wait(job, 0) == (1, "killed")
    # The kill answers once the job object holds no process: none is left.
    assert processes_with(marker.encode()) == []
    again = runner.client("kill", "--id", job)
    assert again.status == 1 and json.loads(again.out)["ok"] is False


def test_limit_of_one_runs_by_priority_and_jump(runner):
    runner.env["VQ_RUNNER_MAX_JOBS"] = "1"
    gate, gate_name = runner.gate()
    order = native_path(runner.tmp / "order")
    blocker = runner.submit("gate", gate_name)
    runner.until(blocker, ("running",))
    later = [runner.submit("append", order, name) for name in ("b", "c", "d")]
    urgent = runner.submit("append", order, "a", extra=["--priority", "5"])
    assert [runner.state(j) for j in later + [urgent]] == ["starting"] * 4
    # d ahead of every other queued job, a's 5 included; c behind the rest.
    assert runner.client("jump", "--id", later[2]).status == 0
    assert runner.client("jump", "--id", later[1], "--priority", "-5").status == 0
    gate.touch()
    for job in later + [urgent]:
        assert runner.wait(job) == (0, "done")
    assert (runner.tmp / "order").read_text().split() == ["d", "a", "b", "c"]
    assert runner.top()["counts"] == {"starting": 0, "running": 0, "done": 5, "failed": 0,
                                      "killed": 0}


def test_top_as_a_table_and_as_json(runner):
    done = runner.submit("print", "ok")
    assert runner.wait(done) == (0, "done")
    gate, gate_name = runner.gate()
    running = runner.submit("gate", gate_name)
    runner.until(running, ("running",))
    table = runner.tool("top", "--once")
    assert table.status == 0
    lines = table.out.decode().splitlines()
    assert lines[0].startswith("limit 4, 1 running, 0 queued, 1 ended")
    assert lines[1].split() == ["ID", "STATE", "PRI", "EXIT", "STARTED", "DURATION",
                                "REPOSITORY", "COMMAND"]
    rows = {line.split()[0]: line.split() for line in lines[2:]}
    assert len(lines) == 4
    assert rows[done][1:4] == ["done", "0", "0"] and rows[done][-3:] == ["vq_agent", "print", "ok"]
    assert rows[running][1:4] == ["running", "0", "-"]
    # The JSON line: one line, every job with its state, as the client's runs prints it.
    r = runner.tool("top", "--once", "--output-json")
    assert r.status == 0 and r.out.count(b"\n") == 1 and r.out == runner.client("runs").out
    assert [j["state"] for j in json.loads(r.out)["jobs"]] == ["running", "done"]
    gate.touch()
    assert runner.wait(running) == (0, "done")


def test_prune_removes_finished_jobs_only(runner):
    done = runner.submit("print", "ok")
    assert runner.wait(done) == (0, "done")
    gate, gate_name = runner.gate()
    running = runner.submit("gate", gate_name)
    runner.until(running, ("running",))
    # Wine lets a folder be renamed while a handle is open inside it, Windows does not; the
    # prune removes files only, which both allow.
    r = runner.client("cleanup")
    assert (r.status, json.loads(r.out)["ids"]) == (0, [done])
    assert runner.state(done) == "queue"
    assert runner.state(running) == "running"
    assert not (runner.home / "jobs" / "done" / (done + ".log")).exists()
    gate.touch()
    assert runner.wait(running) == (0, "done")


def test_schedule_fires_on_tick_under_a_set_clock(runner):
    # A yearly schedule: the real clock never reaches its due time during the test.
    r = runner.client("run", "--repo", native_path(runner.repo), "--agent", "vq_agent",
                      "--args", tail("print", "fired"), "--schedule", "0 0 1 1 *")
    assert r.status == 0, r
    answer = json.loads(r.out)
    schedule, due = answer["id"], answer["next"]

    def tick(instant):
        env = dict(runner.env, **{CLOCK_VARIABLE: str(instant)})
        program = os.path.join(WINDOWS_RUNNER_BIN, "velquint-runner.exe")
        proc = runner.start([program, "--tick"], env=env)
        out, _ = proc.communicate(timeout=120)
        assert (proc.returncode, out) == (0, b"")  # quiet: the Task Scheduler shows nothing

    def jobs(instant):
        # A listing settles the store too, and so fires what is due by its clock.
        env = dict(runner.env, **{CLOCK_VARIABLE: str(instant)})
        proc = runner.start([os.path.join(WINDOWS_RUNNER_BIN, "velquint-runner-top.exe"),
                             "--once", "--output-json"], env=env)
        return json.loads(proc.communicate(timeout=120)[0])

    tick(due - EARLY)
    assert [j for j in jobs(due - EARLY)["jobs"] if j.get("schedule") == schedule] == []
    tick(due + 1)
    tick(due + 2)  # once per due time, however many ticks
    listing = jobs(due + 3)
    fired = [j["id"] for j in listing["jobs"] if j.get("schedule") == schedule]
    assert len(fired) == 1
    assert [j["due"] for j in listing["jobs"] if j["id"] == fired[0]] == [due]
    assert runner.wait(fired[0]) == (0, "done")
    assert runner.log(fired[0]) == b"fired\n"
    [listed] = [s for s in listing["schedules"] if s["id"] == schedule]
    assert listed["last"] == due and listed["missed"] == 0


def test_default_home_is_under_localappdata(runner, tmp_path):
    # Wine sets LOCALAPPDATA for every program itself, whatever the Unix environment says: a
    # batch file sets it, with VQ_RUNNER_HOME empty, for the client and the tools it starts.
    local = tmp_path / "local"
    local.mkdir()
    script = tmp_path / "client.bat"

    def client(*args):
        script.write_text("\r\n".join([
            "@set LOCALAPPDATA=" + native_path(local), "@set VQ_RUNNER_HOME=",
            '@"%s" %s' % (native_path(CLIENT), subprocess.list2cmdline(args)), ""]))
        r = runner.call(["cmd", "/c", native_path(script)])
        return r.status, json.loads(r.out)

    status, answer = client("run", "--repo", native_path(runner.repo), "--agent", "vq_agent",
                            "--args", "print home")
    assert status == 0, answer
    assert client("wait", "--id", answer["id"], "--timeout", "60")[1]["status"] == "done"
    store = local / "velquint" / "runner"
    assert (store / "jobs" / "done" / (answer["id"] + ".log")).read_bytes() == b"home\n"
    assert not runner.home.exists()


def supervisors_of(job):
    """The Unix pids of the wine processes that supervise `job`."""
    return [pid for pid in processes_with(b"--supervise-local")
            if job.encode() in open("/proc/%s/cmdline" % pid, "rb").read()]


def test_supervisor_killed_from_outside_is_recovered_by_the_next_tool(runner):
    marker = "lost-%d" % os.getpid()
    gate, gate_name = runner.gate()
    job = runner.submit(marker, "spawn", marker, "gate", gate_name, "--", "gate", gate_name)
    runner.until(job, ("running",))
    poll(lambda: len(processes_with(marker.encode())) == 2, seconds=120)
    [supervisor] = supervisors_of(job)
    os.kill(int(supervisor), signal.SIGKILL)
    # The job object's last handle went with the supervisor: the system ends its processes,
    # when wine's server has seen the death, so this is waited for.
    poll(lambda: processes_with(marker.encode()) == [], seconds=120)
    # Any runner tool finds the supervisor gone (its lock free) and fails the job.
    poll(lambda: runner.top()["jobs"][0]["state"] == "failed", seconds=120)
    assert runner.wait(job, 0) == (1, "failed")
    assert b"supervisor was lost" in runner.log(job)
    r = runner.client("kill", "--id", job)
    assert r.status == 1 and "already ended" in json.loads(r.out)["error"]


def chown_to_nobody(path):
    import pwd
    nobody = pwd.getpwnam("nobody").pw_uid
    os.chown(path, nobody, -1)


@pytest.mark.parametrize("plant,expected", [
    # Wine shows write for other users of the Unix mode as an access-list entry that lets
    # Everyone write.
    (lambda path: os.chmod(path, 0o777), "may be written by other users"),
    # And another Unix owner as an owner that is not the user.
    (chown_to_nobody, "belongs to another user"),
], ids=["others may write", "another user owns it"])
@pytest.mark.parametrize("folder", ["", "jobs", "jobs/starting"])
def test_store_planted_by_another_user_is_refused(runner, plant, expected, folder):
    if plant is chown_to_nobody and os.geteuid() != 0:
        pytest.skip("needs root to give a folder another owner")
    assert runner.wait(runner.submit("print", "ok")) == (0, "done")  # makes the store
    plant(runner.home / folder)
    for args in (["run", "--repo", native_path(runner.repo), "--agent", "vq_agent"], ["runs"],
                 ["cleanup"]):
        r = runner.client(*args)
        assert r.status == 1, args
        assert expected in json.loads(r.out)["error"], r
