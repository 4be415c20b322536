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
    assert len(blocks) == 2, "the section's worked runs were not found"
    return [(shlex.split(command), output) for command, output in blocks]


def same_but_for_last_digits(got, shown):
    """Equal words, and numbers equal to 1e-12: the "topk" mean adds as each interpreter's sum
    does, so a threshold may differ in its last digit, and its column in width."""
    def words(text):
        return [line.split() for line in NUMBER.sub("#", text).splitlines()]

    assert words(got) == words(shown)
    assert [float(n) for n in NUMBER.findall(got)] == pytest.approx([float(n) for n in NUMBER.findall(shown)],
                                                                     rel=1e-12)


def test_the_run_on_the_demos_lot(tmp_path, runs):
    args, shown = runs[0]
    assert args[0] == "examples/out/lot.csv"
    lot = tmp_path / args[0]
    demo = subprocess.run([sys.executable, str(ROOT / "examples" / "demo.py"), "--no-plot", "--lot-csv", str(lot)],
                          capture_output=True, text=True, timeout=300)
    assert demo.returncode == 0, demo.stderr
    run = run_tool(*args, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    same_but_for_last_digits(run.stdout, shown)


def test_the_run_on_a_malformed_lot(tmp_path, runs):
    args, shown = runs[1]
    rows = [("P7", "edge", 1.5, "OK", "good"), ("P8", "edge", 0.5, "OK", "good"), ("P7", "barcode", "", "NG", "defect")]
    write_lot(tmp_path / args[0], rows)
    run = run_tool(*args, cwd=tmp_path)
    assert (run.returncode, run.stdout + run.stderr) == (2, shown)
    assert [path.name for path in tmp_path.iterdir()] == [args[0]]
