"""The benchmark's plain-Python yardstick gives the extension's results, and the
benchmark runs: a quick pass over its 20-ROI rows, the whole part among them, in a fresh process."""

import ast
import re
import subprocess
import sys
from pathlib import Path

BENCH = Path(__file__).resolve().parents[1] / "bench"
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
