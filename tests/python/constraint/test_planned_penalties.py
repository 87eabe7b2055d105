"""The sum of a model's penalties when the squares of short linear left sides stay planned (their
terms made where they are added, never cached): the same terms, order and coefficients as the sum
of the penalties read first, whatever the weights, copies, shared constraints or conversions
before or after, and the same penalties read afterwards."""

import numpy as np
import pytest

import orvane
from orvane import Model, VariableGenerator

QUBO = orvane.AcceptableDegrees(objective={"Binary": "Quadratic"})


def ordered(p):
    return list(p.as_dict().items())


def banded(rows=60, band=12, weight=3.0):
    x = VariableGenerator().array("Binary", rows + band)
    rng = np.random.default_rng(1)
    constraints = orvane.ConstraintList()
    for i in range(rows):
        constraints += orvane.equal_to(x[i:i + band].sum(), 2)
    return Model((x * rng.uniform(-1, 1, size=rows + band)).sum(), constraints * weight)


def sparse_rows(rows=80, seed=2):
    # Random ids and integer coefficients, each row its own weight (one of them 0), one row twice.
    rng = np.random.default_rng(seed)
    n = 150
    x = VariableGenerator().array("Binary", n)
    constraints = orvane.ConstraintList()
    for k in range(rows):
        ids = rng.choice(n, size=int(rng.integers(2, 30)), replace=False).tolist()
        coefficients = rng.integers(1, 6, size=len(ids))
        c = orvane.equal_to((x.take(ids) * coefficients).sum(), int(coefficients.sum()) // 2)
        c.weight = [1.0, 2.5, 0.0, 1e-12, 7.0][k % 5]
        constraints += c
    constraints += constraints[3]
    q = np.triu(rng.uniform(-1, 1, size=(n, n)))
    return Model(x @ q @ x, constraints)


def inequalities():
    # Integer capacities (each issues an auxiliary variable), a pair (f - a)(f - b) / 2, Ising rows.
    gen = VariableGenerator()
    y = gen.array("Integer", 40, bounds=(0, 3))
    s = gen.array("Ising", 30)
    constraints = orvane.ConstraintList()
    for k in range(0, 36, 4):
        constraints += orvane.less_equal((y[k:k + 6] * [1, 2, 3, 1, 2, 3]).sum(), 9)
        constraints += orvane.clamp((y[k:k + 3]).sum(), (2, 3))
    for k in range(0, 24, 3):
        constraints += orvane.equal_to(s[k:k + 6].sum(), 2)
    return Model(y.sum() + s.sum(), constraints)


def tiny_coefficients():
    # Pair products near and inside the zero band, and a weight that scales them across it.
    x = VariableGenerator().array("Binary", 3000)
    constraints = orvane.ConstraintList()
    for k, scale in enumerate([1e-3, 1e-5, 1e-6, 3e-6, 1.0]):
        c = orvane.equal_to((x[10 * k:10 * k + 10] * scale).sum(), scale)
        c.weight = 1e3 if k % 2 else 1.0
        constraints += c
    return Model(x[:60].sum(), constraints)


def long_and_short():
    # Short rows before and after a row long enough for the sparse form.
    x = VariableGenerator().array("Binary", 400)
    constraints = orvane.one_hot(x[:200].reshape(20, 10), axis=1)
    constraints += orvane.equal_to(x[100:400].sum(), 5) * 2.0
    constraints += orvane.one_hot(x[200:].reshape(20, 10), axis=1)
    return Model(x.sum(), constraints)


MODELS = [banded, sparse_rows, inequalities, tiny_coefficients, long_and_short]


def read_first(make):
    model = make()
    for c in model.constraints:
        c.penalty
    return model


@pytest.mark.parametrize("make", MODELS)
def test_sum_matches_the_sum_of_read_penalties(make):
    planned, read = make(), read_first(make)
    assert ordered(planned.to_unconstrained_poly()) == ordered(read.to_unconstrained_poly())
    # Read afterwards (made from the plan), the penalties and their auxiliary variables are those
    # that were read first.
    assert [ordered(c.penalty) for c in planned.constraints] == [ordered(c.penalty) for c in read.constraints]
    assert [v.id for v in planned.get_variables(True)] == [v.id for v in read.get_variables(True)]


@pytest.mark.parametrize("make", MODELS)
def test_sum_twice_and_on_one_thread(make, restore_threads):
    model = make()
    first = ordered(model.to_unconstrained_poly())
    assert ordered(model.to_unconstrained_poly()) == first
    orvane.set_num_threads(1)
    assert ordered(make().to_unconstrained_poly()) == first


def test_weight_changes_between_sums():
    model = sparse_rows()
    model.to_unconstrained_poly()
    for k, c in enumerate(model.constraints):
        c.weight = 0.5 + k % 4
    expected = read_first(sparse_rows)
    for k, c in enumerate(expected.constraints):
        c.weight = 0.5 + k % 4
    assert ordered(model.to_unconstrained_poly()) == ordered(expected.to_unconstrained_poly())
    assert [ordered(c.penalty) for c in model.constraints] == [ordered(c.penalty) for c in expected.constraints]


def test_copies_share_the_plan():
    model = banded()
    model.to_unconstrained_poly()
    copied = model.copy()
    reweighted = [c * 2.0 for c in model.constraints]
    assert all(a == b for a, b in zip(model.constraints, copied.constraints))
    # Read through one copy, the terms are those of the others.
    penalties = [ordered(c.penalty) for c in copied.constraints]
    assert [ordered(c.penalty) for c in model.constraints] == penalties
    assert [ordered(c.penalty * 2.0) for c in model.constraints] == [ordered(c.penalty) for c in reweighted]
    assert ordered(copied.to_unconstrained_poly()) == ordered(read_first(banded).to_unconstrained_poly())
    # Constraints planned apart are different constraints, as penalties generated apart are.
    assert banded().constraints[0] != banded().constraints[0]


def test_a_constraint_in_two_models():
    x = VariableGenerator().array("Binary", 40)
    shared = orvane.one_hot(x.reshape(4, 10), axis=1) + orvane.less_equal(x[:20].sum(), 3)
    first, second = Model(x.sum(), shared), Model(-x[:10].sum(), shared)
    sums = [ordered(first.to_unconstrained_poly()), ordered(second.to_unconstrained_poly())]
    # Planned once for both models: one auxiliary variable.
    assert max(v.id for v in shared[-1].penalty.variables) == 40
    assert max(v.id for v in second.get_variables(True)) == 40
    y = VariableGenerator().array("Binary", 40)
    again = orvane.one_hot(y.reshape(4, 10), axis=1) + orvane.less_equal(y[:20].sum(), 3)
    for c in again:
        c.penalty
    assert sums == [ordered(Model(y.sum(), again).to_unconstrained_poly()),
                    ordered(Model(-y[:10].sum(), again).to_unconstrained_poly())]


@pytest.mark.parametrize("make", [banded, inequalities, sparse_rows])
def test_penalty_before_and_after_a_conversion(make):
    def dump(model):
        intermediate, _ = model.to_intermediate_model(QUBO)
        return ([ordered(c.penalty) for c in intermediate.constraints], ordered(intermediate.to_unconstrained_poly()),
                [ordered(c.penalty) for c in model.constraints])

    expected = dump(make())
    # Summed (planned only) before the conversion.
    planned = make()
    planned.to_unconstrained_poly()
    assert dump(planned) == expected
    # Read before the conversion, then summed after it.
    read = read_first(make)
    before = [ordered(c.penalty) for c in read.constraints]
    assert dump(read) == expected
    assert [ordered(c.penalty) for c in read.constraints] == before
    # A conversion may add variables (encodings) to the allocator: the sum is compared after one.
    converted = make()
    converted.to_intermediate_model(QUBO)
    assert ordered(read.to_unconstrained_poly()) == ordered(converted.to_unconstrained_poly())
