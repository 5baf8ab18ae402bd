#!/usr/bin/env python3
"""Runs every example of a man page as a person would paste it, and checks what it shows.

Usage: man_examples.py PAGE BIN_DIR...

The page is rendered by man(1) as a person reads it, so what is run is what they would copy:
every command after a "$ " prompt (a line ending in a backslash goes on on the next line), in
page order, in one bash, in a fresh folder, with HOME a fresh folder too, neither
VQ_RUNNER_HOME nor LOCALAPPDATA set, and BIN_DIR... first on PATH. Lines under a command are its output as the page shows it; job ids may differ. A command
must end with status 0 unless the page shows its status with "echo $?" right after it.
"""

import os
import re
import signal
import subprocess
import sys
import tempfile

JOB_ID = re.compile(r"\bj\d{10,}\b")
# Generous: the examples take a few seconds, but a slow or busy machine must not fail them.
EXAMPLES_SECONDS = 120


def render(page):
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", MANWIDTH="200")
    env.pop("MAN_KEEP_FORMATTING", None)
    return subprocess.run(["man", "-l", page], env=env, capture_output=True, text=True,
                          check=True).stdout


def examples(text):
    """[(command, [output line, ...]), ...] in page order."""
    found = []
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        match = re.match(r"^(\s+)\$ (.*)$", lines[i])
        if not match:
            i += 1
            continue
        indent = match.group(1)
        command = match.group(2)
        i += 1
        while command.endswith("\\") and i < len(lines):
            command += "\n" + lines[i][len(indent):]
            i += 1
        output = []
        while (i < len(lines) and lines[i].startswith(indent) and lines[i].strip()
               and not lines[i][len(indent):].startswith("$ ")):
            output.append(lines[i][len(indent):])
            i += 1
        found.append((command, output))
    return found


def run(page, bin_dirs):
    text = render(page)
    cases = examples(text)
    assert cases, "no examples in " + page
    failures = []
    for command, _ in cases:
        if not command.isascii():
            failures.append("not plain ASCII, so it would not paste: %r" % command)
    with tempfile.TemporaryDirectory() as scratch:
        work = os.path.join(scratch, "work")
        os.mkdir(work)
        script = ["cd %s" % work]
        for n, (command, _) in enumerate(cases):
            out = os.path.join(scratch, "out.%d" % n)
            script.append("{ %s\n} >%s 2>&1 </dev/null; st=$?; echo $st >%s.status; (exit $st)"
                          % (command, out, out))
        env = dict(os.environ)
        env["PATH"] = os.pathsep.join(bin_dirs + [env.get("PATH", "/usr/bin:/bin")])
        # The default home, as a person who set nothing has it: the client and the runner must
        # meet in $HOME/.velquint/runner from whatever folder they are called in.
        env["HOME"] = scratch
        env.pop("VQ_RUNNER_HOME", None)
        env.pop("LOCALAPPDATA", None)
        shell = subprocess.Popen(["bash", "--norc", "--noprofile", "-c", "\n".join(script)],
                                 env=env, start_new_session=True)
        try:
            shell.wait(timeout=EXAMPLES_SECONDS)
        except subprocess.TimeoutExpired:
            os.killpg(shell.pid, signal.SIGKILL)
            shell.wait()
        for n, (command, expected) in enumerate(cases):
            out = os.path.join(scratch, "out.%d" % n)
            if not os.path.exists(out + ".status"):
                failures.append("%s\n  did not finish within %d s (with those before it)"
                                % (command, EXAMPLES_SECONDS))
                break
            with open(out, encoding="utf-8", errors="replace") as f:
                got = f.read().splitlines()
            with open(out + ".status") as f:
                status = int(f.read())
            shown = n + 1 < len(cases) and cases[n + 1][0] == "echo $?"
            if status != 0 and not shown:
                failures.append("%s\n  ended with status %d:\n  %s"
                                % (command, status, "\n  ".join(got)))
            if expected and [JOB_ID.sub("ID", l) for l in got] != \
                    [JOB_ID.sub("ID", l) for l in expected]:
                failures.append("%s\n  page shows:\n  %s\n  it printed:\n  %s"
                                % (command, "\n  ".join(expected), "\n  ".join(got)))
    for failure in failures:
        print("example of %s: %s" % (os.path.basename(page), failure))
    print("%s: %d examples run, %d failures" % (os.path.basename(page), len(cases), len(failures)))
    return not failures


if __name__ == "__main__":
    sys.exit(0 if run(sys.argv[1], sys.argv[2:]) else 1)
