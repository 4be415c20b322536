"""The demo runs on a small lot and shows its claim: the AND of many ROIs rejects
far more good parts than fusion at the chosen part threshold."""

import re
import subprocess
import sys

import pytest

from tests.support.tree import ROOT

pytestmark = pytest.mark.slow  # the demo's runs

DEMO = ROOT / "examples" / "demo.py"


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


def run_demo(*args):
    proc = subprocess.run([sys.executable, str(DEMO), "--no-plot", *args], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


@pytest.mark.parametrize(
    ("rois", "line", "trips", "formula"),
    [
        (1, "1 scored ROI and one barcode reader", "trips the ROI's own threshold",
         "AND over both: 1 - (1 - p1)(1 - p2) ="),
        (2, "2 scored ROIs and", r"of the time on average \([\d.]+% and [\d.]+%\)",
         "AND over all 3: 1 - (1 - p1)(1 - p2)(1 - p3) ="),
        (3, "3 scored ROIs and", r"on average \(from [\d.]+% to [\d.]+%\)",
         "AND over all 4: 1 - (1 - p1)(1 - p2)(1 - p3)(1 - p4) ="),
    ],
)
def test_small_lines_are_worded_for_their_count(rois, line, trips, formula):
    out = run_demo("--rois", str(rois), "--good", "300", "--bad", "30", "--calibration", "1000")
    assert line in out and formula in out and re.search(trips, out), out
    assert "..." not in out and "calibration run too small" not in out


def test_a_calibration_run_too_small_for_the_target_is_flagged():
    out = run_demo("--rois", "3", "--good", "300", "--bad", "30", "--calibration", "999")
    target_rows = out[out.index("At a 1.0% false-reject target"):].splitlines()[1:4]
    assert all(re.search(r"\s[x\d.]+\*\s", row) for row in target_rows), target_rows
    assert "calibration run too small for the target: 999 good parts at 1.0% expect 9.99 false rejects" in out
    assert "1000 or more parts expect 10" in out


def test_plot_reads_in_percent(tmp_path):
    pytest.importorskip("matplotlib", reason="matplotlib comes with the demo extra")
    sys.path.insert(0, str(DEMO.parent))
    try:
        import plot
        from rates import Rates
    finally:
        sys.path.remove(str(DEMO.parent))
    points = [(cut, 0.5 / (1 + cut), 0.05 * cut) for cut in range(10)]
    path = plot.trade_off_png({'fusion "max"': (points, 3.0), "AND": (points, 2.0)}, Rates(0.2, 0.01, {}), 0.01,
                              tmp_path / "tradeoff.png", lot="lot: seed 7", unsure="calibration run too small")
    assert path.read_bytes().startswith(b"\x89PNG")
    assert plot.as_percent(0.001) == "0.1%" and plot.as_percent(0.01) == "1%" and plot.as_percent(1.0) == "100%"


def test_plot_says_each_mode_and_the_factor_in_words():
    pytest.importorskip("matplotlib", reason="matplotlib comes with the demo extra")
    sys.path.insert(0, str(DEMO.parent))
    try:
        import plot
        from study import Settings
    finally:
        sys.path.remove(str(DEMO.parent))
    # The labels the study gives its curves, each said in words on the picture.
    worded = [plot.in_words(label) for label in Settings(topk=5).modes.values()]
    assert worded == ['fusion "max": the part is judged by its worst ROI (highest z)',
                      'fusion "topk", k=5: judged by the mean z of its 5 worst ROIs']
    assert "x1.25: each at 1.25 times its taught distance" in plot.and_in_words(1.25)
