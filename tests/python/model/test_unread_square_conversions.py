"""Conversions of models whose penalties are squares of short linear left sides that nothing has
read: the conversion plans them from their left sides and makes their terms only where a stage or
the renumbering needs them, and gives the same intermediate model, mapping, sums, errors and
penalties (read afterwards) as the same conversion of penalties read first; and the sum of such
penalties, which packs their terms a few chunks at a time, holds no more of them at once."""

import numpy as np
import pytest

import orvane
from orvane import Model, VariableGenerator
from support.child_interpreter import run_child_python

QUBO = orvane.AcceptableDegrees(objective={"Binary": "Quadratic"})
ISING = orvane.AcceptableDegrees(objective={"Ising": "Quadratic"})
LINEAR_EQUALITIES = orvane.AcceptableDegrees(objective={"Binary": "Quadratic"},
                                             equality_constraints={"Binary": "Linear"})


def ordered(p):
    return list(p.as_dict().items())


def banded(rows=40, band=12, weight=3.0, unused_first=False):
    # With `unused_first`, variable 0 occurs nowhere: the renumbering moves every id.
    first = 1 if unused_first else 0
    x = VariableGenerator().array("Binary", rows + band + first)
    rng = np.random.default_rng(1)
    constraints = orvane.ConstraintList()
    for i in range(rows):
        coefficients = rng.integers(1, 4, size=band)
        constraints += orvane.equal_to((x[first + i:first + i + band] * coefficients).sum(), band)
    objective = (x[first:] * rng.uniform(-1, 1, size=rows + band)).sum()
    return Model(objective, constraints * weight)


def moved_ids():
    return banded(unused_first=True)


def sparse_rows():
    # Random ids and integer coefficients, rows of one variable and more, each row its own weight
    # (one of them 0), one row twice, and a dense objective.
    rng = np.random.default_rng(2)
    x = VariableGenerator().array("Binary", 120)
    weights = [1.0, 2.5, 0.0, 1e-12, 7.0]
    constraints = orvane.ConstraintList()
    for k, length in enumerate(rng.integers(1, 25, size=60)):
        ids = rng.choice(120, size=int(length), replace=False).tolist()
        c = orvane.equal_to((x.take(ids) * rng.integers(1, 6, size=len(ids))).sum(), len(ids))
        c.weight = weights[k % 5]
        constraints += c
    constraints += constraints[3]
    return Model(x @ np.triu(rng.uniform(-1, 1, size=(120, 120))) @ x, constraints)


def with_integers():
    # An Integer objective variable: the encoding runs, and moves the Binary ids after it.
    gen = VariableGenerator()
    x = gen.array("Binary", 30)
    y = gen.array("Integer", 3, bounds=(0, 5))
    constraints = orvane.one_hot(x.reshape(3, 10), axis=1)
    return Model(x.sum() + y.sum() * 2.0, constraints * 2.0)


def with_ising():
    # Ising objective variables: the final switch changes them, not the Binary penalties.
    gen = VariableGenerator()
    x = gen.array("Binary", 30)
    s = gen.array("Ising", 5)
    return Model(x.sum() + (s * s.roll(1)).sum(), orvane.one_hot(x.reshape(3, 10), axis=1))


def tiny_and_huge():
    # Pair products near and inside the zero band, and coefficients whose squares overflow.
    x = VariableGenerator().array("Binary", 80)
    constraints = orvane.ConstraintList()
    for k, scale in enumerate([1e-3, 1e-5, 1e-6, 3e-6, 1.0, 1e150]):
        c = orvane.equal_to((x[10 * k:10 * k + 10] * scale).sum(), scale)
        c.weight = 1e3 if k % 2 else 1.0
        constraints += c
    return Model(x.sum(), constraints)


def inequalities():
    # Auxiliary Integer variables, a pair (f - a)(f - b) / 2, an Ising row.
    gen = VariableGenerator()
    x = gen.array("Binary", 40)
    s = gen.array("Ising", 6)
    constraints = orvane.ConstraintList()
    for k in range(0, 32, 8):
        constraints += orvane.less_equal((x[k:k + 8] * [1, 2, 3, 1, 2, 3, 1, 2]).sum(), 6)
        constraints += orvane.clamp(x[k:k + 4].sum(), (2, 3))
    constraints += orvane.equal_to(s.sum(), 2)
    return Model(x.sum(), constraints)


def short_rows(objective=True):
    # Equalities over 1 to 15 Binary variables (the switch to Ising reads their squares off the
    # left sides), with constants that the shift cancels (the term map erases the constant), rows
    # whose x_i^2 and constant products cancel (the term map erases the term, its last term moving
    # into the place), one-hot pairs listed from the largest id down, a row listed twice, and
    # without an objective, a square first in the stage.
    rng = np.random.default_rng(6)
    x = VariableGenerator().array("Binary", 90)
    constraints = orvane.ConstraintList()
    for k in range(60):
        ids = rng.choice(90, size=1 + k % 15, replace=False).tolist()
        coefficients = rng.choice([1.0, 1.0, 2.0, 0.5, -1.0, 3.0], size=len(ids))
        left = orvane.Poly(1.0) if k % 4 == 3 else orvane.Poly()
        left += (x.take(ids) * coefficients).sum()
        if k % 4 == 1:
            left += 1.0
        constraints += orvane.equal_to(left, float(rng.choice([1.0, 2.0, 0.5, 3.0])))
    for i in range(0, 40, 2):
        constraints += orvane.equal_to(x[i + 1] + x[i], 1) * 2.0
    constraints += orvane.equal_to(2 * x[50] + x[51], 1)
    # A constant first: 1 + 2 x + y == 2 erases x's term, and y's moves into its place.
    constant_first = orvane.Poly(1.0)
    constant_first += 2 * x[53]
    constant_first += x[54]
    constraints += orvane.equal_to(constant_first, 2)
    constraints += constraints[7]
    if not objective:
        return Model(orvane.Poly(), constraints)
    i, j = rng.integers(0, 90, (2, 200))
    keep = i != j
    return Model((x.take(i[keep].tolist()) * x.take(j[keep].tolist()) * rng.uniform(-1, 1, keep.sum())).sum(),
                 constraints)


def short_rows_alone():
    return short_rows(objective=False)


MODELS = [banded, moved_ids, sparse_rows, with_integers, with_ising, tiny_and_huge, inequalities, short_rows,
          short_rows_alone]
DEGREES = [QUBO, ISING, LINEAR_EQUALITIES]


def read_first(make):
    model = make()
    for c in model.constraints:
        c.penalty
    return model


def conversion(model, degrees):
    """What a conversion gives (or the error it raises), then the source's penalties read after it."""
    try:
        intermediate, mapping = model.to_intermediate_model(degrees)
    except ValueError as error:
        result = ("error", str(error))
    else:
        constraints = intermediate.constraints
        result = (ordered(intermediate.objective), str(mapping), [c.weight for c in constraints],
                  [ordered(c.conditional[0]) for c in constraints], [ordered(c.penalty) for c in constraints],
                  ordered(intermediate.to_unconstrained_poly()))
    return result, [ordered(c.penalty) for c in model.constraints]


@pytest.mark.parametrize("degrees", DEGREES)
@pytest.mark.parametrize("make", MODELS)
def test_a_conversion_is_that_of_penalties_read_first(make, degrees):
    assert conversion(make(), degrees) == conversion(read_first(make), degrees)


@pytest.mark.parametrize("make", MODELS)
def test_the_sum_of_a_dry_run_is_that_of_penalties_read_first(make):
    class Client:
        acceptable_degrees = QUBO

        def solve(self, objective, constraints, dry_run):
            self.qubo = ordered(Model(objective, constraints).to_unconstrained_poly())

    def solved(model):
        client = Client()
        try:
            orvane.solve(model, client, dry_run=True)
        except ValueError as error:
            return str(error)
        return client.qubo

    assert solved(make()) == solved(read_first(make))


def test_a_constraint_in_two_models():
    def models(x):
        shared = orvane.one_hot(x[:40].reshape(4, 10), axis=1) + orvane.equal_to(x[5:25].sum(), 3) * 2.0
        return Model(x.sum(), shared), Model(-x[:10].sum() + x[40:].sum(), shared)

    planned = models(VariableGenerator().array("Binary", 50))
    read = models(VariableGenerator().array("Binary", 50))
    for c in read[0].constraints:
        c.penalty
    # The first keeps every id, the second moves them (its objective leaves ids 10 to 39 out).
    for k in (0, 1, 0):
        assert conversion(planned[k], QUBO) == conversion(read[k], QUBO)


def test_weight_changes_between_conversions():
    planned, read = sparse_rows(), read_first(sparse_rows)
    assert conversion(planned, QUBO) == conversion(read, QUBO)
    for model in (planned, read):
        for k, c in enumerate(model.constraints):
            c.weight = 0.5 + k % 4
    assert conversion(planned, QUBO) == conversion(read, QUBO)


def test_a_penalty_read_between_two_conversions():
    model, expected = banded(), read_first(banded)
    first = conversion(model, QUBO)
    # Read from Python after the first conversion: the second one takes the terms read.
    read = [ordered(c.penalty) for c in list(model.constraints)[::3]]
    assert read == [ordered(c.penalty) for c in list(expected.constraints)[::3]]
    assert conversion(model, QUBO) == first == conversion(expected, QUBO)
    # The intermediate constraints of one conversion, read, then converted again.
    intermediate, _ = model.to_intermediate_model(QUBO)
    again = conversion(intermediate, QUBO)
    intermediate.constraints[0].penalty
    assert conversion(intermediate, QUBO) == again


def test_neither_the_conversion_nor_the_sum_holds_every_penalty_term():
    # 3000 rows of 40 overlapping variables: 2.5M penalty terms. The conversion keeps every id, so
    # it needs none of them, and the sum packs them a few chunks at a time: their peaks stay below
    # a tenth and a fifth of what the penalties hold once read.
    code = """
import orvane
def status(field):
    return int(next(l for l in open('/proc/self/status') if l.startswith(field)).split()[1])
x = orvane.VariableGenerator().array('Binary', 3040)
model = orvane.Model(x.sum(), orvane.ConstraintList([orvane.equal_to(x[i:i + 40].sum(), 2.0) for i in range(3000)]))
peaks = []
for step in (lambda: model.to_intermediate_model(orvane.AcceptableDegrees(objective={'Binary': 'Quadratic'})),
             model.to_unconstrained_poly):
    held = status('VmRSS')
    kept = step()
    peaks.append(status('VmHWM') - held)
held = status('VmRSS')
penalties = [c.penalty for c in model.constraints]
print(*peaks, status('VmRSS') - held)
"""
    child = run_child_python(code, timeout=120)
    assert child.returncode == 0, child.stderr
    converted, summed, read = (int(v) for v in child.stdout.split())
    assert converted < 0.1 * read, (converted, read)
    assert summed < 0.2 * read, (summed, read)


def test_a_long_stream_sums_every_key_in_input_order():
    # 2700 rows of 40 (2.3M packed terms, summed as they are packed) with weights of mixed
    # magnitudes: each coefficient is every weighted penalty's in constraint order, then the
    # objective's (which the builder holds apart), added one by one as Python adds floats, and left
    # out where the sum falls into the zero band.
    rng = np.random.default_rng(5)
    x = VariableGenerator().array("Binary", 2740)
    constraints = orvane.ConstraintList()
    for i in range(2700):
        c = orvane.equal_to((x[i:i + 40] * rng.integers(1, 4, size=40)).sum(), 40)
        c.weight = float(rng.choice([1.0, 3.0, 1e-7, 1e6]))
        constraints += c
    objective = (x * rng.uniform(-1, 1, size=2740)).sum()
    summed = ordered(Model(objective, constraints).to_unconstrained_poly())
    expected = {}
    for c in constraints:
        for key, value in c.penalty.as_dict().items():
            expected[key] = expected[key] + value if key in expected else value
    for key, value in objective.as_dict().items():
        expected[key] = expected[key] + value if key in expected else value
    assert sorted(summed) == sorted((key, value) for key, value in expected.items() if abs(value) > 1e-10)
