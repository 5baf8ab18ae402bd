"""The job store watched: wait that ends when the job does, and log --follow, against a store
the test changes the way the runner does (natively and under wine)."""

import os
import subprocess
import threading
import time

import pytest

from conftest import CLIENT, LAUNCHER


def wait_line(job_id, status):
    return b'{"ok":true,"id":"%s","status":"%s","finished":true}\n' % (job_id.encode(),
                                                                     status.encode())


class Follower:
    """A client started in the background, its standard output gathered by a thread."""

    def __init__(self, store, *args):
        self.proc = subprocess.Popen(LAUNCHER + [CLIENT] + list(args), env=store.env,
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.lock = threading.Lock()
        self.out = b""
        self.reader = threading.Thread(target=self._read)
        self.reader.start()

    def _read(self):
        while True:
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                return
            with self.lock:  # recorded before anyone can look
                self.out += chunk

    def until(self, expected, seconds=60):
        """Waits until the output is `expected` (it must never be anything but a prefix)."""
        deadline = time.monotonic() + seconds
        while True:
            with self.lock:
                out = self.out
            assert expected.startswith(out) or out == expected, out
            if out == expected:
                return
            assert time.monotonic() < deadline, "the client never printed %r" % expected
            time.sleep(0.02)

    def end(self):
        status = self.proc.wait(timeout=60)
        self.reader.join()
        return status, self.out


def append(store, state, job_id, data):
    with open(store.home / "jobs" / state / (job_id + ".log"), "ab") as f:
        f.write(data)


def move(store, job_id, old, new):
    """The runner's move: the log linked into the new folder, the record renamed, the old log
    unlinked."""
    jobs = store.home / "jobs"
    os.link(jobs / old / (job_id + ".log"), jobs / new / (job_id + ".log"))
    os.rename(jobs / old / (job_id + ".json"), jobs / new / (job_id + ".json"))
    os.unlink(jobs / old / (job_id + ".log"))


# ---- wait -------------------------------------------------------------------------------

def test_wait_ends_on_a_record_moved_during_the_wait(store):
    store.add("j1", "running", log=b"")
    waiter = Follower(store, "wait", "--id", "j1", "--timeout", "60")
    move(store, "j1", "running", "done")
    assert waiter.end() == (0, wait_line("j1", "done"))


def test_wait_ends_on_a_state_folder_made_during_the_wait(store):
    os.rmdir(store.home / "jobs" / "failed")
    store.add("j1", "running", log=b"")
    waiter = Follower(store, "wait", "--id", "j1", "--timeout", "60")
    (store.home / "jobs" / "failed").mkdir()
    move(store, "j1", "running", "failed")
    assert waiter.end() == (1, wait_line("j1", "failed"))


def test_timeout_comes_no_earlier_while_other_jobs_move(store):
    store.add("j1", "running")
    stop = threading.Event()

    def churn():
        n = 0
        while not stop.is_set():
            store.add("k%d" % n, "running", log=b"x")
            move(store, "k%d" % n, "running", "done")
            n += 1
    thread = threading.Thread(target=churn)
    thread.start()
    try:
        start = int(time.time())
        r = Follower(store, "wait", "--id", "j1", "--timeout", "2").end()
        # Whole seconds of the clock, as the once-a-second loop counts them.
        assert int(time.time()) - start >= 2
    finally:
        stop.set()
        thread.join()
    assert r == (3, b'{"ok":true,"id":"j1","status":"running","finished":false,"timeout":true}\n')


# ---- log --follow -----------------------------------------------------------------------

@pytest.mark.parametrize("end,status", [("done", 0), ("failed", 1), ("killed", 1)])
def test_follow_prints_the_log_across_moves_and_ends_with_the_job(store, end, status):
    store.add("j1", "starting", log=b"first line\n")
    follower = Follower(store, "log", "--id", "j1", "--follow")
    follower.until(b"first line\n")
    move(store, "j1", "starting", "running")
    append(store, "running", "j1", b"second \x00 line\n")
    follower.until(b"first line\nsecond \x00 line\n")
    append(store, "running", "j1", b"unfinished")
    move(store, "j1", "running", end)
    # The newline after the unfinished last line comes at the end only.
    assert follower.end() == (status, b"first line\nsecond \x00 line\nunfinished\n")


@pytest.mark.parametrize("args,first", [(["--tail", "3"], b"c\nd\ne\n"),
                                        (["--full"], b"a\nb\nc\nd\ne\n"),
                                        (["--tail", "3", "--full"], b"c\nd\ne\n")])
def test_follow_starts_as_log_prints(store, args, first):
    store.add("j1", "running", log=b"a\nb\nc\nd\ne\n")
    follower = Follower(store, "log", "--id", "j1", *args, "--follow")
    follower.until(first)
    append(store, "running", "j1", b"f\n")
    follower.until(first + b"f\n")
    move(store, "j1", "running", "done")
    assert follower.end() == (0, first + b"f\n")


def test_peek_passes_follow_on(store):
    store.add("j1", "running", log=b"".join(b"%d\n" % i for i in range(100)))
    follower = Follower(store, "peek", "--id", "j1", "--follow")
    tail = b"".join(b"%d\n" % i for i in range(40, 100))
    follower.until(tail)
    move(store, "j1", "running", "failed")
    assert follower.end() == (1, tail)


def test_follow_reopens_a_log_that_is_another_file_in_the_new_folder(store):
    store.add("j1", "running", log=b"one\n")
    follower = Follower(store, "log", "--id", "j1", "--follow")
    follower.until(b"one\n")
    jobs = store.home / "jobs"
    # A runner that copies the log: the new folder holds another file, with more in it.
    (jobs / "done" / "j1.log").write_bytes(b"one\ntwo\n")
    os.rename(jobs / "running" / "j1.json", jobs / "done" / "j1.json")
    os.unlink(jobs / "running" / "j1.log")
    assert follower.end() == (0, b"one\ntwo\n")


def test_follow_waits_for_a_log_to_appear(store):
    store.add("j1", "starting")
    follower = Follower(store, "log", "--id", "j1", "--follow")
    append(store, "starting", "j1", b"late\n")
    follower.until(b"late\n")
    move(store, "j1", "starting", "done")
    assert follower.end() == (0, b"late\n")


@pytest.mark.parametrize("end,status", [("done", 0), ("killed", 1)])
def test_follow_of_a_job_that_ends_without_a_log(store, end, status):
    store.add("j1", "running")
    follower = Follower(store, "log", "--id", "j1", "--follow")
    os.rename(store.home / "jobs" / "running" / "j1.json",
              store.home / "jobs" / end / "j1.json")
    assert follower.end() == (status, b'{"ok":true,"id":"j1","state":"%s","log":""}\n' %
                              end.encode())


def test_follow_of_an_unknown_job(store):
    r = Follower(store, "log", "--id", "nope", "--follow").end()
    assert r == (1, b'{"ok":false,"error":"job not found or still queued"}\n')
