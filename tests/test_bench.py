"""The benchmark's plain-Python yardstick gives the extension's results, and the
benchmark runs: a quick pass over its 20-ROI rows, the whole part among them, in a fresh process."""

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
                                                      "| part_score, 20 z, max", "| a whole part, 20 ROIs: 20 z_of"
                                                      " (40 stored scores each), fuse with a barcode, as_details"]
    assert rows[-1].count("parts/s") == 2
    assert "DIFFER" not in proc.stdout and "not available" not in proc.stdout
