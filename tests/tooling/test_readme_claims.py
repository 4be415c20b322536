"""What the README and docs/ claim about the tree holds: links and anchors resolve, the
versions are the classifiers', the files and make targets named exist, the wheel tag is
the one the Makefile repairs to, and docs/design.md names the sources' own files,
functions and looked-up names."""

import re
import subprocess
import tomllib

import pytest

from tests.support.tree import ROOT, SOURCES

MAKEFILE = ROOT / "Makefile"

# The copy of the tests a wheel is checked with has the README but not the tree it describes.
pytestmark = pytest.mark.skipif(not MAKEFILE.is_file(), reason="the claims are about the source tree")

DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
# docs/wheels.md describes the build that repairs every wheel to one fixed tag.
FIXED_TAG = re.search(r"^MANYLINUX\s*:?=\s*(\S+)", MAKEFILE.read_text(), re.M) if MAKEFILE.is_file() else None
# Where a backticked word names a file or folder of the tree.
TREE_PREFIXES = ("src/", "tests/", "bench/", "examples/", "scripts/", "docs/", "cmake/", ".ci/")
TREE_FILES = {"Makefile", "CMakeLists.txt", "pyproject.toml", "README.md"}


def checked(document):
    if document.name == "wheels.md" and not FIXED_TAG:
        pytest.skip("the Makefile repairs the wheels to no fixed tag, so docs/wheels.md describes no build here")
    return document.read_text(encoding="utf-8")


def prose(text):
    """The text outside fenced code blocks."""
    return re.sub(r"^```.*?^```$", "", text, flags=re.S | re.M)


def code_lines(text):
    return [line for block in re.findall(r"^```[a-z]*\n(.*?)^```$", text, re.S | re.M) for line in block.splitlines()]


def anchors(text):
    """The anchors of a document's headings, as the renderer makes them."""
    found, seen = set(), {}
    for heading in re.findall(r"^#{1,6} (.+)$", prose(text), re.M):
        slug = re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        found.add(slug if count == 0 else f"{slug}-{count}")
    return found


def relative_links(text):
    return [target for target in re.findall(r"\]\(([^)\s]+)\)", prose(text)) if not re.match(r"[a-z]+:", target)]


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda path: path.relative_to(ROOT).as_posix())
def test_every_relative_link_and_anchor_resolves(document):
    text = checked(document)
    broken = []
    for target in relative_links(text):
        path, _, anchor = target.partition("#")
        linked = (document.parent / path).resolve() if path else document
        if not linked.exists():
            broken.append(target)
        elif anchor and anchor not in anchors(linked.read_text(encoding="utf-8")):
            broken.append(target)
    assert not broken


def classified_versions():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    return [found.group(1) for found in (re.fullmatch(r"Programming Language :: Python :: (3\.\d+)", text)
                                         for text in project["classifiers"]) if found]


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda path: path.relative_to(ROOT).as_posix())
def test_the_versions_claimed_are_the_classifiers(document):
    versions = classified_versions()
    ranges = re.findall(r"CPython\s+(3\.\d+)\s+to\s+(3\.\d+)", checked(document))
    assert all(claimed == (versions[0], versions[-1]) for claimed in ranges), ranges


def test_the_readme_lists_a_wheel_for_every_classified_version():
    header = next(line for line in (ROOT / "README.md").read_text(encoding="utf-8").splitlines()
                  if line.startswith("| | CPython 3."))
    # The free-threaded columns (3.13t) are other builds of versions already listed.
    assert re.findall(r"3\.\d+\b", header) == classified_versions()


def ignored(path):
    """A generated place (the demo's output, dist/, build/): there only once made."""
    done = subprocess.run(["git", "check-ignore", "-q", path], cwd=ROOT, capture_output=True)
    return done.returncode == 0


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda path: path.relative_to(ROOT).as_posix())
def test_the_files_named_exist(document):
    words = re.findall(r"`([^`\s]+)`", prose(checked(document)))
    named = {word.rstrip("/") for word in words
             if (word.startswith(TREE_PREFIXES) or word in TREE_FILES) and not re.search(r"[*<>]|X\.Y|\.\.\.", word)}
    missing = sorted(name for name in named if not (ROOT / name).exists() and not ignored(name))
    assert not missing


def makefile_targets():
    text = MAKEFILE.read_text()
    phony = {name for line in re.findall(r"^\.PHONY:(.*)$", text, re.M) for name in line.split()}
    return phony | set(re.findall(r"^([a-z][\w-]*)\s*:(?!=)", text, re.M))


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda path: path.relative_to(ROOT).as_posix())
def test_the_make_targets_named_exist(document):
    text = checked(document)
    commands = re.findall(r"`make ([^`]*)`", prose(text)) + [line.split("#")[0].split("make ", 1)[1] for line in code_lines(text)
                                                            if line.startswith("make ")]
    targets = {word for command in commands for word in command.split() if re.fullmatch(r"[a-z][\w-]*", word)}
    assert not targets - makefile_targets()


def test_the_wheel_tag_named_is_the_one_the_makefile_repairs_to():
    if not FIXED_TAG:
        pytest.skip("the Makefile repairs the wheels to no fixed tag")
    # The wheels' names and what they are said to be tagged; other tags are named as limits.
    named = {tag for document in DOCUMENTS for tag in re.findall(
        r"tagged `(manylinux_\d+_\d+)`|(?<=-)(manylinux_\d+_\d+)(?=_(?:x86_64|aarch64)\.whl)", document.read_text())}
    named = {found for pair in named for found in pair if found}
    assert named == {FIXED_TAG.group(1)}


# --- docs/design.md against the sources it describes ---------------------------------

DESIGN = ROOT / "docs" / "design.md"


def design_section(heading):
    """The prose of one `## ` section of docs/design.md."""
    text = prose(DESIGN.read_text(encoding="utf-8"))
    return re.search(rf"^## {re.escape(heading)}\n(.*?)(?=^## |\Z)", text, re.S | re.M).group(1)


def sources():
    return {path.relative_to(SOURCES).as_posix(): path.read_text() for path in sorted(SOURCES.rglob("*.[ch]pp"))}


def test_the_design_notes_cite_source_files_and_functions_that_exist():
    text = prose(DESIGN.read_text(encoding="utf-8"))
    code = sources()
    files = set(re.findall(r"`((?:frame|bodies|kernels)/\w+\.[ch]pp|module\.cpp)`", text))
    functions = set(re.findall(r"`(?:\w+::)*(\w+)\(\)`", text))
    everything = "\n".join(code.values())
    assert files and functions
    assert not files - code.keys()
    assert not {name for name in functions if not re.search(rf"\b{name}\(", everything)}


def remembered_lookups():
    """The names the bodies look up at each call: one member of a `Remembered` struct
    each, a GlobalNameCache named after the name, a ModuleAttrCache <attribute>_in_<module>."""
    names = set()
    for text in sources().values():
        for members in re.findall(r"struct Remembered \{(.*?)\};", text, re.S):
            for kind, declared in re.findall(r"(GlobalNameCache|ModuleAttrCache)\s+([^;]+);", members):
                for member in (part.strip() for part in declared.split(",")):
                    attribute, _, module = member.partition("_in_")
                    names.add(member if kind == "GlobalNameCache" else f"{module}.{attribute}")
    return names


def test_the_names_said_to_be_looked_up_at_each_call_are_those_the_sources_remember():
    listed = set(re.findall(r"^\| `([\w.]+)` \|", design_section("Looked up at each call"), re.M))
    assert listed and listed == remembered_lookups()


def test_every_name_the_load_binds_or_fetches_is_in_the_design_notes():
    module = (SOURCES / "module.cpp").read_text()
    bound = (re.findall(r'set_global\("(\w+)"', module) + re.findall(r'import_from\("[\w.]+", "(\w+)"\)', module)
             + re.findall(r"define\((\w+)_spec\)", module)
             + re.findall(r'is_builtin_function\(state\.\w+\.get\(\), "(\w+)"\)',
                          (SOURCES / "frame" / "statements.cpp").read_text()))
    named = {word for span in re.findall(r"`([^`]+)`", design_section("Fetched at load"))
             for word in re.findall(r"\w+", span)}
    assert len(bound) > 10
    assert not set(bound) - named
