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


def fill_submit_line(extra):
    """Run arguments whose submit line is 32767 + extra characters long: two values of trailing
    backslashes, doubled on the line, keep the client's own command line short."""
    # 'velquint-runner-submit "r" "a"', three ' "-e"', ' "--output-json"': 61 characters;
    # each backslash value n gives 2n + 3, the plain one k + 3.
    n = 8000
    k = 32767 - 70 - 4 * n + extra
    return ["run", "--repo", "r", "--agent", "a", "-e", "\\" * n, "-e", "\\" * n, "-e", "a" * k]


# The length rule and the lines count what the tool's command line is made of: UTF-16 units on
# Windows, bytes elsewhere; every refusal names the unit.
UNIT = "UTF-16 units" if WINDOWS else "bytes"
LINE_FULL = "%%s does not fit: the %%s command line holds at most %%d %s" % UNIT
ARG_LONG = "%%s does not fit: an argument holds at most 8188 %s, a double quote counting two" % UNIT
CJK = "\u4e00"  # three bytes of UTF-8, one UTF-16 unit


# Nothing is cut: an argument, the schedule text and the line go whole, or no tool runs.
@pytest.mark.parametrize("args,refusal", [
    (["run", "--repo", "rr", "--agent", "aa", "--schedule", "s" * 2041], None),
    (["run", "--repo", "rr", "--agent", "aa", "--schedule", "s" * 2042],
     "--schedule does not fit: the schedule text (repository/agent/schedule) holds at most "
     "2047 " + UNIT),
    (["run", "--repo", CJK * 680, "--agent", "a", "--schedule", CJK * 1361],
     None if WINDOWS else "--schedule does not fit: the schedule text (repository/agent/"
     "schedule) holds at most 2047 bytes"),
    (["run", "--repo", "x" * 8188, "--agent", "a"], None),
    (["run", "--repo", "r", "--agent", "a" * 8189], ARG_LONG % "--agent"),
    (["run", "--repo", "r", "--agent", "a", "-e", "K=" + '"' * 4093], None),
    (["run", "--repo", "r", "--agent", "a", "-e", "K=" + '"' * 4094], ARG_LONG % "-e"),
    (["run", "--repo", "r", "--agent", "a", "--args", "a" * 8187 + '"'], None),  # kept whole
    (["run", "--repo", "r", "--agent", "a", "--args", "a" * 8188 + '"'], ARG_LONG % "--args"),
    # 8188 euro signs are 8188 UTF-16 units but 24564 bytes; a character beyond U+FFFF counts
    # two units (four bytes), and is kept whole like a double quote.
    (["run", "--repo", "\u20ac" * 8188, "--agent", "a"], None if WINDOWS else ARG_LONG % "--repo"),
    (["run", "--repo", "\u20ac" * 2729, "--agent", "a"], None),
    (["run", "--repo", "\u20ac" * 2730, "--agent", "a"], None if WINDOWS else ARG_LONG % "--repo"),
    (["run", "--repo", "\u20ac" * 8189, "--agent", "a"], ARG_LONG % "--repo"),
    (["run", "--repo", "r", "--agent", "\U0001F600" * 4094], None if WINDOWS else ARG_LONG % "--agent"),
    (["run", "--repo", "r", "--agent", "\u20ac" * 8187 + "\U0001F600"],
     None if WINDOWS else ARG_LONG % "--agent"),
    (["run", "--repo", "r", "--agent", "\U0001F600" * 4095], ARG_LONG % "--agent"),
    # CreateProcess takes one unit less than the line's capacity. The refusal names the value
    # that does not fit, never the --output-json the client adds at the end.
    (fill_submit_line(0), "-e does not fit: the submit command line is longer than "
                          "the system takes" if WINDOWS else None),
    (fill_submit_line(1), LINE_FULL % ("-e", "submit", 32767)),
    (["run", "--repo", "r", "--agent", "a"] + ["-e", "\\" * 8188] * 3,
     LINE_FULL % ("-e", "submit", 32767)),
    (fill_submit_line(16), LINE_FULL % ("-e", "submit", 32767)),
    # About 11,000 UTF-16 units, 33,000 bytes: Windows takes the line.
    (["run", "--repo", CJK * 2200, "--agent", "a"] + ["-e", CJK * 2200] * 4,
     None if WINDOWS else LINE_FULL % ("-e", "submit", 32767)),
    (["kill", "--id", "i" * 4056], None),
    (["kill", "--id", "i" * 4057], LINE_FULL % ("--id", "kill", 4095)),
    (["kill", "--id", "i" * 4060], LINE_FULL % ("--id", "kill", 4095)),
    (["jump", "--id", "i" * 5000, "--priority", "3"], LINE_FULL % ("--id", "jump", 4095)),
    (["jump", "--id", "i" * 4060, "--priority", "3"], LINE_FULL % ("--id", "jump", 4095)),
    (["jump", "--id", "i" * 4030, "--priority", "3" * 30],
     LINE_FULL % ("--priority", "jump", 4095)),
    (["jump", "--id", CJK * 1400], None if WINDOWS else LINE_FULL % ("--id", "jump", 4095)),
    (["kill", "--id", CJK * 4057],
     LINE_FULL % ("--id", "kill", 4095) if WINDOWS else ARG_LONG % "--id"),
], ids=lambda v: str(len(v)) if isinstance(v, list) else None)
def test_arguments_go_whole_or_no_tool_runs(tools, args, refusal):
    r = tools.run(*args)
    if refusal:
        assert (r.status, r.out) == (2, ('{"ok":false,"error":"%s"}\n' % refusal).encode())
        assert tools.calls() == []
        return
    assert r.status == 0
    received = tools.only_call()[1]
    values = [a for i, a in enumerate(args[1:]) if i % 2 == 1]
    if "--schedule" in args:
        values[-1] = "%s/%s/%s" % (args[2], args[4], values[-1])
    assert [a.encode() for a in values] == [a for a in received if a not in (
        b"--args", b"--sched", b"-e", b"--priority", b"--output-json")]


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

    @pytest.mark.parametrize("caller_ignores,caller_blocks", [
        ((), ()),
        ((signal.SIGHUP, signal.SIGINT, signal.SIGCHLD), (signal.SIGUSR1,)),  # nohup and more
    ])
    def test_tool_gets_only_standard_streams_and_the_callers_signals(self, tools, tmp_path,
                                                                      caller_ignores,
                                                                      caller_blocks):
        report = tmp_path / "hygiene"
        tools.env["FAKE_TOOL_HYGIENE"] = str(report)
        extra = os.open(os.devnull, os.O_RDONLY)  # inherited by the client, not the tool

        def caller():
            for sig in caller_ignores:
                signal.signal(sig, signal.SIG_IGN)
            signal.pthread_sigmask(signal.SIG_BLOCK, caller_blocks)
        try:
            proc = subprocess.run(LAUNCHER + [CLIENT, "runs"], env=tools.env, pass_fds=(extra,),
                                  stdin=subprocess.DEVNULL, capture_output=True,
                                  preexec_fn=caller)
        finally:
            os.close(extra)
        assert proc.returncode == 0
        fds, ignored, blocked = report.read_text().splitlines()
        assert fds.split()[1:] == ["0", "1", "2"]
        # What the caller ignored or blocked stays so; the client's own SIGPIPE does not leak.
        assert ignored.split()[1:] == [str(int(s)) for s in sorted(caller_ignores)]
        assert blocked.split()[1:] == [str(int(s)) for s in sorted(caller_blocks)]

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
