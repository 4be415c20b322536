"""A lot read from the line's records: one CSV row per ROI result, grouped into parts.

The rows are kept compactly, in two arrays per part (the ROI's index and the row's
code in one integer, and the z), rather than as text or as result objects: a lot
takes less memory than its file, and `Lot.items` builds one part's `fuse` input
when asked.
"""

from __future__ import annotations

import csv
import io
import os
from array import array
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from operator import itemgetter
from typing import Final, Literal, Protocol, TypeAlias

Label: TypeAlias = Literal["good", "defect"]
COLUMNS: Final = ("part", "roi", "z", "verdict", "label")

# A row's code: its verdict in the low bits, and whether it carries a z; the ROI's
# index goes above them.
_NO_VERDICT, _OK, _NG = 0, 1, 2
_VERDICT_BITS = 3
_HAS_Z = 4
_CODE_BITS = 3
_VERDICT_CODES: Final = {"": _NO_VERDICT, "OK": _OK, "NG": _NG}
# A part's label: 0 for none.
_LABEL_CODES: Final[dict[str, int]] = {"": 0, "good": 1, "defect": 2}
_LABELS: Final[tuple[Label | None, ...]] = (None, "good", "defect")
_PROGRESS_EVERY = 1 << 16  # rows between two progress reports


class LotError(Exception):
    """A lot that cannot be used: the file, the line (when one is to blame) and the problem."""

    def __init__(self, source: str, line: int | None, problem: str) -> None:
        super().__init__(source, line, problem)
        self.source, self.line, self.problem = source, line, problem

    def __str__(self) -> str:
        where = self.source if self.line is None else f"{self.source}:{self.line}"
        return f"{where}: {self.problem}"


class Verdict:
    """An ROI's own verdict, as `fuse` reads it: `value` is "OK" or "NG"."""

    __slots__ = ("value",)

    def __init__(self, value: Literal["OK", "NG"]) -> None:
        self.value = value

    def __repr__(self) -> str:
        return f"Verdict({self.value!r})"


class RoiResult:
    """One row as a result for `fuse`: its verdict, and {"z": z} as details when it has a z."""

    __slots__ = ("verdict", "details")

    def __init__(self, verdict: Verdict | None, details: dict[str, float]) -> None:
        self.verdict, self.details = verdict, details

    def __repr__(self) -> str:
        return f"RoiResult({self.verdict!r}, {self.details!r})"


_VERDICTS: Final[tuple[Verdict | None, ...]] = (None, Verdict("OK"), Verdict("NG"))
# `fuse` never changes its arguments, so the rows without a z share their results.
_WITHOUT_Z: Final = tuple(RoiResult(verdict, {}) for verdict in _VERDICTS)


class _Rows(Protocol):
    """What is read of a csv.reader: its rows, and the line it has got to."""

    @property
    def line_num(self) -> int: ...

    def __iter__(self) -> Iterator[list[str]]: ...

    def __next__(self) -> list[str]: ...


class _Part:
    __slots__ = ("label", "line", "rows", "zs")

    def __init__(self, label: int, line: int) -> None:
        self.label, self.line = label, line  # `line`: where its first row is
        self.rows = array("I")  # roi index << _CODE_BITS | code
        self.zs = array("d")  # 0.0 for a row without a z


@dataclass(frozen=True, eq=False, repr=False)
class Lot:
    """The parts of a lot in the order their first rows came, with their rows in file order."""

    source: str  # the file, as named to read_lot
    rows: int
    roi_names: tuple[str, ...]
    part_ids: tuple[str, ...]
    _parts: tuple[_Part, ...]

    def __len__(self) -> int:
        return len(self._parts)

    def __repr__(self) -> str:
        return f"<Lot {self.source!r}: {self.rows} rows, {len(self)} parts>"

    def label(self, index: int) -> Label | None:
        """The part's label: "good", "defect", or None when unknown."""
        return _LABELS[self._parts[index].label]

    def count(self, label: Label | None) -> int:
        """How many parts carry `label` (None: unlabelled)."""
        code = _LABEL_CODES[label or ""]
        return sum(part.label == code for part in self._parts)

    def items(self, index: int) -> list[tuple[str, RoiResult]]:
        """The part's `items` for `fuse`: (roi, result) per row, in file order."""
        part = self._parts[index]
        names, verdicts = self.roi_names, _VERDICTS
        items: list[tuple[str, RoiResult]] = []
        for row, z in zip(part.rows, part.zs):
            name = names[row >> _CODE_BITS]
            if row & _HAS_Z:
                items.append((name, RoiResult(verdicts[row & _VERDICT_BITS], {"z": z})))
            else:
                items.append((name, _WITHOUT_Z[row & _VERDICT_BITS]))
        return items


def read_lot(path: str | os.PathLike[str], progress: Callable[[float], None] | None = None) -> Lot:
    """Reads a lot from a CSV file: a header row naming the columns, then one row per ROI result.

    Columns in any order, extra ones ignored: `part` (an id), `roi` (the name passed to
    `fuse`), `z` (a number, or empty), `verdict` (OK, NG or empty), `label` (good,
    defect or empty, the same on every row of a part). A part's rows may be anywhere
    in the file. `progress`, when given, is called now and then with the share of the
    file read. Raises LotError, naming the line, for anything malformed.
    """
    source = os.fspath(path)
    try:
        raw = open(source, "rb")
    except OSError as error:
        raise LotError(source, None, f"cannot be read: {error.strerror or error}") from None
    with raw:
        size = max(os.fstat(raw.fileno()).st_size, 1)
        text = io.TextIOWrapper(raw, encoding="utf-8-sig", newline="")
        reader = csv.reader(text, strict=True)
        report = (lambda: progress(raw.tell() / size)) if progress else None
        try:
            return _read_rows(source, reader, report)
        except UnicodeDecodeError:
            raise LotError(source, _first_line_not_utf8(source), "not UTF-8 text") from None
        except csv.Error as error:
            raise LotError(source, reader.line_num, f"not read as CSV: {error}") from None


def _read_rows(source: str, reader: _Rows, report: Callable[[], None] | None) -> Lot:
    """The rows after the header, grouped by part; the first problem found raises LotError."""
    header = next(reader, None)
    if header is None:
        raise LotError(source, 1, "empty file: no header row")
    columns = _columns(source, reader.line_num, [name.strip() for name in header])
    fields = itemgetter(*columns)
    width = max(columns) + 1
    parts: dict[str, _Part] = {}
    roi_index: dict[str, int] = {}
    rows = 0
    for row in reader:
        if len(row) < width:
            if not row:
                continue  # a blank line
            raise LotError(source, reader.line_num, f"{_counted(len(row), 'field')}, but the header has"
                                                    f" {len(header)}")
        part_id, roi, z_text, verdict_text, label_text = fields(row)
        code = _VERDICT_CODES.get(verdict_text)
        if code is None:
            raise LotError(source, reader.line_num, f"verdict {verdict_text!r} is not OK, NG or empty")
        z = 0.0
        if z_text:
            try:
                z = float(z_text)
            except ValueError:
                raise LotError(source, reader.line_num, f"z {z_text!r} is not a number") from None
            code |= _HAS_Z
        label = _LABEL_CODES.get(label_text)
        if label is None:
            raise LotError(source, reader.line_num, f"label {label_text!r} is not good, defect or empty")
        part = parts.get(part_id)
        if part is None:
            if not part_id:
                raise LotError(source, reader.line_num, "no part id")
            part = parts[part_id] = _Part(label, reader.line_num)
        elif part.label != label:
            raise LotError(source, reader.line_num, f"part {part_id!r} is {_label_words(label)} here but"
                                              f" {_label_words(part.label)} on line {part.line}")
        roi_id = roi_index.get(roi)
        if roi_id is None:
            if not roi:
                raise LotError(source, reader.line_num, "no roi name")
            roi_id = roi_index[roi] = len(roi_index)
        part.rows.append(roi_id << _CODE_BITS | code)
        part.zs.append(z)
        rows += 1
        if report and rows % _PROGRESS_EVERY == 0:
            report()
    if not rows:
        raise LotError(source, reader.line_num, "no ROI results after the header")
    return Lot(source, rows, tuple(roi_index), tuple(parts), tuple(parts.values()))


def _columns(source: str, line: int, header: list[str]) -> tuple[int, ...]:
    """Where each of COLUMNS is in the header."""
    for name in COLUMNS:
        if header.count(name) > 1:
            raise LotError(source, line, f"column {name!r} appears {header.count(name)} times")
    missing = [name for name in COLUMNS if name not in header]
    if missing:
        names = ", ".join(repr(name) for name in missing)
        raise LotError(source, line, f"missing column{'s' if len(missing) > 1 else ''} {names}"
                                     f" (the header row needs {', '.join(COLUMNS)})")
    return tuple(header.index(name) for name in COLUMNS)


def _counted(n: int, noun: str) -> str:
    return f"{n} {noun}{'' if n == 1 else 's'}"


def _label_words(code: int) -> str:
    label = _LABELS[code]
    return "unlabelled" if label is None else f"labelled {label!r}"


def _first_line_not_utf8(source: str) -> int | None:
    """The number of the first line that does not decode, read again for the message."""
    with open(source, "rb") as raw:
        for number, line in enumerate(raw, 1):
            try:
                line.decode("utf-8")
            except UnicodeDecodeError:
                return number
    return None
