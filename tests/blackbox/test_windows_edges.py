"""The Windows client at its edges, under wine: the handles a tool gets, a non-blocking pipe as
standard output, where tools are looked for, literal (\\\\?\\) homes, text that UTF-8 cannot
carry, the console, a reader that went away and Ctrl-C."""

import fcntl
import json
import os
import pty
import signal
import re
import struct
import subprocess
import termios
import threading
import time

import pytest

from conftest import CLIENT, LAUNCHER, WINDOWS, native_path, run_client

pytestmark = pytest.mark.skipif(not WINDOWS, reason="the Windows build under wine")

LAUNCH = os.environ.get("VQ_LAUNCH", "")


def launch(units, env, nowait=False):
    """Starts `units` (a command line as UTF-16 code units) through the launch helper, which can
    pass what a Unix command line cannot."""
    env = dict(env, VQ_LAUNCH_LINE="".join("%02x%02x" % (u & 0xFF, u >> 8) for u in units))
    if nowait:
        env["VQ_LAUNCH_NOWAIT"] = "1"
    proc = subprocess.run(LAUNCHER + [LAUNCH], env=env, capture_output=True, timeout=120)
    return proc.returncode, proc.stdout


def utf16(text):
    data = text.encode("utf-16-le", "surrogatepass")
    return [int.from_bytes(data[i:i + 2], "little") for i in range(0, len(data), 2)]


def test_tool_gets_no_handle_of_the_caller(tools, tmp_path):
    # The tool starts a helper that inherits all it can, as a submit tool starts a supervisor.
    # Were the caller's standard output among them, it would stay open while the helper lives.
    release = tmp_path / "release"
    env = dict(tools.env, FAKE_TOOL_SPAWN=native_path(release))
    proc = subprocess.Popen(LAUNCHER + [CLIENT, "runs"], env=env, stdout=subprocess.PIPE,
                            stdin=subprocess.DEVNULL)
    ended = threading.Event()
    reader = threading.Thread(target=lambda: (proc.stdout.read(), ended.set()))
    reader.start()
    try:
        assert proc.wait(timeout=60) == 0
        assert ended.wait(timeout=60), "the caller's pipe is held open by the tool's helper"
    finally:
        release.touch()
        reader.join()


@pytest.mark.parametrize("command", ["log", "runs"])
def test_nonblocking_pipe_as_stdout_loses_nothing(store, tools, command):
    data = bytes(range(256)) * 5000 + b"\n"  # 1.28 MB, far more than the pipe holds
    store.add("j1", "done", log=data)
    tools.output(data)
    env = dict(tools.env, VQ_RUNNER_HOME=store.env["VQ_RUNNER_HOME"])
    args = ' log --id j1 --full' if command == "log" else ' runs'
    status, out = launch(utf16('"%s"%s' % (native_path(CLIENT), args)), env, nowait=True)
    assert (status, len(out), out == data) == (0, len(data), True)


@pytest.mark.parametrize("entries", [".", "bin", ".\\x", "\\rooted"])
def test_relative_path_entries_are_not_searched(tools, tmp_path, entries):
    planted = tmp_path / "repo"
    for folder in (planted, planted / "bin", planted / "x"):
        folder.mkdir(exist_ok=True)
        for name in ("velquint-runner-top.exe",):
            (folder / name).write_bytes((tools.folder / name).read_bytes())
    env = dict(tools.env, WINEPATH=entries)
    r = run_client(["runs"], env=env, cwd=planted)
    assert (r.status, r.out) == (127, b"")
    assert tools.calls() == []


def test_quoted_path_entry_may_hold_a_semicolon(tools, tmp_path):
    folder = tmp_path / "c;d"
    folder.mkdir()
    (folder / "velquint-runner-top.exe").write_bytes(
        (tools.folder / "velquint-runner-top.exe").read_bytes())
    env = dict(tools.env, WINEPATH='"%s"' % native_path(folder))
    r = run_client(["runs"], env=env)
    assert r.status == 0
    assert [name for name, _ in tools.calls()] == ["velquint-runner-top"]


def test_literal_home_finds_its_jobs(store):
    store.add("j1", "done", log=b"found\n")
    env = dict(store.env, VQ_RUNNER_HOME="\\\\?\\" + native_path(store.home))
    assert run_client(["wait", "--id", "j1", "--timeout", "0"], env=env).status == 0
    assert run_client(["log", "--id", "j1"], env=env).out == b"found\n"


@pytest.mark.parametrize("unit", [0xD800, 0xDBFF, 0xDC00, 0xDFFF])
def test_unpaired_surrogate_reaches_the_tool_unchanged(tools, unit):
    line = utf16('"%s" run --repo "r' % native_path(CLIENT)) + [unit] + utf16(
        '" --agent a -e K=x')
    status, out = launch(line, tools.env)
    assert status == 0, out
    [(name, args)] = tools.calls()
    expected = ("r" + chr(unit)).encode("utf-8", "surrogatepass")  # WTF-8: its three bytes
    assert args[:2] == [expected, b"a"]


@pytest.mark.parametrize("unit", [0xD800, 0xDBFF, 0xDC00, 0xDFFF])
def test_unpaired_surrogate_in_a_result_line_is_a_json_escape(store, unit):
    """WTF-8 would put three bytes in the line that no strict UTF-8 reader takes."""
    escape = b"\\u%04x" % unit
    status, out = launch(utf16('"%s" wait --id "a' % native_path(CLIENT)) + [unit] +
                         utf16('b" --timeout 0'), store.env)
    assert (status, out) == (3, b'{"ok":true,"id":"a' + escape + b'b","status":"queue",'
                                b'"finished":false,"timeout":true}\n')
    status, out = launch(utf16('"%s" x' % native_path(CLIENT)) + [unit], store.env)
    assert (status, out) == (2, b'{"ok":false,"error":"x' + escape + b' is not supported in '
                                b'native runner mode (set PIPELINE_BACKEND=http to use the '
                                b'HTTP API)"}\n')
    assert json.loads(out.decode("utf-8"))["error"].startswith("x" + chr(unit))


@pytest.mark.parametrize("command", ["log", "runs"])
def test_reader_gone_is_no_failure(store, tools, command):
    # As `... | head -c 100`: the reader closes while the client still has much to write.
    data = b"0123456789abcdef" * 4096
    store.add("j1", "done", log=data * 100)
    tools.output(data, repeat=100)
    env = dict(tools.env, VQ_RUNNER_HOME=store.env["VQ_RUNNER_HOME"])
    args = ["log", "--id", "j1", "--full"] if command == "log" else ["runs"]
    proc = subprocess.Popen(LAUNCHER + [CLIENT] + args, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert proc.stdout.read(100) == data[:100]
    proc.stdout.close()
    err = proc.stderr.read()
    assert (proc.wait(timeout=120), err) == (0, b"")


def on_console(args, env):
    """Runs the client with a terminal as its console, as at a person's prompt, and returns its
    status and the text the terminal was given (UTF-8, the console's cursor movements taken
    out)."""
    master, slave = pty.openpty()
    # Wide enough that no line of the tests wraps.
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 400, 0, 0))
    env = dict(env, LANG="C.UTF-8", LC_ALL="C.UTF-8", TERM="xterm")
    proc = subprocess.Popen(LAUNCHER + [CLIENT] + args, env=env, stdin=slave, stdout=slave,
                            stderr=slave, start_new_session=True)
    os.close(slave)
    shown = b""
    try:
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: the console has closed the terminal
                break
            if not chunk:
                break
            shown += chunk
    finally:
        os.close(master)
    status = proc.wait(timeout=120)
    # The console skips blanks by moving the cursor, and hides it while it draws.
    shown = re.sub(rb"\x1b\[(\d*)C", lambda m: b" " * int(m.group(1) or 1), shown)
    shown = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", shown).replace(b"\r", b"")
    return status, shown


def mixed_text():
    """About 20 KB of short lines of text in and beyond Latin-1 with ill-formed bytes among it,
    so that characters and ill-formed parts straddle the relay's 8192-byte reads. Only the Basic
    Multilingual Plane: wine's console shows each half of a surrogate pair as U+FFFD."""
    broken = [b"\xe9", b"\xff", b"\xe2\x82", b"\xed\xa0\x80", b"\xc0\xaf", b""]
    data = b""
    for i in range(400):
        data += b"x" * (i % 7) + "caf\u00e9 \u20ac \u65e5\u672c ".encode() * 2
        data += broken[i % len(broken)] + b"z\n"
    return data


CONSOLE_TEXTS = {
    # A Latin-1 byte after valid UTF-8 lines: it alone is shown as U+FFFD.
    "latin1": "caf\u00e9\n".encode() * 3 + b"caf\xe9\n",
    "mixed": mixed_text(),
    # Output that ends inside a character.
    "cut": "caf\u00e9 \u20ac\n".encode() + b"end \xe2\x82",
}


@pytest.mark.parametrize("text", CONSOLE_TEXTS)
@pytest.mark.parametrize("command", ["log", "runs"])
def test_console_shows_only_invalid_bytes_replaced(store, tools, command, text):
    data = CONSOLE_TEXTS[text]
    store.add("j1", "done", log=data)
    tools.output(data)
    env = dict(tools.env, VQ_RUNNER_HOME=store.env["VQ_RUNNER_HOME"])
    args = ["log", "--id", "j1", "--full"] if command == "log" else ["runs"]
    if command == "log" and not data.endswith(b"\n"):
        data += b"\n"  # log ends an unfinished last line
    status, shown = on_console(args, env)
    assert status == 0
    assert shown.decode("utf-8") == data.decode("utf-8", "replace")


def poll(condition, seconds=60):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "gave up waiting"
        time.sleep(0.05)


def tool_processes(word, marker):
    """The pids of the wine processes of the runner tool `word` whose arguments hold `marker`."""
    found = []
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                args = f.read().split(b"\0")
        except (OSError, ValueError):
            continue
        if args[0] == b"velquint-runner-" + word and marker in args:
            found.append(int(pid))
    return found


# Ctrl-C at a console reaches every process attached to it. Wine gives a console process a
# Ctrl-C as SIGINT: here sent to the client and its tool (alone, not to the process group, where
# wine's own processes may stand). What wine cannot show is a real console's own delivery, nor
# Ctrl-Break (which wine turns into SIGQUIT).
def test_ctrl_c_is_left_to_the_tool_and_its_status_kept(tools, tmp_path):
    events, release = tmp_path / "events", tmp_path / "release"
    marker = "ctrl-%d-%s" % (os.getpid(), tmp_path.name)
    env = dict(tools.env, FAKE_TOOL_CONSOLE=native_path(events), FAKE_TOOL_HOLD=native_path(release),
               FAKE_TOOL_EXIT="7")
    proc = subprocess.Popen(LAUNCHER + [CLIENT, "kill", "--id", marker], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    try:
        poll(lambda: tools.calls() and tool_processes(b"kill", marker.encode()))
        for pid in [proc.pid] + tool_processes(b"kill", marker.encode()):
            os.kill(pid, signal.SIGINT)
        poll(lambda: events.exists() and events.read_text() == "ctrl 0\n")  # the tool ignores it
        assert proc.poll() is None  # the client neither ended nor stops waiting
        release.touch()
        assert proc.wait(timeout=60) == 7
    finally:
        release.touch()
        proc.wait(timeout=60)


def test_ctrl_c_stops_a_client_held_up_after_its_tool_ended(tools, tmp_path):
    # The tool exits at once; a helper it started keeps its output open. The client still ends
    # on Ctrl-C, rather than waiting as long as the helper lives.
    release = tmp_path / "release"
    env = dict(tools.env, FAKE_TOOL_SPAWN_OUTPUT=native_path(release), FAKE_TOOL_EXIT="7")
    proc = subprocess.Popen(LAUNCHER + [CLIENT, "runs"], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL)
    try:
        poll(lambda: tools.calls())

        def interrupted():
            # Until the tool has gone, each Ctrl-C is left to it; then one ends the client.
            if proc.poll() is None:
                os.kill(proc.pid, signal.SIGINT)
                time.sleep(0.2)
            return proc.poll() is not None
        poll(interrupted)
        assert proc.returncode != 7, proc.returncode
        assert not release.exists()  # the helper still held the output
    finally:
        release.touch()
        proc.wait(timeout=60)


def test_follow_ends_quietly_once_its_reader_has_gone(store):
    # As `log --follow | head -1` while the job writes on: a write finds the pipe's reader gone
    # (wine says "not connected") and follow ends with 141, the status of a writer SIGPIPE ends.
    store.add("j1", "running", log=b"first\n")
    proc = subprocess.Popen(LAUNCHER + [CLIENT, "log", "--id", "j1", "--follow"], env=store.env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    assert proc.stdout.readline() == b"first\n"
    proc.stdout.close()
    with open(store.home / "jobs" / "running" / "j1.log", "ab") as log:
        log.write(b"more\n" * 100000)
    assert proc.wait(timeout=60) == 141
    assert proc.stderr.read() == b""
