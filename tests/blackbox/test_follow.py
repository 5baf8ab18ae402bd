"""The job store watched: wait that ends when the job does, and log --follow, against a store
the test changes the way the runner does (natively and under wine)."""

import contextlib
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import pytest

from conftest import CLIENT, LAUNCHER, WINDOWS, run_client

linux_only = pytest.mark.skipif(WINDOWS, reason="inotify, /proc, pipes and strace: Linux only")
needs_strace = pytest.mark.skipif(WINDOWS or not shutil.which("strace"),
                                  reason="needs strace (Linux) to hold a system call back")


def wait_line(job_id, status):
    return b'{"ok":true,"id":"%s","status":"%s","finished":true}\n' % (job_id.encode(),
                                                                     status.encode())


STARTED = []


def end_group(proc):
    """Ends a client, with what runs it (strace) where it has a session of its own: a client
    that a killed strace leaves behind would hold its reader's pipe, and pytest, for ever."""
    if proc.poll() is None:
        try:
            if os.getpgid(proc.pid) == proc.pid:
                os.killpg(proc.pid, signal.SIGKILL)
            else:
                proc.kill()
        except ProcessLookupError:
            pass
        proc.wait()


@pytest.fixture(autouse=True)
def no_follower_left():
    """A follower that a failed test left running is ended, so that it holds nothing."""
    yield
    while STARTED:
        end_group(STARTED.pop())


class Follower:
    """A client started in the background, its standard output gathered by a thread."""

    def __init__(self, store, *args, env=None, prefix=()):
        self.errors = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(list(prefix) + LAUNCHER + [CLIENT] + list(args),
                                     env=env or store.env, stdout=subprocess.PIPE,
                                     stderr=self.errors, stdin=subprocess.DEVNULL,
                                     start_new_session=not WINDOWS)
        STARTED.append(self.proc)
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

    def err(self):
        """Standard error, once the client has ended."""
        self.errors.seek(0)
        return self.errors.read()


def poll(condition, seconds=60):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "condition never held"
        time.sleep(0.02)


def inotify_watches(pid):
    """How many inotify watches the process holds (its fdinfo lists one line per watch)."""
    count = 0
    folder = pathlib.Path("/proc/%d/fdinfo" % pid)
    for info in folder.iterdir():
        try:
            count += sum(line.startswith("inotify wd:") for line in info.read_text().splitlines())
        except OSError:
            pass
    return count


def calls_in(trace, text):
    """The lines of strace's output that name `text`; the last may still be unfinished."""
    try:
        return [line for line in trace.read_text().splitlines() if text in line]
    except FileNotFoundError:
        return []


def traced(trace, *options):
    """The prefix that runs the client under strace, its calls written to `trace`."""
    return ["strace", "-f", "-qq", "-o", str(trace)] + list(options)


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
    assert follower.err() == b""  # the same bytes so far: neither truncated nor replaced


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



# ---- follow always ends -----------------------------------------------------------------

def test_follow_ends_when_the_record_and_log_are_deleted(store):
    store.add("j1", "running", log=b"first\n")
    follower = Follower(store, "log", "--id", "j1", "--follow")
    follower.until(b"first\n")
    os.unlink(store.home / "jobs" / "running" / "j1.json")
    os.unlink(store.home / "jobs" / "running" / "j1.log")
    # Ended otherwise than in "done": status 1, as wait gives for a job that did not finish well.
    assert follower.end() == (1, b"first\n")


def test_follow_ends_when_a_record_left_in_two_states_is_repaired(store):
    """A power loss left the record in "running" and "done"; the next runner tool removes the
    stale copy, which is no move: nothing arrives anywhere."""
    store.add("j1", "running", log=b"first\n")
    follower = Follower(store, "log", "--id", "j1", "--follow")
    follower.until(b"first\n")
    jobs = store.home / "jobs"
    os.link(jobs / "running" / "j1.log", jobs / "done" / "j1.log")
    (jobs / "done" / "j1.json").write_bytes((jobs / "running" / "j1.json").read_bytes())
    append(store, "running", "j1", b"second\n")
    follower.until(b"first\nsecond\n")  # still "running": that folder comes first
    os.unlink(jobs / "running" / "j1.json")
    os.unlink(jobs / "running" / "j1.log")
    assert follower.end() == (0, b"first\nsecond\n")


@linux_only
def test_follow_waiting_for_a_log_ends_when_the_record_is_deleted(store):
    store.add("j1", "running")
    follower = Follower(store, "log", "--id", "j1", "--follow")
    poll(lambda: inotify_watches(follower.proc.pid) == 5)  # looked the job up, now waiting
    os.unlink(store.home / "jobs" / "running" / "j1.json")
    assert follower.end() == (1, b'{"ok":true,"id":"j1","state":"running","log":""}\n')


@linux_only
def test_follow_ends_when_a_state_folder_is_made_again(store):
    store.add("j1", "running", log=b"first\n")
    follower = Follower(store, "log", "--id", "j1", "--follow")
    poll(lambda: inotify_watches(follower.proc.pid) == 6)  # five folders and the log
    os.rmdir(store.home / "jobs" / "done")
    os.mkdir(store.home / "jobs" / "done")
    append(store, "running", "j1", b"second\n")
    follower.until(b"first\nsecond\n")  # it has looked since: the move alone must end it
    move(store, "j1", "running", "done")
    assert follower.end() == (0, b"first\nsecond\n")


@needs_strace
def test_follow_looks_again_after_adding_a_watch(store, tmp_path):
    """A folder made, and the job moved into it, while its watch is being added: nothing will
    ever be told of that move, so the follower looks again once the watch is in place."""
    done = store.home / "jobs" / "done"
    os.rmdir(done)
    store.add("j1", "running", log=b"first\n")
    trace = tmp_path / "trace"
    follower = Follower(store, "log", "--id", "j1", "--follow",
                        env=dict(store.env, ASAN_OPTIONS="detect_leaks=0"),
                        prefix=traced(trace, "-P", str(done), "-e", "trace=inotify_add_watch",
                                      "-e", "inject=inotify_add_watch:delay_enter=2000000"))
    follower.until(b"first\n")
    # The first try fails (no folder yet); the folder is made during the second.
    poll(lambda: len(calls_in(trace, str(done))) == 2)
    os.mkdir(done)
    move(store, "j1", "running", "done")
    assert follower.end() == (0, b"first\n")


def fuse_mount(source, target):
    """Mounts `source` at `target` through bindfs; the reason when that cannot be done."""
    if not shutil.which("bindfs"):
        return "bindfs is not installed"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse on this machine"
    target.mkdir()
    r = subprocess.run(["bindfs", str(source), str(target)], capture_output=True)
    if r.returncode != 0:
        return "bindfs could not mount here: %s" % r.stderr.decode(errors="replace").strip()
    return None


@contextlib.contextmanager
def fuse_store(store, tmp_path):
    """The store seen through a FUSE mount: the environment that reaches it there. Skips where
    FUSE cannot mount; unmounts at the end, once every client started is gone."""
    mount = tmp_path / "mount"
    reason = fuse_mount(store.home, mount)
    if reason:
        print("skipped: " + reason)
        pytest.skip(reason)
    try:
        yield dict(store.env, VQ_RUNNER_HOME=str(mount))
    finally:
        for proc in STARTED:  # a follower that hangs would keep the mount busy
            end_group(proc)
        for command in (["fusermount", "-u", "-z"], ["fusermount3", "-u", "-z"], ["umount", "-l"]):
            if shutil.which(command[0]) and subprocess.run(command + [str(mount)],
                                                           capture_output=True).returncode == 0:
                return


@linux_only
def test_follow_and_wait_end_on_a_store_whose_writers_are_not_told(store, tmp_path):
    """A FUSE mount of the store: watches are added, yet nothing written below the mount is
    told, as with NFS or a virtual machine's shared folder."""
    with fuse_store(store, tmp_path) as env:
        store.add("j1", "running", log=b"first\n")
        follower = Follower(store, "log", "--id", "j1", "--follow", env=env)
        waiter = Follower(store, "wait", "--id", "j1", "--timeout", "60", env=env)
        follower.until(b"first\n")
        append(store, "running", "j1", b"second\n")
        follower.until(b"first\nsecond\n")
        # The last line written as the job moves on at once: below the mount the old log, now
        # removed from its folder, can no longer be asked its size; the moved one has the line.
        append(store, "running", "j1", b"third\n")
        move(store, "j1", "running", "done")
        assert follower.end() == (0, b"first\nsecond\nthird\n")
        assert follower.err() == b""
        assert waiter.end() == (0, wait_line("j1", "done"))


@linux_only
def test_wait_looks_afresh_below_a_fuse_mount(store, tmp_path):
    """The kernel keeps what a FUSE mount answered for up to a second: a look at the record's
    old folder must ask the mount again, or the job looks still running after it has ended."""
    with fuse_store(store, tmp_path) as env:
        store.add("j1", "running", log=b"")
        running = b'{"ok":true,"id":"j1","status":"running","finished":false,"timeout":true}\n'
        r = run_client(["wait", "--id", "j1", "--timeout", "0"], env=env)
        assert (r.status, r.out) == (3, running)  # the mount's answer is now kept
        move(store, "j1", "running", "done")  # below the mount, as another machine would
        r = run_client(["wait", "--id", "j1", "--timeout", "0"], env=env)
        assert (r.status, r.out) == (0, wait_line("j1", "done"))


# ---- a reader that went away ------------------------------------------------------------

@linux_only
@pytest.mark.parametrize("then", ["idle", "writes and ends"])
def test_follow_ends_with_141_once_its_reader_has_gone(store, then):
    store.add("j1", "running", log=b"first\nsecond\n")
    proc = subprocess.Popen([CLIENT, "log", "--id", "j1", "--follow"], env=store.env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, start_new_session=True)
    STARTED.append(proc)
    assert proc.stdout.readline() == b"first\n"
    proc.stdout.close()  # as head -1 does
    if then == "writes and ends":
        append(store, "running", "j1", b"third\n" * 100000)
        move(store, "j1", "running", "done")
    # The job stays running, idle, unless it was told to end: the reader's going ends it.
    assert proc.wait(timeout=60) == 141
    assert proc.stderr.read() == b""


# ---- a log rewritten or replaced --------------------------------------------------------

@pytest.mark.parametrize("case,before,rewrite,notice", [
    ("truncated, shorter", b"old line one\nold line two\n", b"NEW1\n", b"truncated"),
    ("truncated, longer", b"a\n", b"a longer line\n", b"truncated"),
    ("emptied", b"some\nlines\n", b"", b"truncated"),
    ("rotated", b"first line\n", b"rotated 1\n", b"replaced"),
])
def test_follow_reads_a_rewritten_or_replaced_log_from_its_start(store, case, before, rewrite,
                                                                   notice):
    store.add("j1", "running", log=before)
    follower = Follower(store, "log", "--id", "j1", "--follow")
    follower.until(before)
    log = store.home / "jobs" / "running" / "j1.log"
    if case == "rotated":
        fresh = log.with_name("fresh")
        fresh.write_bytes(rewrite)
        os.replace(fresh, log)
    else:
        with open(log, "r+b") as f:  # cut and written again in one go
            f.truncate(0)
            f.write(rewrite)
    follower.until(before + rewrite)
    append(store, "running", "j1", b"after\n")
    follower.until(before + rewrite + b"after\n")
    move(store, "j1", "running", "done")
    assert follower.end() == (0, before + rewrite + b"after\n")
    assert follower.err() == b"velquint-cli-pipeline: log " + notice + b"\n"


@needs_strace
def test_follow_reads_a_log_rewritten_right_after_its_first_print_from_its_start(store, tmp_path):
    """The log is rewritten while the follower is still printing what it read first: the bytes
    it goes on from are the ones it printed, never the rewritten log's."""
    store.add("j1", "running", log=b"a\n")
    trace = tmp_path / "trace"
    # The first print of the log returns 2 s late: the test rewrites the log meanwhile.
    follower = Follower(store, "log", "--id", "j1", "--follow",
                        env=dict(store.env, ASAN_OPTIONS="detect_leaks=0"),
                        prefix=traced(trace, "-e", "trace=write,sendfile",
                                      "-e", "inject=write,sendfile:delay_exit=2000000:when=1"))
    follower.until(b"a\n")
    log = store.home / "jobs" / "running" / "j1.log"
    with open(log, "r+b") as f:
        f.truncate(0)
        f.write(b"a longer line\n")
    follower.until(b"a\na longer line\n")
    move(store, "j1", "running", "done")
    assert follower.end() == (0, b"a\na longer line\n")
    assert follower.err() == b"velquint-cli-pipeline: log truncated\n"


# ---- wait's answer ----------------------------------------------------------------------

@needs_strace
def test_wait_answers_an_end_it_saw_arrive_though_cleanup_removed_it(store, tmp_path):
    store.add("j1", "running", log=b"")
    trace = tmp_path / "trace"
    # Every read waits 1.5 s before it happens: the record arrives in "done", the waiter wakes,
    # and a cleanup removes the record before the waiter has read what woke it.
    waiter = Follower(store, "wait", "--id", "j1", "--timeout", "60",
                      env=dict(store.env, ASAN_OPTIONS="detect_leaks=0"),
                      prefix=traced(trace, "-e", "trace=inotify_add_watch,read,statx,stat,newfstatat",
                                    "-e", "inject=read:delay_enter=1500000"))

    def looked_after_the_watches():
        """The watches are added, and the look that follows them has found the job running:
        the waiter learns of the end from its watch, not from that look."""
        lines = calls_in(trace, "")
        added = [i for i, line in enumerate(lines) if "inotify_add_watch(" in line and " = " in line]
        return len(added) == 3 and any("running/j1.json" in line and " = 0" in line
                                       for line in lines[added[-1]:])
    poll(looked_after_the_watches)
    reads = len(calls_in(trace, "read("))
    move(store, "j1", "running", "done")
    poll(lambda: len(calls_in(trace, "read(")) > reads)
    os.unlink(store.home / "jobs" / "done" / "j1.json")
    os.unlink(store.home / "jobs" / "done" / "j1.log")
    assert waiter.end() == (0, wait_line("j1", "done"))


@needs_strace
@pytest.mark.parametrize("seen", ["starting", "running"])
@pytest.mark.parametrize("end", ["done", "killed"])
def test_wait_never_answers_queue_for_a_job_it_saw_that_cleanup_removed(store, tmp_path, seen,
                                                                         end):
    """The job ends and a cleanup removes it within the wait's first 100 ms, when it looks for
    itself and no notification is there to tell of the end."""
    store.add("j1", seen, log=b"")
    record = store.home / "jobs" / seen / "j1.json"
    trace = tmp_path / "trace"
    # The look that finds the record returns 2 s late: the job ends and is removed meanwhile,
    # before the waiter has any watch.
    waiter = Follower(store, "wait", "--id", "j1", "--timeout", "30",
                      env=dict(store.env, ASAN_OPTIONS="detect_leaks=0"),
                      prefix=traced(trace, "-P", str(record),
                                    "-e", "inject=all:delay_exit=2000000:when=1"))
    poll(lambda: any("(DELAYED)" in line for line in calls_in(trace, str(record))))
    move(store, "j1", seen, end)
    os.unlink(store.home / "jobs" / end / "j1.json")
    os.unlink(store.home / "jobs" / end / "j1.log")
    # It cannot tell how the job ended, only that it did: never done, never a timeout.
    assert waiter.end() == (1, wait_line("j1", "removed"))


# ---- peek -------------------------------------------------------------------------------

def test_peek_takes_follow_wherever_it_stands(store):
    store.add("j1", "running", log=b"a\n")
    filler = ["--x", "1"] * 6  # the command line runs past peek's twelve arguments
    follower = Follower(store, "peek", "--id", "j1", *filler, "--follow")
    follower.until(b"a\n")
    append(store, "running", "j1", b"b\n")
    follower.until(b"a\nb\n")
    move(store, "j1", "running", "done")
    assert follower.end() == (0, b"a\nb\n")
