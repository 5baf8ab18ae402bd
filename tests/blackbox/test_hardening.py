"""Hostile input, a job store that changes underneath, and a bad environment."""

import json
import os
import random
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import pytest

from conftest import CLIENT, LAUNCHER, WINDOWS, run_client

NOT_SUPPORTED = (" is not supported in native runner mode (set PIPELINE_BACKEND=http to use "
                 "the HTTP API)")


def decode(line: bytes):
    """Parses a result line whose strings may hold any byte: bytes that are no UTF-8 come back
    as the same bytes through surrogateescape."""
    return json.loads(line.decode("utf-8", "surrogateescape"))


def raw(text: str) -> bytes:
    return text.encode("utf-8", "surrogateescape")


def random_text(rng, valid_utf8):
    if valid_utf8:
        alphabet = ['"', "\\", "\n", "\t", "\x01", "\x1f", "\x7f", "a", " ", "/", "\u00e9",
                    "\u65e5", "\U0001f600", "{", "}", ":", ","]
        return "".join(rng.choice(alphabet) for _ in range(rng.randrange(1, 12))).encode()
    return bytes(rng.randrange(1, 256) for _ in range(rng.randrange(1, 12)))


@pytest.mark.parametrize("seed", range(4))
def test_result_lines_give_back_any_text(store, seed):
    rng = random.Random(seed)
    for i in range(25):
        text = random_text(rng, valid_utf8=i % 2 == 0 or WINDOWS)
        if WINDOWS and (b"\x7f" in text or text.strip(b" ") != text):
            continue
        r = store.run(text, "--id", "x")
        assert r.status == 2
        assert r.out.endswith(b"\n") and r.out.count(b"\n") == 1
        assert raw(decode(r.out)["error"]) == text + NOT_SUPPORTED.encode()

        r = store.run("wait", "--id", text, "--timeout", "0")
        assert r.status == 3 and r.out.count(b"\n") == 1
        line = decode(r.out)
        assert raw(line["id"]) == text
        assert line["status"] == "queue"
        if b"\xff" not in text:  # only then is the line valid UTF-8 too
            if not any(b >= 0x80 for b in text):
                json.loads(r.out)


@pytest.mark.skipif(WINDOWS, reason="uses POSIX renames and links like the reference runner")
def test_store_changing_underneath(store):
    """A writer takes job after job forward through its states, appending to its log, the way
    the runner does, while wait, log and peek run against the jobs: every state seen is one the
    job had, and every log printed is a true slice of the log."""
    stop = threading.Event()
    lock = threading.Lock()
    created = []  # ids the readers may ask for
    contents = {}

    def path(state, job, ending):
        return store.home / "jobs" / state / (job + ending)

    def move(job, old, new):
        os.link(path(old, job, ".log"), path(new, job, ".log"))
        os.rename(path(old, job, ".json"), path(new, job, ".json"))
        os.unlink(path(old, job, ".log"))

    def append(job, state, count):
        for i in range(count):
            line = b"%s line %d %s\n" % (job.encode(), len(contents[job]), b"x" * (i * 37 % 500))
            # Recorded under the same lock as the write, so that a reader can never be shown
            # bytes the test does not know yet.
            with lock:
                with open(path(state, job, ".log"), "ab") as f:
                    f.write(line)
                contents[job] += line
            time.sleep(0)  # let the readers' thread run

    def writer():
        n = 0
        while not stop.is_set():
            job = "s%d" % n
            contents[job] = bytearray()
            store.add(job, "starting", log=b"")
            with lock:
                created.append(job)
            append(job, "starting", 20)
            move(job, "starting", "running")
            append(job, "running", 200)
            move(job, "running", ("done", "failed", "killed")[n % 3])
            n += 1

    thread = threading.Thread(target=writer)
    thread.start()
    rng = random.Random(1)
    rounds = 0
    try:
        start = time.monotonic()
        # At least 3 s and 40 rounds, however slow the machine: no bound on the time.
        while time.monotonic() - start < 3 or rounds < 40:
            with lock:
                if not created:
                    continue
                job = created[-1 - rng.randrange(min(3, len(created)))]
                known_before = len(contents[job])
            args = [["wait", "--id", job, "--timeout", "0"], ["log", "--id", job, "--full"],
                    ["peek", "--id", job], ["log", "--id", job, "--tail", "3"]][rounds % 4]
            r = store.run(*args)
            rounds += 1
            if args[0] == "wait":
                status = json.loads(r.out)["status"]
                assert status in ("starting", "running", "done", "failed", "killed")
                assert r.status == {"done": 0, "failed": 1, "killed": 1}.get(status, 3)
                continue
            assert r.status == 0, r.out
            if r.out.startswith(b'{"ok":true,"id"'):
                # Only a job whose log is not there yet may answer that it has none.
                assert known_before == 0, r.out
                continue
            with lock:
                final = bytes(contents[job])
            text = r.out
            if text not in final:
                text = text[:-1]  # the newline added after an unfinished last line
            assert text in final
            if args[-1] == "--full":
                assert final.startswith(text)
    finally:
        stop.set()
        thread.join()


def test_log_truncated_and_rewritten_while_read(store):
    store.add("t1", "running", log=b"")
    log = store.home / "jobs" / "running" / "t1.log"
    stop = threading.Event()

    def churn():
        big = b"".join(b"line %d\n" % i for i in range(200000))
        while not stop.is_set():
            with open(log, "wb") as f:
                f.write(big)
            with open(log, "r+b") as f:
                f.truncate(len(big) // 3)

    thread = threading.Thread(target=churn)
    thread.start()
    try:
        for i in range(30):
            r = store.run("log", "--id", "t1", *(["--full"] if i % 2 else ["--tail", "50"]),
                          timeout=30)
            assert r.status in (0, 1)
            if r.status == 1:
                assert json.loads(r.out) == {"ok": False, "error": "log could not be read"}
    finally:
        stop.set()
        thread.join()


@pytest.mark.skipif(WINDOWS, reason="POSIX file kinds")
class TestBadEnvironment:
    def test_home_naming_a_file(self, tmp_path):
        home = tmp_path / "file"
        home.write_text("not a folder")
        env = dict(os.environ, VQ_RUNNER_HOME=str(home))
        r = run_client(["wait", "--id", "j1", "--timeout", "0"], env=env)
        assert (r.status, json.loads(r.out)["status"]) == (3, "queue")
        r = run_client(["log", "--id", "j1"], env=env)
        assert (r.status, r.out) == (1, b'{"ok":false,"error":"job not found or still queued"}\n')

    @pytest.mark.parametrize("kind", ["fifo", "dangling", "directory", "device"])
    def test_log_that_is_no_regular_file(self, store, kind):
        store.add("j1", "failed")
        log = store.home / "jobs" / "failed" / "j1.log"
        if kind == "fifo":
            os.mkfifo(log)
        elif kind == "dangling":
            log.symlink_to(store.home / "nowhere")
        elif kind == "directory":
            log.mkdir()
        else:
            log.symlink_to("/dev/zero")
        r = store.run("log", "--id", "j1", "--full", timeout=60)
        assert (r.status, r.out) == (0, b'{"ok":true,"id":"j1","state":"failed","log":""}\n')

    @staticmethod
    def as_nobody(home, *args):
        """Runs the client as user nobody, on a store made by root under `home`; skips the test
        where nobody cannot run the client at all (a checkout in a private folder)."""
        env = dict(os.environ, VQ_RUNNER_HOME=home)
        try:
            probe = subprocess.run(LAUNCHER + [CLIENT, "--dependencies"], env=env, cwd="/",
                                   capture_output=True, user=65534)
        except OSError:
            probe = None
        if probe is None or probe.returncode != 0:
            pytest.skip("user nobody cannot run the client here")
        proc = subprocess.run(LAUNCHER + [CLIENT] + list(args), env=env, cwd="/",
                              capture_output=True, user=65534)
        return proc.returncode, proc.stdout

    @staticmethod
    def make_store(top, mode):
        """A store under `top` with j1 in done and its log, then `top` given `mode`."""
        for state in ("starting", "running", "done", "failed", "killed"):
            os.makedirs(os.path.join(top, "home", "jobs", state))
        with open(os.path.join(top, "home", "jobs", "done", "j1.json"), "w") as f:
            f.write("{}")
        with open(os.path.join(top, "home", "jobs", "done", "j1.log"), "w") as f:
            f.write("secret\n")
        os.chmod(top, mode)
        return os.path.join(top, "home")

    @pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run the client as nobody")
    def test_unreadable_log(self):
        # As root nothing is unreadable: run the client as nobody, on a store it can walk.
        top = tempfile.mkdtemp()
        try:
            home = self.make_store(top, 0o755)
            os.chmod(os.path.join(home, "jobs", "done", "j1.log"), 0)
            status, out = self.as_nobody(home, "log", "--id", "j1")
            if b"not found" in out:
                pytest.skip("nobody cannot reach the store here")
            assert (status, out) == (0, b'{"ok":true,"id":"j1","state":"done","log":""}\n')
        finally:
            shutil.rmtree(top)

    @pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run the client as nobody")
    def test_home_with_no_access(self):
        top = tempfile.mkdtemp()
        try:
            home = self.make_store(top, 0o700)  # root's alone: nobody may not enter
            assert self.as_nobody(home, "log", "--id", "j1") == (
                1, b'{"ok":false,"error":"job not found or still queued"}\n')
            status, out = self.as_nobody(home, "wait", "--id", "j1", "--timeout", "0")
            assert (status, json.loads(out)["status"]) == (3, "queue")
        finally:
            shutil.rmtree(top)

    @pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGSEGV, signal.SIGINT])
    def test_status_of_a_killed_tool(self, tools, sig):
        tools.env["FAKE_TOOL_SIGNAL"] = str(int(sig))
        assert tools.run("purge").status == 128 + sig

    def test_no_zombie_and_tool_outlives_nothing(self, tools):
        proc = subprocess.Popen(LAUNCHER + [CLIENT, "runs"], env=dict(
            tools.env, FAKE_TOOL_LINGER="300"), stdout=subprocess.PIPE)
        deadline = time.monotonic() + 30
        children = []
        while not children and time.monotonic() < deadline:
            time.sleep(0.02)
            children = open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)).read().split()
        assert len(children) == 1
        proc.communicate(timeout=60)
        assert not os.path.exists("/proc/%s" % children[0]) or \
            "Z" not in open("/proc/%s/stat" % children[0]).read().split()[2]
