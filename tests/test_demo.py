"""The demo runs on a small lot and shows its claim: the AND of many ROIs rejects
far more good parts than fusion at the chosen part threshold."""

import re
import subprocess
import sys
from pathlib import Path

DEMO = Path(__file__).resolve().parents[1] / "examples" / "demo.py"


def test_small_lot_runs_and_shows_the_claim():
    proc = subprocess.run(
        [sys.executable, str(DEMO), "--good", "1500", "--bad", "100", "--calibration", "1500", "--no-plot"],
        capture_output=True, text=True, timeout=300,
    )
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout

    def false_rejects(label):
        line = next(line for line in out.splitlines() if line.strip().startswith(label))
        return float(re.findall(r"([\d.]+)%", line)[0])

    and_rate = false_rejects("every ROI at its own threshold, AND")
    target_section = out[out.index("At a 1.0% false-reject target"):]
    fused = [float(re.findall(r"([\d.]+)%", line)[0]) for line in target_section.splitlines()
             if line.strip().startswith("fusion")][:2]
    assert and_rate > 10.0 and len(fused) == 2 and all(rate < 3.0 for rate in fused)
