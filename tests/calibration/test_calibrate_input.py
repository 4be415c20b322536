"""Lots as a spreadsheet user has them: several files, gzip, semicolons or tabs with decimal
commas, spaces around fields; and the mistakes refused, naming the file and line."""

import gzip

import pytest

from dorla.fusion_calibrate import LotError, calibrate, read_lot
from tests.support.lot_files import run_tool, write_lot

HEADER = "part,roi,z,verdict,label\n"
ROWS = [("P1", "a", 1.5, "OK", "good"), ("P1", "b", -0.25, "", "good"), ("P2", "a", 2.0, "", "good"),
        ("P2", "barcode", "", "NG", "good"), ("P3", "a", 1e-05, "", "defect")]


def read(tmp_path, name, text, **kwargs):
    path = tmp_path / name
    path.write_bytes(text.encode("utf-8"))
    return read_lot(path, **kwargs)


def as_read(lot):
    return [(lot.part_id(i), lot.label(i), [(roi, result.details.get("z"), result.verdict and result.verdict.value)
                                            for roi, result in lot.items(i)]) for i in range(len(lot))]


@pytest.fixture
def expected(tmp_path):
    return as_read(read_lot(write_lot(tmp_path / "plain.csv", ROWS)))


@pytest.mark.parametrize(
    "text",
    [
        "part;roi;z;verdict;label\nP1;a;1,5;OK;good\nP1;b;-0,25;;good\n;;;;\nP2;a;2;;good\nP2;barcode;;NG;good\n"
        "P3;a;1e-05;;defect\n;;;;\n",
        "part\troi\tz\tverdict\tlabel\r\nP1\ta\t1,5\tOK\tgood\r\nP1\tb\t-.25\t\tgood\r\nP2\ta\t2.0\t\tgood\r\n"
        "P2\tbarcode\t\tNG\tgood\r\nP3\ta\t1E-5\t\tdefect\r\n",
        " part , roi , z , verdict , label \nP1 , a , 1.5 , OK , good\n P1,b, -0.25 ,,good\nP2,a,+2,,good \n"
        "P2 ,barcode,, NG,good\nP3,a,0.00001,,defect\n",
        "\ufeffpart;roi;z;verdict;label\nP1;a;\"1,5\";OK;good\nP1;b;-0.25;;good\nP2;a;2;;good\nP2;barcode;;NG;good\n"
        "P3;a;1e-5;;defect\n",
    ],
    ids=["semicolons, decimal commas, blank rows", "tabs, CRLF", "spaces around fields", "BOM, quoted decimal comma"],
)
def test_separator_from_the_header_and_the_fields_as_a_spreadsheet_writes_them(tmp_path, expected, text):
    assert as_read(read(tmp_path, "lot.csv", text)) == expected


@pytest.mark.parametrize("text", ["inf", "-INF", "+Inf", "nan", "NaN", "-nan", "1.", ".5", "-0", "1e300", "3E+2"])
def test_z_may_be_any_ascii_decimal_inf_or_nan(tmp_path, text):
    lot = read(tmp_path, "lot.csv", f"{HEADER}P1,a,{text},,good\n")
    z = lot.items(0)[0][1].details["z"]
    assert z == float(text) or (z != z and text.lower().endswith("nan"))


@pytest.mark.slow  # the installed tool in a child process
def test_several_files_are_one_lot_and_a_part_may_span_them(tmp_path, expected):
    # Each station exports its own ROIs; the rows of a part come together in file order.
    first = write_lot(tmp_path / "station1.csv", [row for row in ROWS if row[1] != "b"])
    second = tmp_path / "station2.csv.gz"
    with gzip.open(second, "wt", encoding="utf-8", newline="") as file:
        file.write("label;part;roi;z;verdict\ngood;P1;b;-0,25;\n")
    lot = read_lot([first, second])
    assert lot.rows == 5 and [f.rows for f in lot.files] == [4, 1]
    assert lot.source == f"{first}, {second}"
    got = {part: (label, sorted(items, key=lambda item: item[0])) for part, label, items in as_read(lot)}
    assert got == {part: (label, sorted(items, key=lambda item: item[0])) for part, label, items in expected}
    # On the command line too: the lot's parts once each.
    run = run_tool(first.name, second.name, "--target", "100%", cwd=tmp_path)
    assert run.returncode == 0 and run.stdout.startswith(f"{first.name}, {second.name}: 5 rows, 3 parts: 2 good,"
                                                         " 1 defect\n"), run.stderr


def test_the_same_part_and_roi_in_two_files_is_refused_naming_both_places(tmp_path):
    first = write_lot(tmp_path / "a.csv", ROWS)
    second = write_lot(tmp_path / "b.csv", [("P9", "a", 0.0, "", "good"), ROWS[2]])
    with pytest.raises(LotError) as raised:
        read_lot([first, second])
    assert str(raised.value) == (f"{second}:3: part 'P2' has ROI 'a' twice: here and at {first}:4 (the same export"
                                 " read twice? one part's ROI takes one row)")
    # One export passed twice: the first repeat is named.
    with pytest.raises(LotError, match=r"a\.csv:2: part 'P1' has ROI 'a' twice: here and at .*a\.csv:2"):
        read_lot([first, first])


def test_a_label_that_differs_between_files_names_the_other_file(tmp_path):
    first = write_lot(tmp_path / "a.csv", ROWS)
    second = write_lot(tmp_path / "b.csv", [("P3", "b", 0.0, "", "good")])
    with pytest.raises(LotError, match=r"b\.csv:2: part 'P3' is labelled 'good' here but labelled 'defect' at"
                                       r" .*a\.csv:6$"):
        read_lot([first, second])


@pytest.mark.slow  # the installed tool in a child process
@pytest.mark.parametrize(("content", "problem"), [(b"not gzip at all", "not readable as gzip"),
                                                  (gzip.compress(HEADER.encode() + b"P1,a,1,,good\n")[:-12],
                                                   "not readable as gzip")])
def test_a_broken_gzip_file(tmp_path, content, problem):
    path = tmp_path / "lot.csv.gz"
    path.write_bytes(content)
    run = run_tool(path.name, "--json", "out.json", cwd=tmp_path)
    assert run.returncode == 2 and problem in run.stderr and run.stdout == ""
    assert [p.name for p in tmp_path.iterdir()] == ["lot.csv.gz"]


def test_progress_goes_over_all_the_files(tmp_path):
    rows = [(f"P{i}", "a", float(i), "", "good") for i in range(70_000)]
    first, second = write_lot(tmp_path / "a.csv", rows), write_lot(tmp_path / "b.csv", [("Q", "a", 1.0, "", "good")])
    shares = []
    lot = read_lot([first, second], progress=shares.append)
    assert len(lot) == 70_001 and shares and all(0 < share <= 1 for share in shares) and shares == sorted(shares)
    assert calibrate(lot, "1%").good_parts == 70_001
