"""Start-up cost of importing the module, against an interpreter that does nothing."""

import statistics
import subprocess
import sys
import time

COMMANDS = {
    "python -c pass": "pass",
    "its standard-library imports": "import math, collections.abc, dataclasses, typing",
    "import dorla.fusion": "import dorla.fusion",
}


def import_times(runs: int) -> dict[str, float]:
    """Median wall time of each command, the commands interleaved run by run."""
    samples: dict[str, list[float]] = {label: [] for label in COMMANDS}
    for _ in range(runs):
        for label, code in COMMANDS.items():
            start = time.perf_counter()
            subprocess.run([sys.executable, "-c", code], check=True)
            samples[label].append(time.perf_counter() - start)
    return {label: statistics.median(times) for label, times in samples.items()}
