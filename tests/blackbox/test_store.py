"""The job store reader: runner home, job lookup, wait, log and peek."""

import json
import os
import subprocess
import threading
import time

import pytest

from conftest import CLIENT, LAUNCHER, RUNNER_BIN, WINDOWS, base_env, native_path, run_client


def lines(count, width=0):
    return b"".join(b"line %d%s\n" % (i, b"x" * width) for i in range(1, count + 1))


def wait_line(job_id, status):
    return (json.dumps({"ok": True, "id": job_id, "status": status, "finished": True},
                       separators=(",", ":")) + "\n").encode()


def timeout_line(job_id, status):
    return (json.dumps({"ok": True, "id": job_id, "status": status, "finished": False,
                        "timeout": True}, separators=(",", ":")) + "\n").encode()


# ---- runner home and lookup -------------------------------------------------------------

@pytest.mark.skipif(WINDOWS, reason="a backslash is a separator on Windows")
class TestRunnerHomePosix:
    def test_localappdata_names_a_home_with_literal_backslashes(self, tmp_path):
        home = tmp_path / "la\\velquint\\runner" / "jobs" / "done"
        home.mkdir(parents=True)
        (home / "j1.json").write_text("{}")
        env = dict(base_env(), LOCALAPPDATA=str(tmp_path / "la"), VQ_RUNNER_HOME="")
        assert run_client(["wait", "--id", "j1", "--timeout", "0"], env=env).out == \
            wait_line("j1", "done")

    # Without HOME (or with LOCALAPPDATA set, if empty), the literal rule: relative to the
    # current folder.
    @pytest.mark.parametrize("localappdata,user_home,folder", [
        (None, None, ".\\velquint\\runner"),
        (None, "", ".\\velquint\\runner"),
        ("", None, "\\velquint\\runner"),
        ("", "HOME", "\\velquint\\runner"),
    ])
    def test_default_home_is_relative(self, tmp_path, localappdata, user_home, folder):
        (tmp_path / folder / "jobs" / "failed").mkdir(parents=True)
        (tmp_path / folder / "jobs" / "failed" / "j1.json").write_text("{}")
        env = base_env()
        env.pop("HOME", None)
        if localappdata is not None:
            env["LOCALAPPDATA"] = localappdata
        if user_home is not None:
            env["HOME"] = user_home and str(tmp_path / user_home)
        r = run_client(["wait", "--id", "j1", "--timeout", "0"], env=env, cwd=tmp_path)
        assert (r.status, r.out) == (1, wait_line("j1", "failed"))

    def test_default_home_is_under_home_from_any_folder(self, tmp_path):
        # Neither variable set, HOME set: one store wherever the user stands; a literal
        # ".\\velquint\\runner" in the current folder is no longer looked at.
        user = tmp_path / "user home"
        done = user / ".velquint" / "runner" / "jobs" / "done"
        done.mkdir(parents=True)
        (done / "j1.json").write_text("{}")
        (done / "j1.log").write_text("from the home\n")
        elsewhere = tmp_path / "elsewhere"
        decoy = elsewhere / ".\\velquint\\runner" / "jobs" / "failed"
        decoy.mkdir(parents=True)
        (decoy / "j1.json").write_text("{}")
        env = base_env()
        env["HOME"] = str(user)
        for cwd in (tmp_path, elsewhere, user):
            r = run_client(["wait", "--id", "j1", "--timeout", "0"], env=env, cwd=cwd)
            assert (r.status, r.out) == (0, wait_line("j1", "done")), cwd
            assert run_client(["log", "--id", "j1"], env=env, cwd=cwd).out == b"from the home\n"

    def test_home_beyond_1023_characters_is_used_whole(self, tmp_path):
        # A home cut at 1023 characters would be another store: here, a decoy with j1 failed.
        decoy = str(tmp_path)
        while len(decoy) < 1023:
            decoy += "/" + "d" * min(200, 1023 - len(decoy) - 1)
        home = decoy + "e" * 77
        for folder, state in ((decoy, "failed"), (home, "done")):
            os.makedirs(folder + "/jobs/" + state)
            with open(folder + "/jobs/%s/j1.json" % state, "w") as f:
                f.write("{}")
        with open(home + "/jobs/done/j1.log", "w") as f:
            f.write("whole\n")
        env = dict(base_env(), VQ_RUNNER_HOME=home)
        r = run_client(["wait", "--id", "j1", "--timeout", "0"], env=env)
        assert (r.status, r.out) == (0, wait_line("j1", "done"))
        assert run_client(["log", "--id", "j1"], env=env).out == b"whole\n"

    def test_id_with_backslash_is_absent_even_if_such_a_file_exists(self, store):
        (store.home / "jobs" / "done" / "sub\\j1.json").write_text("{}")
        r = store.run("log", "--id", "sub\\j1")
        assert (r.status, r.out) == (1, b'{"ok":false,"error":"job not found or still queued"}\n')


@pytest.mark.skipif(WINDOWS or not RUNNER_BIN, reason="the reference runner is POSIX only")
def test_client_and_runner_meet_in_the_default_home_from_any_folder(tmp_path):
    # A person who set nothing: submitted from one folder, followed from others.
    user, repo, elsewhere = tmp_path / "user", tmp_path / "repo", tmp_path / "elsewhere"
    for folder in (user, repo, elsewhere):
        folder.mkdir()
    env = base_env()
    env["HOME"] = str(user)
    env["PATH"] = RUNNER_BIN + os.pathsep + env["PATH"]
    r = run_client(["run", "--repo", ".", "--agent", "sh", "--args", '-c "echo found"'], env=env,
                   cwd=repo)
    assert r.status == 0, r
    job_id = json.loads(r.out)["id"]
    r = run_client(["wait", "--id", job_id, "--timeout", "60"], env=env, cwd=elsewhere)
    assert (r.status, r.out) == (0, wait_line(job_id, "done"))
    assert run_client(["log", "--id", job_id], env=env, cwd=user).out == b"found\n"
    assert (user / ".velquint" / "runner" / "jobs" / "done" / (job_id + ".json")).exists()
    assert not list(repo.iterdir()) and not list(elsewhere.iterdir())  # no store in either


@pytest.mark.skipif(not WINDOWS, reason="a backslash is a separator on Windows only")
def test_localappdata_home_on_windows(tmp_path):
    # Wine gives every program its own LOCALAPPDATA, a folder on drive C of its prefix.
    local = subprocess.run(["wine", "cmd", "/c", "echo", "%LOCALAPPDATA%"], capture_output=True,
                           text=True, env=base_env()).stdout.strip()
    assert local.startswith("C:\\")
    prefix = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
    unix = os.path.join(prefix, "drive_c", *local[3:].split("\\"))
    job_id = "j-%d" % os.getpid()
    done = os.path.join(unix, "velquint", "runner", "jobs", "done")
    os.makedirs(done, exist_ok=True)
    try:
        with open(os.path.join(done, job_id + ".json"), "w") as f:
            f.write("{}")
        with open(os.path.join(done, job_id + ".log"), "wb") as f:
            f.write(b"from the default home\r\n")
        r = run_client(["log", "--id", job_id], env=base_env())
        assert r.out == b"from the default home\r\n"
    finally:
        for ending in (".json", ".log"):
            os.remove(os.path.join(done, job_id + ending))


@pytest.mark.skipif(not WINDOWS, reason="the Windows rule under wine")
@pytest.mark.parametrize("localappdata,expected", [(None, "done"), ("la", "killed")])
def test_windows_default_home_ignores_home(tmp_path, localappdata, expected):
    # Windows keeps the literal rule whatever HOME holds: LOCALAPPDATA, else "." (a folder of
    # the current one). Wine always sets LOCALAPPDATA, so a batch file sets both variables.
    for folder, state in (("velquint\\runner", "done"), ("la\\velquint\\runner", "killed"),
                          ("h\\.velquint\\runner", "failed")):
        jobs = tmp_path.joinpath(*folder.split("\\"), "jobs", state)
        jobs.mkdir(parents=True)
        (jobs / "j1.json").write_text("{}")
    local = "set LOCALAPPDATA=" + (native_path(tmp_path / localappdata) if localappdata else "")
    (tmp_path / "t.bat").write_text("\r\n".join([
        "@" + local, "@set HOME=" + native_path(tmp_path / "h"), "@set VQ_RUNNER_HOME=",
        '@"%s" wait --id j1 --timeout 0' % native_path(CLIENT), ""]))
    r = subprocess.run(LAUNCHER + ["cmd", "/c", native_path(tmp_path / "t.bat")],
                       cwd=tmp_path, env=base_env(), capture_output=True, timeout=60)
    assert r.stdout.replace(b"\r\n", b"\n") == wait_line("j1", expected)


def test_trailing_slash_home_is_used_as_given(store):
    store.add("j1", "starting")
    store.env["VQ_RUNNER_HOME"] = native_path(store.home) + "/"
    assert store.run("wait", "--id", "j1", "--timeout", "0").out == timeout_line("j1", "starting")


def test_empty_home_variable_falls_back_to_localappdata(store, tmp_path):
    store.env["VQ_RUNNER_HOME"] = ""
    store.env["LOCALAPPDATA"] = native_path(tmp_path / "nowhere")
    store.add("j1", "done")
    assert store.run("wait", "--id", "j1", "--timeout", "0").status == 3


@pytest.mark.parametrize("layout,expected", [
    ({"running": "record", "done": "record"}, "running"),
    ({"failed": "dir"}, "failed"),
    ({"killed": "record", "starting": "dir"}, "starting"),
])
def test_first_state_in_table_order_wins(store, layout, expected):
    for state, kind in layout.items():
        path = store.home / "jobs" / state / "j1.json"
        path.mkdir() if kind == "dir" else path.write_text("{}")
    r = store.run("wait", "--id", "j1", "--timeout", "0")
    assert json.loads(r.out)["status"] == expected


def test_empty_id_names_the_file_dot_json(store):
    (store.home / "jobs" / "done" / ".json").write_text("{}")
    assert store.run("wait", "--id", "", "--timeout", "0").out == wait_line("", "done")


@pytest.mark.parametrize("job_id", ["../j1", "done/j1", "sub/j1"])
def test_ids_with_separators_are_absent(store, job_id):
    (store.home / "jobs" / "done" / "sub").mkdir()
    (store.home / "jobs" / "done" / "sub" / "j1.json").write_text("{}")
    (store.home / "jobs" / "j1.json").write_text("{}")
    (store.home / "jobs" / "done" / "done").mkdir()
    (store.home / "jobs" / "done" / "done" / "j1.json").write_text("{}")
    r = store.run("wait", "--id", job_id, "--timeout", "0")
    assert (r.status, r.out) == (3, timeout_line(job_id, "queue"))


# ---- wait -------------------------------------------------------------------------------

@pytest.mark.parametrize("state,status", [("done", 0), ("failed", 1), ("killed", 1)])
def test_wait_on_a_finished_job(store, state, status):
    store.add("j1", state)
    r = store.run("wait", "--id", "j1", "--timeout", "0")
    assert (r.status, r.out, r.err) == (status, wait_line("j1", state), b"")


@pytest.mark.parametrize("timeout", ["0", "-5", "abc", "", "-2147483649"])
def test_wait_with_no_time_looks_once(store, timeout):
    store.add("j1", "running")
    r = store.run("wait", "--id", "j1", "--timeout", timeout)
    assert (r.status, r.out) == (3, timeout_line("j1", "running"))


def test_wait_for_a_job_with_no_record_reports_queue(store):
    # The timeout counts whole seconds of the clock: the answer comes no earlier than the
    # clock's second has moved on once.
    start = int(time.time())
    r = store.run("wait", "--timeout", "1", "--id", "nope")
    assert (r.status, r.out) == (3, timeout_line("nope", "queue"))
    assert int(time.time()) - start >= 1


def test_wait_follows_the_job_to_its_end(store):
    store.add("j1", "starting", log=b"")
    proc = subprocess.Popen(LAUNCHER + [CLIENT, "wait", "--id", "j1", "--timeout"],
                            env=store.env, stdout=subprocess.PIPE)
    time.sleep(0.5)
    store.move("j1", "starting", "running")
    time.sleep(1.0)
    store.move("j1", "running", "killed")
    out, _ = proc.communicate(timeout=60)
    # "--timeout" standing last has no value: the default applies, not an immediate end.
    assert (proc.returncode, out) == (1, wait_line("j1", "killed"))


@pytest.mark.parametrize("args", [["--id"], ["--timeout", "5"], ["x", "--id"], []])
def test_wait_requires_an_id(store, args):
    r = store.run("wait", *args)
    assert (r.status, r.out) == (2, b'{"ok":false,"error":"wait requires --id"}\n')


@pytest.mark.parametrize("job_id", ['q"uote', "back\\", "nl\n", "\x1b[0m", "caf\u00e9"])
def test_ids_are_escaped_in_result_lines(store, job_id):
    # Windows allows none of these characters but the last in a file name.
    if "\\" in job_id or (WINDOWS and not job_id.isprintable()) or (WINDOWS and '"' in job_id):
        r = store.run("wait", "--id", job_id, "--timeout", "0")
        assert json.loads(r.out) == {"ok": True, "id": job_id, "status": "queue",
                                     "finished": False, "timeout": True}
        return
    store.add(job_id, "running")
    for args, expected in (
            (["wait", "--id", job_id, "--timeout", "0"],
             {"ok": True, "id": job_id, "status": "running", "finished": False, "timeout": True}),
            (["log", "--id", job_id],
             {"ok": True, "id": job_id, "state": "running", "log": ""})):
        r = store.run(*args)
        assert r.out.count(b"\n") == 1
        assert json.loads(r.out) == expected


# ---- log and peek -----------------------------------------------------------------------

THREE = b"one\ntwo\nthree\n"

LOG_CASES = [
    (THREE, ["--tail", "2"], b"two\nthree\n"),
    (b"one\ntwo\nthree", ["--tail", "2"], b"one\ntwo\nthree\n"),
    (THREE, ["--tail", "9"], THREE),
    (THREE, ["--tail", "1"], b"three\n"),
    (lines(300), ["--tail", "0"], lines(300)),
    (lines(300), ["--tail", "-3"], lines(300)),
    (lines(300), ["--tail", "abc"], lines(300)),
    (lines(300), ["--tail", "5", "--full"], lines(300)[-45:]),
    (lines(300), ["--full", "--tail", "5"], lines(300)[-45:]),
    (lines(300), ["--full"], lines(300)),
    (lines(300), [], b"".join(lines(300).splitlines(keepends=True)[-200:])),
    (lines(300), ["--tail"], b"".join(lines(300).splitlines(keepends=True)[-200:])),
    (lines(300), ["--full", "--tail"], lines(300)),
    (b"", [], b""),
    (b"", ["--full"], b""),
    (b"no newline", ["--full"], b"no newline\n"),
    (b"a\x00b\nc\x00\n\x00", ["--full"], b"a\x00b\nc\x00\n\x00\n"),
    (b"a\x00b\nc\x00\n", ["--tail", "1"], b"c\x00\n"),
    (b"\r\n\r\n", ["--full"], b"\r\n\r\n"),
    # lines longer than 400 bytes: the window cuts the first line printed
    (b"a" * 1000 + b"\n" + b"b" * 1000 + b"\n", ["--tail", "2"], b"b" * 799 + b"\n"),
    (b"head\n" + b"c" * 500, ["--tail", "1"], b"c" * 400 + b"\n"),
]


@pytest.mark.parametrize("log,args,expected", LOG_CASES)
def test_log_prints_the_selected_text(store, log, args, expected):
    store.add("j1", "done", log=log)
    r = store.run("log", "--id", "j1", *args)
    assert (r.status, r.out, r.err) == (0, expected, b"")


def test_log_window_starting_with_a_newline(store):
    log = b"qqq\n" + b"x" * 398 + b"\n" + b"y" * 399 + b"\n"
    store.add("j1", "done", log=log)
    assert store.run("log", "--id", "j1", "--tail", "2").out == log[4:]


@pytest.mark.parametrize("log_kind", ["missing", "directory"])
def test_record_without_a_readable_log(store, log_kind):
    store.add("j1", "running")
    if log_kind == "directory":
        (store.home / "jobs" / "running" / "j1.log").mkdir()
    r = store.run("log", "--id", "j1")
    assert (r.status, r.out) == (0, b'{"ok":true,"id":"j1","state":"running","log":""}\n')


@pytest.mark.parametrize("word", ["log", "peek"])
def test_log_of_an_unknown_job(store, word):
    r = store.run(word, "--id", "nope")
    assert (r.status, r.out) == (1, b'{"ok":false,"error":"job not found or still queued"}\n')


@pytest.mark.parametrize("word,args", [
    ("log", ["--id"]), ("log", ["--full", "--id"]), ("log", []), ("log", ["--tail", "3"]),
    ("peek", []), ("peek", ["--tail", "3"]),
])
def test_log_requires_an_id(store, word, args):
    r = store.run(word, *args)
    assert (r.status, r.out) == (2, b'{"ok":false,"error":"log requires --id"}\n')


def test_peek_with_id_standing_last_takes_the_appended_tail_as_id(store):
    store.add("--tail", "done", log=b"x\n")
    assert store.run("peek", "--id").out == b"x\n"


def last(log, count):
    return b"".join(log.splitlines(keepends=True)[-count:])


@pytest.mark.parametrize("args,count", [
    ([], 60),
    (["--tail", "5"], 5),
    (["--full"], 60),
    (["--tail", "0"], 300),
    # beyond the twelfth argument: "--tail" stops the appended pair but is not passed on
    (["a", "b", "c", "d", "e", "f", "g", "h", "--tail", "5"], 200),
    (["a", "b", "c", "d", "e", "f", "--tail", "5"], 5),
])
def test_peek(store, args, count):
    log = lines(300)
    store.add("j1", "done", log=log)
    r = store.run("peek", "--id", "j1", *args)
    assert (r.status, r.out) == (0, last(log, count))


def test_sparse_log_of_3_gib_prints_its_last_lines(store):
    store.add("j1", "done")
    path = store.home / "jobs" / "done" / "j1.log"
    with open(path, "wb") as f:
        f.truncate(3 << 30)
        f.seek(0, os.SEEK_END)
        f.write(b"\nsecond to last\nlast\n")
    r = store.run("log", "--id", "j1", "--tail", "2")
    assert (r.status, r.out) == (0, b"second to last\nlast\n")
    r = store.run("peek", "--id", "j1")
    assert r.out == b"\x00" * (24000 - 21) + b"\nsecond to last\nlast\n"
