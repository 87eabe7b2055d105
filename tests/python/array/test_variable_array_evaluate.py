"""Evaluation of arrays of single variables, read straight from a solution's slots.

An array whose elements are the variables of a run of ids copies that run of slots, on one
thread or on several depending on its length; one of other ids gathers them. Every length, offset
and order must give, bit for bit, the sample row indexed as numpy indexes it."""

import numpy as np
import pytest

from orvane import VariableGenerator
from orvane._testing import make_values

# Around the lengths where the copy of a run starts to be split over the pool.
LENGTHS = [1, 63, 64, 4096, 32768, 65537, 131071, 131072, 200001]


def make_case(n, seed=0):
    gen = VariableGenerator()
    x = gen.array("Binary", n)
    row = np.random.default_rng(seed).integers(0, 2, n).astype(np.float64)
    return x, row, make_values(gen, row.tolist())


def assert_bits_equal(got, expected):
    assert got.dtype == np.float64 and got.shape == expected.shape
    np.testing.assert_array_equal(got.view(np.uint64), expected.view(np.uint64))


@pytest.mark.parametrize("n", LENGTHS)
def test_run_of_every_length(n):
    x, row, values = make_case(n, seed=n)
    for _ in range(2):
        assert_bits_equal(x.evaluate(values), row)


@pytest.mark.parametrize("part", [slice(1, None), slice(None, -3), slice(5000, 75000), slice(None, None, 2),
                                  slice(None, None, -1)])
def test_parts_of_a_long_run(part):
    x, row, values = make_case(200001, seed=3)
    assert_bits_equal(x[part].evaluate(values), row[part])


def test_gathered_ids():
    x, row, values = make_case(100000, seed=5)
    ids = np.random.default_rng(6).permutation(100000)[:80000]
    assert_bits_equal(x.take(ids.tolist()).evaluate(values), row[ids])
