"""The objects that Values views hand out. Keys are plain polynomials in every respect (their
type, arithmetic, hashing, copies and release), however they are made, kept and dropped, beside
polynomials made any other way and instances of Python subclasses of Poly; values are floats
equal bit for bit to the solution's."""

import copy
import gc
import pickle
import re
import struct
import sys
import weakref

import pytest

from orvane import Poly
from orvane._testing import make_values

READS = {
    "items": lambda v: [k for k, _ in v.items()],
    "keys": lambda v: list(v.keys()),
    "iter": lambda v: list(v),
    "next": lambda v: [next(it) for it in [iter(v.keys())] for _ in range(len(v))],
}


@pytest.fixture
def x(gen):
    return gen.array("Binary", 5)


@pytest.fixture
def record(gen):
    return make_values(gen, [1.0, 0.0, float("nan"), 0.5, 2.0])


@pytest.mark.parametrize("read", READS.values(), ids=READS.keys())
def test_keys_are_polynomials_like_any_other(read, record, x):
    keys = read(record)
    assert [type(k) for k in keys] == [Poly] * 4
    plain = [x[0] * 1, x[1] * 1, x[3] * 1, x[4] * 1]
    assert keys == plain and len({hash(k) for k in keys + plain}) == 8
    assert [repr(k) for k in keys] == [repr(p) for p in plain]
    assert sys.getsizeof(keys[0]) == sys.getsizeof(plain[0])
    assert {k: i for i, k in enumerate(keys)}[keys[2]] == 2
    assert (keys[0] + keys[1] * 2 - 1).as_dict() == (plain[0] + plain[1] * 2 - 1).as_dict()
    assert [record[k] for k in keys] == [1.0, 0.0, 0.5, 2.0]


def test_copies_in_place_changes_and_failures_as_for_other_polynomials(record, x):
    key = next(iter(record))
    for made in (+key, key * 1, key + 0):
        assert type(made) is Poly and made == key and made is not key
    for call in (copy.copy, copy.deepcopy, pickle.dumps, weakref.ref):
        expected = _failure(lambda: call(x[0] * 1))
        with pytest.raises(type(expected), match=re.escape(str(expected))):
            call(key)
    same = key
    key += x[1]
    assert key is same and key.as_dict() == {(0,): 1.0, (1,): 1.0}


def _failure(call):
    try:
        call()
    except Exception as e:  # noqa: BLE001 - the failure of the plain polynomial is the oracle
        return e
    raise AssertionError("expected a failure")


def test_iterating_a_key_keeps_it_alive(record):
    it = iter(next(iter(record)))
    gc.collect()
    assert [t for t in it] == [t for t in iter(next(iter(record)))]


def test_keys_outlive_their_record_and_views(gen):
    gen.array("Binary", 1000)
    record = make_values(gen, [float(i) for i in range(1000)])
    items = list(record.items())
    keys = list(iter(record.keys()))
    del record
    gc.collect()
    assert [k.id for k, _ in items] == [k.id for k in keys] == list(range(1000))
    assert [value for _, value in items] == [float(i) for i in range(1000)]


class _Sub(Poly):
    pass


def _sub_of(p):
    s = _Sub()
    s += p
    return s


def test_keys_released_among_other_polynomials_and_subclasses(gen, x):
    record = make_values(gen, [1.0] * 5)
    kept = []
    for turn in range(200):
        keys = list(record)
        plain = [p * 1 for p in keys]
        subs = [_sub_of(p) for p in x]
        kept.append((keys[turn % 5], plain[turn % 5], subs[turn % 5]))
        del keys, plain, subs
    gc.collect()
    assert [k.id for k, _, _ in kept] == [turn % 5 for turn in range(200)]
    assert all(type(k) is Poly and type(p) is Poly and type(s) is _Sub for k, p, s in kept)
    assert all(k == p == s for k, p, s in kept)
    del kept
    gc.collect()
    many = [k for _ in range(20000 // 5) for k in record]
    assert sum(k.id for k in many) == sum(range(5)) * (20000 // 5)


@pytest.mark.parametrize("read", [
    lambda v: list(v.values()),
    lambda v: [value for _, value in v.items()],
    lambda v: [next(it) for it in [iter(v.values())] for _ in range(len(v))],
    lambda v: [v.values().__iter__().__next__()],
])
def test_values_are_floats_bit_for_bit(gen, read):
    slots = [0.0, -0.0, 1.0, -1.0, 0.5, 1e300, -2.0, 5e-324]
    got = read(make_values(gen, slots))
    assert all(type(value) is float for value in got)
    assert [struct.pack("<d", value) for value in got] == [struct.pack("<d", value) for value in slots][:len(got)]
