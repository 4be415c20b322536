"""Runs a snippet in a fresh interpreter, for behaviour that only a first import shows."""

import ast
import subprocess
import sys
import textwrap


def run_fresh(code: str, exit_at_once: bool = False):
    """Runs `code` in a new process with the installed package and returns the
    value it leaves in `result` (a literal, passed back through its repr). With
    `exit_at_once` the process ends right after printing it, without the
    interpreter's finalization."""
    script = textwrap.dedent(code) + "\nprint(repr(result))\n"
    if exit_at_once:
        script += "import os, sys\nsys.stdout.flush()\nos._exit(0)\n"
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return ast.literal_eval(proc.stdout.strip().splitlines()[-1])
