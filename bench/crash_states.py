"""Crash-state explorer of the reference runner's job store.

Runs a few scenarios with the real client and runner tools under strace, records every call the
runner makes on its store (creates, writes, truncations, syncs, renames and exchanges, links,
removals, folders made), then builds the file-system states that a power cut after each recorded
call could leave, under two models:

  ext4   ext4 with data=ordered. Name operations and sizes reach the disk in order, as a prefix
         (the journal); an fsync of any file or folder commits the journal so far; a file's data
         reaches the disk only by its own fsync, except that a plain rename over an existing
         file (and a truncation to zero, then close) writes the renamed file's data with the
         commit that carries the rename. RENAME_EXCHANGE has no such flush. Data not on disk
         reads as what the file held on disk before, cut or padded with NUL bytes to the
         committed size (a new file: NUL bytes only).
  strict Only what was synced is durable: a file's data after its fsync; a folder's entries
         after that folder's fsync (a rename between two folders touches both). Each folder
         keeps a prefix of its unsynced entry changes, independently of the others; each file
         whose data was not synced holds its synced data, that data padded or cut to its newer
         size, or its newer data. The space is bounded: at each crash point the last --window
         changes (name operations and writes) persist or not in every combination, the unsynced
         changes before them taken as persisted; where that makes more than --strict-bound
         states, that many are drawn at random (seeded), everything kept always among them. One
         more state keeps nothing unsynced at all.

Each distinct state is made a real store in a temp folder and recovered: velquint-runner-top
--once --output-json, again until no job is queued or running, under a new boot id (a private
mount namespace with a fresh id bind-mounted over /proc/sys/kernel/random/boot_id; needs root).
Agents append their job's id to a marker file outside the store at every start, and are let go by
a file, so that a start before the cut and one in the recovery show up together. After recovery:

  lost        an acknowledged job (its submit answered before the cut) is in no state folder,
              or in two; a job that a prune removed before the cut is not expected
  definition  an acknowledged job's record does not hold the repository, agent and arguments it
              was submitted with
  twice       a job started twice (two marker lines)
  torn        a record under a state folder is not whole JSON (NUL bytes, anything after the
              closing brace but one newline), though a tool acknowledged or started its job
  unlisted    the listing leaves out a job whose record lies in a state folder
  fired twice two jobs of one schedule for the same due time
  recovery    the recovering tool failed, or the store never settled

Usage: python3 bench/crash_states.py CLIENT RUNNER_BIN [--model ext4|strict|both]
           [--scenario NAME[,NAME...]] [--strict-bound N] [--jobs N] [--show N] [--keep]
Scenarios: submit, claim, kill, jump, schedule, prune (default: all). Prints, per scenario and
model, the crash points, the states tried and the states found faulty, with the first faulty ones
described. Exits 1 when any state of the ext4 model is faulty, 2 on a failure of its own.
Needs root, strace, unshare and (for the schedule scenario) faketime.
"""

import argparse
import collections
import hashlib
import itertools
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid
from concurrent.futures import ThreadPoolExecutor

SCENARIOS = ("submit", "claim", "kill", "jump", "schedule", "prune")
MODELS = ("ext4", "strict")
STATES = ("starting", "running", "done", "failed", "killed")
ENDED = ("done", "failed", "killed")
BOOT_ID = "/proc/sys/kernel/random/boot_id"
TRACED_CALLS = ("open,openat,creat,write,pwrite64,ftruncate,truncate,fsync,fdatasync,"
                "rename,renameat,renameat2,link,linkat,unlink,unlinkat,mkdir,mkdirat,rmdir,"
                "close,dup2,dup3,execve,writev,pwritev,pwritev2")
WAIT_SECONDS = 60        # for a job of a scenario to reach a state
SETTLE_ROUNDS = 1000     # listings of a recovery, 0.01 s apart, before it counts as unsettled
DEFAULT_STRICT_BOUND = 24
DEFAULT_WINDOW = 4
DEFAULT_SHOW = 3


# ---------------------------------------------------------------------------------------------
# Scenarios, run by this same script under strace (--drive).


class Driver:
    """One scenario's store, repository, marker file and release folder, in WORK."""

    def __init__(self, work, client, runner_bin, limit):
        self.work = work
        self.home = os.path.join(work, "home")
        self.repo = os.path.join(work, "repo")
        self.marks = os.path.join(work, "marks")
        self.release_dir = os.path.join(work, "release")
        self.client = client
        self.runner_bin = runner_bin
        self.env = dict(os.environ, VQ_RUNNER_HOME=self.home, VQ_RUNNER_MAX_JOBS=str(limit),
                        TZ="UTC0", PATH=runner_bin + os.pathsep + os.environ["PATH"])
        self.submitted = {}

    def agent_args(self, tag):
        # The marker names the job by id alone: the part after '@' names the store's folder,
        # which differs in a recovery.
        # It waits for its release, or for the release folder to be gone with the explorer.
        return ('-c "echo ${VQ_RUNNER_JOB%%@*} >> %s; while [ -d %s ] && [ ! -e %s/all ] && '
                '[ ! -e %s/%s ]; do sleep 0.02; done"' % (
                    self.marks, self.release_dir, self.release_dir, self.release_dir, tag))

    def run_client(self, *args):
        r = subprocess.run([self.client] + list(args), env=self.env, capture_output=True,
                           timeout=WAIT_SECONDS)
        if r.returncode != 0:
            raise SystemExit("client %s failed: %r %r" % (args, r.stdout, r.stderr))
        return json.loads(r.stdout)

    def submit(self, tag, *extra):
        args = self.agent_args(tag)
        answer = self.run_client("run", "--repo", self.repo, "--agent", "sh", "--args", args,
                                 *extra)
        self.submitted[answer["id"]] = {"repo": self.repo, "agent": "sh", "args": args}
        return answer["id"]

    def tool(self, name, *args, faketime=None):
        command = [os.path.join(self.runner_bin, "velquint-runner-" + name)] + list(args)
        if name == "tick":  # the runner's own name, as cron runs it
            command = [os.path.realpath(os.path.join(self.runner_bin, "velquint-runner-top")),
                       "--tick"]
        if faketime is not None:
            command = ["faketime", "@%d" % faketime] + command
        r = subprocess.run(command, env=self.env, capture_output=True, timeout=WAIT_SECONDS)
        if r.returncode != 0:
            raise SystemExit("%s failed: %r %r" % (name, r.stdout, r.stderr))
        return r.stdout

    def release(self, tag):
        open(os.path.join(self.release_dir, tag), "w").close()

    def state(self, job_id):
        for state in STATES:
            if os.path.exists(os.path.join(self.home, "jobs", state, job_id + ".json")):
                return state
        return None

    def until(self, job_id, states):
        deadline = time.monotonic() + WAIT_SECONDS
        while self.state(job_id) not in states:
            if time.monotonic() > deadline:
                raise SystemExit("job %s never reached %s" % (job_id, states))
            time.sleep(0.02)

    def records(self, states):
        found = []
        for state in states:
            folder = os.path.join(self.home, "jobs", state)
            if os.path.isdir(folder):
                found += [n[:-5] for n in os.listdir(folder) if n.endswith(".json")]
        return found

    def finish(self):
        """Lets every agent go and waits until no job is queued or running."""
        self.release("all")
        deadline = time.monotonic() + WAIT_SECONDS
        while self.records(("starting", "running")):
            if time.monotonic() > deadline:
                raise SystemExit("the scenario's jobs never ended")
            time.sleep(0.02)


def scenario_submit(d):
    # Two jobs into free slots, a third queued; then all run out.
    d.submit("a")
    d.submit("b")
    c = d.submit("c")
    d.until(c, ("starting",))
    d.finish()


def scenario_claim(d):
    # A queued job is claimed when a running one ends.
    a = d.submit("a")
    b = d.submit("b")
    c = d.submit("c")
    d.until(a, ("running",))
    d.until(b, ("running",))
    d.release("a")
    d.until(c, ("running",))
    d.finish()


def scenario_kill(d):
    # A queued job killed, then a running one.
    a = d.submit("a")
    b = d.submit("b")
    d.until(a, ("running",))
    d.run_client("kill", "--id", b)
    d.run_client("kill", "--id", a)
    d.until(a, ENDED)
    d.finish()


def scenario_jump(d):
    # Limit 1: the last of two queued jobs jumps ahead and is claimed first.
    a = d.submit("a")
    d.submit("b")
    c = d.submit("c")
    d.until(a, ("running",))
    d.run_client("jump", "--id", c)
    d.release("a")
    d.until(c, ("running",))
    d.finish()


def scenario_schedule(d):
    # A schedule made at the real time fires at a tick run with the clock just past its due time.
    answer = d.run_client("run", "--repo", d.repo, "--agent", "sh", "--args", d.agent_args("s"),
                          "--schedule", "* * * * *")
    d.submitted[answer["id"]] = {"schedule": True}
    d.tool("tick", faketime=answer["next"] + 1)
    deadline = time.monotonic() + WAIT_SECONDS
    while not d.records(("running",) + ENDED):
        if time.monotonic() > deadline:
            raise SystemExit("the schedule never fired")
        time.sleep(0.02)
    d.finish()


def scenario_prune(d):
    # Finished jobs removed.
    d.submit("a")
    d.submit("b")
    d.finish()
    d.tool("prune", "--output-json")


SCENARIO_LIMITS = {"submit": 2, "claim": 2, "kill": 1, "jump": 1, "schedule": 2, "prune": 2}


def drive(name, work, client, runner_bin):
    d = Driver(work, client, runner_bin, SCENARIO_LIMITS[name])
    try:
        globals()["scenario_" + name](d)
    finally:
        d.release("all")  # a scenario cut short leaves no agent waiting
    with open(os.path.join(work, "submitted.json"), "w") as f:
        json.dump(d.submitted, f)


# ---------------------------------------------------------------------------------------------
# Reading the trace.

PROC_FD = re.compile(r"^/proc/self/fd/(\d+)$")
LINE = re.compile(r"^(\d+) +(.*)$")
CALL = re.compile(r"^(\w+)\((.*)\) += (-?\d+)(?:<((?:\\x[0-9a-f]{2})*)>)?(?:\(deleted\))?(?: .*)?$")
UNFINISHED = re.compile(r"^(\w+)\((.*) <unfinished \.\.\.>$")
RESUMED = re.compile(r"^<\.\.\. (\w+) resumed>(.*)\) += (-?\d+)(?:<((?:\\x[0-9a-f]{2})*)>)?(?:\(deleted\))?(?: .*)?$")
TOKEN = re.compile(r' *(?:"((?:\\x[0-9a-f]{2})*)"(?:\.\.\.)?|(-?\d+|AT_FDCWD)<((?:\\x[0-9a-f]{2})*)>'
                   r"|\[[^\]]*\]|\{[^}]*\}|[^,]+)")


def unhex(text):
    return bytes.fromhex(text.replace("\\x", ""))


def path_of(text):
    return os.fsdecode(unhex(text))


def tokens(args):
    """The arguments of a traced call: ('str', bytes), ('fd', number, path) or ('raw', text)."""
    found = []
    for m in TOKEN.finditer(args):
        whole = m.group(0).strip()
        if not whole:
            continue
        if m.group(1) is not None:
            found.append(("str", unhex(m.group(1))))
        elif m.group(3) is not None:
            found.append(("fd", m.group(2), path_of(m.group(3))))
        else:
            found.append(("raw", whole))
    # An unnamed file's path is followed by "(deleted)", which is no argument.
    return [t for t in found if t not in (("raw", ","), ("raw", "(deleted)"))]


def read_trace(path):
    """[(pid, call, [token], result, result path)] of the calls that succeeded, in the order they
    completed."""
    calls = []
    pending = {}
    with open(path, encoding="ascii", errors="replace") as f:
        for line in f:
            m = LINE.match(line.rstrip("\n"))
            if not m:
                continue
            pid, rest = int(m.group(1)), m.group(2)
            u = UNFINISHED.match(rest)
            if u:
                pending[pid] = (u.group(1), u.group(2))
                continue
            r = RESUMED.match(rest)
            if r:
                if pid not in pending:
                    continue
                call, head = pending.pop(pid)
                args, result, result_path = head + r.group(2), r.group(3), r.group(4)
            else:
                c = CALL.match(rest)
                if not c:
                    continue
                call, args, result, result_path = c.groups()
            if int(result) < 0:
                continue
            calls.append((pid, call, tokens(args), int(result),
                          path_of(result_path) if result_path is not None else None))
    return calls


# ---------------------------------------------------------------------------------------------
# Replaying the trace into operations on names (paths) and inodes.


class Replay:
    """Follows the store's names and files through the trace and lists the operations made:
    ('create', path, ino), ('mkdir', path), ('rmdir', path), ('rename', src, dst, ino, replaced),
    ('exchange', a, b, ino_a, ino_b), ('link', src, dst, ino), ('unlink', path, ino),
    ('size', ino, size), ('data', ino), ('fsync', ino), ('fsyncdir', path), ('flush', ino)
    (a truncated file closed), ('ack', id), ('mark', id), ('note', text)."""

    def __init__(self, work):
        self.work = work
        self.home = os.path.join(work, "home")
        self.marks = os.path.join(work, "marks")
        self.names = {}
        self.logs = set()  # the inodes of jobs' logs
        self.dirs = {work}
        self.content = {}
        self.versions = collections.defaultdict(list)  # ino: [(op index, bytes)]
        self.ops = []
        self.fds = {}  # (pid, fd): [ino, offset, append]
        self.truncated = set()
        self.programs = {}
        self.next_ino = 1

    def inside(self, path):
        return path == self.home or path.startswith(self.home + "/")

    def add(self, *op):
        self.ops.append(op)

    def set_content(self, ino, data):
        old = self.content.get(ino, b"")
        if len(old) != len(data):
            self.add("size", ino, len(data))
        self.content[ino] = data
        self.add("data", ino)
        self.versions[ino].append((len(self.ops) - 1, data))

    def resolve(self, dirfd, name):
        if name.startswith("/"):
            return os.path.normpath(name)
        return os.path.normpath(os.path.join(dirfd[2], name))

    def ino_of(self, pid, fd_token):
        held = self.fds.get((pid, fd_token[1]))
        if held is not None:
            return held
        ino = self.names.get(fd_token[2])
        if ino is None:
            return None
        held = [ino, len(self.content.get(ino, b"")), True]  # an inherited handle: a log's
        self.fds[(pid, fd_token[1])] = held
        return held

    def run(self, calls):
        for pid, call, args, result, result_path in calls:
            handler = getattr(self, "on_" + call, None)
            if handler:
                handler(pid, args, result, result_path)

    # Opening and writing.

    def opened(self, pid, flags, result, path):
        if path is not None and "O_TMPFILE" in flags and self.inside(path):
            # An unnamed file: data of its own until a link names it (on_link).
            ino = self.next_ino
            self.next_ino += 1
            self.content[ino] = b""
            self.versions[ino].append((len(self.ops), b""))
            self.fds[(pid, str(result))] = [ino, 0, False]
            return
        if path is None or path.endswith(" (deleted)"):
            return
        if path == self.marks:
            self.fds[(pid, str(result))] = [None, 0, True]
            return
        if not self.inside(path) or path in self.dirs:
            return
        if path not in self.names:
            if "O_CREAT" not in flags:
                return
            ino = self.next_ino
            self.next_ino += 1
            self.names[path] = ino
            self.content[ino] = b""
            if path.endswith(".log"):
                self.logs.add(ino)
            self.add("create", path, ino)
            self.versions[ino].append((len(self.ops) - 1, b""))
        ino = self.names[path]
        if "O_TRUNC" in flags and self.content[ino]:
            # A file truncated from some size to none (not one just made) has its new data
            # written at its close.
            self.set_content(ino, b"")
            self.truncated.add(ino)
        self.fds[(pid, str(result))] = [ino, 0, "O_APPEND" in flags]

    def on_openat(self, pid, args, result, path):
        self.opened(pid, args[2][1] if len(args) > 2 else "", result, path)

    def on_open(self, pid, args, result, path):
        self.opened(pid, args[1][1] if len(args) > 1 else "", result, path)

    def on_creat(self, pid, args, result, path):
        self.opened(pid, "O_CREAT|O_TRUNC", result, path)

    def written(self, pid, fd, data, offset):
        if fd[0] != "fd":
            return
        if fd[2] == self.marks:
            for line in data.decode(errors="replace").split():
                self.add("mark", line)
            return
        if fd[2].startswith("pipe:") and b'"ok":true' in data and \
                self.programs.get(pid) == "velquint-runner-submit":
            try:
                self.add("ack", json.loads(data)["id"])
            except (ValueError, KeyError):
                pass
            return
        held = self.ino_of(pid, fd)
        if held is None or held[0] is None:
            return
        ino = held[0]
        old = self.content[ino]
        at = len(old) if offset is None and held[2] else (held[1] if offset is None else offset)
        new = old[:at] + b"\0" * (at - len(old)) + data + old[at + len(data):]
        if offset is None:
            held[1] = at + len(data)
        self.set_content(ino, new)

    def on_write(self, pid, args, result, _):
        if len(args) >= 2 and args[1][0] == "str":
            self.written(pid, args[0], args[1][1][:result], None)

    def on_pwrite64(self, pid, args, result, _):
        if len(args) >= 4 and args[1][0] == "str":
            self.written(pid, args[0], args[1][1][:result], int(args[3][1]))

    def on_writev(self, pid, args, result, _):
        if args and args[0][0] == "fd" and self.inside(args[0][2]):
            self.add("note", "writev on %s not modelled" % args[0][2])

    on_pwritev = on_pwritev2 = on_writev

    def on_ftruncate(self, pid, args, result, _):
        held = self.ino_of(pid, args[0]) if args[0][0] == "fd" else None
        if held is None or held[0] is None:
            return
        ino, size = held[0], int(args[1][1])
        old = self.content[ino]
        if size == 0 and old:
            self.truncated.add(ino)
        if size != len(old):
            self.set_content(ino, old[:size] + b"\0" * (size - len(old)))

    def on_close(self, pid, args, result, _):
        if not args or args[0][0] != "fd":
            return
        held = self.fds.pop((pid, args[0][1]), None)
        ino = held[0] if held else self.names.get(args[0][2])
        if ino in self.truncated:
            self.truncated.discard(ino)
            self.add("flush", ino)

    def on_dup2(self, pid, args, result, _):
        if args and args[0][0] == "fd" and (pid, args[0][1]) in self.fds:
            self.fds[(pid, str(result))] = self.fds[(pid, args[0][1])]

    on_dup3 = on_dup2

    def on_execve(self, pid, args, result, _):
        if args and args[0][0] == "str":
            self.programs[pid] = os.path.basename(os.fsdecode(args[0][1]))
        for key in [k for k in self.fds if k[0] == pid]:
            del self.fds[key]

    def synced(self, pid, args):
        if not args or args[0][0] != "fd":
            return
        path = args[0][2]
        if path in self.dirs and (self.inside(path) or path == self.work):
            self.add("fsyncdir", path)
            return
        held = self.ino_of(pid, args[0])
        if held is not None and held[0] is not None:
            self.add("fsync", held[0])

    def on_fsync(self, pid, args, result, _):
        self.synced(pid, args)

    on_fdatasync = on_fsync

    # Names.

    def two_paths(self, args):
        if len(args) >= 4 and args[0][0] == "fd":  # renameat/linkat: dirfd, name, dirfd, name
            return self.resolve(args[0], os.fsdecode(args[1][1])), \
                self.resolve(args[2], os.fsdecode(args[3][1])), args[4:]
        return os.path.normpath(os.fsdecode(args[0][1])), \
            os.path.normpath(os.fsdecode(args[1][1])), args[2:]

    def on_rename(self, pid, args, result, _):
        src, dst, rest = self.two_paths(args)
        if not (self.inside(src) or self.inside(dst)):
            return
        flags = rest[0][1] if rest else ""
        if "RENAME_EXCHANGE" in flags:
            a, b = self.names.get(src), self.names.get(dst)
            if a is None or b is None:
                self.add("note", "exchange of unknown files %s %s" % (src, dst))
                return
            self.names[src], self.names[dst] = b, a
            self.add("exchange", src, dst, a, b)
            return
        ino = self.names.pop(src, None)
        if ino is None:
            self.add("note", "rename of unknown file %s" % src)
            return
        replaced = self.names.get(dst)
        self.names[dst] = ino
        self.add("rename", src, dst, ino, replaced)

    on_renameat = on_renameat2 = on_rename

    def on_link(self, pid, args, result, _):
        src, dst, _rest = self.two_paths(args)
        unnamed = PROC_FD.match(src)
        if unnamed and self.inside(dst):
            # An unnamed file linked through its /proc entry: its first name.
            held = self.fds.get((pid, unnamed.group(1)))
            if held is None or held[0] is None:
                self.add("note", "link of an unknown unnamed file to %s" % dst)
                return
            self.names[dst] = held[0]
            self.add("create", dst, held[0])
            return
        if self.inside(dst) and src in self.names:
            self.names[dst] = self.names[src]
            self.add("link", src, dst, self.names[src])

    on_linkat = on_link

    def on_unlink(self, pid, args, result, _):
        if args[0][0] == "fd":
            path, flags = self.resolve(args[0], os.fsdecode(args[1][1])), args[2][1]
        else:
            path, flags = os.path.normpath(os.fsdecode(args[0][1])), ""
        if not self.inside(path):
            return
        if "AT_REMOVEDIR" in flags:
            self.dirs.discard(path)
            self.add("rmdir", path)
        elif path in self.names:
            self.add("unlink", path, self.names.pop(path))

    on_unlinkat = on_unlink

    def on_rmdir(self, pid, args, result, _):
        path = os.path.normpath(os.fsdecode(args[0][1]))
        if self.inside(path):
            self.dirs.discard(path)
            self.add("rmdir", path)

    def on_mkdir(self, pid, args, result, _):
        if args[0][0] == "fd":
            path = self.resolve(args[0], os.fsdecode(args[1][1]))
        else:
            path = os.path.normpath(os.fsdecode(args[0][1]))
        if self.inside(path):
            self.dirs.add(path)
            self.add("mkdir", path)

    on_mkdirat = on_mkdir


NAME_OPS = ("create", "mkdir", "rmdir", "rename", "exchange", "link", "unlink")


def folders_touched(op):
    kind = op[0]
    if kind in ("create", "mkdir", "rmdir", "unlink"):
        return [os.path.dirname(op[1])]
    if kind in ("rename", "exchange", "link"):
        return sorted({os.path.dirname(op[1]), os.path.dirname(op[2])})
    return []


def apply_name_op(op, names, dirs, only=None):
    """Applies a name operation to `names` (path: ino) and `dirs`; with `only`, just its effect
    on the entries of that one folder."""
    kind = op[0]

    def here(path):
        return only is None or os.path.dirname(path) == only

    if kind == "create":
        if here(op[1]):
            names[op[1]] = op[2]
    elif kind == "mkdir":
        if here(op[1]):
            dirs.add(op[1])
    elif kind == "rmdir":
        if here(op[1]):
            dirs.discard(op[1])
    elif kind == "rename":
        if here(op[1]):
            names.pop(op[1], None)
        if here(op[2]):
            names[op[2]] = op[3]
    elif kind == "exchange":
        if here(op[1]):
            names[op[1]] = op[4]
        if here(op[2]):
            names[op[2]] = op[3]
    elif kind == "link":
        if here(op[2]):
            names[op[2]] = op[3]
    elif kind == "unlink":
        if here(op[1]):
            names.pop(op[1], None)


def version_at(replay, ino, index):
    """The content of `ino` after op `index` (b"" before its first)."""
    found = b""
    for at, data in replay.versions[ino]:
        if at > index:
            break
        found = data
    return found


def fit(data, size):
    return data[:size] if len(data) >= size else data + b"\0" * (size - len(data))


# ---------------------------------------------------------------------------------------------
# The states a power cut could leave.


class CrashPoint:
    """What was acknowledged, removed and started by the cut after op `index`."""

    def __init__(self, index, acked, removed, marks):
        self.index = index
        self.acked = frozenset(acked)
        self.removed = frozenset(removed)
        self.marks = tuple(marks)


def crash_points(replay):
    acked, removed, marks = set(), set(), []
    points = []
    for index, op in enumerate(replay.ops):
        if op[0] == "ack":
            acked.add(op[1])
        elif op[0] == "mark":
            marks.append(op[1])
        elif op[0] == "unlink" and op[1].endswith(".json") and \
                os.path.basename(os.path.dirname(op[1])) in ENDED:
            removed.add(os.path.basename(op[1])[:-5])
        if op[0] != "note":
            points.append(CrashPoint(index, acked, removed, marks))
    return points


def ext4_states(replay, point):
    """(names, dirs, {ino: content}) for each journal prefix the ext4 model allows at `point`."""
    ops, k = replay.ops, point.index
    last_commit = max([i for i in range(k + 1) if ops[i][0] in ("fsync", "fsyncdir")] or [-1])
    names, dirs, sizes = {}, {replay.work}, {}
    flushes = collections.defaultdict(list)  # ino: [op index whose version reaches the disk]
    for i in range(k + 1):
        op = ops[i]
        if op[0] == "fsync":
            flushes[op[1]].append(i)
    states = []

    def state_now(j):
        contents = {}
        for ino in set(names.values()):
            durable = [i for i in flushes.get(ino, []) if i <= k]
            data = version_at(replay, ino, max(durable)) if durable else b""
            contents[ino] = fit(data, sizes.get(ino, 0))
        return dict(names), set(dirs), contents

    for j in range(k + 1):
        op = ops[j]
        if op[0] in NAME_OPS:
            if op[0] == "rename" and op[4] is not None:
                flushes[op[3]].append(j)  # replace-by-rename: the new file's data first
            apply_name_op(op, names, dirs)
        elif op[0] == "size":
            sizes[op[1]] = op[2]
        elif op[0] == "flush":
            flushes[op[1]].append(j)
        if j >= last_commit and (op[0] in NAME_OPS + ("size", "flush") or
                                 j == max(last_commit, 0)):
            states.append(state_now(j))
    if not states:
        states.append(state_now(k))
    return states


def strict_states(replay, point, bound, window, rng):
    """(names, dirs, {ino: content}) for the states the strict model allows at `point`: every
    combination of the last `window` changes (names and data) persisting or not, the unsynced
    changes before them taken as persisted, at most `bound` of them (drawn at random where there
    are more); and the state that keeps nothing unsynced at all. Returns them and how many
    combinations the window allowed."""
    ops, k = replay.ops, point.index
    changes = [i for i in range(k + 1) if ops[i][0] in NAME_OPS or ops[i][0] == "data"]
    recent = changes[-window] if len(changes) >= window else 0
    last_sync = {}
    synced_at = {}
    for i in range(k + 1):
        if ops[i][0] == "fsyncdir":
            last_sync[ops[i][1]] = i
        elif ops[i][0] == "fsync":
            synced_at[ops[i][1]] = i
    # Each folder's entry changes after its last fsync: a change reaches a folder's synced
    # entries when that folder was synced after it.
    synced_names, synced_dirs = {}, {replay.work}
    tails = collections.defaultdict(list)
    for i in range(k + 1):
        op = ops[i]
        if op[0] not in NAME_OPS:
            continue
        for folder in folders_touched(op):
            if last_sync.get(folder, -1) > i:
                apply_name_op(op, synced_names, synced_dirs, only=folder)
            else:
                tails[folder].append((i, op))
    folders = sorted(tails)
    # A folder keeps a prefix of its unsynced changes: all the old ones, and some recent ones.
    dimensions = [list(range(sum(1 for i, _ in tails[f] if i < recent), len(tails[f]) + 1))
                  for f in folders]
    # A file whose data was not synced holds its synced data, that padded or cut to its newer
    # size, or its newer data; one not written lately, its newer data.
    candidates = set(synced_names.values())
    touched_lately = set()
    for folder in folders:
        for i, op in tails[folder]:
            inos = [x for x in op[2:] if isinstance(x, int)]
            candidates.update(inos)
            if i >= recent:
                touched_lately.update(inos)
    inos = sorted(candidates)
    durable, current = {}, {}
    for ino in inos:
        durable[ino] = version_at(replay, ino, synced_at[ino]) if ino in synced_at else b""
        current[ino] = version_at(replay, ino, k)
        written = [at for at, _ in replay.versions[ino] if at <= k]
        choices = [current[ino]]
        lately = ino in touched_lately or (written and written[-1] >= recent)
        if lately and ino not in replay.logs:  # no check reads a log
            for other in (durable[ino], fit(durable[ino], len(current[ino]))):
                if other not in choices:
                    choices.insert(0, other)
        dimensions.append(choices)
    total = 1
    for d in dimensions:
        total *= len(d)
    if total <= bound:
        picks = list(itertools.product(*[range(len(d)) for d in dimensions]))
    else:
        picks = {tuple(len(d) - 1 for d in dimensions)}
        for _ in range(bound * 100):
            if len(picks) >= bound:
                break
            picks.add(tuple(rng.randrange(len(d)) for d in dimensions))
        picks = sorted(picks)

    def build(cuts, contents):
        names, dirs = dict(synced_names), set(synced_dirs)
        for folder, cut in zip(folders, cuts):
            for _, op in tails[folder][:cut]:
                apply_name_op(op, names, dirs, only=folder)
        return names, dirs, contents

    states = []
    for pick in picks:
        cuts = [dimensions[n][c] for n, c in enumerate(pick[:len(folders)])]
        contents = {ino: dimensions[len(folders) + n][c]
                    for n, (ino, c) in enumerate(zip(inos, pick[len(folders):]))}
        states.append(build(cuts, contents))
    states.append(build([0] * len(folders), {ino: fit(durable[ino], len(current[ino]))
                                             if ino in replay.logs else durable[ino]
                                             for ino in inos}))
    return states, total


def reachable(replay, names, dirs):
    """The files of the state whose every folder up to the scenario's work folder exists."""
    def folder_exists(path):
        while path != replay.work:
            if path not in dirs:
                return False
            path = os.path.dirname(path)
        return True

    files = {p: ino for p, ino in names.items() if folder_exists(os.path.dirname(p))}
    folders = {d for d in dirs if d == replay.work or folder_exists(d)}
    return files, folders


def state_key(replay, point, files, folders, contents):
    h = hashlib.sha256()
    for path in sorted(folders):
        h.update(b"d" + os.fsencode(path) + b"\0")
    for path in sorted(files):
        h.update(b"f" + os.fsencode(path) + b"\0" + hashlib.sha256(contents[files[path]])
                 .digest())
    h.update(repr((sorted(point.acked), sorted(point.removed), point.marks)).encode())
    return h.hexdigest()


# ---------------------------------------------------------------------------------------------
# Recovering a state and checking it.

RECOVER = r"""
set -e
mount --bind "$1" "$BOOT_ID"
mount --bind "$2" "$3"
status=0
for round in $(seq "$ROUNDS"); do
    listing=$("$RUNNER_BIN/velquint-runner-top" --once --output-json 2> "$STATE_DIR/stderr") ||
        status=$?
    printf '%s\n' "$listing" > "$STATE_DIR/listing"
    [ "$status" = 0 ] || break
    case $listing in
        *'"state":"starting"'* | *'"state":"running"'*) ;;
        *) echo settled; exit 0 ;;
    esac
    sleep 0.01
done
echo "unsettled $status"
"""


def materialise(replay, files, folders, contents, marks, where):
    """Writes the state under `where`, the scenario's work folder standing for `where`."""
    def mapped(path):
        return os.path.join(where, os.path.relpath(path, replay.work))

    for folder in sorted(folders, key=len):
        os.makedirs(mapped(folder), mode=0o700, exist_ok=True)
    first = {}
    for path in sorted(files):
        ino = files[path]
        if ino in first:
            os.link(first[ino], mapped(path))
            continue
        fd = os.open(mapped(path), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, contents[ino])
        os.close(fd)
        first[ino] = mapped(path)
    with open(os.path.join(where, "marks"), "w") as f:
        f.write("".join(m + "\n" for m in marks))


def processes_of(where):
    """The processes a recovery started: each carries its folder in STATE_DIR (a namespace's id
    is no mark: a new namespace may get the id of one just ended)."""
    mark = b"STATE_DIR=" + os.fsencode(where)
    found = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if mark in f.read().split(b"\0"):
                        found.append(int(pid))
            except OSError:
                pass
    return found


def end_processes(where):
    """Waits a moment for the recovery's last processes (a supervisor finishing), then ends what
    is left of them by pid."""
    deadline = time.monotonic() + 5
    while processes_of(where) and time.monotonic() < deadline:
        time.sleep(0.01)
    for pid in processes_of(where):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def parse_whole(data):
    """The record's JSON object when `data` is whole: one object, at most one newline after."""
    body = data[:-1] if data.endswith(b"\n") else data
    if b"\0" in body or not body.endswith(b"}"):
        return None
    try:
        value = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    return value if isinstance(value, dict) else None


def check(scenario, point, where):
    """The faults found in the recovered store at `where`: [(invariant, detail)]."""
    home = os.path.join(where, "home")
    faults = []
    records = collections.defaultdict(list)  # id: [(state, parsed or None, path)]
    for state in STATES:
        folder = os.path.join(home, "jobs", state)
        if not os.path.isdir(folder):
            continue
        for name in os.listdir(folder):
            if name.endswith(".json"):
                with open(os.path.join(folder, name), "rb") as f:
                    records[name[:-5]].append((state, parse_whole(f.read()),
                                               "jobs/%s/%s" % (state, name)))
    with open(os.path.join(where, "marks")) as f:
        starts = collections.Counter(f.read().split())
    submitted = scenario.submitted
    for job in sorted(point.acked):
        if submitted.get(job, {}).get("schedule"):
            path = os.path.join(home, "schedules", job + ".json")
            if not os.path.exists(path):
                faults.append(("lost", "schedule %s" % job))
            else:
                with open(path, "rb") as f:
                    if parse_whole(f.read()) is None:
                        faults.append(("definition", "schedules/%s.json" % job))
            continue
        found = records.get(job, [])
        if job in point.removed and not found:
            continue
        if len(found) != 1:
            faults.append(("lost", "%s in %s" % (job, [s for s, _, _ in found] or "no state")))
            continue
        state, record, path = found[0]
        want = submitted.get(job)
        if record is None or (want and any(record.get(k) != v for k, v in want.items())):
            faults.append(("definition", path))
    for job, count in sorted(starts.items()):
        if count > 1:
            faults.append(("twice", "%s started %d times" % (job, count)))
    for job, found in sorted(records.items()):
        for state, record, path in found:
            if record is None and (job in point.acked or job in starts):
                faults.append(("torn", path))
    try:
        with open(os.path.join(where, "listing")) as f:
            listing = json.load(f)
        listed = {j.get("id") for j in listing.get("jobs", [])}
        for job in sorted(set(records) - listed):
            faults.append(("unlisted", "%s (%s)" % (job, records[job][0][2])))
    except (OSError, ValueError):
        faults.append(("recovery", "no listing"))
    fired = collections.Counter((r.get("schedule"), r.get("due")) for found in records.values()
                                for _, r, _ in found if r and r.get("schedule"))
    for (sched, due), count in sorted(fired.items()):
        if count > 1:
            faults.append(("fired twice", "%s for %s: %d jobs" % (sched, due, count)))
    return faults


def recover(scenario, point, state, scratch, runner_bin):
    """Materialises `state`, recovers it under a new boot id and checks it."""
    files, folders, contents = state
    where = tempfile.mkdtemp(prefix="state.", dir=scratch)
    try:
        materialise(scenario.replay, files, folders, contents, point.marks, where)
        with open(os.path.join(where, "boot_id"), "w") as f:
            f.write(str(uuid.uuid4()) + "\n")
        env = dict(os.environ, STATE_DIR=where, RUNNER_BIN=runner_bin, BOOT_ID=BOOT_ID,
                   ROUNDS=str(SETTLE_ROUNDS), VQ_RUNNER_HOME=os.path.join(where, "home"),
                   PATH=runner_bin + os.pathsep + os.environ["PATH"])
        env.pop("VQ_RUNNER_MAX_JOBS", None)
        r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", RECOVER,
                            "recover", os.path.join(where, "boot_id"),
                            os.path.join(where, "marks"), scenario.marks],
                           env=env, capture_output=True, timeout=120)
        end_processes(where)
        faults = check(scenario, point, where)
        if b"settled" not in r.stdout or b"unsettled" in r.stdout:
            faults.append(("recovery", (r.stdout + r.stderr).decode(errors="replace").strip()
                           or "status %d" % r.returncode))
        return faults
    finally:
        shutil.rmtree(where, ignore_errors=True)


# ---------------------------------------------------------------------------------------------
# Putting it together.


class Scenario:
    def __init__(self, name, work, replay, submitted):
        self.name = name
        self.work = work
        self.replay = replay
        self.submitted = submitted
        self.marks = os.path.join(work, "marks")


def record_scenario(name, scratch, client, runner_bin):
    work = os.path.join(scratch, name)
    for sub in ("repo", "release"):
        os.makedirs(os.path.join(work, sub))
    open(os.path.join(work, "marks"), "w").close()
    trace = os.path.join(work, "trace")
    command = ["strace", "-f", "-qq", "-y", "-xx", "-s", "1048576", "-e", "signal=none",
               "-e", "trace=" + TRACED_CALLS, "-o", trace,
               sys.executable, os.path.abspath(__file__), "--drive", name, work,
               os.path.abspath(client), os.path.abspath(runner_bin)]
    r = subprocess.run(command, capture_output=True, timeout=300)
    if r.returncode != 0:
        print("scenario %s failed: %s" % (name, r.stderr.decode(errors="replace")),
              file=sys.stderr)
        sys.exit(2)
    replay = Replay(work)
    replay.run(read_trace(trace))
    with open(os.path.join(work, "submitted.json")) as f:
        submitted = json.load(f)
    return Scenario(name, work, replay, submitted)


def describe(replay, index):
    op = replay.ops[index]
    home = replay.home + "/"
    words = []
    for x in op:
        if isinstance(x, str) and x.startswith(home):
            x = x[len(home):]
        words.append(str(x))
    return "after op %d (%s)" % (index, " ".join(words))


def explore(scenario, model, args, pool, cache, scratch):
    replay = scenario.replay
    rng = random.Random(1)
    points = crash_points(replay)
    work = {}  # key: (point, state) of the first crash point that leaves it
    sampled = 0
    for point in points:
        if model == "ext4":
            states = ext4_states(replay, point)
        else:
            states, total = strict_states(replay, point, args.strict_bound, args.window, rng)
            sampled += total > args.strict_bound
        for names, dirs, contents in states:
            files, folders = reachable(replay, names, dirs)
            key = state_key(replay, point, files, folders, contents)
            if key not in work:
                work[key] = (point, (files, folders, contents))
    futures = {}
    for key, (point, state) in work.items():
        if key not in cache:
            cache[key] = pool.submit(recover, scenario, point, state, scratch, args.runner_bin)
        futures[key] = cache[key]
    faulty = []
    by_invariant = collections.Counter()
    for key, future in futures.items():
        faults = future.result()
        if faults:
            point = work[key][0]
            faulty.append((point.index, faults, deviations(replay, point, work[key][1])))
            for invariant in {f[0] for f in faults}:
                by_invariant[invariant] += 1
    faulty.sort()
    return {"points": len(points), "tried": len(work), "faulty": len(faulty),
            "sampled_points": sampled, "by_invariant": dict(by_invariant),
            "examples": [(describe(replay, i), f, d) for i, f, d in examples(faulty, args.show)]}


def deviations(replay, point, state):
    """How a state differs from the store as the runner's processes left it at the cut (jobs'
    logs aside): what is missing, what is still there, and which files hold older data."""
    files, folders, contents = state
    names, dirs = {}, {replay.work}
    for op in replay.ops[:point.index + 1]:
        if op[0] in NAME_OPS:
            apply_name_op(op, names, dirs)
    home = replay.home + "/"

    def short(path):
        return path[len(home):] if path.startswith(home) else os.path.relpath(path, replay.work)

    said = ["no folder " + short(d) for d in sorted(dirs - folders)
            if os.path.dirname(d) in folders]
    for path in sorted(set(names) | set(files)):
        if path.endswith(".log") or path.endswith("runner.lock"):
            continue
        if path not in files:
            if os.path.dirname(path) in folders:
                said.append("no " + short(path))
        elif path not in names:
            said.append("still %s (%s)" % (short(path), what_record(contents[files[path]])))
        elif files[path] != names[path]:
            said.append(short(path) + " is the file it named before")
        else:
            got = contents[files[path]]
            if got != version_at(replay, names[path], point.index):
                said.append("%s holds %s" % (short(path), what_record(got)))
    return said


def what_record(data):
    """What a record file holds, in a few words: a job's as queued, claimed or started."""
    text = data.rstrip(b"\0")
    kind = "NUL bytes" if not text else "older data and NUL bytes" if len(text) < len(data) \
        else "older data"
    try:
        record = json.loads(text)
    except ValueError:
        return kind
    if not isinstance(record, dict) or "id" not in record:
        return kind
    stage = ("started" if record.get("started") else "claimed" if record.get("boot")
             else "queued")
    return "%s: the record as %s" % (kind, stage)


def examples(faulty, show):
    """The first `show` faulty states, and the first of each other invariant broken."""
    chosen = faulty[:show]
    seen = {f[0] for _, faults, _ in chosen for f in faults}
    for item in faulty[show:]:
        if {f[0] for f in item[1]} - seen:
            chosen.append(item)
            seen |= {f[0] for f in item[1]}
    return chosen


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--drive":
        drive(*sys.argv[2:6])
        return 0
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("client")
    parser.add_argument("runner_bin")
    parser.add_argument("--model", choices=MODELS + ("both",), default="both")
    parser.add_argument("--scenario", default=",".join(SCENARIOS),
                        help="comma-separated, of: " + " ".join(SCENARIOS))
    parser.add_argument("--strict-bound", type=int, default=DEFAULT_STRICT_BOUND,
                        help="states drawn per crash point under the strict model at most")
    parser.add_argument("--window", type=int, default=DEFAULT_WINDOW,
                        help="the last changes before a crash point that the strict model "
                        "lets persist or not, in every combination")
    parser.add_argument("--jobs", type=int, default=max(2, (os.cpu_count() or 2) - 2),
                        help="recoveries at once")
    parser.add_argument("--show", type=int, default=DEFAULT_SHOW,
                        help="faulty states described per scenario and model")
    parser.add_argument("--keep", action="store_true", help="keep the traces' folder")
    args = parser.parse_args()
    names = [s for s in args.scenario.split(",") if s]
    for name in names:
        if name not in SCENARIOS:
            parser.error("unknown scenario %s" % name)
    models = MODELS if args.model == "both" else (args.model,)
    if os.geteuid() != 0:
        parser.error("needs root: a recovery runs in a mount namespace of its own")
    for tool in ("strace", "unshare") + (("faketime",) if "schedule" in names else ()):
        if not shutil.which(tool):
            parser.error("needs %s" % tool)
    scratch = tempfile.mkdtemp(prefix="vq-crash-states.")
    # Stopped from outside, it still removes its temp folder (the finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(2))
    started = time.monotonic()
    ext4_faulty = 0
    pool = ThreadPoolExecutor(args.jobs)
    try:
        cache = {}
        for name in names:
            scenario = record_scenario(name, scratch, args.client, args.runner_bin)
            for note in {op[1] for op in scenario.replay.ops if op[0] == "note"}:
                print("%s: note: %s" % (name, note))
            for model in models:
                result = explore(scenario, model, args, pool, cache, scratch)
                if model == "ext4":
                    ext4_faulty += result["faulty"]
                bounded = (", %d crash points sampled (%d each)" %
                           (result["sampled_points"], args.strict_bound)
                           if result["sampled_points"] else "")
                print("%-8s %-6s crash points %4d  states tried %5d  faulty %4d %s%s" % (
                    name, model, result["points"], result["tried"], result["faulty"],
                    json.dumps(result["by_invariant"], sort_keys=True)
                    if result["faulty"] else "", bounded))
                for where, faults, differences in result["examples"]:
                    print("    %s: %s" % (where, "; ".join("%s: %s" % f for f in faults)))
                    print("        state: %s" % ("; ".join(differences) or
                                                 "as the processes left it"))
                sys.stdout.flush()
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
        if args.keep:
            print("traces kept in %s" % scratch)
        else:
            shutil.rmtree(scratch, ignore_errors=True)
    print("%.0f s" % (time.monotonic() - started))
    return 1 if ext4_faulty else 0


if __name__ == "__main__":
    sys.exit(main())
