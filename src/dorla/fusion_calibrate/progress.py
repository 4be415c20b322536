"""A progress line on a terminal, for a run that takes longer than a moment."""

from __future__ import annotations

import sys
import time
from collections.abc import Callable
from typing import TextIO


class Progress:
    """Shows "reading lot.csv: 40%" on `stream`, only when it is a terminal and only once
    the run has taken longer than `quiet_for` seconds; `close` clears the line."""

    def __init__(self, stream: TextIO | None = None, quiet_for: float = 2.0,
                 clock: Callable[[], float] = time.monotonic) -> None:
        self.stream = sys.stderr if stream is None else stream
        self.quiet_for, self.clock = quiet_for, clock
        self.start = self.last = clock()
        self.shown = 0  # the width the line has taken on the terminal
        self.terminal = self.stream.isatty()

    def stage(self, name: str) -> Callable[[float], None]:
        """A callback for one stage of the run, given the share of it done."""
        return lambda done: self.show(f"{name}: {100 * done:3.0f}%")

    def show(self, text: str) -> None:
        now = self.clock()
        if not self.terminal or now - self.start < self.quiet_for or (self.shown and now - self.last < 0.2):
            return
        self.last = now
        line = f"{text} ({now - self.start:.0f} s)"
        self.stream.write(f"\r{line:<{self.shown}}")
        self.stream.flush()
        self.shown = max(self.shown, len(line))

    def close(self) -> None:
        if self.shown:
            self.stream.write(f"\r{'':<{self.shown}}\r")
            self.stream.flush()
            self.shown = 0
