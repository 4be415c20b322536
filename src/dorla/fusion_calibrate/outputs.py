"""The files the tool writes, each whole or not at all: into a temporary file beside it, then renamed."""

from __future__ import annotations

import importlib.util
import json
import os
import secrets
from collections.abc import Callable
from contextlib import suppress
from typing import Any, BinaryIO, TypeVar

from .calibration import Calibration

T = TypeVar("T")
MATPLOTLIB_MISSING = "the picture needs matplotlib, which is not installed: pip install matplotlib"


class PlotUnavailable(RuntimeError):
    """matplotlib is not installed."""


def plot_available() -> bool:
    return importlib.util.find_spec("matplotlib") is not None


def json_text(calibration: Calibration) -> str:
    return json.dumps(calibration.as_json(), indent=2) + "\n"


def write_outputs(
    calibration: Calibration,
    json_path: str | os.PathLike[str] | None = None,
    plot_path: str | os.PathLike[str] | None = None,
) -> None:
    """Writes the JSON and the PNG picture asked for. Every file is written in full to a
    temporary name first and renamed only when all are: a failure leaves none behind.
    Raises PlotUnavailable, before writing anything, when a picture is asked for
    without matplotlib."""
    def write_json(file: BinaryIO) -> None:
        file.write(json_text(calibration).encode())

    writers: list[tuple[str, Callable[[BinaryIO], None]]] = []
    if json_path is not None:
        writers.append((os.fspath(json_path), write_json))
    if plot_path is not None:
        if not plot_available():
            raise PlotUnavailable(MATPLOTLIB_MISSING)
        from .plot import draw

        writers.append((os.fspath(plot_path), lambda file: draw(calibration, file)))
    staged: list[tuple[str, str]] = []
    try:
        for path, write in writers:
            staged.append((_named(path, _written_beside, path, write), path))
        for temporary, path in staged:
            _named(path, os.replace, temporary, path)
    finally:
        for temporary, _ in staged:
            with suppress(FileNotFoundError):
                os.unlink(temporary)


def _named(path: str, step: Callable[..., T], *args: Any) -> T:
    """`step(*args)`, an OSError from it naming `path` rather than the temporary file."""
    try:
        return step(*args)
    except OSError as error:
        raise OSError(error.errno, error.strerror, path) from error


def _written_beside(path: str, write: Callable[[BinaryIO], None]) -> str:
    """A new file beside `path`, with what `write` puts into it; removed if that fails."""
    folder, name = os.path.split(path)
    temporary = os.path.join(folder, f".{name}.{secrets.token_hex(4)}.tmp")
    try:
        with open(temporary, "xb") as file:
            write(file)
    except BaseException:
        with suppress(FileNotFoundError):
            os.unlink(temporary)
        raise
    return temporary
