"""The reference runner held to what a job runner promises: it runs exactly the job that was
submitted, as the user who submitted it, keeps secrets private, ends what it kills and loses no
job to a crash. Through the real tools and the client."""

import fcntl
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

from conftest import RUNNER_BIN, plant, poll, processes_with, record

pytestmark = pytest.mark.skipif(not RUNNER_BIN, reason="the reference runner is not built")

NOBODY = 65534
needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as another user")
STATES = ("starting", "running", "done", "failed", "killed")


def block_queue(runner, tmp_path):
    """Limit 1 and one job holding the slot until the returned gate file is made."""
    runner.env["VQ_RUNNER_MAX_JOBS"] = "1"
    gate = tmp_path / "gate"
    blocker = runner.submit("while [ ! -e '%s' ]; do sleep 0.02; done" % gate)
    runner.until(blocker, ("running",))
    return gate


# ---- a store that is not the user's own --------------------------------------------------

PLANT = """
import json, os, sys
home, marker = sys.argv[1:]
for state in %r:
    os.makedirs(os.path.join(home, "jobs", state))
with open(os.path.join(home, "jobs", "starting", "j1.json"), "w") as f:
    f.write(json.dumps({"id": "j1", "repo": "/", "agent": "sh",
                        "args": '-c "id > %%s"' %% marker}, separators=(",", ":")))
open(os.path.join(home, "jobs", "starting", "j1.log"), "w").close()
""" % (STATES,)


@needs_root
def test_store_planted_by_another_user_is_refused(runner):
    shared = tempfile.mkdtemp()
    os.chmod(shared, 0o1777)  # like /tmp: anybody may make a folder here
    try:
        home = os.path.join(shared, "home")
        marker = os.path.join(shared, "PLANTED")
        subprocess.run([sys.executable, "-c", PLANT, home, marker], user=NOBODY, check=True)
        runner.env["VQ_RUNNER_HOME"] = home
        r = runner.client("run", "--repo", str(runner.repo), "--agent", "true")
        assert r.status == 1
        assert "belongs to another user" in json.loads(r.out)["error"]
        for args in (["runs"], ["kill", "--id", "j1"], ["jump", "--id", "j1"], ["cleanup"]):
            assert runner.client(*args).status == 1, args
        assert os.path.exists(os.path.join(home, "jobs", "starting", "j1.json"))
        assert not os.path.exists(marker)
    finally:
        shutil.rmtree(shared)


SWAP = """
import os, sys, time
link, target, trace = sys.argv[1:]
deadline = time.monotonic() + 60
while "flock(" not in open(trace).read():  # the tool has checked the store, and waits
    assert time.monotonic() < deadline
    time.sleep(0.01)
os.symlink(target, link + ".new")
os.rename(link + ".new", link)
"""


@needs_root
@pytest.mark.skipif(not shutil.which("strace"), reason="needs strace to hold the tool")
def test_home_link_swapped_after_the_check_changes_nothing(runner):
    # The home is reached through a link in a folder that another user controls; that user
    # swaps the link for one to a store of their own while the tool waits for its lock.
    assert runner.wait(runner.submit("true")) == (0, "done")
    shared = tempfile.mkdtemp()
    try:
        os.chown(shared, NOBODY, NOBODY)
        evil = os.path.join(shared, "evil")
        marker = os.path.join(shared, "PLANTED")
        link = os.path.join(shared, "home")
        subprocess.run([sys.executable, "-c", PLANT, evil, marker], user=NOBODY, check=True)
        subprocess.run(["ln", "-s", str(runner.home), link], user=NOBODY, check=True)
        trace = os.path.join(shared, "trace")  # where the other user sees the tool wait
        with open(trace, "w"):
            pass
        os.chmod(trace, 0o644)
        swap = subprocess.Popen([sys.executable, "-c", SWAP, link, evil, trace],
                                user=NOBODY)
        for tool in ("top", "submit"):
            args = [str(runner.repo), "true"] if tool == "submit" else []
            subprocess.run(["strace", "-f", "-o", trace, "-e", "trace=flock",
                            "-e", "inject=flock:delay_enter=1500000:when=1",
                            os.path.join(RUNNER_BIN, "velquint-runner-" + tool)] + args,
                           env=dict(runner.env, VQ_RUNNER_HOME=link), capture_output=True,
                           timeout=60)
            if tool == "top":
                assert swap.wait(timeout=60) == 0
            time.sleep(0.5)  # time enough for a planted job to have run, had it started
            assert not os.path.exists(marker)
            assert os.path.exists(os.path.join(evil, "jobs", "starting", "j1.json"))
    finally:
        shutil.rmtree(shared)


@pytest.mark.parametrize("folder", ["", "jobs", "jobs/starting", "jobs/done"])
def test_store_folder_others_may_write_is_refused(runner, folder):
    assert runner.wait(runner.submit("true")) == (0, "done")
    os.chmod(runner.home / folder, 0o777)
    r = runner.tool("submit", str(runner.repo), "true")
    assert r.status == 1
    assert "may be written by other users" in json.loads(r.out)["error"]
    os.chmod(runner.home / folder, 0o700)


def test_secrets_stay_out_of_the_process_list(runner, tmp_path):
    # The first job's supervisor is started by its own submit, the second's, queued behind it,
    # by the first's supervisor.
    runner.env["VQ_RUNNER_MAX_JOBS"] = "1"
    secret = "s3cret-%d" % os.getpid()
    gate = tmp_path / "gate"
    first = runner.submit("while [ ! -e '%s' ]; do sleep 0.02; done" % gate,
                          "-e", "API_TOKEN=%s-a" % secret)
    second = runner.submit("sleep 30", "-e", "API_TOKEN=%s-b" % secret)
    runner.until(first, ("running",))
    gate.touch()
    runner.until(second, ("running",))
    ps = subprocess.run(["ps", "-eo", "args"], capture_output=True, check=True,
                        user=NOBODY if os.geteuid() == 0 else None)
    assert secret.encode() not in ps.stdout
    assert processes_with(secret.encode()) == []
    # The job itself has it, and a listing names it only.
    [listed] = [j for j in runner.top()["jobs"] if j["id"] == second]
    assert listed["env"] == ["API_TOKEN"] and secret not in json.dumps(listed)


# ---- the same job wherever it starts -----------------------------------------------------

def test_queued_jobs_keep_their_folder_environment_and_umask(runner, tmp_path):
    gate = block_queue(runner, tmp_path)
    jobs = {}
    for name, mask, mode in (("dA", 0o022, "644"), ("dB", 0o027, "640")):
        folder = tmp_path / name
        folder.mkdir()
        env = dict(runner.env, FOO="from-" + name)
        proc = subprocess.run(
            [os.environ["VQ_CLIENT"], "run", "--repo", ".", "--agent", "sh", "--args",
             '-c "echo $PWD $FOO; touch made; stat -c %a made"'],
            env=env, cwd=folder, capture_output=True, preexec_fn=lambda m=mask: os.umask(m))
        assert proc.returncode == 0, proc
        jobs[json.loads(proc.stdout)["id"]] = "%s from-%s\n%s\n" % (folder, name, mode)
    gate.touch()
    for job, expected in jobs.items():
        assert runner.wait(job) == (0, "done")
        assert runner.client("log", "--id", job).out == expected.encode()


def test_repository_that_is_no_folder_is_refused(runner, tmp_path):
    r = runner.tool("submit", str(tmp_path / "nowhere"), "true")
    assert r.status == 2 and json.loads(r.out)["ok"] is False


def test_job_submitted_with_sigchld_ignored_still_fails(runner):
    r = runner.tool("submit", str(runner.repo), "sh", "--args", '-c "exit 3"',
                    preexec_fn=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
    job = json.loads(r.out)["id"]
    assert runner.wait(job) == (1, "failed")
    assert [j["exit"] for j in runner.top()["jobs"] if j["id"] == job] == [3]


# ---- kill and lost supervisors -----------------------------------------------------------

def test_supervisor_killed_ends_its_job_and_everything_it_started(runner):
    marker = "32.%d" % os.getpid()
    job = runner.submit("sleep %s & sleep %s; wait" % (marker, marker))
    runner.until(job, ("running",))
    poll(lambda: len(processes_with(marker.encode())) >= 2)
    [listed] = runner.top()["jobs"]
    os.kill(listed["pid"], signal.SIGKILL)
    # Any runner tool finds the supervisor gone, ends what is left and fails the job.
    poll(lambda: runner.top()["jobs"][0]["state"] == "failed")
    assert processes_with(marker.encode()) == []
    assert b"supervisor was lost" in runner.client("log", "--id", job).out
    r = runner.client("kill", "--id", job)
    assert r.status == 1 and "already ended" in json.loads(r.out)["error"]


@pytest.mark.parametrize("stale", ["boot", "start"])
def test_lost_job_never_signals_a_group_whose_number_was_reused(runner, stale):
    # An unrelated process leads a group of the number a dead supervisor once had: after a
    # restart (another boot id), or as a new process (another start time).
    assert runner.wait(runner.submit("true")) == (0, "done")  # makes the store
    other = subprocess.Popen(["sleep", "60"], start_new_session=True)
    try:
        with open("/proc/sys/kernel/random/boot_id") as f:
            boot = f.read().strip()
        with open("/proc/%d/stat" % other.pid) as f:
            start = int(f.read().rsplit(")", 1)[1].split()[19])
        fields = dict(repo=str(runner.repo), agent="true", pid=other.pid, started=1,
                      boot="another-boot" if stale == "boot" else boot,
                      pid_start=start if stale == "boot" else start + 1)
        jobs = runner.home / "jobs" / "running"
        plant(jobs / "j7.log", b"")
        plant(jobs / "j7.json", record("j7", **fields))
        assert {j["id"]: j["state"] for j in runner.top()["jobs"]}["j7"] == "failed"
        assert other.poll() is None  # still alive: not ours to end
    finally:
        other.kill()
        other.wait()


@pytest.mark.skipif(not shutil.which("strace"), reason="needs strace to stop the kill tool")
def test_interrupted_kill_is_finished_and_keeps_the_slot_until_then(runner, tmp_path):
    runner.env["VQ_RUNNER_MAX_JOBS"] = "1"
    marker = "33.%d" % os.getpid()
    job = runner.submit("trap '' TERM; sleep %s" % marker)  # the sleep ignores TERM too
    runner.until(job, ("running",))
    poll(lambda: processes_with(marker.encode()))
    # The kill tool dies at its first pause, after it has asked for the kill.
    subprocess.run(["strace", "-f", "-o", "/dev/null", "-e", "trace=clock_nanosleep,nanosleep",
                    "-e", "inject=clock_nanosleep,nanosleep:signal=KILL",
                    os.path.join(RUNNER_BIN, "velquint-runner-kill"), job],
                   env=dict(runner.env, ASAN_OPTIONS="detect_leaks=0"), capture_output=True,
                   timeout=60)
    queued = runner.submit("true")
    # The kill is carried out all the same (SIGKILL after the grace), and the queued job gets
    # the slot only once nothing of the killed one is left.
    poll(lambda: runner.state(queued) != "starting", seconds=60)
    assert processes_with(marker.encode()) == []
    assert runner.wait(job, 0) == (1, "killed")
    assert runner.wait(queued) == (0, "done")
    r = runner.client("kill", "--id", job)
    assert r.status == 1 and "already ended as killed" in json.loads(r.out)["error"]


def test_jump_past_the_highest_priority_is_refused(runner, tmp_path):
    gate = block_queue(runner, tmp_path)
    first = runner.submit("true", "--priority", "9223372036854775807")
    other = runner.submit("true")
    r = runner.client("jump", "--id", other)
    assert r.status == 1 and "highest priority" in json.loads(r.out)["error"]
    r = runner.client("jump", "--id", first)
    assert (r.status, json.loads(r.out)["priority"]) == (0, 9223372036854775807)
    gate.touch()
    assert runner.wait(other) == (0, "done")


# ---- crashes -----------------------------------------------------------------------------

# What a power loss leaves of a record: nothing, or the file's new length padded with NUL bytes
# after what an older write had left.
@pytest.mark.parametrize("damage", [lambda text: b"", lambda text: text + b"\0" * 40,
                                    lambda text: text[:-1] + b" \n", lambda text: text + b"\n"])
def test_unreadable_record_is_failed_where_every_tool_sees_it(runner, tmp_path, damage):
    gate = block_queue(runner, tmp_path)
    queued = runner.submit("true")
    path = runner.home / "jobs" / "starting" / (queued + ".json")
    path.write_bytes(damage(path.read_bytes()))
    listed = {j["id"]: j["state"] for j in runner.top()["jobs"]}
    assert listed[queued] == "failed"
    assert runner.wait(queued, 0) == (1, "failed")
    assert b"could not be read" in runner.client("log", "--id", queued).out
    gate.touch()
    assert queued in json.loads(runner.client("cleanup").out)["ids"]


def test_a_finished_record_of_nul_bytes_is_listed_unreadable_in_its_state(runner):
    job = runner.submit("true")
    assert runner.wait(job) == (0, "done")
    path = runner.home / "jobs" / "done" / (job + ".json")
    plant(path, b"\0" * path.stat().st_size)  # its data never reached the disk
    answer = runner.top()
    assert answer["counts"]["done"] == 1
    assert answer["jobs"] == [{"state": "done", "id": job, "unreadable": True}]
    table = runner.tool("top", "--once").out.decode().splitlines()
    assert table[0].startswith("limit 4, 0 running, 0 queued, 1 ended")
    assert table[2].split()[:2] == [job, "done"] and "cannot be read" in table[2]
    assert runner.wait(job, 0) == (0, "done")


@pytest.mark.parametrize("tool", ["top", "prune", "register --dry-run", "jump nope",
                                  "kill nope", "submit"])
def test_any_tool_repairs_what_a_crash_left(runner, tool):
    assert runner.wait(runner.submit("true")) == (0, "done")  # makes the store
    jobs = runner.home / "jobs"
    # Planted holding the store lock, as a runner process that crashed held it: the job's end
    # may still hold it, and a holding that ends takes what the folders hold then for its own.
    with open(runner.home / "runner.lock", "rb") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        # A submit that died after saving its record, before starting the job.
        plant(jobs / "starting" / "j100.log", b"")
        plant(jobs / "starting" / "j100.json", record("j100", repo=str(runner.repo), agent="true"))
        # A supervisor that died between writing the end into its record and moving it.
        plant(jobs / "running" / "j101.json", record("j101", repo="/", agent="false", finished=5,
                                                     exit=1))
        # A submit that died before its record, a write that died before its rename.
        plant(jobs / "starting" / "j102.log", b"")
        plant(runner.home / "tmp" / "j103.json.tmp", b"{")
        # A move that died between linking the log and removing the old link.
        plant(jobs / "done" / "j104.log", b"out\n")
        plant(jobs / "done" / "j104.json", record("j104", repo="/", agent="true", finished=1))
        os.link(jobs / "done" / "j104.log", jobs / "running" / "j104.log")
        # A start that died between naming its supervisor and moving its job; a move that died
        # while the old record kept its second name.
        plant(jobs / "running" / ".j105.run", b"4242 1 1 old-boot\n")
        plant(jobs / "running" / ".j106.json.old.tmp", record("j106", repo="/", agent="true"))

    name, *args = tool.split()
    if name == "submit":
        args = [str(runner.repo), "true"]
    runner.tool(name, *args)
    assert runner.wait("j100") == (0, "done")
    assert not (jobs / "running" / "j104.log").exists()
    assert not (jobs / "running" / ".j105.run").exists()
    assert not (jobs / "running" / ".j106.json.old.tmp").exists()
    assert not (jobs / "starting" / "j102.log").exists()
    assert not (runner.home / "tmp" / "j103.json.tmp").exists()
    if name != "prune":  # which removes finished jobs
        assert json.loads((jobs / "failed" / "j101.json").read_text())["exit"] == 1
        assert (jobs / "done" / "j104.log").read_bytes() == b"out\n"


@pytest.mark.skipif(not shutil.which("strace"), reason="needs strace")
def test_a_tool_killed_holding_the_lock_leaves_the_next_one_a_repair(runner):
    assert runner.wait(runner.submit("true")) == (0, "done")  # makes the store
    # Killed as it names the new record, written before the lock: its log made, the lock held.
    subprocess.run(["strace", "-f", "-o", "/dev/null", "-e",
                    "inject=linkat,rename,renameat,renameat2:signal=KILL:when=1",
                    os.path.join(RUNNER_BIN, "velquint-runner-submit"), str(runner.repo), "true",
                    "--output-json"], env=runner.env, capture_output=True, timeout=60)
    starting = runner.home / "jobs" / "starting"
    assert [name for name in os.listdir(starting) if name.endswith(".log")]
    runner.tool("jump", "nope")
    assert os.listdir(starting) == []


def test_top_lists_each_job_once_while_jobs_move(runner):
    runner.env["VQ_RUNNER_MAX_JOBS"] = "2"
    jobs = [runner.submit("true") for _ in range(12)]
    for _ in range(20):
        listed = [j["id"] for j in runner.top()["jobs"]]
        assert len(listed) == len(set(listed)) == 12
    for job in jobs:
        assert runner.wait(job) == (0, "done")
