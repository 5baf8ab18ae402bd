"""The reference runner and the processes of its jobs: every process a job starts ends with it,
also those that left its group or session, and no process that is not the job's is ever
signalled, whatever became of a supervisor's number. A failure to look decides nothing."""

import fcntl
import json
import os
import shutil
import signal
import subprocess
import time

import pytest

from conftest import RUNNER_BIN, Runner, plant, poll, processes_with, record

pytestmark = pytest.mark.skipif(not RUNNER_BIN, reason="the reference runner is not built")
needs_strace = pytest.mark.skipif(not shutil.which("strace"), reason="needs strace")


def alive(pid):
    """True while `pid` is a process that has not ended (a zombie has)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


def listed(runner, job_id):
    return {j["id"]: j for j in runner.top()["jobs"]}[job_id]


# What an agent leaves behind when it ends: each is a sleep that carries the marker in its
# arguments, started so that it outlives the agent.
LEFT_BEHIND = {
    "background child": "sleep %(m)s & echo bg",
    "own session": "setsid sleep %(m)s & echo bg",
    "daemon ignoring TERM": "(trap '' TERM; setsid sh -c 'sleep %(m)s & sleep %(m)s' &) ; echo bg",
    "own group": "(set -m; sleep %(m)s &) ; echo bg",
}


@pytest.mark.parametrize("how", sorted(LEFT_BEHIND))
def test_what_the_agent_leaves_behind_ends_before_the_job_does(runner, how):
    marker = "41.%d%d" % (os.getpid(), sorted(LEFT_BEHIND).index(how))
    job = runner.submit(LEFT_BEHIND[how] % {"m": marker})
    assert runner.wait(job, 60) == (0, "done")
    # Recorded as ended only once nothing of it is left.
    assert processes_with(marker.encode()) == []
    assert runner.client("log", "--id", job).out == b"bg\n"


@pytest.mark.parametrize("how", ["setsid sleep %(m)s", "(set -m; sleep %(m)s &)",
                                 "(trap '' TERM; setsid sleep %(m)s &)"])
def test_kill_ends_processes_that_left_the_group(runner, how):
    marker = "42.%d" % os.getpid()
    job = runner.submit(how % {"m": marker} + " & sleep %s; wait" % marker)
    poll(lambda: len(processes_with(marker.encode())) >= 2)
    r = runner.client("kill", "--id", job)
    assert (r.status, json.loads(r.out)["state"]) == (0, "killed")
    assert processes_with(marker.encode()) == []


def children(pid):
    """The processes whose parent is `pid`, zombies too."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % entry) as f:
                if entry.isdigit() and int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(entry))
        except OSError:
            pass
    return found


def test_an_end_asked_as_a_job_ends_spares_the_job_its_supervisor_takes_next(runner, tmp_path):
    # One slot: the supervisor that ends the first job goes on to the queued one. An end asked
    # of it (SIGTERM, as a kill asks) after the first job's agent has ended, while its end waits
    # for the store lock, was the first job's alone.
    runner.env["VQ_RUNNER_MAX_JOBS"] = "1"
    gate = tmp_path / "gate"
    first = runner.submit("while [ ! -e '%s' ]; do sleep 0.02; done" % gate)
    second = runner.submit("sleep 0.3; echo second")
    runner.until(first, ("running",))
    supervisor = listed(runner, first)["pid"]
    with open(runner.home / "runner.lock", "rb") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        gate.touch()
        poll(lambda: children(supervisor) == [])  # the agent has ended and been reaped
        os.kill(supervisor, signal.SIGTERM)
    assert runner.wait(first) == (0, "done")
    assert runner.wait(second) == (0, "done")
    assert runner.client("log", "--id", second).out == b"second\n"


def test_lost_supervisor_leftovers_are_found_by_the_jobs_marker(runner):
    marker = "43.%d" % os.getpid()
    job = runner.submit("setsid sleep %s & (set -m; sleep %s &); sleep %s" % ((marker,) * 3))
    poll(lambda: len(processes_with(marker.encode())) >= 3)
    os.kill(listed(runner, job)["pid"], signal.SIGKILL)
    poll(lambda: listed(runner, job)["state"] == "failed")  # any tool settles it
    assert processes_with(marker.encode()) == []


def test_lost_supervisor_spares_another_stores_job_of_the_same_id(runner, tmp_path):
    # Ids are unique within one store only: another home's job that bears the same id is not
    # this job's, and lives on when this job's lost supervisor is settled.
    marker = "46.%d" % os.getpid()
    job = runner.submit("sleep %s" % marker)
    poll(lambda: len(processes_with(marker.encode())) >= 1)
    (tmp_path / "other").mkdir()
    other = Runner(tmp_path / "other")
    assert other.wait(other.submit("true")) == (0, "done")  # makes its store
    twin_marker = "47.%d" % os.getpid()
    starting = other.home / "jobs" / "starting"
    plant(starting / (job + ".log"), b"")
    plant(starting / (job + ".json"), record(job, repo=str(other.repo), agent="/bin/sleep",
                                             args=twin_marker))
    try:
        other.top()  # settles that store: its twin job starts
        poll(lambda: len(processes_with(twin_marker.encode())) >= 1)
        os.kill(listed(runner, job)["pid"], signal.SIGKILL)
        poll(lambda: listed(runner, job)["state"] == "failed")
        assert processes_with(marker.encode()) == []
        assert len(processes_with(twin_marker.encode())) == 1
        assert other.state(job) == "running"
    finally:
        other.client("kill", "--id", job)


def test_a_job_submitted_by_a_job_keeps_running_when_that_job_ends(runner):
    marker = "44.%d" % os.getpid()
    (runner.repo / "outer.sh").write_text(
        "exec '%s' '%s' sleep --args %s >inner.json\n"
        % (os.path.join(RUNNER_BIN, "velquint-runner-submit"), runner.repo, marker))
    outer = runner.submit("sh ./outer.sh")
    assert runner.wait(outer) == (0, "done")
    inner = json.loads((runner.repo / "inner.json").read_text())["id"]
    poll(lambda: processes_with(marker.encode()))  # its agent may start after the outer's end
    time.sleep(0.2)  # time enough for a wrongful SIGTERM to have ended it
    assert runner.state(inner) == "running"
    assert len(processes_with(marker.encode())) == 1
    assert runner.client("kill", "--id", inner).status == 0


def test_lost_job_never_signals_a_group_it_cannot_prove_its_own(runner):
    # A session whose leader has exited while a member lives on, as a shell pipeline leaves
    # one: its group has a number that no process has, as a dead supervisor's number would.
    assert runner.wait(runner.submit("true")) == (0, "done")  # makes the store
    marker = "45.%d" % os.getpid()
    leader = subprocess.Popen(["sh", "-c", "sleep %s & echo $!" % marker],
                              start_new_session=True, stdout=subprocess.PIPE)
    member = int(leader.stdout.readline())
    leader.wait()
    try:
        with open("/proc/sys/kernel/random/boot_id") as f:
            boot = f.read().strip()
        jobs = runner.home / "jobs" / "running"
        plant(jobs / "j7.log", b"")  # nobody holds its lock: the supervisor is gone
        plant(jobs / "j7.json", record("j7", repo=str(runner.repo), agent="true",
                                       pid=leader.pid, boot=boot, pid_start=0, started=1))
        assert listed(runner, "j7")["state"] == "failed"
        assert alive(member)
    finally:
        os.kill(member, signal.SIGKILL)


@needs_strace
@pytest.mark.parametrize("call,error", [("openat", "ENFILE"), ("openat", "EMFILE"),
                                        ("openat", "ENOMEM"), ("openat", "EIO"),
                                        ("flock", "ENOLCK"), ("flock", "EIO")])
@pytest.mark.parametrize("tool", ["top", "submit"])
def test_one_failed_look_at_a_supervisor_decides_nothing(runner, call, error, tool):
    marker = "46.%d" % os.getpid()
    job = runner.submit("sleep %s" % marker)
    runner.until(job, ("running",))
    poll(lambda: processes_with(marker.encode()))
    pids = processes_with(marker.encode())
    log = runner.home / "jobs" / "running" / (job + ".log")
    args = [str(runner.repo), "true"] if tool == "submit" else []
    # The first open or lock of the running job's log fails, by its name or its path.
    subprocess.run(["strace", "-f", "-o", "/dev/null", "-P", log.name, "-P", str(log),
                    "-e", "inject=%s:error=%s:when=1" % (call, error),
                    os.path.join(RUNNER_BIN, "velquint-runner-" + tool)] + args,
                   env=dict(runner.env, ASAN_OPTIONS="detect_leaks=0"), capture_output=True,
                   timeout=60)
    assert runner.state(job) == "running"
    assert all(alive(int(pid)) for pid in pids)
    assert b"supervisor was lost" not in log.read_bytes()


@needs_strace
@pytest.mark.parametrize("call,error", [("openat", "EMFILE"), ("flock", "ENOLCK")])
def test_a_kill_kept_from_its_supervisor_by_failed_looks_asks_again(runner, call, error):
    marker = "48.%d" % os.getpid()
    job = runner.submit("sleep %s" % marker)
    runner.until(job, ("running",))
    poll(lambda: processes_with(marker.encode()))
    log = runner.home / "jobs" / "running" / (job + ".log")
    # The kill's first looks at the supervisor's lock fail, the one before its signal among
    # them: it asks again once a look works, and the job ends killed.
    r = subprocess.run(["strace", "-f", "-o", "/dev/null", "-P", log.name, "-P", str(log),
                        "-e", "inject=%s:error=%s:when=1..3" % (call, error),
                        os.path.join(RUNNER_BIN, "velquint-runner-kill"), job],
                       env=dict(runner.env, ASAN_OPTIONS="detect_leaks=0"), capture_output=True,
                       timeout=60)
    assert (r.returncode, json.loads(r.stdout)["state"]) == (0, "killed"), r
    assert processes_with(marker.encode()) == []


@needs_strace
def test_a_failed_look_for_a_lost_supervisors_processes_decides_nothing(runner):
    marker = "47.%d" % os.getpid()
    job = runner.submit("setsid sleep %s & sleep %s" % (marker, marker))
    poll(lambda: len(processes_with(marker.encode())) == 3)  # the shell and two sleeps
    os.kill(listed(runner, job)["pid"], signal.SIGKILL)
    poll(lambda: len(processes_with(marker.encode())) == 2)  # the agent died with it
    # The process table cannot be read: the job's leftovers are neither proven gone nor ended.
    subprocess.run(["strace", "-f", "-o", "/dev/null", "-P", "/proc",
                    "-e", "inject=openat:error=EMFILE",
                    os.path.join(RUNNER_BIN, "velquint-runner-top")],
                   env=dict(runner.env, ASAN_OPTIONS="detect_leaks=0"), capture_output=True,
                   timeout=60)
    assert runner.state(job) == "running"
    assert len(processes_with(marker.encode())) == 2
    # The next look that works ends them and the job.
    assert listed(runner, job)["state"] == "failed"
    assert processes_with(marker.encode()) == []


def test_a_lost_jobs_process_that_dies_slowly_is_dead_before_the_job_ends(runner, tmp_path):
    # SIGKILLed, a process that holds much memory lives on while the kernel frees it, its
    # environment already gone: the job's slot is free only once it is dead.
    pid_file = tmp_path / "pid"
    job = runner.submit("python3 -c 'import os, time; held = b\"x\" * (512 << 20); "
                        "open(\"%s\", \"w\").write(str(os.getpid())); time.sleep(600)' & wait"
                        % pid_file)
    poll(lambda: pid_file.exists() and pid_file.read_text())
    pid = int(pid_file.read_text())
    os.kill(listed(runner, job)["pid"], signal.SIGKILL)
    poll(lambda: listed(runner, job)["state"] == "failed")  # any tool settles it
    assert not alive(pid)


def test_the_windows_entry_of_a_supervisor_runs_nothing_here(runner, tmp_path):
    # On Windows a supervisor is a process of its own, started as --supervise-local ID; here it
    # is a fork of the tool that launched it, and that entry starts nothing and changes nothing.
    gate = tmp_path / "gate"
    runner.env["VQ_RUNNER_MAX_JOBS"] = "1"
    blocker = runner.submit("while [ ! -e '%s' ]; do sleep 0.02; done" % gate)
    queued = runner.submit("echo ran")
    runner.until(blocker, ["running"])
    program = os.path.join(RUNNER_BIN, os.pardir, "velquint-runner")
    for job in (queued, blocker, "no-such-job"):
        r = subprocess.run([program, "--supervise-local", job], env=runner.env,
                           capture_output=True, timeout=60)
        assert (r.returncode, r.stdout) == (2, b""), r
        assert b"Windows only" in r.stderr
    assert (runner.state(blocker), runner.state(queued)) == ("running", "starting")
    assert runner.client("log", "--id", queued).out == b""
    gate.touch()
    assert runner.wait(queued) == (0, "done")
    assert runner.client("log", "--id", queued).out == b"ran\n"


def idle_listed(runner):
    """The supervisors the lock file lists as waiting for a job."""
    with open(runner.home / "runner.lock", "rb") as lock:
        return [line for line in lock.read().split(b"\n") if line.startswith(b"idle ")]


def test_a_supervisor_whose_jobs_ended_is_handed_the_next_job(runner):
    # One that waits long: each job submitted meanwhile is handed to it, a kill reaches a job
    # so handed, and once it is lost while it waits, the next job gets a supervisor of its own.
    runner.env["VQ_RUNNER_LINGER_MS"] = "600000"
    first = runner.submit("echo first")
    assert runner.wait(first) == (0, "done")
    supervisor = listed(runner, first)["pid"]
    try:
        poll(lambda: idle_listed(runner))
        second = runner.submit("echo second")
        assert runner.wait(second) == (0, "done")
        assert listed(runner, second)["pid"] == supervisor
        assert runner.client("log", "--id", second).out == b"second\n"

        marker = "49.%d" % os.getpid()
        poll(lambda: idle_listed(runner))
        third = runner.submit("sleep %s" % marker)
        poll(lambda: processes_with(marker.encode()))
        assert listed(runner, third)["pid"] == supervisor
        r = runner.client("kill", "--id", third)
        assert (r.status, json.loads(r.out)["state"]) == (0, "killed")
        assert processes_with(marker.encode()) == []

        poll(lambda: idle_listed(runner))
        os.kill(supervisor, signal.SIGKILL)
        poll(lambda: not alive(supervisor))
        fourth = runner.submit("echo fourth")
        assert runner.wait(fourth) == (0, "done")
        assert listed(runner, fourth)["pid"] != supervisor
        assert not (runner.home / (".idle-%d" % supervisor)).exists()
    finally:
        for job in runner.top()["jobs"]:
            if alive(job.get("pid", 0)) and job["pid"] != os.getpid():
                os.kill(job["pid"], signal.SIGKILL)


@pytest.mark.parametrize("linger", ["0", "50"])
def test_a_supervisor_that_no_job_is_handed_to_ends(runner, linger):
    runner.env["VQ_RUNNER_LINGER_MS"] = linger
    job = runner.submit("true")
    assert runner.wait(job) == (0, "done")
    supervisor = listed(runner, job)["pid"]
    poll(lambda: not alive(supervisor))
    assert idle_listed(runner) == []
    assert not [name for name in os.listdir(runner.home) if name.startswith(".idle-")]
