"""The files the tool writes: all of them or none.

Each is written in full to a temporary file beside its destination (beside the
target of a symlink, which stays a symlink), with the permission bits of the file it
replaces, and they are renamed into place only when all are complete. A rename that
fails, or Ctrl-C during the renames, puts every file renamed before it back as it was.
"""

from __future__ import annotations

import importlib.util
import json
import os
import secrets
import shutil
import signal
import stat
import threading
from collections.abc import Callable, Iterator, Mapping, Sequence
from contextlib import contextmanager, suppress
from typing import Any, BinaryIO, TypeVar

from .calibration import Calibration
from .check import Check

T = TypeVar("T")
MATPLOTLIB_MISSING = "the picture needs matplotlib, which is not installed: pip install matplotlib"
PLOT_FORMATS = {".png": "png", ".svg": "svg", ".pdf": "pdf"}
Writer = Callable[[BinaryIO], None]


class PlotUnavailable(RuntimeError):
    """matplotlib is not installed."""


class OutputError(ValueError):
    """Outputs that cannot be used as asked: found before anything is read or written."""


def plot_available() -> bool:
    return importlib.util.find_spec("matplotlib") is not None


def plot_format(path: str | os.PathLike[str]) -> str:
    """The picture's format by its file's extension: png, svg or pdf."""
    extension = os.path.splitext(os.fspath(path))[1].lower()
    found = PLOT_FORMATS.get(extension)
    if found is None:
        raise OutputError(f"--plot {os.fspath(path)}: the picture is written as PNG, SVG or PDF, by the file's"
                          " extension (.png, .svg, .pdf)")
    return found


def refuse_clashes(inputs: Sequence[str | os.PathLike[str]], outputs: Mapping[str, str | os.PathLike[str]]) -> None:
    """Raises OutputError when an output (option: path) is one of the inputs or another output's file."""
    seen: list[tuple[str, str]] = []
    for option, path in outputs.items():
        name = os.fspath(path)
        for other, other_name in seen:
            if _same_file(name, other_name):
                raise OutputError(f"{other} and {option} name one file, {name}: each output needs its own")
        for given in inputs:
            if _same_file(name, os.fspath(given)):
                raise OutputError(f"{option} {name} is an input: writing it would destroy it")
        seen.append((option, name))


def _same_file(a: str, b: str) -> bool:
    if os.path.realpath(a) == os.path.realpath(b):
        return True
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def json_text(result: Calibration | Check) -> str:
    """Strict JSON: allow_nan=False stops any NaN or infinity that slipped through."""
    return json.dumps(result.as_json(), indent=2, allow_nan=False) + "\n"


def write_outputs(
    result: Calibration | Check,
    json_path: str | os.PathLike[str] | None = None,
    plot_path: str | os.PathLike[str] | None = None,
) -> None:
    """Writes the JSON and the picture asked for (PNG, SVG or PDF by the extension), all or
    none. Raises OutputError for a picture of a check, an unknown extension or two outputs
    on one file, and PlotUnavailable without matplotlib, before writing anything."""
    writers: list[tuple[str, Writer]] = []
    if json_path is not None:
        text = json_text(result).encode()

        def write_json(file: BinaryIO) -> None:
            file.write(text)

        writers.append((os.fspath(json_path), write_json))
    if plot_path is not None:
        if not isinstance(result, Calibration):
            raise OutputError("a check has no picture")
        form = plot_format(plot_path)
        if not plot_available():
            raise PlotUnavailable(MATPLOTLIB_MISSING)
        from .plot import draw

        calibration = result
        writers.append((os.fspath(plot_path), lambda file: draw(calibration, file, form)))
    if json_path is not None and plot_path is not None:
        refuse_clashes([], {"--json": json_path, "--plot": plot_path})
    write_all(writers)


def write_all(writers: Sequence[tuple[str, Writer]]) -> None:
    """Each (path, writer) written to a temporary file beside the path's target, then all
    renamed; on any failure or interrupt nothing is left changed. An OSError names the path."""
    staged: list[tuple[str, str, str]] = []  # (temporary, target, the path as given)
    try:
        for path, write in writers:
            target = os.path.realpath(path)
            staged.append((_named(path, _written_beside, target, write), target, path))
        _rename_all(staged)
    finally:
        for temporary, _, _ in staged:
            with suppress(FileNotFoundError):
                os.unlink(temporary)


def _rename_all(staged: Sequence[tuple[str, str, str]]) -> None:
    """Renames each temporary file onto its target, keeping a hard link to what it replaces
    until all are in place; undone on a failure or a Ctrl-C, which waits for it."""
    done: list[tuple[str, str | None]] = []  # (target, the old file's keeping name)
    committed = False
    with _interrupts_held() as interrupted:
        try:
            for temporary, target, path in staged:
                kept = _named(path, _keep, target)
                done.append((target, kept))
                _named(path, os.replace, temporary, target)
            committed = not interrupted()
        finally:
            for target, kept in reversed(done):
                if not committed:
                    with suppress(OSError):
                        if kept is None:
                            os.unlink(target)
                        else:
                            os.replace(kept, target)
                if kept is not None:
                    with suppress(FileNotFoundError):
                        os.unlink(kept)
    if not committed:
        raise KeyboardInterrupt


def _keep(target: str) -> str | None:
    """A second name for the file at `target`, to put it back by; None when there is none."""
    if not os.path.exists(target):
        return None
    kept = _beside(target, "old")
    try:
        os.link(target, kept)
    except OSError:
        shutil.copy2(target, kept)
    return kept


@contextmanager
def _interrupts_held() -> Iterator[Callable[[], bool]]:
    """Ctrl-C held back for the block (in the main thread): the callable says whether one came."""
    # A handler set outside Python (getsignal gives None) could not be put back.
    if threading.current_thread() is not threading.main_thread() or signal.getsignal(signal.SIGINT) is None:
        yield lambda: False
        return
    arrived: list[int] = []
    previous = signal.signal(signal.SIGINT, lambda number, frame: arrived.append(number))
    try:
        yield lambda: bool(arrived) and previous is signal.default_int_handler
    finally:
        signal.signal(signal.SIGINT, previous)


def _named(path: str, step: Callable[..., T], *args: Any) -> T:
    """`step(*args)`, an OSError from it naming `path` rather than a temporary file."""
    try:
        return step(*args)
    except OSError as error:
        raise OSError(error.errno, error.strerror, path) from error


def _beside(target: str, kind: str) -> str:
    folder, name = os.path.split(target)
    return os.path.join(folder, f".{name}.{secrets.token_hex(4)}.{kind}")


def _written_beside(target: str, write: Writer) -> str:
    """A new file beside `target`, with what `write` puts into it and the permission bits of
    the file at `target`, if any; removed if that fails."""
    temporary = _beside(target, "tmp")
    try:
        with open(temporary, "xb") as file:
            write(file)
        with suppress(FileNotFoundError):
            os.chmod(temporary, stat.S_IMODE(os.stat(target).st_mode))
    except BaseException:
        with suppress(FileNotFoundError):
            os.unlink(temporary)
        raise
    return temporary
