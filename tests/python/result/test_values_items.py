"""The items, keys and values that Values views hand out, through the type's own next slot
(`list()`, `for`, `next()`) and through the `__next__` method: the same objects either way, items
as plain pairs outside the collector, and the values 0, 1 and -1 as one shared float each."""

import gc
import math
import struct

import pytest

from orvane import Poly
from orvane._testing import make_values

SLOTS = [1.0, 0.0, math.nan, -1.0, 0.5, -0.0, math.inf, 1.0, 3e-310, -1.0, 0.0]
PRESENT = [(i, s) for i, s in enumerate(SLOTS) if math.isfinite(s)]

READS = {
    "slot": lambda view: list(view),
    "for": lambda view: [element for element in view],
    "next": lambda view: [next(it) for it in [iter(view)] for _ in range(len(view))],
    "method": lambda view: [it.__next__() for it in [iter(view)] for _ in range(len(view))],
}


def bits(number):
    return struct.pack("<d", number)


@pytest.fixture
def record(gen):
    return make_values(gen, SLOTS)


@pytest.mark.parametrize("read", READS.values(), ids=READS.keys())
def test_items_are_plain_pairs(gen, record, read):
    x = gen.array("Binary", len(SLOTS))
    items = read(record.items())
    assert [type(item) for item in items] == [tuple] * len(PRESENT)
    assert not any(gc.is_tracked(item) for item in items)
    assert [(key.as_dict(), bits(value)) for key, value in items] == [
        (x[i].as_dict(), bits(s)) for i, s in PRESENT]
    assert all(type(key) is Poly for key, _ in items)
    # The shared numbers are the same object wherever they appear; other numbers are their own.
    for number in (0.0, 1.0, -1.0):
        same = [value for _, value in items if bits(value) == bits(number)]
        assert len(same) >= 2 and all(value is same[0] for value in same)


@pytest.mark.parametrize("read", READS.values(), ids=READS.keys())
def test_views_agree_with_items(record, read):
    items = list(record.items())
    assert [k.as_dict() for k in read(record.keys())] == [k.as_dict() for k, _ in items]
    assert [bits(v) for v in read(record.values())] == [bits(v) for _, v in items]


def test_keys_outlive_the_items_and_the_record(gen):
    x = gen.array("Binary", len(SLOTS))
    record = make_values(gen, SLOTS)
    keys = [key for key, _ in record.items()]
    del record
    gc.collect()
    assert [(key * 2 + 1).as_dict() for key in keys] == [(x[i] * 2 + 1).as_dict() for i, _ in PRESENT]
