"""The benchmark's plain-Python yardstick gives the extension's results, and the
benchmark runs: a quick pass over two of its rows in a fresh process."""

import subprocess
import sys
from pathlib import Path

BENCH = Path(__file__).resolve().parents[1] / "bench"


def test_quick_bench_rows_run_and_agree():
    proc = subprocess.run(
        [sys.executable, str(BENCH / "run.py"), "--quick", "--only", "20"],
        capture_output=True, text=True, timeout=300,
    )
    assert proc.returncode in (0, 1), proc.stderr  # 1: a target missed on a busy machine
    rows = [line for line in proc.stdout.splitlines() if line.startswith("| ") and "×" in line]
    assert [row.split(" | ")[0] for row in rows] == ["| fuse, 20 ROIs", "| as_details, 20-ROI record",
                                                      "| part_score, 20 z, max"]
    assert "DIFFER" not in proc.stdout and "not available" not in proc.stdout
