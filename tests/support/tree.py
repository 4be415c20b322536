"""Where the parts of the source tree are, for the tests that read, build or run them.

The copy of the tests a wheel is checked with has the same layout (tests/, src/,
bench/, examples/ beside each other), so its root is found the same way."""

from pathlib import Path

SUPPORT = Path(__file__).resolve().parent
ROOT = SUPPORT.parents[1]
# The extension's C++ sources, which the kernel and parameter-table tests compile.
SOURCES = ROOT / "src" / "dorla" / "fusion"
