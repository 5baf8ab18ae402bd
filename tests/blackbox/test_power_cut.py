"""Power cuts under the reference runner, on a real file system: an ext4 image mounted through
a loop device holds the runner home, and the power is cut by the file system's shutdown ioctl
(nothing more reaches the disk, the journal is not flushed). A syncer fsyncs an unrelated file
on the same file system every 0.1 s meanwhile, so that the journal commits the store's names
at arbitrary moments, as any other program's fsync would. Then everything that ran on the
image is killed, it is mounted again, and the next runner tool recovers the store under a new
boot id. After that: every acknowledged job is in exactly one state folder with its
definition, none was started twice, every record is whole, and the listing shows every job.

Needs root, loop devices and mkfs.ext4; skipped with the reason elsewhere. The CI stage runs
as root, so there the test runs."""

import fcntl
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import time
import uuid

import pytest

from conftest import RUNNER_BIN, Runner, poll, run_client

POWER_CUT = os.environ.get("VQ_POWER_CUT")
SLOW_SYNC = os.environ.get("VQ_SLOW_SYNC")  # a library that makes the runner's disk slow
STATES = ("starting", "running", "done", "failed", "killed")
IMAGE_SIZE = "32M"  # room for the store and its journal, small enough to make in a blink
SYNC_PERIOD = 0.1  # seconds between the syncer's fsyncs
BOOT_ID = "/proc/sys/kernel/random/boot_id"
SYSTEM_PATH = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"
CUT_UNSUPPORTED = 77  # the power-cut tool's status where the kernel has no shutdown ioctl


def program(name):
    return shutil.which(name, path=SYSTEM_PATH)


def why_not_here():
    """Why power cuts cannot be made on this machine, or None."""
    if not sys.platform.startswith("linux"):
        return "power cuts need Linux"
    if not RUNNER_BIN or not POWER_CUT:
        return "the reference runner or the power-cut tool is not built"
    if os.geteuid() != 0:
        return "power cuts need root (a loop mount and the file system's shutdown ioctl)"
    if not os.path.exists("/dev/loop-control"):
        return "no loop devices here (/dev/loop-control is missing)"
    missing = [p for p in ("mkfs.ext4", "mount", "umount", "losetup", "unshare", "truncate")
               if not program(p)]
    if missing:
        return "missing %s (packages e2fsprogs, mount, util-linux)" % ", ".join(missing)
    return None


NOT_HERE = why_not_here()
pytestmark = pytest.mark.skipif(NOT_HERE is not None, reason=str(NOT_HERE))


def run(*command, **kwargs):
    return subprocess.run([program(command[0]) or command[0]] + list(command[1:]),
                          capture_output=True, timeout=60, **kwargs)


def fsync_file(path):
    """Appends a byte to `path` and syncs it: a commit of the whole journal, names and all."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    try:
        os.write(fd, b".")
        os.fsync(fd)
    finally:
        os.close(fd)


SYNCER = """
import os, sys, time
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
while True:
    os.write(fd, b".")
    os.fsync(fd)
    time.sleep(float(sys.argv[2]))
"""


class Image:
    """An ext4 image in a temp folder, loop-mounted, holding a runner home. Everything make()
    did is undone by close(), whatever state a case left it in."""

    def __init__(self, folder):
        self.folder = folder
        self.img = folder / "img"
        self.mnt = folder / "mnt"
        self.home = self.mnt / "home"
        self.syncer = None

    def make(self):
        self.folder.mkdir()
        self.mnt.mkdir()
        r = run("truncate", "-s", IMAGE_SIZE, str(self.img))
        assert r.returncode == 0, r
        # Blocks of 4 KiB, as on a disk: mkfs.ext4 would give an image this small 1 KiB ones.
        r = run("mkfs.ext4", "-q", "-F", "-b", "4096", str(self.img))
        if r.returncode != 0:
            pytest.skip("mkfs.ext4 failed here: %s" % r.stderr.decode(errors="replace").strip())
        self.mount(skip_on_failure=True)

    def mount(self, skip_on_failure=False):
        r = run("mount", "-o", "loop", str(self.img), str(self.mnt))
        if r.returncode != 0:
            reason = "cannot loop-mount an ext4 image here: %s" % r.stderr.decode(
                errors="replace").strip()
            if skip_on_failure:
                pytest.skip(reason)
            pytest.fail(reason)

    def start_syncer(self):
        self.syncer = subprocess.Popen(
            [sys.executable, "-c", SYNCER, str(self.mnt / "syncer"), str(SYNC_PERIOD)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop_syncer(self):
        if self.syncer is not None:
            self.syncer.kill()
            self.syncer.wait()
            self.syncer = None

    def cut(self):
        """The power cut: from here on nothing reaches the image."""
        r = subprocess.run([POWER_CUT, str(self.mnt)], capture_output=True, timeout=60)
        if r.returncode == CUT_UNSUPPORTED:
            pytest.skip("this kernel cannot shut an ext4 file system down: %s" % r.stderr)
        assert r.returncode == 0, r

    def processes(self):
        """Every process that ran on the image: the runner's supervisors and their agents carry
        the home in their environment; anything else with a file or folder on it is counted
        too, as it would keep the image from being unmounted."""
        wanted = b"VQ_RUNNER_HOME=" + bytes(self.home)
        inside = str(self.mnt) + "/"
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit() or int(pid) == os.getpid():
                continue
            try:
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if wanted in f.read().split(b"\0"):
                        found.append(int(pid))
                        continue
                links = [os.readlink("/proc/%s/cwd" % pid)]
                links += [os.readlink("/proc/%s/fd/%s" % (pid, fd))
                          for fd in os.listdir("/proc/%s/fd" % pid)]
                if any((link + "/").startswith(inside) for link in links):
                    found.append(int(pid))
            except OSError:
                pass  # gone meanwhile, or a file descriptor closed while looked at
        return found

    def kill_all(self):
        """SIGKILL to every process that ran on the image, until two looks in a row find none:
        a supervisor may fork between a look and its kill."""
        deadline = time.monotonic() + 30
        quiet = 0
        while quiet < 2:
            found = self.processes()
            quiet = 0 if found else quiet + 1
            for pid in found:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            assert time.monotonic() < deadline, "processes on the image live on: %s" % found
            time.sleep(0.02)

    def mounted(self):
        """Whether anything is mounted on the mount point, told by the kernel's table: a look at
        the folder itself may fail once the power is cut."""
        with open("/proc/self/mountinfo", "rb") as f:
            points = [line.split(b" ")[4] for line in f]
        octal = re.compile(rb"\\([0-7]{3})")  # how the table writes a blank, say
        return bytes(self.mnt) in (octal.sub(lambda m: bytes([int(m[1], 8)]), p) for p in points)

    def unmount(self):
        deadline = time.monotonic() + 30
        while self.mounted():
            r = run("umount", str(self.mnt))
            if r.returncode == 0:
                break
            assert time.monotonic() < deadline, "the image stays mounted: %s" % r
            self.kill_all()
            time.sleep(0.05)
        self.detach()

    def detach(self):
        """Detaches what loop devices still hold the image: the mount's own is freed with its
        last user, which the kernel may finish a moment after umount answered."""
        deadline = time.monotonic() + 10
        while True:
            r = run("losetup", "-j", str(self.img))
            devices = [line.split(":", 1)[0] for line in r.stdout.decode().splitlines()]
            if not devices:
                return
            if time.monotonic() > deadline:
                for device in devices:
                    run("losetup", "-d", device)
                return
            time.sleep(0.05)

    def close(self):
        try:
            self.stop_syncer()
            self.kill_all()
        finally:
            self.unmount()
            if not self.mounted():
                shutil.rmtree(self.folder, ignore_errors=True)


@pytest.fixture
def image(tmp_path):
    img = Image(tmp_path / "cut")
    try:
        img.make()
        yield img
    finally:
        img.close()


class Case:
    """One scenario's jobs on the image, driven by the real client and runner tools. Each agent
    first appends "<id>@<store> <boot id>" to a file outside the image (which the cut cannot
    reach): how many times each job started, and on which boot."""

    def __init__(self, tmp_path, image, slow_disk=False):
        self.image = image
        self.runner = Runner(tmp_path)
        self.runner.home = image.home
        self.runner.env["VQ_RUNNER_HOME"] = str(image.home)
        self.starts = tmp_path / "starts"
        self.starts.touch()
        self.old_boot = pathlib.Path(BOOT_ID).read_text().strip()
        self.new_boot = str(uuid.uuid4())
        self.boot_file = tmp_path / "boot_id"
        self.boot_file.write_text(self.new_boot + "\n")
        self.jobs = {}  # name -> {"id", "repo", "agent", "args"}, the acknowledged submits
        # Until the cut, the runner's syncs of files may be made slow, so that the cut is sure
        # to find them under way. The runner processes all come from submits.
        self.submit_env = dict(self.runner.env)
        if slow_disk:
            if not SLOW_SYNC:
                pytest.skip("the slow-disk library is not built")
            self.submit_env["LD_PRELOAD"] = SLOW_SYNC
            # AddressSanitizer wants to come first among preloaded libraries.
            self.submit_env["ASAN_OPTIONS"] = (self.submit_env.get("ASAN_OPTIONS", "") +
                                               ":verify_asan_link_order=0")

    def submit(self, name, then, extra_env=None):
        """Submits job `name`, whose agent records its start, then runs the shell text `then`."""
        script = 'echo "$VQ_RUNNER_JOB $(cat %s)" >> %s; %s' % (BOOT_ID, self.starts, then)
        args = '-c "%s"' % script.replace('"', '\\"')
        r = run_client(["run", "--repo", str(self.runner.repo), "--agent", "sh", "--args", args],
                       env=dict(self.submit_env, **(extra_env or {})))
        assert r.status == 0, "submit of %s: %s" % (name, r)
        job_id = json.loads(r.out)["id"]
        self.jobs[name] = dict(id=job_id, repo=str(self.runner.repo), agent="sh", args=args)
        return job_id

    def started(self):
        """[(job id, boot id), ...] for every start of an agent so far."""
        found = []
        for line in self.starts.read_text().splitlines():
            marker, _, boot = line.partition(" ")
            found.append((marker.partition("@")[0], boot))
        return found

    def wait_started(self, name):
        job_id = self.jobs[name]["id"]
        poll(lambda: any(i == job_id for i, _ in self.started()), 30)

    def wait_ended(self, name):
        r = self.runner.client("wait", "--id", self.jobs[name]["id"], "--timeout", "30")
        assert r.status in (0, 1), "job %s never ended: %s" % (name, r)

    def after(self, *command):
        """Runs `command` as after a reboot: in a mount namespace of its own, where the boot id
        is the new one. What it starts stays in that namespace, and sees the same."""
        wrapper = 'mount --bind "$1" %s && shift && exec "$@"' % BOOT_ID
        return subprocess.run([program("unshare"), "-m", "--propagation", "slave",
                               "sh", "-c", wrapper, "sh", str(self.boot_file)] + list(command),
                              env=self.runner.env, capture_output=True, timeout=60)

    def top(self):
        r = self.after(os.path.join(RUNNER_BIN, "velquint-runner-top"), "--once",
                       "--output-json")
        assert r.returncode == 0, "top after the cut: %s" % (r,)
        return json.loads(r.stdout)

    def power_cut_and_reboot(self):
        self.image.cut()
        self.image.stop_syncer()
        self.image.kill_all()
        self.image.unmount()
        self.image.mount()
        self.cut_store = read_store(self.image.home)
        return self.top()  # the first tool after the reboot brings the store back

    def claim_of(self, record):
        boot = record.get("boot")
        if not boot:
            return "unclaimed"
        on = {self.old_boot: "before the cut", self.new_boot: "after it"}.get(boot, boot)
        return "%s on the boot %s" % ("started" if record.get("started") else "claimed", on)

    def name_of(self, job_id):
        return next((n for n, j in self.jobs.items() if j["id"] == job_id), "?")


def read_store(home):
    """{state: {file name: bytes}} of every record under jobs/<state>/, read again whole when a
    record moved on while it was read."""
    while True:
        try:
            store = {}
            for state in STATES:
                folder = home / "jobs" / state
                store[state] = {}
                for name in sorted(os.listdir(folder)):
                    if name.endswith(".json"):
                        store[state][name] = (folder / name).read_bytes()
            return store
        except FileNotFoundError:
            time.sleep(0.01)


def parse_record(data):
    """The record in `data`, or why it is not one whole record: one JSON object on one line,
    ending with a newline, no NUL bytes."""
    if data and data.count(0) == len(data):
        return None, "%d bytes, all NUL" % len(data)
    if b"\0" in data:
        return None, "%d NUL bytes among %d: %r" % (data.count(0), len(data), data[:120])
    if not data.endswith(b"\n") or data.count(b"\n") != 1:
        return None, "not one line ending with a newline: %r" % data[:120]
    try:
        record = json.loads(data)
    except ValueError as e:
        return None, "not JSON (%s): %r" % (e, data[:120])
    if not isinstance(record, dict):
        return None, "not a JSON object: %r" % data[:120]
    return record, None


def describe(case, store):
    """One line per record of `store`: where, which job, and whether it is whole."""
    lines = []
    for state in STATES:
        for name, data in store[state].items():
            record, why = parse_record(data)
            lines.append("jobs/%s/%s (job %s): %s" % (
                state, name, case.name_of(name[:-5]), why or "whole, " + case.claim_of(record)))
    return lines or ["no records"]


def log_locked(folder, job_id):
    """Whether a runner process holds the lock of the job's log: a supervisor, or the tool that
    claimed the job for one."""
    try:
        fd = os.open(folder / (job_id + ".log"), os.O_RDONLY)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def in_flight(case, store):
    """What the runner processes started after the reboot are still doing: jobs claimed but not
    yet running (in their record, or by the lock of their log alone), and jobs running on the new
    boot whose agent has not yet told its start."""
    started_now = {i for i, boot in case.started() if boot == case.new_boot}
    busy = []
    for state in ("starting", "running"):
        for name, data in store[state].items():
            record, _ = parse_record(data)
            folder = case.image.home / "jobs" / state
            # Claimed, or moving on since the store was read: either way, look again.
            claimed = state == "starting" and (log_locked(folder, name[:-5]) or
                                               not (folder / name).exists())
            if not claimed and (record is None or record.get("boot") != case.new_boot):
                continue
            if state == "starting" or record.get("id") not in started_now:
                busy.append("%s/%s" % (state, name))
    return busy


def check_invariants(case, scenario):
    """The promises after a power cut, each failure naming the job, the folder and what was
    found there."""
    # Jobs the recovery started run an agent that sleeps, so the store stays still once they
    # have started.
    deadline = time.monotonic() + 30
    while True:
        store = read_store(case.image.home)
        busy = in_flight(case, store)
        if not busy:
            break
        assert time.monotonic() < deadline, "jobs started after the cut never got going: %s" % busy
        time.sleep(0.02)
    faults = []
    records = {}
    for state in STATES:
        for name, data in store[state].items():
            where = "jobs/%s/%s" % (state, name)
            record, why = parse_record(data)
            if record is None:
                faults.append("%s (job %s): %s" % (where, case.name_of(name[:-5]), why))
                continue
            if record.get("id") != name[:-5]:
                faults.append("%s holds the record of job %r" % (where, record.get("id")))
            records.setdefault(name[:-5], []).append((state, record))

    starts = case.started()
    listing = {j["id"]: j for j in case.top().get("jobs", [])}
    for name, job in sorted(case.jobs.items()):
        job_id = job["id"]
        label = "job %s (%s)" % (name, job_id)
        found = [s for s in STATES if "%s.json" % job_id in store[s]]
        if len(found) != 1:
            faults.append("%s, acknowledged, is in %s" % (
                label, "no state folder" if not found else "several: " + ", ".join(found)))
        for state, record in records.get(job_id, []):
            wrong = ["%s %r (submitted %r)" % (field, record.get(field), job[field])
                     for field in ("repo", "agent", "args") if record.get(field) != job[field]]
            if wrong:
                faults.append("%s in jobs/%s/ lost its definition: %s" % (
                    label, state, ", ".join(wrong)))
            # A running record names its supervisor itself, or through the facts beside it,
            # which top's listing joins to it.
            boot = record.get("boot") if record.get("pid") else \
                listing.get(job_id, {}).get("boot")
            if state == "running" and boot != case.new_boot:
                faults.append("%s in jobs/running/ with boot %r, not the new one: its "
                              "supervisor is gone, yet the recovery left it running" % (
                                  label, boot))
        boots = [boot for i, boot in starts if i == job_id]
        if len(boots) > 1:
            faults.append("%s started %d times, on boots %s (old %s, new %s)" % (
                label, len(boots), boots, case.old_boot, case.new_boot))
        if case.old_boot in boots and found == ["starting"]:
            faults.append("%s started before the cut, yet is queued again in jobs/starting/" %
                          label)
        if job_id not in listing:
            faults.append("%s, in %s, is not in top's listing" % (
                label, "jobs/%s/" % found[0] if found else "no state folder"))
        elif found and listing[job_id]["state"] != found[0]:
            faults.append("%s is in jobs/%s/ but top lists it %s" % (
                label, found[0], listing[job_id]["state"]))
    if faults:
        pytest.fail("after a power cut (%s):\n  %s\nthe store as the cut left it:\n  %s" % (
            scenario, "\n  ".join(faults), "\n  ".join(describe(case, case.cut_store))),
                    pytrace=False)


def release(fifo):
    """Lets an agent blocked reading `fifo` end: it reads the end of the file once this writer
    has come and gone."""
    deadline = time.monotonic() + 30
    while True:
        try:
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
            return
        except OSError:  # ENXIO: the agent has not opened it yet
            assert time.monotonic() < deadline, "the agent never read %s" % fifo
            time.sleep(0.01)


SLEEPS = "exec sleep 30"  # outlives every case


# The moments of the cut, varied across repetitions: seconds after the event the scenario cuts
# after (a job's end as a waiting client saw it, or a submit's answer); whether another
# process's fsync of an unrelated file comes just before the cut, committing the journal with
# whatever names the runner changed last; and whether the runner's disk is slow (each sync of a
# file 0.3 s), so that its syncs are still under way when the power goes.
CUTS = [(0.0, False, False), (0.0, True, False), (0.05, True, False), (0.3, False, False),
        (0.6, True, False), (0.05, True, True), (0.15, False, True)]
CUT_IDS = ["%.2fs%s%s" % (delay, "-fsync" if fsync else "", "-slowdisk" if slow else "")
           for delay, fsync, slow in CUTS]


def cut_after(case, delay, fsync):
    time.sleep(delay)
    if fsync:
        fsync_file(case.image.mnt / "unrelated")
    case.power_cut_and_reboot()


def moment(delay, fsync, slow, after):
    return "cut %.2f s after %s%s%s" % (delay, after,
                                      ", just after an unrelated fsync" if fsync else "",
                                      ", the runner's disk slow" if slow else "")


@pytest.mark.parametrize("delay,fsync,slow", CUTS, ids=CUT_IDS)
def test_a_queued_job_claimed_as_a_slot_frees(tmp_path, image, delay, fsync, slow):
    case = Case(tmp_path, image, slow)
    image.start_syncer()
    fifo = tmp_path / "a.fifo"
    os.mkfifo(fifo)
    case.submit("A", "cat %s > /dev/null" % fifo, {"VQ_RUNNER_MAX_JOBS": "2"})
    case.submit("B", SLEEPS)
    case.wait_started("A")
    case.wait_started("B")
    case.submit("C", SLEEPS)  # queued: both slots are taken
    release(fifo)
    case.wait_ended("A")  # and C is claimed for its slot
    cut_after(case, delay, fsync)
    check_invariants(case, "a queued job claimed as a slot frees: " +
                     moment(delay, fsync, slow, "job A ended"))


@pytest.mark.parametrize("delay,fsync,slow", CUTS, ids=CUT_IDS)
def test_a_jobs_end(tmp_path, image, delay, fsync, slow):
    case = Case(tmp_path, image, slow)
    image.start_syncer()
    fifo = tmp_path / "a.fifo"
    os.mkfifo(fifo)
    case.submit("A", "cat %s > /dev/null" % fifo)
    case.wait_started("A")
    release(fifo)
    case.wait_ended("A")
    cut_after(case, delay, fsync)
    check_invariants(case, "a job's end: " + moment(delay, fsync, slow, "job A ended"))


@pytest.mark.parametrize("delay", (0.3, 0.5, 0.8))
def test_a_job_started_into_a_free_slot(tmp_path, image, delay):
    case = Case(tmp_path, image)
    image.start_syncer()
    case.submit("A", SLEEPS)
    cut_after(case, delay, True)
    check_invariants(case, "a job started into a free slot: " + moment(delay, True, False,
                                                                      "its submit answered"))
