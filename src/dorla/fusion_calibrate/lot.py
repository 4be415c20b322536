"""A lot read from the line's records: one CSV row per ROI result, in one or more files,
grouped into parts.

Everything is kept in flat arrays (per row: the ROI, the verdict, the z, the part,
the line; per part: its label and its id's bytes) rather than as text or objects: a
lot of parts of many rows takes less memory than its files, one of one-row parts
about twice its files' size, and `Lot.items` builds one part's `fuse` input when asked.
"""

from __future__ import annotations

import bisect
import csv
import gzip
import hashlib
import math
import os
import re
import zlib
from array import array
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from itertools import accumulate
from typing import Final, Literal, Protocol, TypeAlias

from .part_ids import PartIds

Label: TypeAlias = Literal["good", "defect"]
COLUMNS: Final = ("part", "roi", "z", "verdict", "label")
SEPARATORS: Final = (",", ";", "\t")
MAX_LINE: Final = 1 << 20  # bytes of one line, its line ending left out

# A row's flags: its verdict in the low bits, and whether it carries a z.
_NO_VERDICT, _OK, _NG = 0, 1, 2
_VERDICT_BITS = 3
_HAS_Z = 4
_VERDICT_CODES: Final = {"": _NO_VERDICT, "OK": _OK, "NG": _NG}
# A part's label: 0 for none.
_LABEL_CODES: Final[dict[str, int]] = {"": 0, "good": 1, "defect": 2}
_LABELS: Final[tuple[Label | None, ...]] = (None, "good", "defect")
_PROGRESS_EVERY = 1 << 16  # rows between two progress reports
_HASH_CHUNK = 1 << 20
# An ASCII decimal number (exponent allowed), inf or nan in any case, signed or not:
# float() alone would also take underscores, other scripts' digits and "infinity".
_NUMBER = re.compile(r"[+-]?(?:(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|(?i:inf|nan))")
_FIELD_SPACE = " \t"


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


@dataclass(frozen=True)
class LotFile:
    """One file of a lot: its name as given, the SHA-256 of its bytes and its ROI results."""

    file: str
    sha256: str
    rows: int

    def as_json(self) -> dict[str, object]:
        return {"file": self.file, "sha256": self.sha256, "rows": self.rows}


class _Rows:
    """The rows read so far, flat: ROI index, flags and z, the part's index and the line."""

    def __init__(self) -> None:
        self.rois = array("I")
        self.flags = bytearray()
        self.zs = array("d")  # 0.0 for a row without a z
        self.parts = array("I")
        self.lines = array("I")
        self.file_starts: list[int] = []  # the first row of each file
        self.file_names: list[str] = []
        self.ids = PartIds()
        self.labels = bytearray()  # per part
        self.first_rows = array("I")  # per part: the row that named it first
        self.roi_index: dict[str, int] = {}
        self.grouped = True  # every part's rows one after another, parts in order


@dataclass(frozen=True, eq=False, repr=False)
class Lot:
    """The parts of a lot in the order their first rows came, with their rows in the order
    read (file by file, line by line)."""

    files: tuple[LotFile, ...]
    rows: int
    roi_names: tuple[str, ...]
    _ids: PartIds
    _labels: bytes
    _starts: array[int]  # part i's rows are _order[_starts[i]:_starts[i + 1]]
    _order: array[int] | None  # None: the rows are grouped already
    _rois: array[int]
    _flags: bytes
    _zs: array[float]

    @property
    def source(self) -> str:
        """The files, for a message: 'lot.csv', 'a.csv, b.csv', 'a.csv and 3 more files'."""
        names = [f.file for f in self.files]
        return ", ".join(names) if len(names) <= 3 else f"{names[0]} and {len(names) - 1} more files"

    @property
    def part_ids(self) -> tuple[str, ...]:
        """Every part's id, in the lot's order (made when asked)."""
        return tuple(self.part_id(i) for i in range(len(self)))

    def part_id(self, index: int) -> str:
        return self._ids.key(index).decode("utf-8")

    def __len__(self) -> int:
        return len(self._ids)

    def __repr__(self) -> str:
        return f"<Lot {self.source!r}: {self.rows} rows, {len(self)} parts>"

    def label(self, index: int) -> Label | None:
        """The part's label: "good", "defect", or None when unknown."""
        return _LABELS[self._labels[index]]

    def count(self, label: Label | None) -> int:
        """How many parts carry `label` (None: unlabelled)."""
        return self._labels.count(_LABEL_CODES[label or ""])

    def _rows_of(self, index: int) -> Sequence[int]:
        start, end = self._starts[index], self._starts[index + 1]
        return range(start, end) if self._order is None else self._order[start:end]

    def items(self, index: int) -> list[tuple[str, RoiResult]]:
        """The part's `items` for `fuse`: (roi, result) per row, in the order read."""
        names, rois, flags, zs = self.roi_names, self._rois, self._flags, self._zs
        items: list[tuple[str, RoiResult]] = []
        for row in self._rows_of(index):
            flag = flags[row]
            if flag & _HAS_Z:
                items.append((names[rois[row]], RoiResult(_VERDICTS[flag & _VERDICT_BITS], {"z": zs[row]})))
            else:
                items.append((names[rois[row]], _WITHOUT_Z[flag & _VERDICT_BITS]))
        return items

    def unmeasured(self, index: int) -> list[str]:
        """The part's ROIs whose z is NaN: results without a measurement."""
        names, flags, zs = self.roi_names, self._flags, self._zs
        return [names[self._rois[row]] for row in self._rows_of(index) if flags[row] & _HAS_Z and zs[row] != zs[row]]

    def z_by_roi(self, label: Label | None) -> dict[str, tuple[int, float, float]]:
        """Per ROI, over the finite z of the parts labelled `label`: (count, mean, standard
        deviation; NaN for fewer than two), ROIs in the order first read."""
        code = _LABEL_CODES[label or ""]
        sums: dict[int, list[float]] = {}  # roi: [count, shift, sum, sum of squares], about the first z
        rois, flags, zs, labels = self._rois, self._flags, self._zs, self._labels
        for index in range(len(self)):
            if labels[index] != code:
                continue
            for row in self._rows_of(index):
                z = zs[row]
                if not flags[row] & _HAS_Z or not math.isfinite(z):
                    continue
                s = sums.get(rois[row])
                if s is None:
                    s = sums[rois[row]] = [0.0, z, 0.0, 0.0]
                d = z - s[1]
                s[0] += 1
                s[2] += d
                s[3] += d * d
        stats = {}
        for roi, (n, shift, total, squares) in sorted(sums.items()):
            mean = total / n
            sd = math.sqrt(max(squares - n * mean * mean, 0.0) / (n - 1)) if n > 1 else math.nan
            stats[self.roi_names[roi]] = (int(n), shift + mean, sd)
        return stats


def read_lot(paths: str | os.PathLike[str] | Sequence[str | os.PathLike[str]],
             progress: Callable[[float], None] | None = None) -> Lot:
    """Reads a lot from one CSV file or several (`.csv.gz`: gzip), each with a header row
    naming the columns, then one row per ROI result.

    The separator is the header's: comma, semicolon or tab (with the last two, a
    decimal comma in `z` reads as a point); spaces around any field are stripped.
    Columns in any order, extra ones ignored: `part` (an id), `roi` (the name passed to
    `fuse`), `z` (an ASCII decimal number, inf, nan, or empty), `verdict` (OK, NG or
    empty), `label` (good, defect or empty, the same on every row of a part). A part's
    rows may be anywhere in any of the files; one part and ROI twice is refused.
    `progress`, when given, is called now and then with the share of the bytes read.
    Raises LotError, naming the file and line, for anything that cannot be used.
    """
    names = [os.fspath(paths)] if isinstance(paths, (str, os.PathLike)) else [os.fspath(p) for p in paths]
    if not names:
        raise ValueError("no file to read")
    sizes = [_size(name) for name in names]
    total = max(sum(sizes), 1)
    rows = _Rows()
    files = []
    done = 0
    for name, size in zip(names, sizes):
        report = None
        if progress is not None:
            offset = done
            report = lambda position: progress((offset + position) / total)  # noqa: E731
        files.append(_read_file(name, rows, report))
        done += size
    return _grouped(tuple(files), rows)


def _size(name: str) -> int:
    try:
        return os.stat(name).st_size
    except OSError as error:
        raise LotError(name, None, f"cannot be read: {error.strerror or error}") from None


def _read_file(source: str, rows: _Rows, report: Callable[[int], None] | None) -> LotFile:
    try:
        raw = open(source, "rb")
    except OSError as error:
        raise LotError(source, None, f"cannot be read: {error.strerror or error}") from None
    with raw:
        digest = hashlib.sha256()
        while chunk := raw.read(_HASH_CHUNK):
            digest.update(chunk)
        raw.seek(0)
        stream: _LineSource = gzip.GzipFile(fileobj=raw, mode="rb") if source.lower().endswith(".gz") else raw
        lines = _Lines(source, stream)
        first = len(rows.zs)
        rows.file_starts.append(first)
        rows.file_names.append(source)
        try:
            _read_rows(source, lines, rows, (lambda: report(raw.tell())) if report else None)
        except (OSError, EOFError, zlib.error) as error:
            if isinstance(error, OSError) and not isinstance(error, gzip.BadGzipFile):
                raise LotError(source, None, f"cannot be read: {error.strerror or error}") from None
            raise LotError(source, lines.number or None, f"not readable as gzip: {error}") from None
        return LotFile(source, digest.hexdigest(), len(rows.zs) - first)


class _LineSource(Protocol):
    def readline(self, size: int | None = -1, /) -> bytes: ...


class _Lines:
    """The decoded lines of a file, each at most MAX_LINE bytes, counted."""

    def __init__(self, source: str, stream: _LineSource) -> None:
        self.source, self.stream, self.number = source, stream, 0

    def __iter__(self) -> Iterator[str]:
        readline, limit = self.stream.readline, MAX_LINE + 3
        while line := readline(limit):
            self.number += 1
            if len(line) > MAX_LINE and len(line.rstrip(b"\r\n")) > MAX_LINE:
                raise LotError(self.source, self.number, "line longer than 1 MiB: not a lot's row (a broken file?)")
            try:
                text = line.decode("utf-8")
            except UnicodeDecodeError:
                raise LotError(self.source, self.number, "not UTF-8 text") from None
            if self.number == 1 and text.startswith("\ufeff"):
                text = text[1:]
            yield text


def _read_rows(source: str, lines: _Lines, rows: _Rows, report: Callable[[], None] | None) -> None:
    """The rows after the header, added to `rows`; the first problem found raises LotError."""
    stream = iter(lines)
    header_line = next(stream, None)
    if header_line is None:
        raise LotError(source, 1, "empty file: no header row")
    separator, header = _header(header_line)
    columns = _columns(source, header, separator)
    ip, ir, iz, iv, il = columns
    width = max(columns) + 1
    decimal_comma = separator != ","
    reader = csv.reader(stream, delimiter=separator, strict=True)
    ids, labels, first_rows = rows.ids, rows.labels, rows.first_rows
    roi_index, verdict_codes, label_codes, number = rows.roi_index, _VERDICT_CODES, _LABEL_CODES, _NUMBER.fullmatch
    add_roi, add_flag, add_z, add_part, add_line = (rows.rois.append, rows.flags.append, rows.zs.append,
                                                    rows.parts.append, rows.lines.append)
    last_id, part = None, -1
    count = len(rows.zs)

    def refuse(problem: str, row: list[str] | None = None) -> LotError:
        line = reader.line_num + 1
        if row is not None and [field.strip(_FIELD_SPACE) for field in row] == header:
            return LotError(source, line, "the header row again: files appended into one? Pass each file"
                                          " on its own (LOT.csv MORE.csv ...)")
        return LotError(source, line, problem)

    try:
        for row in reader:
            if len(row) < width:
                if not row or (len(row) == 1 and not row[0].strip(_FIELD_SPACE)):
                    continue  # a blank line
                raise refuse(f"{_counted(len(row), 'field')}, but the header has {len(header)}")
            code = verdict_codes.get(row[iv].strip(_FIELD_SPACE))
            if code is None:
                raise refuse(f"verdict {row[iv].strip(_FIELD_SPACE)!r} is not OK, NG or empty", row)
            z_text = row[iz].strip(_FIELD_SPACE)
            z = 0.0
            if z_text:
                if decimal_comma:
                    z_text = z_text.replace(",", ".")
                if number(z_text) is None:
                    raise refuse(f"z {row[iz].strip(_FIELD_SPACE)!r} is not a number (an ASCII decimal, inf or nan)",
                                 row)
                z = float(z_text)
                code |= _HAS_Z
            label = label_codes.get(row[il].strip(_FIELD_SPACE))
            if label is None:
                raise refuse(f"label {row[il].strip(_FIELD_SPACE)!r} is not good, defect or empty", row)
            part_id = row[ip].strip(_FIELD_SPACE)
            if part_id != last_id:
                if not part_id:
                    if not any(field.strip(_FIELD_SPACE) for field in row):
                        continue  # a row of empty fields, as spreadsheets export blank rows
                    raise refuse("no part id")
                found = ids.find_or_add(part_id.encode("utf-8"))
                if found < 0:
                    found = ~found
                    labels.append(label)
                    first_rows.append(count)
                elif found != part:
                    rows.grouped = False
                last_id, part = part_id, found
            if labels[part] != label:
                raise refuse(f"part {part_id!r} is {_label_words(label)} here but {_label_words(labels[part])}"
                             f" {_place(rows, source, first_rows[part])}")
            roi = row[ir].strip(_FIELD_SPACE)
            roi_id = roi_index.get(roi)
            if roi_id is None:
                if not roi:
                    raise refuse("no roi name")
                roi_id = roi_index[roi] = len(roi_index)
            add_roi(roi_id)
            add_flag(code)
            add_z(z)
            add_part(part)
            add_line(reader.line_num + 1)
            count += 1
            if report and count % _PROGRESS_EVERY == 0:
                report()
    except csv.Error as error:
        raise LotError(source, reader.line_num + 1, f"not read as CSV: {error}") from None
    if count == rows.file_starts[-1]:
        raise LotError(source, reader.line_num + 1, "no ROI results after the header")


def _header(line: str) -> tuple[str, list[str]]:
    """The separator that finds the most of COLUMNS in the header line (comma on a tie),
    and the header's fields, stripped."""
    best: tuple[int, str, list[str]] | None = None
    for separator in SEPARATORS:
        fields = [field.strip(_FIELD_SPACE) for field in next(csv.reader([line], delimiter=separator), [])]
        found = sum(name in fields for name in COLUMNS)
        if best is None or found > best[0]:
            best = (found, separator, fields)
    assert best is not None
    return best[1], best[2]


def _columns(source: str, header: list[str], separator: str) -> tuple[int, int, int, int, int]:
    """Where each of COLUMNS is in the header."""
    for name in COLUMNS:
        if header.count(name) > 1:
            raise LotError(source, 1, f"column {name!r} appears {header.count(name)} times")
    missing = [name for name in COLUMNS if name not in header]
    if missing:
        names = ", ".join(repr(name) for name in missing)
        raise LotError(source, 1, f"missing column{'s' if len(missing) > 1 else ''} {names} (the header row needs"
                                  f" {', '.join(COLUMNS)}, separated by commas, semicolons or tabs)")
    p, r, z, v, label = (header.index(name) for name in COLUMNS)
    return p, r, z, v, label


def _place(rows: _Rows, source: str, row: int) -> str:
    """Where a row was read: 'on line 2' in the file being read, else 'at FILE:2'."""
    name, line = _where(rows, row)
    return f"on line {line}" if name == source and row >= rows.file_starts[-1] else f"at {name}:{line}"


def _where(rows: _Rows, row: int) -> tuple[str, int]:
    """The file and line a row was read from."""
    file = bisect.bisect_right(rows.file_starts, row) - 1
    return rows.file_names[file], rows.lines[row]


def _grouped(files: tuple[LotFile, ...], rows: _Rows) -> Lot:
    """The lot with each part's rows together, after refusing a part and ROI read twice."""
    parts = len(rows.ids)
    count = len(rows.zs)
    order: array[int] | None = None
    if rows.grouped:
        starts = array("I", rows.first_rows)
        starts.append(count)
    else:
        sizes = array("I", bytes(4 * (parts + 1)))
        for part in rows.parts:
            sizes[part + 1] += 1
        starts = array("I", accumulate(sizes))
        order = array("I", bytes(4 * count))
        place = array("I", starts)
        for row, part in enumerate(rows.parts):
            order[place[part]] = row
            place[part] += 1
    _refuse_repeated_rois(rows, starts, order)
    names = tuple(rows.roi_index)
    return Lot(files, count, names, rows.ids, bytes(rows.labels), starts, order, rows.rois, bytes(rows.flags),
               rows.zs)


def _refuse_repeated_rois(rows: _Rows, starts: array[int], order: array[int] | None) -> None:
    """The same part and ROI twice: refused, naming both places (of the repeat read first)."""
    rois = rows.rois
    worst: tuple[int, int] | None = None  # (the later row, the earlier one)
    for part in range(len(rows.ids)):
        start, end = starts[part], starts[part + 1]
        if end - start < 2:
            continue
        if order is None:
            if len(set(rois[start:end])) == end - start:
                continue
            part_rows: Sequence[int] = range(start, end)
        else:
            part_rows = order[start:end]
            if len({rois[row] for row in part_rows}) == end - start:
                continue
        seen: dict[int, int] = {}
        for row in part_rows:
            earlier = seen.setdefault(rois[row], row)
            if earlier != row and (worst is None or row < worst[0]):
                worst = (row, earlier)
    if worst is None:
        return
    later, earlier = worst

    (file, line), (first_file, first_line) = _where(rows, later), _where(rows, earlier)
    roi = next(name for name, index in rows.roi_index.items() if index == rois[later])
    part_id = rows.ids.key(rows.parts[later]).decode("utf-8")
    raise LotError(file, line, f"part {part_id!r} has ROI {roi!r} twice: here and at {first_file}:{first_line}"
                               " (the same export read twice? one part's ROI takes one row)")


def _counted(n: int, noun: str) -> str:
    return f"{n} {noun}{'' if n == 1 else 's'}"


def _label_words(code: int) -> str:
    label = _LABELS[code]
    return "unlabelled" if label is None else f"labelled {label!r}"
