"""What a written result says about itself: versions, time, and numbers as strict JSON takes them."""

from __future__ import annotations

import math
from datetime import datetime, timezone
from importlib.metadata import PackageNotFoundError, version

TOOL_VERSION = "2.0"
DISTRIBUTION = "dorla-fusion"


def versions() -> tuple[str, str]:
    """The tool's version and the installed distribution's."""
    try:
        module = version(DISTRIBUTION)
    except PackageNotFoundError:
        module = "unknown"
    return TOOL_VERSION, module


def created_now() -> str:
    """The time now, UTC, as ISO 8601 to the second: '2026-01-31T08:15:00Z'."""
    return datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def json_number(value: float | None) -> float | str | None:
    """A number for strict JSON: an infinity as the text "inf" or "-inf", which float() reads."""
    if value is None or math.isfinite(value):
        return value
    if math.isnan(value):
        return None
    return "inf" if value > 0 else "-inf"
