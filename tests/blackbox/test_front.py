"""Entry point and command table."""

import json

import pytest

from conftest import run_client

USAGE = (
    b"Usage: velquint-cli-pipeline <run|jump|kill|log|peek|wait|runs|status|stats|cron-register|"
    b"cron-status|cron-remove|cleanup|purge> [options]\n"
    b"This build is native-runner only (VQ_RUNNER_HOME or ~/.velquint/runner). The HTTP API "
    b"needs the full build.\n"
)
DEPENDENCIES = b'{"ok":true,"dependencies":[]}\n'


def not_supported(word: str) -> bytes:
    return (json.dumps({"ok": False, "error": word + " is not supported in native runner mode"
                        " (set PIPELINE_BACKEND=http to use the HTTP API)"},
                       separators=(",", ":"), ensure_ascii=False) + "\n").encode()


def test_no_command_word_prints_usage_on_stderr():
    r = run_client([])
    assert (r.status, r.out, r.err) == (1, b"", USAGE)
    assert len(USAGE) == 247


@pytest.mark.parametrize("args", [
    ["--dependencies"],
    ["run", "--repo", "r", "--agent", "a", "--args", "--dependencies"],
    ["bogus", "--dependencies", "--dependencies"],
    ["log", "--id", "--dependencies"],
])
def test_dependency_probe_anywhere_wins(tools, args):
    r = tools.run(*args)
    assert (r.status, r.out, r.err) == (0, DEPENDENCIES, b"")
    assert tools.calls() == []


@pytest.mark.parametrize("word", [
    "RUN", "Run", "run ", "ru", "", "--Dependencies", "--dependencies=1", "http",
])
def test_unknown_words_are_not_supported(tools, word):
    r = tools.run(word, "--id", "x")
    assert (r.status, r.out, r.err) == (2, not_supported(word), b"")
    assert tools.calls() == []


def test_empty_word_line_starts_with_the_blank():
    r = run_client([""])
    assert json.loads(r.out)["error"].startswith(" is not supported")


@pytest.mark.parametrize("word", ['a"b', "back\\slash", "new\nline", "\x01ctl", "caf\u00e9"])
def test_not_supported_line_is_valid_json(word):
    r = run_client([word])
    assert r.status == 2
    assert r.out.count(b"\n") == 1
    assert json.loads(r.out)["error"] == word + (
        " is not supported in native runner mode (set PIPELINE_BACKEND=http to use the HTTP API)")


FIXED = {
    "runs": ("velquint-runner-top", [b"--once", b"--output-json"]),
    "status": ("velquint-runner-top", [b"--once", b"--output-json"]),
    "stats": ("velquint-runner-top", [b"--once", b"--output-json"]),
    "cron-register": ("velquint-runner-register", [b"--output-json"]),
    "cron-status": ("velquint-runner-register", [b"--dry-run", b"--output-json"]),
    "cron-remove": ("velquint-runner-register", [b"--unregister", b"--output-json"]),
    "cleanup": ("velquint-runner-prune", [b"--output-json"]),
    "purge": ("velquint-runner-prune", [b"--output-json"]),
}


@pytest.mark.parametrize("word", sorted(FIXED))
def test_fixed_lines_ignore_what_follows(tools, word):
    tools.output(b'{"ok":true,"from":"tool"}\n')
    tools.env["FAKE_TOOL_EXIT"] = "5"
    for extra in ([], ["--id", "j1", "x; touch marker", "--output-json"]):
        r = tools.run(word, *extra)
        assert (r.status, r.out) == (5, b'{"ok":true,"from":"tool"}\n')
    assert tools.calls() == [FIXED[word], FIXED[word]]


@pytest.mark.parametrize("word,line", [
    ("run", b'{"ok":false,"error":"run requires --repo and --agent"}\n'),
    ("jump", b'{"ok":false,"error":"jump requires --id"}\n'),
    ("kill", b'{"ok":false,"error":"kill requires --id"}\n'),
    ("log", b'{"ok":false,"error":"log requires --id"}\n'),
    ("peek", b'{"ok":false,"error":"log requires --id"}\n'),
    ("wait", b'{"ok":false,"error":"wait requires --id"}\n'),
])
def test_word_alone_gives_its_requires_line(tools, word, line):
    r = tools.run(word)
    assert (r.status, r.out, r.err) == (2, line, b"")
    assert tools.calls() == []
