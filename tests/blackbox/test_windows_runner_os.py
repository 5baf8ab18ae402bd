"""The Windows runner's clock, time zones and program runs, under wine, through a check program
built from the runner's own files (tests/windows/runner_os_check.cpp): the C runtime's form of TZ
read by its rule across daylight-saving changes, with cron's due times as on Linux; the test clock
VQ_RUNNER_NOW; a program run with a megabyte each way through its pipes and its arguments quoted,
and one that is nowhere on PATH."""

import os
import shutil
import subprocess
import time

import pytest

from conftest import LAUNCHER, WINDOWS, base_env, native_path

CHECK = os.environ.get("VQ_RUNNER_OS_CHECK", "")
pytestmark = pytest.mark.skipif(not WINDOWS or not CHECK,
                                reason="the Windows build's runner checks under wine")


def run_check(tmp_path, *args, **env):
    """Runs the check program, found along PATH by run_program too, standard error to a file
    (wine hands it to every process it starts)."""
    folder = tmp_path / "bin"
    folder.mkdir(exist_ok=True)
    program = folder / "runner_os_check.exe"
    if not program.exists():
        shutil.copy(CHECK, program)
    environment = dict(base_env(), WINEPATH=native_path(folder), **env)
    with open(tmp_path / "stderr", "wb") as err:
        proc = subprocess.run(LAUNCHER + [str(program)] + list(args), env=environment,
                              stdout=subprocess.PIPE, stderr=err, stdin=subprocess.DEVNULL,
                              timeout=120)
    return proc.returncode, proc.stdout.decode()


def test_zones_due_times_and_program_runs(tmp_path):
    status, out = run_check(tmp_path)
    assert (status, out) == (0, "")


@pytest.mark.parametrize("instant", [0, 1772946000, 4102444800])
def test_test_clock_starts_at_the_instant_given(tmp_path, instant):
    status, out = run_check(tmp_path, "--now", VQ_RUNNER_NOW=str(instant))
    assert status == 0
    # It runs on from there: a slow start reads a little later, never earlier.
    assert instant <= int(out) < instant + 60


def test_without_the_test_clock_it_is_the_systems(tmp_path):
    before = int(time.time())
    status, out = run_check(tmp_path, "--now")
    assert status == 0 and before <= int(out) <= int(time.time()) + 1
