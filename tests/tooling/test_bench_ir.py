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


def test_counts_one_workload():
    missing = load_driver().missing_tools()
    if missing:
        pytest.skip(missing)
    if os.environ.get("DORLA_SANITIZED"):
        pytest.skip("a sanitized build: callgrind would count the sanitizer, and cannot run under its runtime")
    proc = subprocess.run(
        [sys.executable, str(BENCH / "ir.py"), "--only", WORKLOAD, "--calls", "50"],
        capture_output=True, text=True, timeout=300,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    rows = [line.split(" | ") for line in proc.stdout.splitlines() if line.startswith("| ") and "---" not in line]
    assert rows[0][0] == "| workload"
    assert [row[0] for row in rows[1:]] == [f"| {WORKLOAD}"]
    k, module, pure, floor, pure_over_module, module_over_floor = (parse_count(cell.strip(" |")) for cell in rows[1][1:])
    assert k == 50
    assert module > 0 and pure > module  # the plain-Python side sorts and builds a generator
    # The ratios come from the unrounded counts, the printed counts are whole: allow
    # the printed rounding of both.
    assert pure_over_module == pytest.approx(pure / module, abs=0.1)
    assert floor is not None, proc.stdout  # bench/floor.c, built for this interpreter
    assert floor > 0 and module_over_floor == pytest.approx(module / floor, abs=0.01)
    assert re.search(r"less the loop's own [\d.]+ Ir per iteration", proc.stdout)
