"""`pip install` of the source tree builds outside it: a copy of the tree, committed in a
repository of its own, shows nothing in `git status --ignored` after a real install.
That build, a user's, warns but does not fail on a warning: no -Werror."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from tests.support.tree import ROOT

pytestmark = pytest.mark.slow  # a whole build by pip



def git(*args: str, cwd: Path) -> str:
    return subprocess.run(["git", *args], cwd=cwd, capture_output=True, text=True, check=True).stdout


def source_files() -> list[str]:
    """The checkout's files as a clone with its uncommitted work would have them: tracked or not, none ignored."""
    if shutil.which("git") is None:
        pytest.skip("no git")
    top = subprocess.run(["git", "rev-parse", "--show-toplevel"], cwd=ROOT, capture_output=True, text=True)
    if top.returncode != 0 or Path(top.stdout.strip()).resolve() != ROOT:
        pytest.skip("the tests do not run from a git checkout of the source")
    listed = git("ls-files", "-z", "--cached", "--others", "--exclude-standard", cwd=ROOT)
    return [name for name in listed.split("\0") if name and (ROOT / name).is_file()]


@pytest.fixture
def tree(tmp_path):
    copy = tmp_path / "tree"
    for name in source_files():
        (copy / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(ROOT / name, copy / name)
    git("init", "--quiet", cwd=copy)
    git("add", "--all", cwd=copy)
    git("-c", "user.name=test", "-c", "user.email=test@localhost", "commit", "--quiet", "-m", "tree", cwd=copy)
    assert git("status", "--ignored", "--porcelain", cwd=copy) == ""
    return copy


def test_pip_install_leaves_the_tree_as_it_was(tree, tmp_path):
    pytest.importorskip("scikit_build_core", reason="the build backend is not in this environment")
    target = tmp_path / "target"
    # The running environment's build tools (no isolated environment to fetch), and none
    # of a sanitized run's preloaded runtime for the compilers.
    env = {name: value for name, value in os.environ.items() if name not in ("LD_PRELOAD", "PYTHONMALLOC")}
    # Verbose, the build prints each compiler command.
    installed = subprocess.run(
        [sys.executable, "-m", "pip", "install", "-v", "--disable-pip-version-check", "--no-build-isolation",
         "--no-deps", "-C", "build.verbose=true", "--target", str(target), "."],
        cwd=tree, env=env, capture_output=True, text=True, timeout=600,
    )
    assert installed.returncode == 0, installed.stdout + installed.stderr
    output = installed.stdout + installed.stderr  # the backend's lines come on stderr
    compiles = [line.split() for line in output.splitlines() if "-Wall" in line.split()]
    assert compiles, output
    assert [flags for flags in compiles if "-Werror" in flags] == []
    assert git("status", "--ignored", "--porcelain", cwd=tree) == ""
    imported = subprocess.run(
        [sys.executable, "-c", "import sys; sys.path.insert(0, sys.argv[1]); import dorla.fusion; print(dorla.fusion.__file__)",
         str(target)],
        env=env, capture_output=True, text=True,
    )
    assert imported.returncode == 0, imported.stderr
    assert Path(imported.stdout.strip()).parent == target / "dorla"
