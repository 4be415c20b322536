"""The calibration tool's command line, installed: both ways to run it, its table and JSON,
bad input (one message, exit status 2, nothing written) and the picture."""

import io
import json
import subprocess
import sys
from pathlib import Path

import pytest

import dorla.fusion_calibrate
from dorla.fusion_calibrate.progress import Progress
from tests.support.lot_files import run_tool, scored, write_lot

pytestmark = pytest.mark.slow  # the installed tool in a child process per case

GOOD = scored("good", 5.0, 4.0, 4.0, 4.0, 3.0, 2.0, 1.0, 1.0, 0.5, 0.0)
# The good parts have one z each, so every rule places the threshold at 4.0 for 20%; the
# defect parts have two, and "topk" k=3 averages d2's and d4's high z away.
DEFECTS = [("d1", "a", 4.0, "", "defect"), ("d1", "b", 4.0, "", "defect"), ("d2", "a", 4.5, "", "defect"),
           ("d2", "b", 0.5, "", "defect"), ("d3", "a", 3.0, "", "defect"), ("d4", "a", 6.0, "", "defect"),
           ("d4", "b", -6.0, "", "defect")]
LOT = GOOD + DEFECTS + [("good1", "barcode", "", "OK", "good")]
JSON_KEYS = ["target", "good_parts", "defect_parts", "unlabelled_parts", "rules", "recommended"]
RULE_KEYS = ["mode", "topk", "threshold", "false_rejects", "false_reject_rate", "false_reject_upper95", "misses",
             "miss_rate", "miss_upper95", "reachable"]


@pytest.fixture
def lot(tmp_path):
    return write_lot(tmp_path / "lot.csv", LOT)


def test_runs_installed_as_a_module_and_as_a_console_script(lot):
    assert dorla.fusion_calibrate.__file__.startswith(sys.prefix), "the tests must run the installed tool"
    by_module = run_tool(lot.name, "--target", "20%", cwd=lot.parent)
    by_script = run_tool(lot.name, "--target", "20%", cwd=lot.parent, module=False)
    assert by_module.returncode == by_script.returncode == 0, by_module.stderr + by_script.stderr
    assert by_module.stdout == by_script.stdout and by_module.stderr == by_script.stderr == ""


def test_table(lot):
    run = run_tool(lot.name, "--target", "20%", "--topk", "1", cwd=lot.parent)
    assert run.stdout == (
        "lot.csv: 18 rows, 14 parts: 10 good, 4 defect\n"
        "target: at most 20% of the good parts rejected, 2 of 10\n"
        "\n"
        "  rule       threshold  false rejects   rate  upper 95%  misses   rate  upper 95%\n"
        "  max        4.0                    1  10.0%      39.4%       2  50.0%      90.2%\n"
        "  topk, k=1  4.0                    1  10.0%      39.4%       2  50.0%      90.2%\n"
        "  topk, k=3  4.0                    1  10.0%      39.4%       4   100%       100%\n"
        "\n"
        "warning: the lot is too small to resolve the target: 10 good parts expect 2 false rejects at 20%"
        " (50 or more expect 10),\n"
        "  so the few worst good parts place the threshold; the upper 95% bounds say how far the rates may be off\n"
        "\n"
        'recommended: max at threshold 4.0 (as good as topk, k=1 on this lot, and "max" comes first)\n'
    )


def test_json_for_a_line_to_load(lot):
    out = lot.with_name("out.json")
    run = run_tool(lot.name, "--target", "0.2", "--mode", "max", "--json", out.name, cwd=lot.parent)
    assert run.returncode == 0, run.stderr
    written = json.loads(out.read_text())
    assert list(written) == JSON_KEYS and [list(rule) for rule in written["rules"]] == [RULE_KEYS]
    assert written["rules"][0] == {
        "mode": "max", "topk": None, "threshold": 4.0, "false_rejects": 1, "false_reject_rate": 0.1,
        "false_reject_upper95": dorla.fusion_calibrate.upper_bound95(1, 10), "misses": 2, "miss_rate": 0.5,
        "miss_upper95": dorla.fusion_calibrate.upper_bound95(2, 4), "reachable": True,
    }
    assert {key: written[key] for key in JSON_KEYS if key != "rules"} == {
        "target": 0.2, "good_parts": 10, "defect_parts": 4, "unlabelled_parts": 0, "recommended": 0}
    assert sorted(path.name for path in lot.parent.iterdir()) == ["lot.csv", "out.json"]


def test_a_target_no_rule_meets(tmp_path):
    rows = GOOD + [(f"good{i}", "barcode", "", "NG", "good") for i in (1, 2)] + [("good3", "edge", "", "NG", "good")]
    path = write_lot(tmp_path / "lot.csv", rows)
    run = run_tool(path.name, "--target", "20%", "--json", "out.json", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert "  max        cannot meet the target: 3 good parts (30.0%) are NG whatever the threshold\n" in run.stdout
    assert ("  3 good parts NG at any threshold, counted among the false rejects (hard fails by ROI: barcode 2,"
            " edge 1)\n") in run.stdout
    assert run.stdout.endswith("recommended: none, no rule meets the target\n")
    written = json.loads((tmp_path / "out.json").read_text())
    assert written["recommended"] is None
    assert [(r["reachable"], r["threshold"], r["false_rejects"], r["misses"]) for r in written["rules"]] == [
        (False, None, 3, None)] * 2


def test_a_rule_that_cannot_meet_the_target_beside_one_that_can(tmp_path):
    # g1's z values average to NaN under "topk": NG whatever the threshold there, 1 of 2 at 0%.
    rows = [("g1", "a", "inf", "", "good"), ("g1", "b", "-inf", "", "good"), ("g2", "a", 1.0, "", "good")]
    run = run_tool(write_lot(tmp_path / "lot.csv", rows).name, "--target", "0", cwd=tmp_path)
    table = run.stdout.split("\n\n")[1].splitlines()
    assert table == [
        "  rule       threshold  false rejects  rate  upper 95%  misses  rate  upper 95%",
        "  max        inf                    0    0%      77.6%       -     -          -",
        "  topk, k=3  cannot meet the target: 1 good part (50.0%) is NG whatever the threshold",
        "  (no part is labelled defect: no misses to count)",
        "  topk, k=3: 1 good part NG at any threshold, counted among the false rejects (NaN part score: 1)",
    ]


def test_no_defect_parts(tmp_path):
    path = write_lot(tmp_path / "lot.csv", GOOD)
    run = run_tool(path.name, "--target", "1", cwd=tmp_path)
    assert "  (no part is labelled defect: no misses to count)\n" in run.stdout
    assert run.stdout.endswith('recommended: max at threshold 0.0 (no part is labelled defect, so there are no misses'
                               ' to compare: "max", which the worst single place decides)\n')


BAD_INPUT = {
    "missing column": ("part,roi,verdict\nP1,a,OK\n", 1, "missing columns 'z', 'label' (the header row needs part,"
                       " roi, z, verdict, label)"),
    "twice a column": ("part,roi,z,z,verdict,label\n", 1, "column 'z' appears 2 times"),
    "empty file": ("", 1, "empty file: no header row"),
    "only a header": ("part,roi,z,verdict,label\n\n", 2, "no ROI results after the header"),
    "z not a number": ("part,roi,z,verdict,label\nP1,a,1.5,OK,good\nP1,b,1.5x,OK,good\n", 3,
                       "z '1.5x' is not a number"),
    "z with a decimal comma": ('part,roi,z,verdict,label\nP1,a,"1,5",OK,good\n', 2, "z '1,5' is not a number"),
    "unknown verdict": ("part,roi,z,verdict,label\nP1,a,1.5,ok,good\n", 2, "verdict 'ok' is not OK, NG or empty"),
    "unknown label": ("part,roi,z,verdict,label\nP1,a,1.5,OK,bad\n", 2, "label 'bad' is not good, defect or empty"),
    "conflicting labels": ("part,roi,z,verdict,label\nP1,a,1.5,OK,good\nP2,a,1,OK,good\nP1,b,,NG,defect\n", 4,
                           "part 'P1' is labelled 'defect' here but labelled 'good' on line 2"),
    "label missing on one row": ("part,roi,z,verdict,label\nP1,a,1.5,OK,good\nP1,b,,NG,\n", 3,
                                 "part 'P1' is unlabelled here but labelled 'good' on line 2"),
    "short row": ("part,roi,z,verdict,label\nP1,a,1.5,OK,good\nP2,a\n", 3, "2 fields, but the header has 5"),
    "no part id": ("part,roi,z,verdict,label\n,a,1.5,OK,good\n", 2, "no part id"),
    "not UTF-8": (b"part,roi,z,verdict,label\nP1,a,1.5,OK,good\nP\xe9,a,1.5,OK,good\n", 3, "not UTF-8 text"),
    "not CSV": ('part,roi,z,verdict,label\nP1,a,1.5,OK,"good\n', 2, "not read as CSV: unexpected end of data"),
    "no good part": ("part,roi,z,verdict,label\nP1,a,1.5,OK,defect\n", None,
                     "no part is labelled 'good', so no threshold can be chosen"),
}


@pytest.mark.parametrize("case", BAD_INPUT)
def test_bad_input_is_one_message_with_the_line_exit_2_and_nothing_written(tmp_path, case):
    content, line, problem = BAD_INPUT[case]
    path = tmp_path / "lot.csv"
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    wants_plot = ["--plot", "out.png"] if _has_matplotlib() else []
    run = run_tool("lot.csv", "--json", "out.json", *wants_plot, cwd=tmp_path)
    where = "lot.csv" if line is None else f"lot.csv:{line}"
    assert (run.returncode, run.stdout, run.stderr) == (2, "", f"dorla-fusion-calibrate: {where}: {problem}\n")
    assert [p.name for p in tmp_path.iterdir()] == ["lot.csv"]


def test_a_missing_file(tmp_path):
    run = run_tool("nowhere.csv", cwd=tmp_path)
    assert (run.returncode, run.stdout) == (2, "")
    assert run.stderr == "dorla-fusion-calibrate: nowhere.csv: cannot be read: No such file or directory\n"


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["--target", "2"], "argument --target: target '2' is not between 0 and 1 (0% and 100%)"),
        (["--target", "one"], "argument --target: target 'one' is not a fraction (0.01) or a percentage (1%)"),
        (["--topk", "0"], "argument --topk: k must be a whole number of at least 1, not '0'"),
        (["--mode", "mean"], "argument --mode: invalid choice: 'mean'"),
        (["--mode", "max", "--topk", "5"], '--topk adds a "topk" rule, which --mode leaves out'),
    ],
)
def test_bad_options_exit_2(lot, args, message):
    run = run_tool(lot.name, *args, "--json", "out.json", cwd=lot.parent)
    assert run.returncode == 2 and message in run.stderr and run.stdout == ""
    assert not lot.with_name("out.json").exists()


def test_an_output_that_cannot_be_written_leaves_the_others_unwritten(lot):
    wants_plot = ["--plot", "out.png"] if _has_matplotlib() else []
    run = run_tool(lot.name, *wants_plot, "--json", "missing/out.json", cwd=lot.parent)
    assert run.returncode == 1 and run.stdout == ""
    assert run.stderr == "dorla-fusion-calibrate: cannot write missing/out.json: No such file or directory\n"
    assert [p.name for p in lot.parent.iterdir()] == ["lot.csv"]


def test_the_picture(lot):
    pytest.importorskip("matplotlib", reason="the picture needs matplotlib")
    run = run_tool(lot.name, "--target", "20%", "--plot", "out.png", "--json", "out.json", cwd=lot.parent)
    assert run.returncode == 0, run.stderr
    assert lot.with_name("out.png").read_bytes().startswith(b"\x89PNG")
    assert sorted(p.name for p in lot.parent.iterdir()) == ["lot.csv", "out.json", "out.png"]


def test_the_picture_without_defect_parts(tmp_path):
    pytest.importorskip("matplotlib", reason="the picture needs matplotlib")
    path = write_lot(tmp_path / "lot.csv", GOOD)
    run = run_tool(path.name, "--target", "0", "--plot", "out.png", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert (tmp_path / "out.png").read_bytes().startswith(b"\x89PNG")


WITHOUT_MATPLOTLIB = """
import runpy, sys
sys.modules["matplotlib"] = None  # as if it were not installed
sys.argv = ["dorla-fusion-calibrate", *sys.argv[1:]]
runpy.run_module("dorla.fusion_calibrate", run_name="__main__")
"""


def test_without_matplotlib_the_picture_is_refused_before_anything_is_written(lot):
    run = subprocess.run([sys.executable, "-c", WITHOUT_MATPLOTLIB, lot.name, "--json", "out.json", "--plot", "out.png"],
                         cwd=lot.parent, capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout) == (2, "")
    assert run.stderr == ("dorla-fusion-calibrate: the picture needs matplotlib, which is not installed:"
                          " pip install matplotlib\n")
    assert [p.name for p in lot.parent.iterdir()] == ["lot.csv"]
    # Without --plot the rest works as ever.
    run = subprocess.run([sys.executable, "-c", WITHOUT_MATPLOTLIB, lot.name], cwd=lot.parent, capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0 and "recommended: " in run.stdout


class Terminal(io.StringIO):
    def isatty(self):
        return True


class Clock:
    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


@pytest.mark.parametrize("stream", [Terminal, io.StringIO])
def test_progress_shows_only_on_a_terminal_and_only_after_two_seconds(stream):
    out, clock = stream(), Clock()
    progress = Progress(out, clock=clock)
    reading = progress.stage("reading lot.csv")
    reading(0.1)
    clock.now += 1.9
    reading(0.5)
    assert out.getvalue() == ""
    clock.now += 0.2
    reading(0.6)
    clock.now += 0.1
    reading(0.7)  # too soon after the last one to redraw
    clock.now += 0.4
    progress.stage("fusing")(0.25)
    progress.close()
    if stream is Terminal:
        assert out.getvalue() == ("\rreading lot.csv:  60% (2 s)\rfusing:  25% (3 s)         "
                                  "\r" + " " * 27 + "\r")
    else:
        assert out.getvalue() == ""


def test_no_progress_when_standard_error_is_not_a_terminal(lot):
    run = run_tool(lot.name, cwd=lot.parent)
    assert run.returncode == 0 and run.stderr == ""


def _has_matplotlib():
    import importlib.util

    return importlib.util.find_spec("matplotlib") is not None


def test_help_describes_the_input(lot):
    run = run_tool("--help")
    assert run.returncode == 0 and run.stdout.startswith("usage: dorla-fusion-calibrate [-h] [--target RATE]")
    for words in ("one row per ROI result", "Exit status 2", "--json FILE", "--plot FILE.png"):
        assert words in run.stdout
    assert Path(dorla.fusion_calibrate.__file__).with_name("py.typed").exists()
