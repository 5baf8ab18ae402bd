"""Tool-run commands: the submit, jump and kill lines, the relay and the exit status."""

import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import CLIENT, LAUNCHER, WINDOWS, base_env, run_client

SUBMIT = "velquint-runner-submit"


def args_of(*words):
    return [w.encode() if isinstance(w, str) else w for w in words]


# (client arguments after "run", arguments the submit tool must receive)
RUN_CASES = [
    (["--repo", "r", "--agent", "a"], ["r", "a", "--output-json"]),
    (["--agent", "a", "--repo", "r"], ["r", "a", "--output-json"]),
    (["-e", "X=1", "--schedule", "0 * * * *", "--priority", "7", "--args", "go fast",
      "--agent", "a", "-e", "Y=2", "--repo", "r"],
     ["r", "a", "--args", "go fast", "--priority", "7", "--sched", "r/a/0 * * * *",
      "-e", "X=1", "-e", "Y=2", "--output-json"]),
    # first match wins; values are not stepped over for ordinary options
    (["--repo", "r1", "--repo", "r2", "--agent", "a"], ["r1", "a", "--output-json"]),
    (["--args", "--repo", "x", "--agent", "a"], ["x", "a", "--args", "--repo",
                                                  "--output-json"]),
    # -e takes every match and steps over its values; one standing last is ignored
    (["--repo", "r", "--agent", "a", "-e", "-e", "-e", "B", "-e"],
     ["r", "a", "-e", "-e", "-e", "B", "--output-json"]),
    # options standing last have no value
    (["--repo", "r", "--agent", "a", "--args"], ["r", "a", "--output-json"]),
    (["--repo", "r", "--agent", "a", "--priority"], ["r", "a", "--output-json"]),
    (["--repo", "r", "--agent", "a", "--schedule"], ["r", "a", "--output-json"]),
    (["--repo", "r", "--agent", "a", "--data"], ["r", "a", "--output-json"]),
    # unknown options are ignored
    (["--repo", "r", "--verbose", "--agent", "a"], ["r", "a", "--output-json"]),
    (["--repo", "", "--agent", ""], ["", "", "--output-json"]),
]


@pytest.mark.parametrize("args,expected", RUN_CASES)
def test_run_builds_the_submit_line(tools, args, expected):
    tools.output(b'{"ok":true,"id":"j1"}\n')
    r = tools.run("run", *args)
    assert (r.status, r.out) == (0, b'{"ok":true,"id":"j1"}\n')
    assert tools.only_call() == (SUBMIT, args_of(*expected))


@pytest.mark.parametrize("args", [
    [], ["--repo"], ["--repo", "r"], ["--agent", "a"], ["--repo", "r", "--agent"],
    ["--repo", "r", "--data", "d"], ["--data", "d", "--agent", "a"],
])
def test_run_requires_repo_and_agent(tools, args):
    r = tools.run("run", *args)
    assert (r.status, r.out) == (2, b'{"ok":false,"error":"run requires --repo and --agent"}\n')
    assert tools.calls() == []


def test_run_refuses_data_after_repo_and_agent(tools):
    r = tools.run("run", "--data", "{}", "--repo", "r", "--agent", "a")
    assert r.status == 2
    assert r.out == (b'{"ok":false,"error":"run --data is not supported in native runner mode '
                     b'(set PIPELINE_BACKEND=http to use the HTTP API)"}\n')
    assert tools.calls() == []


def test_schedule_text_is_cut_at_2047(tools):
    schedule = "s" * 3000
    tools.run("run", "--repo", "rr", "--agent", "aa", "--schedule", schedule)
    args = tools.only_call()[1]
    assert args[2] == b"--sched"
    assert args[3] == ("rr/aa/" + schedule).encode()[:2047]


def test_long_arguments_follow_the_length_rule(tools):
    exact = "x" * 8188
    tools.run("run", "--repo", exact, "--agent", exact + "y")
    assert tools.only_call()[1] == args_of(exact, exact, "--output-json")


def test_submit_line_is_cut_at_its_capacity(tools):
    # A run of backslashes at the end of a value is doubled on the line, so three values of
    # 8188 overflow the line while the client's own command line stays short enough for Windows.
    value = "\\" * 8188
    tools.run("run", "--repo", "r", "--agent", "a", "-e", value, "-e", value, "-e", value)
    # 'velquint-runner-submit "r" "a"', ' "-e" "<16376 backslashes>"', ' "-e" "': 16421 chars.
    # The cut leaves the second value open, its backslashes literal; CreateProcess takes one
    # character less than the line's capacity.
    limit = 32766 if WINDOWS else 32767
    assert tools.only_call()[1] == [b"r", b"a", b"-e", value.encode(), b"-e",
                                    b"\\" * (limit - 16421)]


@pytest.mark.parametrize("word,tool,priority", [
    ("jump", "velquint-runner-jump", True),
    ("kill", "velquint-runner-kill", False),
])
def test_jump_and_kill_lines(tools, word, tool, priority):
    tools.env["FAKE_TOOL_EXIT"] = "4"
    r = tools.run(word, "--priority", "9", "--other", "x", "--id", "j 1")
    assert r.status == 4
    expected = ["j 1", "--priority", "9", "--output-json"] if priority else ["j 1",
                                                                            "--output-json"]
    assert tools.only_call() == (tool, args_of(*expected))


@pytest.mark.parametrize("word", ["jump", "kill"])
@pytest.mark.parametrize("args", [["--id"], ["x", "--id"], ["--priority", "1"]])
def test_jump_and_kill_require_an_id(tools, word, args):
    r = tools.run(word, *args)
    assert (r.status, r.out) == (2, b'{"ok":false,"error":"%s requires --id"}\n' % word.encode())
    assert tools.calls() == []


def test_jump_line_is_cut_at_4095(tools):
    tools.run("jump", "--id", "i" * 5000, "--priority", "3")
    args = tools.only_call()[1]
    # "velquint-runner-jump" and a blank and a quote take 22 of the 4095 characters.
    assert args == [b"i" * (4095 - 22)]


def test_relay_is_byte_exact_beyond_one_chunk(tools):
    data = bytes(range(256)) * 37 + b"\r\n\x00tail without newline"
    tools.output(data, repeat=5)
    r = tools.run("runs")
    assert r.out == data * 5
    assert r.status == 0


def test_silent_tool_leaves_stdout_empty_and_keeps_status(tools):
    tools.env["FAKE_TOOL_EXIT"] = "3"
    r = tools.run("cleanup")
    assert (r.status, r.out) == (3, b"")


def test_tool_stderr_is_not_captured(tools):
    tools.output(b"out\n")
    tools.env["FAKE_TOOL_STDERR"] = "err-text\n"
    r = tools.run("stats")
    assert r.out == b"out\n"
    assert b"err-text" in r.err


@pytest.mark.parametrize("status", [0, 1, 2, 3, 42, 127, 255])
def test_exit_status_passes_through(tools, status):
    tools.env["FAKE_TOOL_EXIT"] = str(status)
    assert tools.run("kill", "--id", "j").status == status


def test_missing_tool_gives_127_and_no_output(tmp_path):
    env = dict(base_env(), PATH=str(tmp_path)) if not WINDOWS else base_env()
    r = run_client(["runs"], env=env)
    assert (r.status, r.out) == (127, b"")


INJECTIONS = [
    "$(touch MARKER)", "`touch MARKER`", "; touch MARKER", "| touch MARKER", "& touch MARKER",
    "&& touch MARKER", "> MARKER", "< MARKER", "%PATH%", "!PATH!", "^", "^&", '"', '""',
    '" & touch MARKER & "', "\\", "\\\\", 'a\\"b', 'a\\\\"b', "end\\", "end\\\\\\",
    "line\nbreak", "tab\there", "\r", "", " ", "--output-json", "caf\u00e9 \u65e5\u672c",
    '"&whoami', '\\"&whoami', 'x" | "y', "^^^&", "%%PATH%%", "%PATH", "!x!",
    # bytes that are no UTF-8 cannot cross wine's conversion of a Unix command line
    pytest.param(b"\x80\x81\xfe\xff", marks=pytest.mark.skipif(WINDOWS, reason="not UTF-8")),
]


@pytest.mark.parametrize("value", INJECTIONS)
def test_hostile_values_reach_the_tool_unchanged(tools, tmp_path, value):
    raw = value.encode() if isinstance(value, str) else value
    work = tmp_path / "work"
    work.mkdir()
    r = tools.run("run", "--repo", raw, "--agent", "a", "--args", raw, "-e", raw, cwd=work)
    assert r.status == 0
    assert tools.only_call() == (SUBMIT, [raw, b"a", b"--args", raw, b"-e", raw,
                                          b"--output-json"])
    assert list(work.iterdir()) == []


@pytest.mark.skipif(WINDOWS, reason="POSIX process semantics")
class TestPosixProcess:
    def test_signal_gives_128_plus_n(self, tools):
        tools.env["FAKE_TOOL_SIGNAL"] = str(int(signal.SIGTERM))
        assert tools.run("runs").status == 128 + signal.SIGTERM

    def test_script_without_shebang_runs(self, tmp_path):
        folder = tmp_path / "bin"
        folder.mkdir()
        script = folder / "velquint-runner-top"
        script.write_text('printf "%s|" "$@"\nexit 6\n')
        script.chmod(0o755)
        env = dict(os.environ, PATH=str(folder) + os.pathsep + os.environ["PATH"])
        r = run_client(["status"], env=env)
        assert (r.status, r.out) == (6, b"--once|--output-json|")

    def test_non_executable_on_path_is_not_found(self, tmp_path):
        folder = tmp_path / "bin"
        folder.mkdir()
        (folder / "velquint-runner-top").write_text("echo hi\n")
        r = run_client(["runs"], env=dict(os.environ, PATH=str(folder)))
        assert (r.status, r.out) == (127, b"")

    def test_tool_gets_only_standard_streams_and_default_signals(self, tools, tmp_path):
        report = tmp_path / "hygiene"
        tools.env["FAKE_TOOL_HYGIENE"] = str(report)
        extra = os.open(os.devnull, os.O_RDONLY)  # inherited by the client, not the tool
        try:
            proc = subprocess.run(
                LAUNCHER + [CLIENT, "runs"], env=tools.env, pass_fds=(extra,),
                stdin=subprocess.DEVNULL, capture_output=True,
                preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
        finally:
            os.close(extra)
        assert proc.returncode == 0
        fds, ignored = report.read_text().splitlines()
        assert fds.split()[1:] == ["0", "1", "2"]
        assert ignored == "ignored"

    def test_closed_reader_does_not_kill_the_client(self, tools):
        tools.output(b"x" * 65536, repeat=64)
        tools.env["FAKE_TOOL_EXIT"] = "9"
        proc = subprocess.Popen(LAUNCHER + [CLIENT, "runs"], env=tools.env,
                                stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        proc.stdout.read(10)
        proc.stdout.close()
        # The client's writes fail from here on, but it goes on reading, so the tool finishes.
        assert proc.wait(timeout=30) == 9

    def test_tool_closing_stdout_early_is_still_waited_for(self, tools):
        tools.env["FAKE_TOOL_LINGER"] = "700"
        tools.env["FAKE_TOOL_EXIT"] = "8"
        start = time.monotonic()
        r = tools.run("runs")
        assert r.status == 8
        assert time.monotonic() - start >= 0.6
