"""The client at its edges on POSIX: signals around a tool run, files the kernel cannot run,
resource and write errors, and a job moved between its lookup and the open of its log."""

import fcntl
import json
import os
import resource
import shutil
import signal
import subprocess
import termios
import time

import pytest

from conftest import CLIENT, WINDOWS, run_client

pytestmark = pytest.mark.skipif(WINDOWS, reason="POSIX signals, descriptors and devices")

COULD_NOT_READ = b'{"ok":false,"error":"log could not be read"}\n'


def poll(condition, seconds=30):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "condition never held"
        time.sleep(0.02)


def trapping_tool(tools, tmp_path, trap=True):
    """A top tool that says when it runs, and, with `trap`, writes each signal it gets to a
    report and exits 7."""
    report = tmp_path / "report"
    ready = tmp_path / "ready"
    script = tools.folder / "velquint-runner-top"
    if trap:
        # The shell's traps run only in `wait`, hence the child. The child keeps away from the
        # client's pipe: a signal that reaches it between its fork and its exec is lost, sleep
        # runs on, and holding the pipe it would keep the client relaying for 30 s.
        traps = "".join("trap 'echo %s >> \"%s\"; kill $child; exit 7' %s\n" % (s, report, s)
                        for s in ("TERM", "HUP", "INT", "QUIT"))
        script.write_text("#!/bin/sh\n%ssleep 30 >/dev/null &\nchild=$!\ntouch '%s'\nwait\n" %
                          (traps, ready))
    else:
        script.write_text("#!/bin/sh\ntouch '%s'\nexec sleep 30\n" % ready)
    script.chmod(0o755)
    return report, ready


def test_sigchld_ignored_by_the_caller(tools):
    tools.output(b"listing\n")
    tools.env["FAKE_TOOL_EXIT"] = "5"
    proc = subprocess.run([CLIENT, "runs"], env=tools.env, capture_output=True,
                          preexec_fn=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
    assert (proc.returncode, proc.stdout) == (5, b"listing\n")


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT])
def test_signal_to_the_client_is_passed_to_the_tool(tools, tmp_path, sig):
    report, ready = trapping_tool(tools, tmp_path)
    proc = subprocess.Popen([CLIENT, "runs"], env=tools.env, stdout=subprocess.PIPE)
    poll(ready.exists)
    proc.send_signal(sig)
    assert proc.wait(timeout=30) == 7  # the client waited for the tool, and took its status
    assert report.read_text().split() == [sig.name[3:]]


def test_client_ends_with_the_status_of_a_tool_the_signal_ended(tools, tmp_path):
    _, ready = trapping_tool(tools, tmp_path, trap=False)
    proc = subprocess.Popen([CLIENT, "runs"], env=tools.env, stdout=subprocess.PIPE)
    poll(ready.exists)
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=30) == 128 + signal.SIGTERM


def process_state(pid):
    """The one-letter state of a process ("Z": ended, not yet waited for), or None once gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT])
def test_signal_stops_the_client_once_the_tool_has_exited(tools, tmp_path, sig):
    """The tool has exited, but a process it left behind holds its output open: nobody is left
    to pass the signal to, so it acts on the client itself."""
    pids = tmp_path / "pids"
    script = tools.folder / "velquint-runner-top"
    script.write_text("#!/bin/sh\n( exec sleep 30 ) &\necho \"$$ $!\" > '%s'\n"
                      "echo '{\"ok\":true}'\nexit 0\n" % pids)
    script.chmod(0o755)
    no_core = lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # SIGQUIT dumps
    proc = subprocess.Popen([CLIENT, "runs"], env=tools.env, stdout=subprocess.PIPE,
                            preexec_fn=no_core)
    try:
        assert proc.stdout.readline() == b'{"ok":true}\n'
        poll(lambda: len(pids.read_text().split()) == 2)
        tool, left_behind = (int(p) for p in pids.read_text().split())
        poll(lambda: process_state(tool) == "Z")  # exited; the client has not reaped it yet
        proc.send_signal(sig)
        assert proc.wait(timeout=30) == -sig  # ended by the signal, long before the sleep's end
    finally:
        os.kill(left_behind, signal.SIGKILL)


def test_ctrl_c_on_a_terminal_reaches_the_tool_once(tools, tmp_path):
    report, ready = trapping_tool(tools, tmp_path)
    master, slave = os.openpty()

    def controlling_terminal():
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)  # the client's session is the terminal's
    proc = subprocess.Popen([CLIENT, "runs"], env=tools.env, stdin=slave, stdout=subprocess.PIPE,
                            start_new_session=True, preexec_fn=controlling_terminal)
    os.close(slave)
    try:
        poll(ready.exists)
        os.write(master, b"\x03")  # the terminal sends SIGINT to its foreground group
        assert proc.wait(timeout=30) == 7
        assert report.read_text().split() == ["INT"]
    finally:
        os.close(master)


def watches_a_process(pid):
    """Whether `pid` holds a descriptor of a process (a pidfd), as the client does until it has
    seen its tool exit."""
    folder = "/proc/%d/fd" % pid
    for fd in os.listdir(folder):
        try:
            if "pidfd" in os.readlink(os.path.join(folder, fd)):
                return True
        except OSError:
            pass
    return False


def tool_leaving_a_holder(tools, pids):
    """A top tool that prints a line, leaves a process in a session of its own holding its output
    (out of reach of the terminal's signals) and exits 0."""
    script = tools.folder / "velquint-runner-top"
    script.write_text("#!/bin/sh\nsetsid sleep 30 &\necho \"$$ $!\" > '%s'\n"
                      "echo '{\"ok\":true}'\nexit 0\n" % pids)
    script.chmod(0o755)


# Ctrl-C, Ctrl-\ and a hang-up of the terminal (its other end closed).
@pytest.mark.parametrize("key,sig", [(b"\x03", signal.SIGINT), (b"\x1c", signal.SIGQUIT),
                                     (None, signal.SIGHUP)])
def test_terminal_stops_the_client_once_the_tool_has_exited(tools, tmp_path, key, sig):
    """The terminal's signal reached the tool's group, but the tool has gone, and only a process
    it left behind holds its output: the signal acts on the client, as one from `kill` does."""
    pids = tmp_path / "pids"
    tool_leaving_a_holder(tools, pids)
    master, slave = os.openpty()

    def controlling_terminal():
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)  # the client's session is the terminal's
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # SIGQUIT dumps
    proc = subprocess.Popen([CLIENT, "runs"], env=tools.env, stdin=slave, stdout=subprocess.PIPE,
                            start_new_session=True, preexec_fn=controlling_terminal)
    os.close(slave)
    left_behind = None
    try:
        assert proc.stdout.readline() == b'{"ok":true}\n'
        poll(lambda: len(pids.read_text().split()) == 2)
        tool, left_behind = (int(p) for p in pids.read_text().split())
        poll(lambda: process_state(tool) == "Z")  # exited; the client has not reaped it yet
        # And the client has seen it exit (it lets go of its descriptor of the tool's process):
        # a signal from the terminal before then is taken for the one the tool ended of.
        poll(lambda: not watches_a_process(proc.pid))
        if key:
            os.write(master, key)  # the terminal signals its foreground group
        else:
            os.close(master)
            master = None
        assert proc.wait(timeout=20) == -sig  # long before the holder's 30 s are up
    finally:
        if master is not None:
            os.close(master)
        if left_behind:
            os.kill(left_behind, signal.SIGKILL)
        if proc.poll() is None:
            proc.kill()
            proc.wait()


@pytest.mark.parametrize("reader_leaves", ["before the tool exits", "after the tool exits"])
def test_reader_gone_ends_the_client_once_the_tool_has_exited(tools, tmp_path, reader_leaves):
    """As `runs | head -c 3` with a tool that leaves a process holding its output: nobody wants
    what is left, so the client does not wait for that process, and ends as follow does."""
    pids = tmp_path / "pids"
    go = tmp_path / "go"
    script = tools.folder / "velquint-runner-top"
    script.write_text("#!/bin/sh\nsleep 30 &\necho \"$!\" > '%s'\necho '{\"ok\":true}'\n"
                      "while [ ! -e '%s' ]; do sleep 0.01; done\nexit 0\n" % (pids, go))
    script.chmod(0o755)
    proc = subprocess.Popen([CLIENT, "runs"], env=tools.env, stdout=subprocess.PIPE,
                            stdin=subprocess.DEVNULL)
    try:
        assert proc.stdout.read(3) == b'{"o'
        if reader_leaves == "after the tool exits":
            go.touch()
            poll(lambda: proc.poll() is not None or shell_has_exited(script))
        proc.stdout.close()
        go.touch()
        assert proc.wait(timeout=20) == 141  # long before the holder's 30 s are up
    finally:
        poll(lambda: pids.exists() and pids.read_text().strip())
        os.kill(int(pids.read_text()), signal.SIGKILL)
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def shell_has_exited(script):
    """True once no process runs `script` any more but as a zombie."""
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    if str(script).encode() in f.read() and process_state(int(pid)) != "Z":
                        return False
            except OSError:
                pass
    return True


def test_file_the_kernel_cannot_run_is_not_given_to_sh(tools):
    # A foreign ELF: the kernel answers ENOEXEC, yet it is no script.
    (tools.folder / "velquint-runner-top").write_bytes(b"\x7fELF\x02\x01\x01" + b"\0" * 57)
    r = tools.run("runs")
    assert (r.status, r.out) == (127, b"")
    assert b"velquint-cli-pipeline: exec velquint-runner-top: " in r.err


def traced(injection, *args, **kwargs):
    """Runs the client under strace with one system call made to fail."""
    env = dict(kwargs.pop("env"), ASAN_OPTIONS="detect_leaks=0")  # the leak check can't be traced
    return subprocess.run(["strace", "-f", "-o", "/dev/null"] + injection + [CLIENT] + list(args),
                          env=env, capture_output=True, **kwargs)


@pytest.mark.skipif(not shutil.which("strace"), reason="needs strace to make a call fail")
def test_out_of_descriptors_is_an_error_not_an_empty_log(store, tools):
    store.add("j1", "done", log=b"output\n")
    log = store.home / "jobs" / "done" / "j1.log"
    proc = traced(["-P", str(log), "-e", "inject=openat:error=EMFILE"], "log", "--id", "j1",
                  env=store.env)
    assert (proc.returncode, proc.stdout) == (1, COULD_NOT_READ)
    proc = traced(["-e", "inject=pipe2:error=EMFILE"], "runs", env=tools.env)
    assert (proc.returncode, proc.stdout) == (127, b"")
    assert proc.stderr == b"velquint-cli-pipeline: pipe: Too many open files\n"


@pytest.mark.parametrize("case", ["log", "peek", "dependencies", "runs", "runs failing",
                                  "closed log", "closed runs", "follow", "closed follow"])
def test_failed_write_to_stdout_is_an_error(store, tools, case):
    store.add("j1", "done", log=b"x" * 300000 + b"\n")
    # Followed while it runs: the follower stops for its output, never as if the job had failed.
    store.add("j2", "running", log=b"x" * 300000 + b"\n")
    tools.output(b"listing\n")
    env = dict(store.env, **{k: v for k, v in tools.env.items() if k != "VQ_RUNNER_HOME"})
    if case == "runs failing":
        env["FAKE_TOOL_EXIT"] = "5"
    args = {"log": ["log", "--id", "j1", "--full"], "peek": ["peek", "--id", "j1"],
            "dependencies": ["--dependencies"],
            "follow": ["log", "--id", "j2", "--follow"]}.get(case.split()[-1], ["runs"])
    if case.startswith("closed"):
        proc = subprocess.run([CLIENT] + args, env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, preexec_fn=lambda: os.close(1), timeout=60)
    else:
        with open("/dev/full", "wb") as full:
            proc = subprocess.run([CLIENT] + args, env=env, stdout=full, stderr=subprocess.PIPE,
                                  timeout=60)
    # The command is carried out (the tool ran to its end), and the loss is told.
    assert proc.returncode == (5 if case == "runs failing" else 74)
    assert proc.stderr.startswith(b"velquint-cli-pipeline: standard output: ")
    assert proc.stderr.count(b"\n") == 1
    if "runs" in case:
        assert len(tools.calls()) == 1


@pytest.mark.skipif(not shutil.which("strace"), reason="needs strace to hold the open back")
def test_job_moved_between_lookup_and_open_still_shows_its_log(store):
    store.add("j1", "running", log=b"line one\n")
    jobs = store.home / "jobs"
    # Every open of the client waits 2 s before it happens, so that the job moves in between.
    proc = subprocess.Popen(["strace", "-f", "-o", "/dev/null", "-e", "trace=openat,open",
                             "-e", "inject=openat,open:delay_enter=2000000",
                             CLIENT, "log", "--id", "j1", "--full"],
                            env=dict(store.env, ASAN_OPTIONS="detect_leaks=0"),  # not traced
                            stdout=subprocess.PIPE)
    time.sleep(0.5)  # most often inside the first open's delay; any moment gives the same answer
    os.link(jobs / "running" / "j1.log", jobs / "done" / "j1.log")
    os.rename(jobs / "running" / "j1.json", jobs / "done" / "j1.json")
    os.unlink(jobs / "running" / "j1.log")
    out, _ = proc.communicate(timeout=60)
    assert (proc.returncode, out) == (0, b"line one\n")


def test_job_whose_log_never_appears_still_gets_the_empty_log_line(store):
    store.add("j1", "failed")
    r = store.run("log", "--id", "j1")
    assert (r.status, r.out) == (0, b'{"ok":true,"id":"j1","state":"failed","log":""}\n')
