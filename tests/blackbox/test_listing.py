"""The top tool's listing of a store with many jobs: every readable record once, by state and
then by id in byte order, each state's count before them, on one line."""

import json
import os
import random

import pytest

from conftest import RUNNER_BIN

pytestmark = pytest.mark.skipif(not RUNNER_BIN, reason="the reference runner is not built")

# More than the listing sorts in one walk through a folder.
MANY = 20000
LISTING_SECONDS = 600


def test_many_jobs_are_listed_in_order_and_counted(runner):
    template = runner.submit("true")
    assert runner.wait(template) == (0, "done")
    folder = runner.home / "jobs" / "done"
    text = (folder / (template + ".json")).read_text()
    (folder / (template + ".json")).unlink()
    (folder / (template + ".log")).unlink()
    # Ids of many shapes and lengths, written in a shuffled order.
    ids = ["j%016d" % n for n in range(MANY)] + ["a", "b-1", "B", "z" * 200, "j1", "j10"]
    random.Random(7).shuffle(ids)
    for job in ids:
        (folder / (job + ".json")).write_text(text.replace(template, job))
    failed = runner.home / "jobs" / "failed"
    for job in ("f2", "f1"):
        (failed / (job + ".json")).write_text(text.replace(template, job))
    (failed / "f0.json").write_text("{not a record")  # damaged: listed as such, and counted
    # What a power cut leaves of a record whose data never reached the disk.
    (failed / "f3.json").write_bytes(text.replace(template, "f3").encode() + b"\0" * 64)

    # A limit for a hung tool only: the listing takes half a minute under the sanitizers, and
    # longer on a busy machine.
    r = runner.tool("top", "--once", "--output-json", timeout=LISTING_SECONDS)
    assert r.status == 0
    assert r.out.endswith(b"}\n") and r.out.count(b"\n") == 1
    answer = json.loads(r.out)
    assert answer["counts"] == {"starting": 0, "running": 0, "done": len(ids), "failed": 4,
                                "killed": 0}
    listed = [(job["state"], job["id"]) for job in answer["jobs"]]
    by_bytes = sorted(ids, key=lambda job: job.encode())
    assert listed == [("done", job) for job in by_bytes] + [
        ("failed", "f0"), ("failed", "f1"), ("failed", "f2"), ("failed", "f3")]
    unreadable = {"state": "failed", "unreadable": True}
    assert answer["jobs"][-4] == dict(unreadable, id="f0")
    assert answer["jobs"][-1] == dict(unreadable, id="f3")
    assert "unreadable" not in answer["jobs"][-2]
    assert answer["jobs"][0] == dict(answer["jobs"][1], id=answer["jobs"][0]["id"])
    # Gone again, so that the fixture's own look at the store at its end is a quick one.
    for job in ids:
        (folder / (job + ".json")).unlink()
