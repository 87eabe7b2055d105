"""Evaluation of arrays whose elements differ widely in size, which the pool shares out by their
terms: triangles of rows longest or shortest first, one large element among many small or empty
ones at the start, middle or end, counts of elements on both sides of the count up to which the
terms are counted, views that are not row-major, values of every variable type, out-of-domain
values warned once for each element that meets them, an element of another generator, and one,
two and all threads. Every element is compared bit for bit with its own running sum in storage
order."""

import functools

import numpy as np
import pytest

import orvane
from orvane import PolyArray
from orvane._testing import make_values
from test_evaluate import out_of_bounds, recorded, running_sum
from test_evaluate_short_rows import slots_of
from test_evaluate_zero_rows import same

# Up to this many elements the terms are counted before the pass.
COUNTED = 2**14


def coefficients(rng, size):
    """Magnitudes far apart: an element summed twice, in part, or not at all changes its bits."""
    return rng.uniform(-1, 1, size) * 10.0 ** rng.integers(-8, 9, size)


def triangle(x, rng, longest_first):
    n = len(x)
    rows = [(x[i:] * coefficients(rng, n - i)).sum() for i in range(n)]
    return rows if longest_first else rows[::-1]


def one_large(x, rng, count, where, large=40000):
    """`count` elements of a term or none, and one of `large` terms (pairs of variables) at `where`."""
    n = len(x)
    scale = coefficients(rng, count) * (np.arange(count) % 3 != 0)
    elements = list(x.take((np.arange(count) % n).tolist()) * scale)
    i = rng.integers(0, n, large)
    j = (i + rng.integers(1, n, large)) % n
    elements[where] = (x.take(i.tolist()) * x.take(j.tolist()) * coefficients(rng, large)).sum() + 0.25
    return elements


LAYOUTS = {
    "triangle longest first": lambda x, rng: triangle(x, rng, True),
    "triangle shortest first": lambda x, rng: triangle(x, rng, False),
    "large first": lambda x, rng: one_large(x, rng, 3000, 0),
    "large in the middle": lambda x, rng: one_large(x, rng, 3000, 1500),
    "large last": lambda x, rng: one_large(x, rng, 3000, 2999),
    "counted, large last": lambda x, rng: one_large(x, rng, COUNTED, COUNTED - 1),
    "one more than counted": lambda x, rng: one_large(x, rng, COUNTED + 1, COUNTED // 2),
}

KINDS = [("Binary", {}), ("Ising", {}), ("Integer", {"bounds": (-3, 3)}), ("Real", {"bounds": (-2, 2)})]


def point_of(vtype, n, seed):
    """Values in the domain of vtype for the first n variables."""
    return slots_of(vtype, seed)[:n]


def check(array, elements, values, point, threads=(0,), calls=1):
    """Each element's running sum, on each thread count, `calls` times."""
    expected = [running_sum(p, point) for p in elements]
    for count in threads:
        orvane.set_num_threads(count)
        for _ in range(calls):
            result, warned = recorded(array.evaluate, values)
            assert result.shape == array.shape and warned == []
            assert all(same(r, e) for r, e in zip(result.reshape(-1).tolist(), expected))


@functools.cache
def binary_layout(layout):
    """The layout over Binary variables of a generator of its own, made once per process."""
    gen = orvane.VariableGenerator()
    x = gen.array("Binary", 400)
    elements = LAYOUTS[layout](x, np.random.default_rng(len(layout)))
    point = point_of("Binary", len(x), 1)
    return gen, elements, PolyArray(elements), point


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("threads", [1, 2, 0])
def test_each_element_is_its_running_sum(restore_threads, layout, threads):
    gen, elements, array, point = binary_layout(layout)
    # The later calls read whatever the array keeps from the first.
    check(array, elements, make_values(gen, point), point, threads=(threads,), calls=3)


@pytest.mark.parametrize("vtype, kwargs", KINDS)
@pytest.mark.parametrize("layout", ["triangle longest first", "large in the middle"])
def test_every_variable_type(gen, restore_threads, vtype, kwargs, layout):
    rng = np.random.default_rng(11)
    x = gen.array(vtype, 400, **kwargs)
    elements = LAYOUTS[layout](x, rng)
    point = point_of(vtype, len(x), 11)
    check(PolyArray(elements), elements, make_values(gen, point), point, threads=(2, 0))


@pytest.mark.parametrize("view", [
    lambda a: a.T,  # column-major order of a row-major buffer
    lambda a: a[::-1, 1::2],
    lambda a: a.reshape(-1)[::3],
])
def test_views_that_are_not_row_major(gen, restore_threads, view):
    rng = np.random.default_rng(2)
    x = gen.array("Binary", 400)
    rows = triangle(x, rng, True)
    whole = PolyArray(rows[:396]).reshape(36, 11)
    array = view(whole)
    elements = [array[index] for index in np.ndindex(*array.shape)]
    point = point_of("Binary", len(x), 2)
    check(array, elements, make_values(gen, point), point, threads=(2, 0))


@pytest.mark.parametrize("layout", ["triangle longest first", "triangle shortest first", "large last"])
def test_out_of_domain_value_is_warned_once_by_each_element_that_meets_it(gen, layout):
    rng = np.random.default_rng(4)
    x = gen.array("Binary", 400)
    elements = LAYOUTS[layout](x, rng)
    point = point_of("Binary", len(x), 4)
    point[7] = 0.5
    meets = [k for k, p in enumerate(elements) if any(7 in ids for ids in p.as_dict())]
    assert meets
    result, warned = recorded(PolyArray(elements).evaluate, make_values(gen, point))
    assert all(same(result[k], running_sum(p, point)) for k, p in enumerate(elements))
    assert warned == [out_of_bounds(x[7].name, 0.5)] * len(meets)


@pytest.mark.parametrize("default", [None, 1.0])
def test_missing_values(gen, default):
    rng = np.random.default_rng(6)
    x = gen.array("Integer", 400, bounds=(0, 3))
    elements = LAYOUTS["triangle shortest first"](x, rng)
    given = point_of("Binary", 200, 6)
    point = given + [0.0 if default is None else default] * 200
    args = () if default is None else (default,)
    result = PolyArray(elements).evaluate(make_values(gen, given), *args)
    assert all(same(result[k], running_sum(p, point)) for k, p in enumerate(elements))


@pytest.mark.parametrize("where", [0, 1500, 2999])
@pytest.mark.parametrize("threads", [2, 0])
def test_element_of_another_generator_is_refused(gen, restore_threads, where, threads):
    orvane.set_num_threads(threads)
    rng = np.random.default_rng(8)
    x = gen.array("Binary", 400)
    elements = one_large(x, rng, 3000, 1000)
    elements[where] = orvane.VariableGenerator().array("Binary", 2)[1] * 3.0
    values = make_values(gen, point_of("Binary", len(x), 8))
    with pytest.raises(ValueError, match="different variable allocator"):
        PolyArray(elements).evaluate(values)
