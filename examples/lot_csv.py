"""A simulated lot as the line's records: one CSV row per ROI result, the input of dorla-fusion-calibrate."""

from __future__ import annotations

import csv
from pathlib import Path

from lot import Part

COLUMNS = ("part", "roi", "z", "verdict", "label", "kind")


def write_lot_csv(parts: list[Part], path: Path) -> Path:
    """Writes every ROI result of every part: the z exactly (empty for the barcode), the
    ROI's own verdict, and the part's label; `kind` says which defect, for a reader."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with path.open("w", newline="", encoding="utf-8") as file:
        writer = csv.writer(file)
        writer.writerow(COLUMNS)
        for number, part in enumerate(parts, 1):
            label = "good" if part.good else "defect"
            for roi, result in part.items:
                z = result.details.get("z")
                writer.writerow((f"P{number:06d}", roi, "" if z is None else repr(z), result.verdict.value, label,
                                 part.kind))
    return path
