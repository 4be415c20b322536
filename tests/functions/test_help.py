"""help() and pydoc render the module's docstrings and signatures."""

import inspect
import io
import pydoc

import pytest

import dorla.fusion as fusion
from tests.support.declared import CONSTANTS, DOCSTRINGS, FUNCTIONS, FUSED_SIGNATURE, MODULE_FUNCTIONS


def render(thing):
    return pydoc.render_doc(thing, renderer=pydoc.plaintext)


def without_annotations(function):
    signature = inspect.signature(function)
    return str(
        signature.replace(
            parameters=[p.replace(annotation=p.empty) for p in signature.parameters.values()],
            return_annotation=signature.empty,
        )
    )


def docstring_lines(text):
    return [line.strip() for line in text.splitlines() if line.strip()]


def unindented(text):
    return "\n".join(line.strip() for line in text.splitlines())


def shown_signature(function):
    """The name and signature as this interpreter's pydoc lays them out: one line up
    to 3.12, one parameter per line past 80 columns from 3.13 (Signature.format),
    string annotations unquoted where format can show them so (3.14)."""
    signature = inspect.signature(function)
    name = function.__name__
    if not hasattr(signature, "format"):
        return name + str(signature)
    options = {"max_width": 80 - len(name)}
    if "quote_annotation_strings" in inspect.signature(signature.format).parameters:
        options["quote_annotation_strings"] = False
    return name + signature.format(**options)


@pytest.fixture(scope="module")
def module_page():
    return render(fusion)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_signature_reads_as_declared(name):
    function = fusion.Fused.as_details if name == "as_details" else getattr(fusion, name)
    assert without_annotations(function) == FUNCTIONS[name].signature(annotated=False)


def test_module_page_carries_the_whole_docstring(module_page):
    assert f"dorla.fusion - {fusion.__doc__.splitlines()[0]}" in module_page
    for line in docstring_lines(fusion.__doc__):
        assert line in module_page


@pytest.mark.parametrize("name", MODULE_FUNCTIONS)
def test_module_page_lists_each_function_with_signature_and_doc(module_page, name):
    function = getattr(fusion, name)
    functions_section = module_page.split("\nFUNCTIONS\n", 1)[1].split("\nDATA\n", 1)[0]
    assert unindented(shown_signature(function)) in unindented(functions_section)
    for line in docstring_lines(function.__doc__ or ""):
        assert line in functions_section


def test_module_page_shows_the_record_and_the_constants(module_page):
    classes_section = module_page.split("\nCLASSES\n", 1)[1].split("\nFUNCTIONS\n", 1)[0]
    assert "class Fused(builtins.object)" in classes_section
    assert FUSED_SIGNATURE in classes_section
    assert shown_signature(fusion.Fused.as_details) in classes_section
    for name, value in CONSTANTS.items():
        assert f"{name} = {value!r}" in module_page


def test_help_on_fuse_shows_signature_and_docstring():
    out = io.StringIO()
    pydoc.Helper(output=out).help(fusion.fuse)
    page = out.getvalue()
    assert page.splitlines()[0].endswith(" in module dorla.fusion:")
    assert unindented(shown_signature(fusion.fuse)) in unindented(page)
    lines = docstring_lines(fusion.fuse.__doc__)
    assert lines[0] == docstring_lines(DOCSTRINGS["fuse"])[0]
    for line in lines:
        assert line in page
