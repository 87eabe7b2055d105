"""Penalties of many constraints made on the worker pool and summed with the objective: the same
terms, order and auxiliary variables on one thread and on many, the sums that dimod and brute
force give, the terms that cancel or fall into the zero band left out, and the exact sums of
many small penalties followed by a few large ones."""

import hashlib
import itertools
import math

import dimod
import numpy as np
import pytest

import orvane
from orvane import Model, VariableGenerator
from support.polys import stored_terms, terms, value_at

QUBO = orvane.AcceptableDegrees(objective={"Binary": "Quadratic"})
HIGH = orvane.AcceptableDegrees(objective={"Binary": "HighOrder"})


def knapsack(rows=40, slots=12, seed=3):
    """Integer slots in [0, 2], an equality per slot pair, a capacity per row: every capacity
    penalty issues an Integer variable, and rows share their slots."""
    rng = np.random.default_rng(seed)
    y = VariableGenerator().array("Integer", (rows, slots), bounds=(0, 2))
    sizes = rng.integers(1, 9, size=(rows, slots))
    constraints = orvane.equal_to(y[:, 0::2] + y[:, 1::2], 2)
    constraints += orvane.less_equal(((y * sizes).sum(axis=1) + (y[::-1] * sizes).sum(axis=1))[:, orvane.newaxis],
                                     40, axis=1)
    for k, c in enumerate(constraints):
        c.weight = 1.0 + (k % 3)
    return Model((y * rng.uniform(-1, 1, size=y.shape)).sum(), constraints)


def conversion_dump(model):
    intermediate, mapping = model.to_intermediate_model(QUBO)
    rows = [list(intermediate.objective.as_dict().items())]
    rows += [(list(c.penalty.as_dict().items()), c.weight) for c in intermediate.constraints]
    return rows, list(intermediate.to_unconstrained_poly().as_dict().items())


def test_parallel_penalties_match_one_thread_term_by_term(restore_threads):
    orvane.set_num_threads(1)
    single = knapsack()
    single_variables = [(v.id, v.type, v.lower_bound, v.upper_bound) for v in single.get_variables(True)]
    single_dump = conversion_dump(single)
    orvane.set_num_threads(0)
    parallel = knapsack()
    parallel_variables = [(v.id, v.type, v.lower_bound, v.upper_bound) for v in parallel.get_variables(True)]
    assert parallel_variables == single_variables
    assert conversion_dump(parallel) == single_dump


def test_auxiliary_variables_follow_the_constraint_order(restore_threads):
    m = knapsack(rows=30)
    count = len(m.objective.variables)
    m.to_intermediate_model(QUBO)
    capacity = [c for c in m.constraints if c.conditional[1] == "LE"]
    issued = [max(v.id for v in c.penalty.variables) for c in capacity]
    assert issued == list(range(count, count + len(capacity)))


def test_unconstrained_qubo_matches_dimod():
    # Binary rows over shared variables, each with its own weight, against dimod's equality and
    # inequality penalties on one BQM.
    rng = np.random.default_rng(7)
    n = 300
    x = VariableGenerator().array("Binary", n)
    linear = rng.uniform(-1, 1, size=n)
    bqm = dimod.BinaryQuadraticModel.from_numpy_vectors(linear, ([], [], []), 0.0, dimod.BINARY)
    constraints = orvane.ConstraintList()
    for k in range(120):
        ids = rng.choice(n, size=int(rng.integers(2, 40)), replace=False)
        coefficients = rng.integers(1, 5, size=len(ids))
        weight = float(rng.integers(1, 4))
        left = (x.take(ids.tolist()) * coefficients).sum()
        if k % 2:
            c = orvane.equal_to(left, int(coefficients.sum()) // 2)
            bqm.add_linear_equality_constraint(list(zip(ids.tolist(), coefficients.tolist())), weight,
                                               -float(int(coefficients.sum()) // 2))
        else:
            c = orvane.equal_to(left, int(coefficients[0]))
            bqm.add_linear_equality_constraint(list(zip(ids.tolist(), coefficients.tolist())), weight,
                                               -float(coefficients[0]))
        c.weight = weight
        constraints.append(c)
    q = Model((x * linear).sum(), constraints).to_unconstrained_poly()
    expected = {(): bqm.offset}
    expected.update({(int(v),): b for v, b in bqm.linear.items() if b != 0})
    expected.update({tuple(sorted((int(u), int(v)))): b for (u, v), b in bqm.quadratic.items() if b != 0})
    actual = terms(q)
    assert set(actual) == {key for key, b in expected.items() if abs(b) > 1e-10}
    for key, c in actual.items():
        assert c == pytest.approx(expected[key], rel=1e-12, abs=1e-9)


@pytest.mark.parametrize("threads", [1, 0])
def test_terms_that_cancel_or_fall_into_the_zero_band_are_left_out(threads, restore_threads):
    orvane.set_num_threads(threads)
    x = VariableGenerator().array("Binary", 400)
    constraints = orvane.ConstraintList()
    for k in range(0, 380, 2):
        constraints += orvane.equal_to(x[k:k + 20].sum(), 1)
    m = Model(Poly_sum_cancelling(x, constraints), constraints)
    q = m.to_unconstrained_poly()
    expected = {}
    for c in m.constraints:
        for key, value in terms(c.penalty).items():
            expected[key] = expected.get(key, 0.0) + value
    for key, value in terms(m.objective).items():
        expected[key] = expected.get(key, 0.0) + value
    actual = terms(q)
    # Every pair (k, k+1) cancels exactly; (k, k+3) is left with 1e-11, inside the band.
    assert all((k, k + 1) not in actual for k in range(0, 398))
    assert all((k, k + 3) not in actual for k in range(0, 396))
    assert set(actual) == {key for key, value in expected.items() if abs(value) > 1e-10}


def Poly_sum_cancelling(x, constraints):
    """An objective that cancels the summed penalty pair terms (k, k+1) exactly and leaves
    (k, k+3) with 1e-11."""
    pair = {}
    for c in constraints:
        for key, value in terms(c.penalty).items():
            if len(key) == 2 and key[1] - key[0] in (1, 3):
                pair[key] = pair.get(key, 0.0) + value
    objective = 0.0 * x[0]
    for (i, j), value in pair.items():
        objective += (-value if j - i == 1 else -value + 1e-11) * x[i] * x[j]
    return objective


@pytest.mark.parametrize("threads", [1, 0])
def test_nan_weight_among_many_penalised_inequalities_is_refused(threads, restore_threads):
    orvane.set_num_threads(threads)
    m = knapsack(rows=60)
    capacity = [k for k, c in enumerate(m.constraints) if c.conditional[1] == "LE"]
    m.constraints[capacity[17]].weight = math.nan
    with pytest.raises(ValueError) as error:
        m.to_intermediate_model(QUBO)
    assert str(error.value) == (f"The {capacity[17]}th constraint contains NaN or Inf, which Orvane Model class "
                                "cannot handle.")


@pytest.mark.parametrize("threads", [1, 0])
def test_cubic_penalties_sum_by_brute_force(threads, restore_threads):
    orvane.set_num_threads(threads)
    n = 9
    x = VariableGenerator().array("Binary", n)
    rng = np.random.default_rng(11)
    constraints = orvane.ConstraintList()
    for k in range(n - 2):
        c = orvane.greater_equal(x[k] * x[k + 1] * x[k + 2] + x[k] + 2 * x[k + 2], 3)
        c.weight = 1.5
        constraints += c
        constraints += orvane.equal_to(x[k] * x[(k + 4) % n] * x[(k + 7) % n] + x[k + 1], 1)
    objective = (x * rng.uniform(-1, 1, size=n)).sum()
    m = Model(objective, constraints)
    q = m.to_unconstrained_poly()
    assert max(len(key) for key in terms(q)) > 2
    # `penalty` is the weighted penalty.
    for bits in itertools.product((0, 1), repeat=n):
        expected = value_at(objective, bits) + sum(value_at(c.penalty, bits) for c in m.constraints)
        assert value_at(q, bits) == pytest.approx(expected, abs=1e-9)


def test_few_products_over_many_variables_sum_in_input_order():
    # 3000 products over 200 000 variables: a sparse form far smaller than the variable count. The
    # sums follow the input order, duplicates cancel or fall into the band.
    rng = np.random.default_rng(5)
    n = 200_000
    x = VariableGenerator().array("Binary", n)
    ids = rng.choice(n, size=(3000, 2))
    ids[1000:1500] = ids[:500]
    ids[1500:2000] = ids[500:1000]
    values = rng.uniform(-1, 1, size=3000)
    values[1000:1500] = -values[:500]
    values[1500:2000] = -values[500:1000] + 1e-11
    q = (x.take(ids[:, 0].tolist()) * x.take(ids[:, 1].tolist()) * values).sum()
    expected = {}
    for (i, j), value in zip(ids.tolist(), values.tolist()):
        key = (i,) if i == j else (min(i, j), max(i, j))
        expected[key] = expected[key] + value if key in expected else value
    kept = {key: value for key, value in expected.items() if abs(value) > 1e-10}
    # The stored order: products by (row, column), then the linear terms by id.
    order = sorted(key for key in kept if len(key) == 2) + sorted(key for key in kept if len(key) == 1)
    assert list(stored_terms(q).items()) == [(key, kept[key]) for key in order]


def many_small_then_few_large(seed=11):
    """Many small equalities over ids in random order, then a few long capacity rows whose
    penalties issue Integer variables: the large penalties all come at the end of the list."""
    rng = np.random.default_rng(seed)
    n = 1200
    y = VariableGenerator().array("Integer", n, bounds=(0, 2))
    order = rng.permutation(n)
    constraints = orvane.ConstraintList()
    for k in range(0, n, 3):
        constraints += orvane.equal_to(y.take(order[k:k + 3].tolist()).sum(), 2)
    sizes = rng.integers(1, 9, size=n)
    for row in range(24):
        members = rng.choice(n, size=40, replace=False)
        constraints += orvane.less_equal((y.take(members.tolist()) * sizes[members]).sum(), 60)
    for k, c in enumerate(constraints):
        c.weight = 1.0 + 0.25 * (k % 5)
    return Model((y * np.round(rng.uniform(-1, 1, size=n), 3)).sum(), constraints)


def stored_digest(*polys):
    h = hashlib.sha256()
    for p in polys:
        for ids, c in p.as_dict().items():
            h.update(f"{ids}:{float(c).hex()};".encode())
        h.update(b"|")
    return h.hexdigest()[:16]


@pytest.mark.parametrize("threads", [1, 0])
def test_few_large_penalties_after_many_small_are_pinned(threads, restore_threads):
    # Terms in stored order with their exact coefficients, as the sequential sums give them.
    orvane.set_num_threads(threads)
    m = many_small_then_few_large()
    intermediate, _ = m.to_intermediate_model(QUBO)
    penalties = [c.penalty for c in intermediate.constraints]
    assert len(penalties) == 424
    assert stored_digest(intermediate.objective, *penalties) == "21dccb02f2f4831b"
    assert stored_digest(intermediate.to_unconstrained_poly(), m.to_unconstrained_poly()) == "38d6d0ea298680ec"
