"""Runs a snippet in a fresh interpreter, for behaviour that only a first import shows."""

import ast
import subprocess
import sys
import textwrap


def run_fresh(code: str):
    """Runs `code` in a new process with the installed package and returns the
    value it leaves in `result` (a literal, passed back through its repr)."""
    script = textwrap.dedent(code) + "\nprint(repr(result))\n"
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return ast.literal_eval(proc.stdout.strip().splitlines()[-1])
