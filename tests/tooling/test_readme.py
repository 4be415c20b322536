"""The README's Python snippets run as written, in order as one script, and type-check."""

import re
import subprocess
import sys

import pytest

from tests.support import typecheck
from tests.support.tree import ROOT

pytestmark = pytest.mark.slow  # the snippets as a script, and mypy

README = ROOT / "README.md"


@pytest.fixture(scope="module")
def snippets(tmp_path_factory):
    blocks = re.findall(r"^```python\n(.*?)^```$", README.read_text(encoding="utf-8"), re.S | re.M)
    assert len(blocks) >= 3, "the README's python blocks were not found"
    path = tmp_path_factory.mktemp("readme") / "readme_snippets.py"
    path.write_text("\n\n".join(blocks), encoding="utf-8")
    return path


def test_snippets_run(snippets):
    # Run as a file: the pool snippet's spawned workers import it again.
    run = subprocess.run([sys.executable, str(snippets)], cwd=snippets.parent, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[-1] == "[False, True]"


def test_snippets_type_check(snippets):
    pytest.importorskip("mypy", reason="mypy is not installed (it comes with the test extra)")
    assert typecheck.mypy_strict(snippets.parent, snippets.name) == []
