"""The README's worked runs of the calibration tool give what it shows, on the demo's lot."""

import re
import shlex
import subprocess
import sys

import pytest

from tests.support.lot_files import run_tool, write_lot
from tests.support.tree import ROOT

pytestmark = pytest.mark.slow  # the demo and the tool in child processes

NUMBER = re.compile(r"-?\d+\.\d+(?:e[-+]?\d+)?")


@pytest.fixture(scope="module")
def runs():
    """Each shown run of the section: (arguments, output), from its ``` blocks starting with '$ '."""
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    section = readme.split("\n## Choosing the threshold\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"^```\n\$ dorla-fusion-calibrate (.*?)\n(.*?)^```$", section, re.S | re.M)
    assert len(blocks) == 3, "the section's worked runs were not found"
    return [(shlex.split(command), output) for command, output in blocks]


def same_but_for_last_digits(got, shown):
    """Equal words, and numbers equal to 1e-12: the "topk" mean adds as each interpreter's sum
    does, so a threshold may differ in its last digit, and its column in width."""
    def words(text):
        return [line.split() for line in NUMBER.sub("#", text).splitlines()]

    assert words(got) == words(shown)
    assert [float(n) for n in NUMBER.findall(got)] == pytest.approx([float(n) for n in NUMBER.findall(shown)],
                                                                     rel=1e-12)


@pytest.fixture(scope="module")
def demo_lots(tmp_path_factory):
    """A folder where the demo has written its lot and the next week's, as `make demo` does."""
    folder = tmp_path_factory.mktemp("readme_runs")
    demo = subprocess.run([sys.executable, str(ROOT / "examples" / "demo.py"), "--no-plot", "--lot-csv",
                           "examples/out/lot.csv"], cwd=folder, capture_output=True, text=True, timeout=300)
    assert demo.returncode == 0, demo.stderr
    return folder


def test_week_one_on_the_demos_lot(demo_lots, runs):
    args, shown = runs[0]
    assert args[0] == "examples/out/lot.csv" and "--confidence" in args
    run = run_tool(*args, cwd=demo_lots)
    assert run.returncode == 0, run.stderr
    same_but_for_last_digits(run.stdout, shown)


def test_week_two_checks_week_ones_thresholds(demo_lots, runs):
    args, shown = runs[1]
    assert args[0] == "examples/out/lot-week2.csv" and args[1] == "--check"
    first, _ = runs[0]
    if not (demo_lots / args[2]).exists():
        assert run_tool(*first, cwd=demo_lots).returncode == 0
    run = run_tool(*args, cwd=demo_lots)
    assert run.returncode == 0, run.stderr
    same_but_for_last_digits(run.stdout, shown)


def test_the_plain_thresholds_exceed_in_week_two_as_the_readme_says(demo_lots, runs):
    first, _ = runs[0]
    plain = [arg for arg in first if arg not in ("--confidence", "95%")]
    plain[plain.index("--json") + 1] = "plain.json"
    assert run_tool(*plain, cwd=demo_lots).returncode == 0
    run = run_tool("examples/out/lot-week2.csv", "--check", "plain.json", cwd=demo_lots)
    row = next(line for line in run.stdout.splitlines() if line.startswith("  topk, k=3"))
    assert row.split()[4:6] == ["1.43%", "1.13%"] and "exceeds" in row


def test_the_run_on_a_malformed_lot(tmp_path, runs):
    args, shown = runs[2]
    rows = [("P7", "edge", 1.5, "OK", "good"), ("P8", "edge", 0.5, "OK", "good"), ("P7", "barcode", "", "NG", "defect")]
    write_lot(tmp_path / args[0], rows)
    run = run_tool(*args, cwd=tmp_path)
    assert (run.returncode, run.stdout + run.stderr) == (2, shown)
    assert [path.name for path in tmp_path.iterdir()] == [args[0]]
