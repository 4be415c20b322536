"""Small lots for the calibration tool's tests: CSV files written from rows, and the tool run on them."""

import csv
import subprocess
import sys
from pathlib import Path

COLUMNS = ("part", "roi", "z", "verdict", "label")


def write_lot(path: Path, rows, columns=COLUMNS) -> Path:
    """Writes `rows` (tuples in the order of `columns`; numbers as repr) under a header row."""
    with path.open("w", newline="", encoding="utf-8") as file:
        writer = csv.writer(file)
        writer.writerow(columns)
        writer.writerows(tuple("" if v is None else repr(v) if isinstance(v, float) else v for v in row)
                         for row in rows)
    return path


def scored(label, *zs, first=1):
    """Rows of one-ROI parts: a part per z, ROI "a", no verdict of its own; ids from `first`."""
    return [(f"{label}{first + i}", "a", z, "", label) for i, z in enumerate(zs)]


def run_tool(*args, cwd=None, module=True):
    """The installed tool in a new process, as `python -m dorla.fusion_calibrate` or the console script."""
    command = [sys.executable, "-m", "dorla.fusion_calibrate"] if module else [
        str(Path(sys.executable).with_name("dorla-fusion-calibrate"))]
    return subprocess.run([*command, *map(str, args)], cwd=cwd, capture_output=True, text=True, timeout=300)
