"""make bench-ir runs: one cheap workload, its sides (the floor among them) in fresh processes under callgrind."""

import importlib.util
import os
import re
import subprocess
import sys

import pytest

from tests.support.tree import ROOT

pytestmark = pytest.mark.slow  # the bench under callgrind

BENCH = ROOT / "bench"
WORKLOAD = "part_score, 20 z, max"


def load_driver():
    spec = importlib.util.spec_from_file_location("bench_ir", BENCH / "ir.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def parse_count(cell: str) -> float | None:
    return None if cell == "-" else float(cell.replace(",", "").rstrip("×"))


def parse_range(cell: str) -> tuple[float, float, float]:
    """"low–high (apart×)" as its three numbers."""
    span, apart = cell.split(" (")
    low, high = span.split("–")
    return parse_count(low), parse_count(high), parse_count(apart.rstrip(")"))


def test_counts_one_workload():
    missing = load_driver().missing_tools()
    if missing:
        pytest.skip(missing)
    if os.environ.get("DORLA_SANITIZED"):
        pytest.skip("a sanitized build: callgrind would count the sanitizer, and cannot run under its runtime")
    proc = subprocess.run(
        [sys.executable, str(BENCH / "ir.py"), "--only", WORKLOAD, "--calls", "50", "--paddings", "3"],
        capture_output=True, text=True, timeout=300,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    rows = [line.split(" | ") for line in proc.stdout.splitlines() if line.startswith("| ") and "---" not in line]
    assert rows[0][0] == "| workload"
    assert [row[0] for row in rows[1:]] == [f"| {WORKLOAD}"]
    cells = [cell.strip(" |") for cell in rows[1][1:]]
    k, module, pure, floor, pure_over_module, module_over_floor = (parse_count(cells[i]) for i in (0, 1, 3, 5, 7, 8))
    assert k == 50
    # Each side's median lies in the range of its three paddings, printed beside it.
    for median, cell in ((module, cells[2]), (pure, cells[4]), (floor, cells[6])):
        low, high, apart = parse_range(cell)
        assert low <= median <= high, cell
        assert apart == pytest.approx(high / low, abs=0.01)
    assert module > 0 and pure > module  # the plain-Python side sorts and builds a generator
    # The ratios come from the unrounded counts, the printed counts are whole: allow
    # the printed rounding of both.
    assert pure_over_module == pytest.approx(pure / module, abs=0.1)
    assert floor is not None, proc.stdout  # bench/floor.c, built for this interpreter
    assert floor > 0 and module_over_floor == pytest.approx(module / floor, abs=0.01)
    assert re.search(r"less the loop's own [\d.,]+ Ir per iteration", proc.stdout)
    assert "at 3 paddings" in proc.stdout


def test_each_pair_and_the_loop_at_every_padding():
    driver = load_driver()
    row = {"index": 0, "sides": ["module", "pure"], "calls": 50, "warm_up": 20, "seconds": {"module": 0, "pure": 0}}
    jobs = driver.jobs_for([row], paddings=4, attempts=1)
    runs = {(job.row, job.side, job.padding): set() for job in jobs}
    for job in jobs:
        runs[(job.row, job.side, job.padding)].add(job.calls)
    assert set(runs) == {(r, side, padding) for r, side in (("loop", "module"), ("0", "module"), ("0", "pure"))
                         for padding in range(4)}
    assert all(calls in ({0, 50}, {0, driver.LOOP_CALLS}) for calls in runs.values())
    assert len({job.name() for job in jobs}) == len(jobs)  # each its own callgrind output file
    environments = [driver.run_env(padding) for padding in range(4)]
    assert len({len(str(env)) for env in environments}) == 4
    assert all(env.items() >= driver.RUN_ENV.items() for env in environments)
