"""Black-box harness: runs the built client as a script would.

The client comes from VQ_CLIENT, started through the launcher prefix in VQ_LAUNCHER (empty
natively, "wine" for the Windows build). Fake runner tools are copies of VQ_FAKE_TOOL under
the six tool names, in a temp folder first on PATH; each records the arguments it received.
"""

import os
import pathlib
import json
import shutil
import subprocess
import time
from dataclasses import dataclass

import pytest

CLIENT = os.environ["VQ_CLIENT"]
FAKE_TOOL = os.environ["VQ_FAKE_TOOL"]
LAUNCHER = os.environ.get("VQ_LAUNCHER", "").split()
WINDOWS = CLIENT.endswith(".exe")
EXE = ".exe" if WINDOWS else ""

TOOL_NAMES = [
    "velquint-runner-submit",
    "velquint-runner-jump",
    "velquint-runner-kill",
    "velquint-runner-top",
    "velquint-runner-register",
    "velquint-runner-prune",
]

# Variables that steer the client or the fake tools; never inherited from the caller.
OWN_VARIABLES = ("VQ_RUNNER_HOME", "LOCALAPPDATA", "PIPELINE_BACKEND", "WINEPATH")


def native_path(path) -> str:
    """A path as the client under test names it: under wine, Unix paths live on drive Z:."""
    return "Z:" + str(path).replace("/", "\\") if WINDOWS else str(path)


@dataclass
class Result:
    status: int
    out: bytes
    err: bytes

    @property
    def text(self) -> str:
        return self.out.decode("utf-8", "surrogateescape")


def base_env() -> dict:
    env = {k: v for k, v in os.environ.items()
           if k not in OWN_VARIABLES and not k.startswith("FAKE_TOOL_")}
    return env


# Under wine, a new process now and then dies in wine's own start-up, before a line of it runs,
# mostly on a busy machine: CreateProcess then fails with ERROR_INTERNAL_ERROR (1359). The tool
# never ran, so nothing happened, and the command is run again. Windows itself does not fail so.
WINE_START_FAILURE = b": error 1359\n"
WINE_START_TRIES = 3


def run_client(args, env=None, cwd=None, timeout=60) -> Result:
    """Runs the client with `args` (str or bytes each) and returns status and both streams."""
    command = LAUNCHER + [CLIENT] + list(args)
    for _ in range(WINE_START_TRIES):
        proc = subprocess.run(command, env=env if env is not None else base_env(), cwd=cwd,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        wine_failed = (WINDOWS and proc.returncode == 127 and b"CreateProcess" in proc.stderr
                       and proc.stderr.endswith(WINE_START_FAILURE))
        if not wine_failed:
            break
    return Result(proc.returncode, proc.stdout, proc.stderr)


class Tools:
    """Six fake runner tools in one folder, and what they were called with."""

    def __init__(self, folder: pathlib.Path):
        self.folder = folder
        self.log = folder / "calls.log"
        folder.mkdir()
        for name in TOOL_NAMES:
            shutil.copy(FAKE_TOOL, folder / (name + EXE))
        self.env = base_env()
        if WINDOWS:
            self.env["WINEPATH"] = native_path(folder)
        else:
            self.env["PATH"] = str(folder) + os.pathsep + self.env.get("PATH", "")
        self.env["FAKE_TOOL_LOG"] = native_path(self.log)

    def output(self, data: bytes, repeat: int = 1):
        path = self.folder / "stdout.bin"
        path.write_bytes(data)
        self.env["FAKE_TOOL_STDOUT"] = native_path(path)
        self.env["FAKE_TOOL_REPEAT"] = str(repeat)

    def run(self, *args, **kwargs) -> Result:
        return run_client(list(args), env=self.env, **kwargs)

    def calls(self):
        """[(tool name, [argument bytes, ...]), ...] in call order."""
        if not self.log.exists():
            return []
        calls = []
        for line in self.log.read_text().splitlines():
            words = line.split(" ")
            args = []
            for word in words[1:]:
                if word == "-" or word.startswith("cmdline:"):
                    continue
                args.append(bytes.fromhex(word.rstrip(".")))
            calls.append((words[0], args))
        return calls

    def only_call(self):
        calls = self.calls()
        assert len(calls) == 1, calls
        return calls[0]


@pytest.fixture
def tools(tmp_path):
    return Tools(tmp_path / "tools")


class Store:
    """A job store laid out in a temp folder, selected through VQ_RUNNER_HOME."""

    def __init__(self, home: pathlib.Path):
        self.home = home
        for state in ("starting", "running", "done", "failed", "killed"):
            (home / "jobs" / state).mkdir(parents=True)
        self.env = base_env()
        self.env["VQ_RUNNER_HOME"] = native_path(home)

    def add(self, job_id: str, state: str, log=None):
        folder = self.home / "jobs" / state
        (folder / (job_id + ".json")).write_text('{"id":"%s"}\n' % job_id)
        if log is not None:
            (folder / (job_id + ".log")).write_bytes(log)

    def move(self, job_id: str, old: str, new: str):
        for ending in (".json", ".log"):
            source = self.home / "jobs" / old / (job_id + ending)
            if source.exists():
                os.replace(source, self.home / "jobs" / new / (job_id + ending))

    def run(self, *args, **kwargs) -> Result:
        return run_client(list(args), env=self.env, **kwargs)


@pytest.fixture
def store(tmp_path):
    return Store(tmp_path / "home")


# The runner under test. The Windows build (its tools .exe copies) has a suite of its own,
# test_windows_runner.py; the POSIX runner's suites drive theirs through POSIX paths, signals
# and /proc, and see RUNNER_BIN unset.
_RUNNER_BIN = os.environ.get("VQ_RUNNER_BIN")
WINDOWS_RUNNER_BIN = (_RUNNER_BIN if _RUNNER_BIN and
                      os.path.exists(os.path.join(_RUNNER_BIN, "velquint-runner.exe")) else None)
RUNNER_BIN = None if WINDOWS_RUNNER_BIN else _RUNNER_BIN


class Runner:
    """The real client with the reference runner's six tools first on PATH, on a fresh store."""

    def __init__(self, tmp_path):
        self.home = tmp_path / "home"
        self.repo = tmp_path / "repo"
        self.repo.mkdir()
        self.env = base_env()
        self.env["VQ_RUNNER_HOME"] = str(self.home)
        self.env["PATH"] = RUNNER_BIN + os.pathsep + self.env["PATH"]

    def client(self, *args, **kwargs):
        return run_client(list(args), env=self.env, **kwargs)

    def submit(self, script, *extra):
        r = self.client("run", "--repo", str(self.repo), "--agent", "sh",
                        "--args", '-c "%s"' % script.replace('"', '\\"'), *extra)
        assert r.status == 0, r
        return json.loads(r.out)["id"]

    def wait(self, job_id, timeout=30):
        r = self.client("wait", "--id", job_id, "--timeout", str(timeout))
        return r.status, json.loads(r.out)["status"]

    def state(self, job_id):
        return self.wait(job_id, timeout=0)[1]

    def until(self, job_id, states, seconds=30):
        deadline = time.monotonic() + seconds
        while self.state(job_id) not in states:
            assert time.monotonic() < deadline, "job %s never reached %s" % (job_id, states)
            time.sleep(0.05)

    def top(self):
        return json.loads(self.client("runs").out)

    def tool(self, name, *args, **kwargs):
        """Runs one runner tool directly, as the client would start it."""
        kwargs.setdefault("timeout", 60)
        proc = subprocess.run([os.path.join(RUNNER_BIN, "velquint-runner-" + name)] + list(args),
                              env=self.env, capture_output=True, **kwargs)
        return Result(proc.returncode, proc.stdout, proc.stderr)


@pytest.fixture
def runner(tmp_path):
    r = Runner(tmp_path)
    yield r
    if (r.home / "jobs").exists():
        for job in r.top().get("jobs", []):
            if job["state"] in ("starting", "running"):
                r.client("kill", "--id", job["id"])


def processes_with(marker):
    found = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    if marker in f.read():
                        found.append(pid)
            except OSError:
                pass
    return found


def record(job_id, **fields):
    """A job record as the runner writes it: compact JSON on one line."""
    return json.dumps(dict(id=job_id, **fields), separators=(",", ":")) + "\n"


def plant(path, data):
    """Puts a file in the store whole, as a crash leaves it: a runner process settling the store
    meanwhile must never read it half-written, which it would rightly take for a damaged one."""
    temp = path.parent.parent.parent / (".plant-" + path.name)  # beside jobs/, not in a state
    temp.write_bytes(data.encode() if isinstance(data, str) else data)
    os.replace(temp, path)


def poll(condition, seconds=60):
    """Waits until `condition` holds, failing the test after `seconds`."""
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "condition never held"
        time.sleep(0.02)
