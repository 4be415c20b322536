"""The calibration tool's peak memory against the size of its lot's file, for the two
shapes that cost the most: a million one-row parts, and 100,000 parts of 20 ROIs.

Each lot is written to a temporary folder and the installed tool run on it in a child
process, whose peak resident size (ru_maxrss) is set against twice the file plus 100 MB.

    python bench/calibrate_memory.py [--scale 1.0]
"""

from __future__ import annotations

import argparse
import csv
import os
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SHAPES = ((1_000_000, 1), (100_000, 20))


def write_lot(path: Path, parts: int, rois: int) -> Path:
    rng = random.Random(1)
    names = [f"roi{i:02d}" for i in range(1, rois + 1)]
    with path.open("w", newline="") as file:
        writer = csv.writer(file)
        writer.writerow(("part", "roi", "z", "verdict", "label"))
        for number in range(parts):
            label = "defect" if rng.random() < 0.03 else "good"
            writer.writerows((f"P{number:07d}", name, repr(rng.gauss(0.0, 1.0)), "", label) for name in names)
    return path


def peak_of_tool(path: Path) -> tuple[int, float]:
    """The tool's peak resident bytes on `path`, and its run time."""
    start = time.perf_counter()
    child = subprocess.Popen([sys.executable, "-m", "dorla.fusion_calibrate", str(path), "--target", "1%",
                              "--json", str(path.with_suffix(".json"))], stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    if os.waitstatus_to_exitcode(status) not in (0, 1):
        raise SystemExit(f"the tool failed on {path}")
    return usage.ru_maxrss * 1024, time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scale", type=float, default=1.0, help="parts as a share of the full figures")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        for parts, rois in SHAPES:
            path = write_lot(Path(folder) / "lot.csv", max(1, int(parts * args.scale)), rois)
            size = path.stat().st_size
            peak, took = peak_of_tool(path)
            bound = 2 * size + 100 * 2**20
            print(f"{int(parts * args.scale):>9} parts of {rois:2} ROIs: file {size / 2**20:6.1f} MiB, peak"
                  f" {peak / 2**20:6.1f} MiB, bound {bound / 2**20:6.1f} MiB ({100 * peak / bound:.0f}%), {took:.1f} s")


if __name__ == "__main__":
    main()
