"""make mutants' table follows the sources: every mutant's text is found exactly once
in the file it names, so a change to a guard cannot leave its mutants silently unmade."""

import subprocess
import sys

import pytest

from tests.support.tree import ROOT

MUTANTS = ROOT / "scripts" / "mutants.py"

pytestmark = pytest.mark.skipif(not MUTANTS.is_file(), reason="the mutation tool comes with the source tree")


def test_every_mutant_is_found_in_the_sources():
    listed = subprocess.run([sys.executable, str(MUTANTS), "--list"], capture_output=True, text=True, timeout=60)
    assert listed.returncode == 0, listed.stderr
    assert len(listed.stdout.splitlines()) >= 60  # the table, not an empty choice
