"""The scripts' Debian mirror comes from the override or the machine's apt sources,
and none found stops them with one message."""

import subprocess

import pytest

from tests.support.tree import ROOT

LIBRARY = ROOT / "scripts" / "lib" / "debian-mirror.sh"
pytestmark = pytest.mark.skipif(not LIBRARY.is_file(), reason="the scripts come with the source tree")

DEB822 = """\
Types: deb
URIs: http://security.example/debian-security
Suites: trixie-security
Components: main

Types: deb
URIs: http://off.example/debian
Suites: trixie
Enabled: no

# a comment between the entries
Types: deb deb-src
URIs: http://mirror.example/debian/ http://second.example/debian
Suites: trixie trixie-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
"""

ONE_LINE = """\
# deb http://commented.example/debian trixie main
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://security.example/debian-security trixie-security main
deb http://mirror.example/debian trixie main
"""


def mirror(apt_dir, override=None):
    env = {"PATH": "/usr/bin:/bin", "DORLA_APT_SOURCES_DIR": str(apt_dir)}
    if override is not None:
        env["DORLA_DEBIAN_MIRROR"] = override
    return subprocess.run(["bash", "-c", 'set -euo pipefail; source "$0"; found="$(debian_mirror)"; echo "$found"',
                           str(LIBRARY)], env=env, capture_output=True, text=True)


@pytest.mark.parametrize("name, text", [
    ("sources.list.d/debian.sources", DEB822),
    ("sources.list", ONE_LINE),
    ("sources.list.d/extra.list", ONE_LINE),
])
def test_the_first_enabled_debian_entry(tmp_path, name, text):
    (tmp_path / "sources.list.d").mkdir()
    (tmp_path / name).write_text(text)
    done = mirror(tmp_path)
    assert (done.returncode, done.stdout, done.stderr) == (0, "http://mirror.example/debian\n", "")


def test_the_override_wins(tmp_path):
    (tmp_path / "sources.list").write_text(ONE_LINE)
    done = mirror(tmp_path, override="http://given.example/debian/")
    assert (done.returncode, done.stdout) == (0, "http://given.example/debian\n")


def test_no_debian_entry_stops_with_a_message(tmp_path):
    (tmp_path / "sources.list").write_text("deb http://archive.example/ubuntu noble main\n")
    done = mirror(tmp_path)
    assert done.returncode != 0 and done.stdout == ""
    assert "no Debian mirror found" in done.stderr and "DORLA_DEBIAN_MIRROR" in done.stderr
