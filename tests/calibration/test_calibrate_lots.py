"""The calibration tool on lots of the demo's simulator (the same thresholds as the demo's own
rule), the demo's run of it, and large lots (one pass, compact, fast)."""

import csv
import json
import os
import random
import subprocess
import sys
import time
import tracemalloc
from pathlib import Path

import pytest

from dorla.fusion import DEFAULT_PART_THRESHOLD
from dorla.fusion_calibrate import Rule, calibrate, read_lot
from tests.support.lot_files import COLUMNS, run_tool
from tests.support.tree import ROOT

pytestmark = pytest.mark.slow  # lots of thousands of parts, the demo and the tool in child processes

EXAMPLES = ROOT / "examples"
DEMO = EXAMPLES / "demo.py"
sys.path.insert(0, str(EXAMPLES))
try:
    from lot import make_lot, teach_line
    from lot_csv import write_lot_csv
    from rates import cut_for_target, fuse_all, fused_margin, rates
finally:
    sys.path.remove(str(EXAMPLES))


@pytest.mark.parametrize(
    ("seed", "rois", "good", "bad", "target"),
    [
        (7, 20, 2000, 200, 0.01),
        (3, 5, 1500, 100, 0.02),
        (11, 1, 1000, 60, 0.05),
        (5, 40, 3000, 100, 0.005),
        # Fewer false rejects allowed than the barcode misreads: no threshold for either.
        (7, 20, 2000, 50, 0.0005),
    ],
)
def test_same_thresholds_and_misses_as_the_demo_on_a_simulated_lot(tmp_path, seed, rois, good, bad, target):
    rng = random.Random(seed)
    parts = make_lot(teach_line(rois, rng), good, bad, rng)
    calibration = calibrate(read_lot(write_lot_csv(parts, tmp_path / "lot.csv")), target, [Rule("max"), Rule("topk", 3)])
    good_parts = [part for part in parts if part.good]
    for result in calibration.rules:
        options = {"mode": result.rule.mode, "topk": result.rule.k}
        records = fuse_all(good_parts, threshold=DEFAULT_PART_THRESHOLD, **options)
        cut = cut_for_target([fused_margin(r) for r in records], target)
        assert result.threshold == cut and result.reachable == (cut is not None)
        if cut is not None:
            at_cut = rates(parts, (r.verdict_ng for r in fuse_all(parts, threshold=cut, **options)))
            assert (result.false_reject_rate, result.miss_rate) == pytest.approx((at_cut.false_rejects, at_cut.misses))


def run_demo(*args):
    proc = subprocess.run([sys.executable, str(DEMO), "--no-plot", "--good", "1500", "--bad", "100", "--calibration",
                           "1500", *args], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_the_demo_writes_its_lots_and_runs_week_one_and_week_two(tmp_path):
    alone = run_demo()
    out = run_demo("--lot-csv", str(tmp_path / "lot.csv"))
    # The demo's own output first, as it is without the tool.
    assert out.startswith(alone)
    for name in ("lot.csv", "lot-week2.csv"):
        with (tmp_path / name).open(newline="") as file:
            rows = list(csv.DictReader(file))
        assert len(rows) == 1600 * 21 and {row["part"] for row in rows} == {f"P{i:06d}" for i in range(1, 1601)}
    written = json.loads((tmp_path / "lot-calibration.json").read_text())
    assert (written["good_parts"], written["defect_parts"], written["target"], written["confidence"]) == (
        1500, 100, 0.01, 0.95)
    # Then the tool's own output, as the tool prints it: week one, then week two.
    week_one = run_tool(tmp_path / "lot.csv", "--target", "1%", "--confidence", "0.95", "--topk", "3")
    week_two = run_tool(tmp_path / "lot-week2.csv", "--check", tmp_path / "lot-calibration.json")
    assert "recommended: " in week_one.stdout and week_one.stdout in out
    assert out.endswith(week_two.stdout)
    assert out.index(week_one.stdout) < out.index("Week two: a later lot of the same line")


def write_synthetic_lot(path: Path, parts: int, rois: int, seed: int = 1) -> Path:
    """`parts` parts of `rois` ROIs (the last a barcode; one scored ROI alone when `rois` is 1),
    a few per cent of them defect, fast."""
    rng = random.Random(seed)
    if rois == 1:
        with path.open("w", newline="") as file:
            writer = csv.writer(file)
            writer.writerow(COLUMNS)
            for number in range(parts):
                label = "defect" if rng.random() < 0.03 else "good"
                writer.writerow((f"P{number:07d}", "roi01", repr(rng.gauss(4.0 if label == "defect" else 0.0, 1.0)),
                                 "", label))
        return path
    names = [f"roi{i:02d}" for i in range(1, rois)]
    with path.open("w", newline="") as file:
        writer = csv.writer(file)
        writer.writerow(COLUMNS)
        for number in range(parts):
            label = "defect" if rng.random() < 0.03 else "good"
            shift = 4.0 if label == "defect" else 0.0
            part = f"P{number:06d}"
            writer.writerows((part, name, repr(rng.gauss(shift if i == 0 else 0.0, 1.0)), "", label)
                             for i, name in enumerate(names))
            writer.writerow((part, "barcode", "", "NG" if rng.random() < 0.001 else "OK", label))
    return path


def test_a_large_lot_is_read_in_one_pass_into_less_than_its_text(tmp_path):
    path = write_synthetic_lot(tmp_path / "lot.csv", 5_000, 20)
    tracemalloc.start()
    try:
        lot = read_lot(path)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert lot.rows == 100_000 and len(lot) == 5_000
    # Reading the text whole, or holding its lines, would take more than the file itself.
    assert peak < path.stat().st_size, (peak, path.stat().st_size)


def test_a_large_lot_runs_fast(tmp_path):
    # 200,000 rows; two million run in well under a minute at this pace (about 5 s here).
    path = write_synthetic_lot(tmp_path / "lot.csv", 10_000, 20)
    start = time.perf_counter()
    run = run_tool(path, "--target", "1%", "--json", tmp_path / "out.json")
    took = time.perf_counter() - start
    assert run.returncode == 0 and run.stderr == "", run.stderr
    written = json.loads((tmp_path / "out.json").read_text())
    assert written["good_parts"] + written["defect_parts"] == 10_000
    # A sanitized build, or an interpreter run by an emulator (DORLA_EMULATOR, set by
    # `make wheel-aarch64`), goes at the pace of its instrumentation.
    if not os.environ.get("DORLA_SANITIZED") and not os.environ.get("DORLA_EMULATOR"):
        assert took < 5.0, f"{took:.1f} s for 200,000 rows"


MEASURE_PEAK = """
import os, resource, subprocess, sys
child = subprocess.Popen([sys.executable, "-m", "dorla.fusion_calibrate", *sys.argv[1:]], stdout=subprocess.DEVNULL)
_, status, usage = os.wait4(child.pid, 0)
print(os.waitstatus_to_exitcode(status), usage.ru_maxrss * 1024)
"""


# A sanitizer's shadow memory, or an emulator's, is no part of the tool's.
@pytest.mark.skipif(bool(os.environ.get("DORLA_SANITIZED") or os.environ.get("DORLA_EMULATOR")),
                    reason="the peak of an instrumented or emulated interpreter is not the tool's")
@pytest.mark.parametrize(("parts", "rois"), [(100_000, 1), (10_000, 20)])
def test_peak_memory_stays_below_twice_the_files_plus_100_mb(tmp_path, parts, rois):
    # One-row parts cost the most per byte of file: a part's bookkeeping against a short line.
    path = write_synthetic_lot(tmp_path / "lot.csv", parts, rois)
    run = subprocess.run([sys.executable, "-c", MEASURE_PEAK, str(path), "--json", str(tmp_path / "out.json")],
                         capture_output=True, text=True, timeout=300)
    status, peak = map(int, run.stdout.split())
    assert status == 0, run.stderr
    assert peak < 2 * path.stat().st_size + 100 * 2**20, (peak, path.stat().st_size)


def test_thresholds_at_95_percent_hold_on_later_lots_of_a_stationary_process():
    # The full figure comes from bench/calibrate_later_lots.py (500 trials); here a few dozen.
    sys.path.insert(0, str(ROOT / "bench"))
    try:
        from calibrate_later_lots import RULES, simulate
    finally:
        sys.path.remove(str(ROOT / "bench"))
    trials = 40
    found = simulate(trials, 1500, "2%", seed=5)
    for r in range(len(RULES)):
        # Plain thresholds meet the target on their own lot only: about half the later lots exceed it.
        assert found["plain"].above_process[r] >= 0.25 * trials
        # At 95% confidence, at most about 5%: 6 of 40 would already be unlikely.
        assert found["95%"].above_process[r] <= 0.15 * trials


@pytest.mark.skipif(not os.environ.get("DORLA_SLOW"), reason="the two-million-row lot: set DORLA_SLOW=1 to run it")
def test_two_million_rows_in_well_under_a_minute(tmp_path):
    path = write_synthetic_lot(tmp_path / "lot.csv", 100_000, 20)
    start = time.perf_counter()
    run = run_tool(path, "--target", "1%")
    took = time.perf_counter() - start
    assert run.returncode == 0, run.stderr
    assert took < 30.0, f"{took:.1f} s for 2,000,000 rows"
