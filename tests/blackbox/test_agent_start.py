"""How the reference runner starts a job's agent: its environment, folder, umask, signals and
descriptors, and the search for its program, as the C library's execvp would do it."""

import json
import os
import signal
import subprocess

import pytest

from conftest import CLIENT, LAUNCHER, RUNNER_BIN

pytestmark = pytest.mark.skipif(not RUNNER_BIN, reason="the reference runner is not built")


def run_agent(runner, agent, args=None, env=None, extra=(), repo=None, **popen):
    """Submits `agent` directly (no shell of ours around it) and returns (status, state, log)."""
    command = ["run", "--repo", str(repo or runner.repo), "--agent", agent]
    if args is not None:
        command += ["--args", args]
    proc = subprocess.run(LAUNCHER + [CLIENT] + command + list(extra), env=env or runner.env,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=60, **popen)
    assert proc.returncode == 0, proc
    job = json.loads(proc.stdout)["id"]
    status, state = runner.wait(job)
    return status, state, runner.client("log", "--id", job).out


def test_environment_is_the_submitters_with_the_pairs_over_it(runner):
    env = dict(runner.env, FIRST="one", SECOND="two")
    status, _, log = run_agent(runner, "env", args="-0", env=env,
                               extra=("-e", "SECOND=changed", "-e", "THIRD=three=3",
                                      "-e", "FIRST=again"))
    assert status == 0
    # The log command ends a log that lacks one with a newline.
    pairs = [p for p in log.decode().rstrip("\n").split("\0")
             if p and not p.startswith("VQ_RUNNER_JOB")]
    expected = dict(env, FIRST="again", SECOND="changed", THIRD="three=3")
    assert dict(p.split("=", 1) for p in pairs) == expected
    # Each name once, where the submitter had it, the pairs' new names after.
    names = [p.split("=", 1)[0] for p in pairs]
    assert names == list(env) + ["THIRD"]


def test_folder_umask_signals_and_descriptors(runner, tmp_path):
    # grep last, in the shell's place: a shell blocks signals of its own while it waits.
    script = ("pwd; umask; ls /proc/self/fd | sort -n | tr '\\n' ' '; echo; "
              "exec grep -E '^Sig(Blk|Ign)' /proc/self/status")

    def submitter():
        os.umask(0o027)
        for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT):
            signal.signal(sig, signal.SIG_IGN)
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1, signal.SIGTERM})
    extra_fd = os.open(os.devnull, os.O_RDONLY)
    try:
        status, _, log = run_agent(runner, "sh", args='-c "%s"' % script.replace('"', '\\"'),
                                   preexec_fn=submitter, pass_fds=(extra_fd,))
    finally:
        os.close(extra_fd)
    assert status == 0
    folder, mask, fds, blocked, ignored = log.decode().split("\n")[:5]
    assert (folder, mask) == (str(runner.repo), "0027")
    assert fds.split() == ["0", "1", "2", "3"]  # 3: the folder ls reads
    assert blocked.split() == ["SigBlk:", "0000000000000000"]
    assert ignored.split() == ["SigIgn:", "0000000000000000"]


@pytest.fixture
def path_folders(tmp_path):
    """Two folders for the job's PATH: `denied` holds a program that may not be run."""
    denied = tmp_path / "denied"
    allowed = tmp_path / "allowed"
    for folder in (denied, allowed):
        folder.mkdir()
    for folder, mode in ((denied, 0o644), (allowed, 0o755)):
        program = folder / "vq-agent"
        program.write_text("#!/bin/sh\necho from %s\n" % folder.name)
        program.chmod(mode)
    return denied, allowed


# The last line of the log of a job whose agent could not be started.
NOT_STARTED = b"velquint-runner: exited with status 127\n"


@pytest.mark.parametrize("case", ["denied first", "denied only", "empty entry", "no shebang",
                                  "missing folder", "missing program"])
def test_program_search_along_the_jobs_path(runner, path_folders, tmp_path, case):
    denied, allowed = path_folders
    env = dict(runner.env)
    path = RUNNER_BIN + os.pathsep + "/usr/bin:/bin"
    agent, repo = "vq-agent", runner.repo
    spoil = None  # what changes between the submit, which checks the agent, and the start
    if case == "denied first":
        env["PATH"] = "%s:%s:%s" % (path, denied, allowed)
        expected = (0, "done", b"from allowed\n")
    elif case == "denied only":
        env["PATH"] = "%s:%s" % (path, denied)
        (denied / "vq-agent").chmod(0o755)
        spoil = lambda: (denied / "vq-agent").chmod(0o644)
        expected = (1, "failed", b"velquint-runner: cannot start agent vq-agent: Permission "
                                 b"denied\n" + NOT_STARTED)
    elif case == "empty entry":
        # An empty entry is the job's own folder, as for execvp.
        (runner.repo / "vq-agent").write_text("#!/bin/sh\necho from the repository\n")
        (runner.repo / "vq-agent").chmod(0o755)
        env["PATH"] = path + ":"
        expected = (0, "done", b"from the repository\n")
    elif case == "no shebang":
        (allowed / "vq-agent").write_text('echo "plain script: $1"\n')
        env["PATH"] = "%s:%s" % (path, allowed)
        expected = (0, "done", b"plain script: arg\n")
    elif case == "missing folder":
        repo = tmp_path / "gone"
        repo.mkdir()
        env["PATH"] = "%s:%s" % (path, allowed)
        spoil = repo.rmdir
        expected = (1, "failed", ("velquint-runner: cannot enter repository %s: No such file or "
                                  "directory\n" % repo).encode() + NOT_STARTED)
    else:
        env["PATH"] = "%s:%s" % (path, allowed)
        agent = "vq-no-such-agent"
        (allowed / agent).write_text("#!/bin/sh\n")
        (allowed / agent).chmod(0o755)
        spoil = (allowed / agent).unlink
        expected = (1, "failed", b"velquint-runner: cannot start agent vq-no-such-agent: No such "
                                 b"file or directory\n" + NOT_STARTED)
    command = ["run", "--repo", str(repo), "--agent", agent, "--args", "arg"]
    if spoil:
        # Spoilt after the submit, which wants it to work, and before the agent starts.
        runner.env["VQ_RUNNER_MAX_JOBS"] = "1"
        blocker = runner.submit("while [ ! -e '%s' ]; do sleep 0.02; done" % (tmp_path / "go"))
        runner.until(blocker, ("running",))
        runner.env, before = dict(env, VQ_RUNNER_MAX_JOBS="1"), runner.env
        r = runner.client(*command)
        runner.env = before
        spoil()
        (tmp_path / "go").touch()
    else:
        runner.env, before = env, runner.env
        r = runner.client(*command)
        runner.env = before
    job = json.loads(r.out)["id"]
    status, state = runner.wait(job)
    log = runner.client("log", "--id", job).out
    assert (status, state, log) == expected
    exits = {j["id"]: j["exit"] for j in runner.top()["jobs"]}
    assert exits[job] == (0 if status == 0 else 127)
