"""Pickling, copying and worker processes: functions go by reference, records by value."""

import copy
import functools
import multiprocessing
import pickle
import re
from concurrent.futures import ProcessPoolExecutor

import pytest

import dorla.fusion as fusion
from dorla.fusion import Fused, fuse
from tests.support.stand_ins import Result, Verdict

FUNCTIONS = {
    "std_from_params": lambda: fusion.std_from_params,
    "z_of": lambda: fusion.z_of,
    "part_score": lambda: fusion.part_score,
    "fuse": lambda: fusion.fuse,
    "Fused.as_details": lambda: fusion.Fused.as_details,
}
PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("qualname", FUNCTIONS)
def test_function_pickles_by_reference(qualname, protocol):
    function = FUNCTIONS[qualname]()
    data = pickle.dumps(function, protocol)
    assert qualname.split(".")[-1].encode() in data and b"dorla.fusion" in data
    assert pickle.loads(data) is function


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy])
@pytest.mark.parametrize("qualname", FUNCTIONS)
def test_copy_returns_the_function_itself(qualname, copier):
    function = FUNCTIONS[qualname]()
    assert copier(function) is function
    assert copier({"f": [function]})["f"][0] is function


@pytest.mark.parametrize("qualname", FUNCTIONS)
def test_repr_names_the_function_like_python_does(qualname):
    function = FUNCTIONS[qualname]()
    assert re.fullmatch(rf"<function {re.escape(qualname)} at 0x[0-9a-f]+>", repr(function))
    assert hex(id(function)) in repr(function)


RECORDS = [
    Fused(verdict_ng=False, score=0.0, zs={}, hard_fails=[]),
    Fused(verdict_ng=True, score=3.21456789, zs={"a": 1.23456789, "b": -0.5}, hard_fails=["bc", "bc"]),
    Fused(verdict_ng=False, score=float("inf"), zs={"lens": float("-inf")}, hard_fails=[]),
]


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("record", RECORDS, ids=["empty", "hard_fail", "infinite"])
def test_record_round_trips(record, protocol):
    back = pickle.loads(pickle.dumps(record, protocol))
    assert type(back) is Fused and back == record
    assert back.as_details() == record.as_details()
    assert list(back.zs) == list(record.zs)


def test_record_keeps_shared_objects_and_copies_deeply():
    record = RECORDS[1]
    # One dict referenced twice stays one dict after the trip.
    pair = pickle.loads(pickle.dumps([record, record.zs]))
    assert pair[0].zs is pair[1]
    deep = copy.deepcopy(record)
    assert deep == record and deep.zs is not record.zs and deep.hard_fails is not record.hard_fails
    shallow = copy.copy(record)
    assert shallow == record and shallow.zs is record.zs


def test_bound_method_pickles():
    record = RECORDS[1]
    method = pickle.loads(pickle.dumps(record.as_details))
    assert method() == record.as_details()


def result(z=None, verdict="OK"):
    """An inspection result; a spawned worker unpickles it from the tests' own module."""
    details = {} if z is None else {"z": z}
    return Result(details, None if verdict is None else Verdict(verdict))


def make_batch():
    """A few parts: clean, one ROI far out, an unreadable barcode, z given as text, no z at all."""
    parts = []
    for n in range(12):
        items = [(f"roi{i}", result(z=(n * 7 + i * 3) % 11 / 3 - 1)) for i in range(5)]
        items.append(("barcode", result(verdict="OK" if n % 4 else "NG")))
        if n % 3 == 0:
            items.append(("edge", result(z=str(n / 2))))
        if n % 5 == 0:
            items.append(("ocr", result(verdict=None)))
        parts.append(items)
    return parts


def test_fuse_in_spawned_workers_matches_in_process():
    batch = make_batch()
    judge = functools.partial(fuse, threshold=2.5, mode="topk", topk=2)
    expected = [judge(items) for items in batch]
    assert any(r.verdict_ng for r in expected) and not all(r.verdict_ng for r in expected)
    context = multiprocessing.get_context("spawn")
    with ProcessPoolExecutor(max_workers=2, mp_context=context) as pool:
        got = list(pool.map(judge, batch, chunksize=3))
        rendered = list(pool.map(Fused.as_details, expected))
    assert got == expected
    assert rendered == [record.as_details() for record in expected]
