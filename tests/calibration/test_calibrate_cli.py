"""The calibration tool's command line, installed: both ways to run it, its table and JSON,
bad input (one message, exit status 2, nothing written) and the picture."""

import hashlib
import importlib.metadata
import io
import json
import math
import statistics
import subprocess
import sys
from datetime import datetime, timezone
from pathlib import Path

import pytest

import dorla.fusion_calibrate
from dorla.fusion_calibrate import upper_bound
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
    assert run.returncode == 0, run.stderr
    assert run.stdout == (
        "lot.csv: 18 rows, 14 parts: 10 good, 4 defect\n"
        "target: at most 20% of the good parts rejected, 2 of 10\n"
        "\n"
        "  rule       threshold  false rejects   rate  upper 95%  misses   rate  upper 95%\n"
        "  max        4.0                    1  10.0%      39.4%       2  50.0%      90.2%\n"
        "  topk, k=1  4.0                    1  10.0%      39.4%       2  50.0%      90.2%\n"
        "  topk, k=3  4.0                    1  10.0%      39.4%       4   100%       100%\n"
        "\n"
        "what drives the false rejects at each threshold:\n"
        "  max: a drives 1 of 1 false reject\n"
        "  topk, k=1: a drives 1 of 1 false reject\n"
        "  topk, k=3: a is among the 3 largest z in 1 of 1 false reject\n"
        "\n"
        "warning: the lot is too small to resolve the target: 10 good parts expect 2 false rejects at 20%"
        " (50 or more expect 10),\n"
        "  so the few worst good parts place the threshold; the upper bounds say how far the rates may be off\n"
        "\n"
        "upper 95%: the highest rate this lot leaves open at 95% confidence. These thresholds meet the target\n"
        "on this lot only: a later lot of the same process rejects more than 20% of its good parts about half\n"
        "the time, up to the upper bound; --confidence 95% chooses thresholds whose upper bound is within the\n"
        "target.\n"
        "\n"
        'against "max" on the defect parts, each rule at its threshold (b: caught by the rule and\n'
        'missed by "max", c: the reverse; p: exact one-sided McNemar test, beyond chance below 0.05):\n'
        "  topk, k=1: b = 0, c = 0, p = 1\n"
        "  topk, k=3: b = 0, c = 2, p = 1\n"
        "\n"
        'recommended: max at threshold 4.0 (no rule catches more defect parts than "max" beyond chance; closest:'
        " topk, k=1, b = 0, c = 0, p = 1)\n"
    )


def test_table_at_a_confidence(tmp_path):
    # 300 good parts scoring 0 .. 299 at 2%: floor(6) would allow 6; at 95%, 1 keeps the bound within 2%.
    path = write_lot(tmp_path / "lot.csv", scored("good", *map(float, range(300))))
    run = run_tool(path.name, "--target", "2%", "--confidence", "95%", "--mode", "max", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[1] == "target: at most 2% of the good parts rejected at 95% confidence: 1 of 300 keep the upper 95%" \
                       " bound within it"
    assert lines[4] == "  max   298.0                  1  0.333%      1.57%       -     -          -"
    assert "a later lot of the same process rejects more than 2% of its good parts in at most about 5% of lots" in \
        " ".join(lines)
    # Bounds at the level asked for.
    at_90 = run_tool(path.name, "--target", "2%", "--confidence", "0.9", "--mode", "max", cwd=tmp_path)
    assert "upper 90%" in at_90.stdout.splitlines()[3]


METADATA_KEYS = ["tool_version", "module_version", "created", "options", "inputs"]
JSON_KEYS = [*METADATA_KEYS, "target", "confidence", "bound_level", "good_parts", "defect_parts", "unlabelled_parts",
             "allowed_false_rejects", "rules", "recommended", "why", "rois"]
RULE_KEYS = ["mode", "topk", "threshold", "reachable", "false_rejects", "false_reject_rate", "false_reject_upper",
             "misses", "miss_rate", "miss_upper", "good_parts_needed", "always_ng", "drivers", "versus_max"]


def test_json_for_a_line_to_load(lot):
    out = lot.with_name("out.json")
    before = datetime.now(timezone.utc).replace(microsecond=0)
    run = run_tool(lot.name, "--target", "20%", "--mode", "max", "--json", out.name, cwd=lot.parent)
    assert run.returncode == 0, run.stderr
    written = json.loads(out.read_text())
    assert list(written) == JSON_KEYS and [list(rule) for rule in written["rules"]] == [RULE_KEYS]
    assert written["rules"][0] == {
        "mode": "max", "topk": None, "threshold": 4.0, "reachable": True, "false_rejects": 1,
        "false_reject_rate": 0.1, "false_reject_upper": upper_bound(1, 10), "misses": 2, "miss_rate": 0.5,
        "miss_upper": upper_bound(2, 4), "good_parts_needed": None,
        "always_ng": {"parts": 0, "hard_fails": {}, "unmeasured": {}, "nan_scores": 0},
        "drivers": [{"roi": "a", "false_rejects": 1}], "versus_max": None,
    }
    assert {key: written[key] for key in JSON_KEYS[5:] if key not in ("rules", "rois", "why")} == {
        "target": 0.2, "confidence": None, "bound_level": 0.95, "good_parts": 10, "defect_parts": 4,
        "unlabelled_parts": 0, "allowed_false_rejects": 2, "recommended": 0}
    good_z = [5.0, 4.0, 4.0, 4.0, 3.0, 2.0, 1.0, 1.0, 0.5, 0.0]
    assert written["rois"][0] == {"roi": "a", "mean_z": pytest.approx(2.45, rel=1e-12),
                                  "std_z": pytest.approx(statistics.stdev(good_z), rel=1e-12), "count": 10}
    assert written["tool_version"] == dorla.fusion_calibrate.__version__
    assert written["module_version"] == importlib.metadata.version("dorla-fusion")
    created = datetime.strptime(written["created"], "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=timezone.utc)
    assert before <= created <= datetime.now(timezone.utc)
    assert written["options"] == {"target": "20%", "confidence": None, "rules": ["max"]}
    assert written["inputs"] == [{"file": "lot.csv", "sha256": hashlib.sha256(lot.read_bytes()).hexdigest(),
                                  "rows": 18}]
    assert sorted(path.name for path in lot.parent.iterdir()) == ["lot.csv", "out.json"]


def test_a_target_no_rule_meets_exits_1_with_the_outputs_written(tmp_path):
    rows = GOOD + [(f"good{i}", "barcode", "", "NG", "good") for i in (1, 2)] + [("good3", "edge", "", "NG", "good")]
    path = write_lot(tmp_path / "lot.csv", rows)
    run = run_tool(path.name, "--target", "20%", "--json", "out.json", cwd=tmp_path)
    assert run.returncode == 1, run.stderr
    assert "  max        cannot meet the target: 3 good parts (30.0%) are NG whatever the threshold\n" in run.stdout
    assert ("  3 good parts NG at any threshold, counted among the false rejects (failed hard verdicts: barcode 2,"
            " edge 1)\n") in run.stdout
    assert run.stdout.endswith("recommended: none, no rule meets the target\n")
    written = json.loads((tmp_path / "out.json").read_text())
    assert written["recommended"] is None and written["why"] == "no rule meets the target"
    assert [(r["reachable"], r["threshold"], r["false_rejects"], r["misses"]) for r in written["rules"]] == [
        (False, None, 3, None)] * 2


def test_an_infinite_threshold_is_strict_json(tmp_path):
    # g1's z values average to NaN under "topk": NG whatever the threshold there, 1 of 2 at 0%.
    # ROI c's finite z sum past the largest float: its mean is -inf.
    rows = [("g1", "a", "inf", "", "good"), ("g1", "b", "-inf", "", "good"), ("g2", "a", 1.0, "", "good"),
            ("g1", "c", 1e308, "", "good"), ("g2", "c", -1e308, "", "good")]
    run = run_tool(write_lot(tmp_path / "lot.csv", rows).name, "--target", "0", "--json", "out.json", cwd=tmp_path)
    table = run.stdout.split("\n\n")[1].splitlines()
    assert table == [
        "  rule       threshold  false rejects  rate  upper 95%  misses  rate  upper 95%",
        "  max        inf                    0    0%      77.6%       -     -          -",
        "  topk, k=3  cannot meet the target: 1 good part (50.0%) is NG whatever the threshold",
        "  (no part is labelled defect: no misses to count)",
        "  topk, k=3: 1 good part NG at any threshold, counted among the false rejects (NaN part score: 1)",
    ]

    def no_constants(name):
        raise AssertionError(f"{name} is not JSON")

    written = json.loads((tmp_path / "out.json").read_text(), parse_constant=no_constants)
    assert written["rules"][0]["threshold"] == "inf" and float(written["rules"][0]["threshold"]) == math.inf
    assert written["rois"][-1] == {"roi": "c", "mean_z": "-inf", "std_z": None, "count": 2}


def test_no_defect_parts(tmp_path):
    path = write_lot(tmp_path / "lot.csv", GOOD)
    run = run_tool(path.name, "--target", "100%", cwd=tmp_path)
    assert "  (no part is labelled defect: no misses to count)\n" in run.stdout
    assert run.stdout.endswith('recommended: max at threshold 0.0 (no part is labelled defect, so there are no misses'
                               ' to compare: "max", which the worst single place decides)\n')


BAD_INPUT = {
    "missing column": ("part,roi,verdict\nP1,a,OK\n", 1, "missing columns 'z', 'label' (the header row needs part,"
                       " roi, z, verdict, label, separated by commas, semicolons or tabs)"),
    "twice a column": ("part,roi,z,z,verdict,label\n", 1, "column 'z' appears 2 times"),
    "empty file": ("", 1, "empty file: no header row"),
    "only a header": ("part,roi,z,verdict,label\n\n", 2, "no ROI results after the header"),
    "z not a number": ("part,roi,z,verdict,label\nP1,a,1.5,OK,good\nP1,b,1.5x,OK,good\n", 3,
                       "z '1.5x' is not a number (an ASCII decimal, inf or nan)"),
    # With commas between the fields, a decimal comma cannot be told from a separator.
    "z with a decimal comma": ('part,roi,z,verdict,label\nP1,a,"1,5",OK,good\n', 2,
                               "z '1,5' is not a number (an ASCII decimal, inf or nan)"),
    "z with underscores": ("part,roi,z,verdict,label\nP1,a,1_000,OK,good\n", 2, "z '1_000' is not a number"
                           " (an ASCII decimal, inf or nan)"),
    "z spelt infinity": ("part,roi,z,verdict,label\nP1,a,-Infinity,OK,good\n", 2, "z '-Infinity' is not a number"
                         " (an ASCII decimal, inf or nan)"),
    "z in other digits": ("part,roi,z,verdict,label\nP1,a,\u0661.5,OK,good\n", 2, "z '\u0661.5' is not a number"
                          " (an ASCII decimal, inf or nan)"),
    "z in hexadecimal": ("part,roi,z,verdict,label\nP1,a,0x1p3,OK,good\n", 2, "z '0x1p3' is not a number"
                         " (an ASCII decimal, inf or nan)"),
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
    "the same part and ROI twice": ("part,roi,z,verdict,label\nP1,a,1.5,OK,good\nP2,a,1,,good\nP1,a,2,,good\n", 4,
                                    "part 'P1' has ROI 'a' twice: here and at lot.csv:2 (the same export read twice?"
                                    " one part's ROI takes one row)"),
    "the header again": ("part,roi,z,verdict,label\nP1,a,1.5,OK,good\n part , roi,z,verdict,label\nP2,a,1,,good\n",
                         3, "the header row again: files appended into one? Pass each file on its own"
                            " (LOT.csv MORE.csv ...)"),
    "a line over 1 MiB": ("part,roi,z,verdict,label\nP1,a,1.5,OK,good\nP2,a," + "9" * (1 << 20) + ",,good\n", 3,
                          "line longer than 1 MiB: not a lot's row (a broken file?)"),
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
        (["--target", "1"], "argument --target: target '1': a bare number of 0.1 or more is ambiguous; write a"
                            " percentage, such as 1% (or a fraction below 0.1, such as 0.01 for 1%)"),
        (["--target", "0.5"], "such as 0.5%"),
        (["--target", "101%"], "argument --target: target '101%' is not between 0% and 100%"),
        (["--target", "1e-5000"], "argument --target: target '1e-5000' is below 10^-9 (0.0000001%), which no lot"
                                  " can resolve; 0 allows no false reject"),
        (["--target", "one"], "argument --target: target 'one' is not a percentage (1%) or a fraction (0.01)"),
        (["--confidence", "95"], "argument --confidence: confidence '95': write a percentage, such as 95%, or a"
                                 " fraction, such as 0.95"),
        (["--confidence", "99.999%"], "argument --confidence: confidence '99.999%' is not between 50% and 99.99%"),
        (["--topk", "0"], "argument --topk: k must be a whole number of at least 1, not '0'"),
        (["--mode", "mean"], "argument --mode: invalid choice: 'mean'"),
        (["--mode", "max", "--topk", "5"], '--topk adds a "topk" rule, which --mode leaves out'),
        (["--check", "rules.json", "--target", "2%"], "--check takes the rules and the target of the earlier run:"
                                                      " --target cannot go with it"),
        (["--plot", "out.jpg"], "--plot out.jpg: the picture is written as PNG, SVG or PDF, by the file's extension"
                                " (.png, .svg, .pdf)"),
    ],
)
def test_bad_options_exit_2_before_reading(lot, args, message):
    lot.write_text("not a lot")  # never read: the options are refused first
    run = run_tool(lot.name, *args, "--json", "out.json", cwd=lot.parent)
    assert (run.returncode, run.stdout) == (2, "") and message in run.stderr, run.stderr
    assert [p.name for p in lot.parent.iterdir()] == ["lot.csv"]


def test_an_output_that_cannot_be_written_leaves_the_others_unwritten(lot):
    wants_plot = ["--plot", "out.png"] if _has_matplotlib() else []
    run = run_tool(lot.name, *wants_plot, "--json", "missing/out.json", cwd=lot.parent)
    assert run.returncode == 2 and run.stdout == ""
    assert run.stderr == "dorla-fusion-calibrate: cannot write missing/out.json: No such file or directory\n"
    assert [p.name for p in lot.parent.iterdir()] == ["lot.csv"]


def test_version():
    run = run_tool("--version")
    assert (run.returncode, run.stdout) == (0, f"dorla-fusion-calibrate {dorla.fusion_calibrate.__version__}"
                                               f" (dorla-fusion {importlib.metadata.version('dorla-fusion')})\n")


@pytest.mark.parametrize(("name", "magic"), [("out.png", b"\x89PNG"), ("out.SVG", b"<?xml"), ("out.pdf", b"%PDF")])
def test_the_picture_by_its_extension(lot, name, magic):
    pytest.importorskip("matplotlib", reason="the picture needs matplotlib")
    run = run_tool(lot.name, "--target", "20%", "--plot", name, "--json", "out.json", cwd=lot.parent)
    assert run.returncode == 0, run.stderr
    assert lot.with_name(name).read_bytes().startswith(magic)
    assert sorted(p.name for p in lot.parent.iterdir()) == sorted(["lot.csv", "out.json", name])


def test_the_legend_stands_outside_the_plotted_area(lot):
    pytest.importorskip("matplotlib", reason="the picture needs matplotlib")
    from dorla.fusion_calibrate import calibrate, read_lot
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    from dorla.fusion_calibrate.plot import figure

    fig = figure(calibrate(read_lot(lot), "20%"))
    FigureCanvasAgg(fig)
    renderer = fig.canvas.get_renderer()
    axes = fig.axes[0]
    legend = axes.get_legend().get_window_extent(renderer)
    assert not legend.overlaps(axes.get_window_extent(renderer))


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
    for words in ("one row per ROI result", "--json FILE", "--plot FILE.png", "--check RULES.json",
                  "--confidence LEVEL", "decimal comma", ".csv.gz", "130 interrupted, nothing written"):
        assert words in run.stdout
    # Each bound explained in one line.
    bounds = run.stdout.split("bounds (one-sided, exact binomial, at --confidence or else 95%):\n")[1].split("\n\n")[0]
    assert [line.split(":")[0].strip() for line in bounds.splitlines() if not line.startswith("    ")] == [
        "upper", "lower (--check)", "--confidence"]
    assert Path(dorla.fusion_calibrate.__file__).with_name("py.typed").exists()
