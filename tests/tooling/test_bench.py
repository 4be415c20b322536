"""The benchmark's plain-Python yardstick gives the extension's results, and the
benchmark runs, in a fresh process: a quick pass over its 20-ROI rows, the whole part
among them, and a quick pass over every section, none skipped."""

import ast
import re
import subprocess
import sys

import pytest

from tests.support.tree import ROOT

pytestmark = pytest.mark.slow  # the bench, in fresh processes

BENCH = ROOT / "bench"
ONLY = "20"

# The labels of the rows a run with `--only ONLY` times, taken from the bench's own
# tables the way it filters them.
LABELS = f"""
import sys
sys.path.insert(0, {str(BENCH)!r})
import run
labels = [row.label for row, _, _ in run.workloads()] + [run.PART_LABEL]
print(repr([label for label in labels if {ONLY!r} in label]))
"""

RATIO = re.compile(r"\*\*(\d+(?:\.\d+)?)×\*\*")


def run_python(*args):
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, timeout=300)


def test_quick_bench_rows_run_and_agree():
    proc = run_python(str(BENCH / "run.py"), "--quick", "--only", ONLY)
    assert proc.returncode == 0, proc.stdout + proc.stderr  # 1: a row whose two sides disagree
    listed = run_python("-c", LABELS)
    assert listed.returncode == 0, listed.stderr
    expected = ast.literal_eval(listed.stdout)
    assert len(expected) >= 2  # a main-table row and the whole part, at least
    rows = [line.split(" | ") for line in proc.stdout.splitlines()
            if line.startswith("| ") and not line.startswith("| workload |")]
    assert [cells[0].removeprefix("| ") for cells in rows] == expected
    for cells in rows:
        ratios = [float(match) for match in RATIO.findall(" | ".join(cells))]
        assert len(ratios) == 1 and ratios[0] > 0, cells
    assert rows[-1][1].endswith(" parts/s") and rows[-1][2].endswith(" parts/s")
    assert "DIFFER" not in proc.stdout and "not available" not in proc.stdout


# What `make bench` prints after the main table, each a heading above one table.
SECTIONS = (
    "A whole part as a line runs it",
    "Scaling of fuse",
    "Scaling of part_score",
    "Rounding to 4 places",
    "Threads fusing parts of their own",
    "Import time",
)


def tables(output: str) -> list[tuple[str, list[list[str]]]]:
    """Each table of the output with the line above it (its heading, or the run's title)
    and its body rows as lists of cells."""
    found, heading, rows = [], "", None
    for line in output.splitlines():
        if line.startswith("|"):
            if rows is None:
                rows = []
                found.append((heading, rows))
            elif not line.startswith("|---"):
                rows.append([cell.strip() for cell in line.strip("|").split("|")])
        else:
            rows = None
            if line.strip():
                heading = line
    return found


def test_every_section_runs_quickly_without_a_skip():
    sys.path.insert(0, str(BENCH))
    try:
        from rounding_probe import cxx_compiler
    finally:
        sys.path.remove(str(BENCH))
    if cxx_compiler() is None:
        pytest.skip("no C++ compiler for the rounding probe")
    proc = run_python(str(BENCH / "run.py"), "--quick")
    assert proc.returncode == 0, proc.stdout + proc.stderr  # 1: a row or section not measured
    found = tables(proc.stdout)
    assert [heading for heading, _ in found[1:]] == [
        next(line for line in proc.stdout.splitlines() if line.startswith(title)) for title in SECTIONS]
    for heading, rows in found:
        assert rows, heading
        for cells in rows:
            assert all(cell and cell != "–" for cell in cells), (heading, cells)
    for word in ("SKIPPED", "skipped", "not available", "DIFFER"):
        assert word not in proc.stdout
