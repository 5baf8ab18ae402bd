"""Registration with the Task Scheduler, the Windows runner under wine. Wine's Task Scheduler runs
no task, so a fake schtasks (a copy of the fake tool, first on PATH) records the command lines the
register tool gives it, and answers as it is told: the exact /Create, /Query and /Delete lines, a
task name that is safe and tells homes apart, the program's path and the home quoted for the
task's command, and the refusals when schtasks fails. The task's command itself is then run as the
Task Scheduler would run it, with no home in its environment, at a clock set by VQ_RUNNER_NOW
(the Windows runner's test clock, as faketime sets the POSIX runner's): the schedule of that home
fires."""

import json
import os
import re
import shutil
import subprocess

import pytest

from conftest import CLIENT, FAKE_TOOL, LAUNCHER, WINDOWS, base_env, native_path
from conftest import WINDOWS_RUNNER_BIN as RUNNER_BIN  # the POSIX suites' RUNNER_BIN is unset


def runner_folder():
    """Where the Windows runner's programs are: RUNNER_BIN or the folder above it."""
    for folder in (RUNNER_BIN, os.path.join(RUNNER_BIN or "", "..")):
        if folder and os.path.exists(os.path.join(folder, "velquint-runner.exe")):
            return os.path.realpath(folder)
    return None


FOLDER = runner_folder() if WINDOWS and RUNNER_BIN else None
pytestmark = pytest.mark.skipif(not FOLDER, reason="the Windows runner under wine")

TASK_NAME = re.compile(r"^velquint-runner-tick_[A-Za-z0-9._-]+_[0-9a-f]{16}$")
NOT_FOUND = "ERROR: The system cannot find the file specified."


class Scheduler:
    """The register tool with a fake schtasks first on PATH, for a home with a blank in it."""

    def __init__(self, tmp_path, home_name="my home"):
        self.tmp_path = tmp_path
        self.fake = tmp_path / "fake"
        self.fake.mkdir(exist_ok=True)
        shutil.copy(FAKE_TOOL, self.fake / "schtasks.exe")
        self.log = tmp_path / "schtasks.log"
        self.home = tmp_path / home_name / "runner"
        self.env = base_env()
        self.env["WINEPATH"] = native_path(self.fake) + ";" + native_path(FOLDER)
        self.env["FAKE_TOOL_LOG"] = native_path(self.log)
        self.env["VQ_RUNNER_HOME"] = native_path(self.home)

    def register(self, *flags, **env):
        """Runs the register tool; its answer, status and the schtasks calls it made."""
        if self.log.exists():
            self.log.unlink()
        tool = os.path.join(FOLDER, "velquint-runner-register.exe")
        command = [tool] if os.path.exists(tool) else [
            os.path.join(FOLDER, "velquint-runner.exe"), "register"]
        with open(self.tmp_path / "stderr", "wb") as err:  # wine: never a pipe
            proc = subprocess.run(LAUNCHER + command + list(flags) + ["--output-json"],
                                  env=dict(self.env, **env), stdout=subprocess.PIPE, stderr=err,
                                  stdin=subprocess.DEVNULL, timeout=120)
        return proc.returncode, json.loads(proc.stdout), self.calls()

    def calls(self):
        """[[argument, ...], ...], each call's arguments as schtasks split its command line."""
        if not self.log.exists():
            return []
        calls = []
        for line in self.log.read_text().splitlines():
            words = line.split(" ")[1:]
            calls.append([bytes.fromhex(w.rstrip(".")).decode() for w in words
                          if w != "-" and not w.startswith("cmdline:")])
        return calls


@pytest.fixture
def scheduler(tmp_path):
    return Scheduler(tmp_path)


def program_path():
    return native_path(os.path.join(FOLDER, "velquint-runner.exe"))


def test_register_status_and_removal_give_schtasks_these_command_lines(scheduler):
    home = native_path(scheduler.home)
    status, answer, calls = scheduler.register()
    assert status == 0 and answer["ok"] and answer["registered"] and answer["changed"], answer
    task = answer["task"]
    assert TASK_NAME.match(task) and len(task) < 200, task
    # The program whichever name registered, quoted for the blank; the home as an argument, since
    # a task runs no shell that could set a variable.
    command = '"%s" --tick --home "%s"' % (program_path(), home)
    assert answer["home"] == home and answer["line"] == command
    assert calls == [["/Create", "/SC", "MINUTE", "/TN", task, "/TR", command, "/F"]]

    status, answer, calls = scheduler.register("--dry-run")
    assert status == 0 and answer["registered"] and answer["installed"], answer
    assert answer["task"] == task and answer["schedules"] == []
    assert calls == [["/Query", "/TN", task]]

    status, answer, calls = scheduler.register("--unregister")
    assert status == 0 and answer["removed"] and not answer["installed"], answer
    assert calls == [["/Query", "/TN", task], ["/Delete", "/TN", task, "/F"]]


def test_a_home_that_ends_in_a_backslash_reaches_the_task_whole(tmp_path):
    scheduler = Scheduler(tmp_path)
    home = native_path(scheduler.home) + "\\"
    status, answer, calls = scheduler.register(VQ_RUNNER_HOME=home)
    assert status == 0, answer
    # Doubled before the closing quote, so that the runner reads one backslash and the quote.
    assert answer["line"] == '"%s" --tick --home "%s\\"' % (program_path(), home)
    assert calls[0][6] == answer["line"]


def test_a_home_with_a_percent_sign_is_refused(tmp_path):
    # The Task Scheduler would read %TEMP% as a variable, and tick another home.
    scheduler = Scheduler(tmp_path, home_name="100%TEMP%")
    status, answer, calls = scheduler.register()
    assert status == 1 and "%" in answer["error"] and calls == [], answer


def test_task_names_tell_homes_apart(tmp_path):
    names = {}
    for home in ("a\\b", "a_b", "a b", "A\\B", "\u00e9t\u00e9", "\u00e8t\u00e8"):
        scheduler = Scheduler(tmp_path)
        status, answer, _ = scheduler.register(
            "--dry-run", VQ_RUNNER_HOME=native_path(tmp_path) + "\\" + home)
        assert status == 0 and TASK_NAME.match(answer["task"]), answer
        names[home] = answer["task"]
    assert len(set(names.values())) == len(names), names
    # The same home, the same task, every time.
    again = Scheduler(tmp_path).register(
        "--dry-run", VQ_RUNNER_HOME=native_path(tmp_path) + "\\a b")[1]["task"]
    assert again == names["a b"]


@pytest.mark.parametrize("flags,exit_status,said,expected", [
    # schtasks' refusal is the tool's, in schtasks' words.
    ((), 1, "ERROR: Access is denied.", "failed to create the task"),
    # It answers 1 for a task that is not there: not registered, nothing to remove.
    (("--dry-run",), 1, NOT_FOUND, {"registered": False, "installed": False}),
    (("--unregister",), 1, NOT_FOUND, {"removed": False, "installed": False}),
    # Any other failure says nothing of the task: refused.
    (("--dry-run",), 5, "ERROR: Access is denied.", "failed to look for the task"),
    (("--unregister",), 5, "ERROR: Access is denied.", "failed to look for the task"),
])
def test_schtasks_failures(scheduler, flags, exit_status, said, expected):
    status, answer, calls = scheduler.register(*flags, FAKE_TOOL_EXIT=str(exit_status),
                                               FAKE_TOOL_STDERR=said)
    if isinstance(expected, str):
        assert status == 1 and not answer["ok"], answer
        assert expected in answer["error"] and said in answer["error"]
        assert answer["error"].startswith("schtasks failed")
    else:
        assert status == 0 and answer["ok"], answer
        assert {k: answer[k] for k in expected} == expected
    # Nothing is deleted that schtasks did not find.
    assert all(call[0] != "/Delete" for call in calls)


def test_the_tasks_command_fires_the_schedules_of_its_home(scheduler, tmp_path):
    repo = tmp_path / "repo"
    repo.mkdir()
    env = dict(scheduler.env, TZ="UTC0")
    status, answer, _ = scheduler.register()
    assert status == 0, answer
    start = 1798761600  # 2027-01-01 00:00 UTC, a Friday
    r = subprocess.run(LAUNCHER + [CLIENT, "run", "--repo", native_path(repo), "--agent",
                                   "schtasks", "--schedule", "*/10 * * * *"],
                       env=dict(env, VQ_RUNNER_NOW=str(start)), capture_output=True, timeout=120)
    submitted = json.loads(r.stdout)
    assert r.returncode == 0 and submitted["next"] == start + 600, submitted
    # As the Task Scheduler runs it: the command line alone, with no home in the environment.
    launch = os.environ["VQ_LAUNCH"]
    tick_env = {k: v for k, v in env.items() if k != "VQ_RUNNER_HOME"}
    units = answer["line"].encode("utf-16-le")
    tick_env["VQ_LAUNCH_LINE"] = "".join("%02x%02x" % (units[i], units[i + 1])
                                         for i in range(0, len(units), 2))
    tick_env["VQ_RUNNER_NOW"] = str(start + 605)
    with open(tmp_path / "tick-stderr", "wb") as err:
        tick = subprocess.run(LAUNCHER + [launch], env=tick_env, stdout=subprocess.PIPE,
                              stderr=err, timeout=120)
    assert (tick.returncode, tick.stdout) == (0, b"")  # quiet
    r = subprocess.run(LAUNCHER + [CLIENT, "runs"], env=dict(env, VQ_RUNNER_NOW=str(start + 610)),
                       capture_output=True, timeout=120)
    jobs = [job for job in json.loads(r.stdout)["jobs"] if job.get("schedule") == submitted["id"]]
    assert len(jobs) == 1 and jobs[0]["due"] == start + 600, jobs
