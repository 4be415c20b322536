"""The package metadata claims the interpreters the suite runs on."""

import re
import sys
import tomllib

import pytest

from tests.support.tree import ROOT

PYPROJECT = ROOT / "pyproject.toml"

pytestmark = pytest.mark.skipif(not PYPROJECT.is_file(), reason="pyproject.toml comes with the source tree")


def test_classifiers_name_every_version_from_the_floor_to_the_running_one():
    project = tomllib.loads(PYPROJECT.read_text())["project"]
    floor = tuple(int(part) for part in re.fullmatch(r">=(\d+)\.(\d+)", project["requires-python"]).groups())
    listed = sorted(tuple(int(part) for part in found.groups()) for found in (
        re.fullmatch(r"Programming Language :: Python :: (\d+)\.(\d+)", text) for text in project["classifiers"])
        if found)
    assert listed[0] == floor
    assert listed == [(3, minor) for minor in range(floor[1], listed[-1][1] + 1)]
    assert sys.version_info[:2] in listed
