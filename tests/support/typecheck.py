"""mypy --strict over code the tests write, run in a folder of its own, for the tests of
the type stubs, the calibration tool's types and the README's snippets."""

import subprocess
import sys
import textwrap


def mypy_strict(root, *targets):
    """mypy --strict over `targets` (files, or options such as -p NAME) from `root`, its
    cache there too; the lines it reports. Anything on stderr (a crash, an option it does
    not know) fails the test."""
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", str(root / ".cache"), *targets],
        cwd=root, capture_output=True, text=True,
    )
    assert not run.stderr.strip(), run.stderr
    return run.stdout.splitlines()


def report(root, client, misuses, header, packages=()):
    """Writes `client` to client.py and each misuse (name: (code, expected error code))
    to misuse_NAME.py after `header`, then runs mypy once over the installed `packages`,
    when any are given, and once over those files; the reported lines by the file they name."""
    (root / "client.py").write_text(textwrap.dedent(client))
    for name, (code, _) in misuses.items():
        (root / f"misuse_{name}.py").write_text(header + code + "\n")
    files = ["client.py"] + [f"misuse_{name}.py" for name in misuses]
    lines = mypy_strict(root, *(arg for package in packages for arg in ("-p", package))) if packages else []
    by_file: dict[str, list[str]] = {}
    for line in lines + mypy_strict(root, *files):
        by_file.setdefault(line.split(":", 1)[0], []).append(line)
    return by_file


def assert_misuse_reported(by_file, name, codes):
    """mypy reported errors for misuse_NAME.py, each of the expected code (or one of the codes)."""
    codes = (codes,) if isinstance(codes, str) else codes
    errors = [line for line in by_file.get(f"misuse_{name}.py", []) if ": error:" in line]
    assert errors and all(line.endswith(tuple(f"[{code}]" for code in codes)) for line in errors), errors
