"""The numpy arrays that PolyArray.evaluate returns own their data as numpy.empty's do.

Their data comes from the module's allocator and numpy frees and resizes it through the handler
the array holds; every array, whatever its shape and whichever path evaluated it, must look and
behave as an array that numpy made itself: the same flags, no base, its data tracked by
tracemalloc, resizable in place, and freed with the array."""

import gc
import pickle
import tracemalloc

import numpy as np
import pytest

from orvane import PolyArray, VariableGenerator
from orvane._testing import make_values

FLAGS = ["C_CONTIGUOUS", "F_CONTIGUOUS", "OWNDATA", "WRITEABLE", "ALIGNED", "WRITEBACKIFCOPY"]
# numpy's tracemalloc domain for array data.
NUMPY_TRACE_DOMAIN = 389047


def variables(shape):
    gen = VariableGenerator()
    x = gen.array("Binary", shape)
    n = int(np.prod(shape))
    row = np.random.default_rng(n).integers(0, 2, max(n, 1)).astype(np.float64)
    return x, row[:n].reshape(shape), make_values(gen, row.tolist())


def chain(shape):
    """Elements of two terms each: the general path (and, evaluated again, the flat copy)."""
    gen = VariableGenerator()
    n = int(np.prod(shape))
    x = gen.array("Binary", n + 1)
    a = x[:-1] * x[1:] * 0.5 + x[:-1] * 2.0
    row = np.random.default_rng(n).integers(0, 2, n + 1).astype(np.float64)
    expected = (row[:-1] * row[1:] * 0.5 + row[:-1] * 2.0).reshape(shape)
    return a.reshape(shape) if shape else PolyArray(a[0]), expected, make_values(gen, row.tolist())


SHAPES = [(), (0,), (1,), (7,), (3, 4), (2, 0, 3), (1 << 16,), (3, 1 << 17)]
CASES = [(make, shape) for make in (variables, chain) for shape in SHAPES if make is variables or 0 < len(shape) < 3]


@pytest.mark.parametrize(("make", "shape"), CASES)
def test_result_is_an_array_of_its_own(make, shape):
    array, expected, values = make(shape)
    for _ in range(3):  # first evaluation, then the paths that read kept copies
        out = array.evaluate(values)
        empty = np.empty(shape)
        assert out.shape == expected.shape and out.dtype == np.float64
        np.testing.assert_array_equal(out, expected)
        assert {f: out.flags[f] for f in FLAGS} == {f: empty.flags[f] for f in FLAGS}
        assert out.base is None and out.strides == empty.strides
        out[...] = 1.5  # writable through its whole extent
        assert (out == 1.5).all()
        copy = pickle.loads(pickle.dumps(out))
        assert copy.shape == out.shape and (copy == 1.5).all()


@pytest.mark.parametrize("n", [1, 100, 1 << 18])
def test_resize_in_place_keeps_the_numbers(n):
    x, row, values = variables((n,))
    out = x.evaluate(values)
    out.resize((3 * n,), refcheck=False)
    np.testing.assert_array_equal(out[:n], row)
    assert (out[n:] == 0).all()  # numpy zeroes what it adds
    out.resize((n // 2,), refcheck=False)
    np.testing.assert_array_equal(out, row[: n // 2])


@pytest.mark.parametrize("n", [5, 1 << 17])
def test_data_is_traced_and_released(n):
    x, _, values = variables((n,))
    gc.collect()
    tracemalloc.start()
    try:
        out = x.evaluate(values)
        domain = tracemalloc.DomainFilter(True, NUMPY_TRACE_DOMAIN)
        sizes = [t.size for t in tracemalloc.take_snapshot().filter_traces([domain]).traces]
        assert n * 8 in sizes
        del out
        after = tracemalloc.take_snapshot().filter_traces([domain]).traces
        assert len(after) == len(sizes) - 1
    finally:
        tracemalloc.stop()


def test_many_results_outlive_their_solutions():
    results = []
    for seed in range(50):
        x, row, values = variables((257,))
        results.append((x.evaluate(values), row))
        del values
    gc.collect()
    for out, row in results:
        np.testing.assert_array_equal(out, row)
