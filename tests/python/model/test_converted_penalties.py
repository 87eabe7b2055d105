"""The penalties and left sides of a converted model whose variables keep their ids: the
intermediate constraints read their sources' penalties and left sides instead of holding copies,
and give the same terms, order, bits, text, sums, satisfaction and equality between constraints as
copies do; a dry-run solve then holds one set of penalties, not two. The source and the converted
model stay apart when either is changed afterwards."""

import numpy as np
import pytest

import orvane
from support.child_interpreter import run_child_python

QUBO = orvane.AcceptableDegrees(objective={"Binary": "Quadratic"})


class CapturingClient:
    """A custom Binary-quadratic client whose dry run keeps what it was handed."""

    acceptable_degrees = QUBO

    def solve(self, objective, constraints, dry_run):
        self.objective = objective
        self.constraints = constraints
        self.qubo = orvane.Model(objective, constraints).to_unconstrained_poly()


def banded(rows, band, weight, unused_first=False, seed=0):
    """Equalities over `band` overlapping Binary variables per row and a linear objective over
    all of them; with `unused_first`, variable 0 occurs nowhere, so the renumbering moves every id."""
    rng = np.random.default_rng(seed)
    n = rows + band + (1 if unused_first else 0)
    x = orvane.VariableGenerator().array("Binary", n)
    first = 1 if unused_first else 0
    objective = (x[first:] * rng.uniform(-1, 1, size=n - first)).sum()
    constraints = orvane.ConstraintList()
    for i in range(rows):
        coefficients = rng.integers(1, 4, size=band).astype(float)
        constraints += orvane.equal_to((x[first + i:first + i + band] * coefficients).sum(), float(band))
    return orvane.Model(objective, constraints * weight)


def solved(model):
    client = CapturingClient()
    orvane.solve(model, client, dry_run=True)
    return client


def stored(p):
    return list(p.as_dict().items())


# Rows of 40 give term maps, rows of 70 sparse forms (enough pairs for the square kernel).
@pytest.mark.parametrize("band", [40, 70])
@pytest.mark.parametrize("weight", [1.0, 3.0])
def test_kept_ids_give_the_sources_penalties_term_by_term(band, weight):
    model = banded(30, band, weight)
    client = solved(model)
    assert len(client.constraints) == len(model.constraints)
    for source, converted in zip(model.constraints, client.constraints):
        assert converted.weight == source.weight
        assert stored(converted.penalty) == stored(source.penalty)
        # Over the intermediate model's variables, not the source's.
        assert (converted.penalty + client.objective).degree() == 2
        with pytest.raises(ValueError):
            converted.penalty + model.objective


@pytest.mark.parametrize("band", [40, 70])
@pytest.mark.parametrize("weight", [1.0, 3.0])
def test_the_sum_over_kept_ids_is_the_source_models_sum(band, weight):
    model = banded(30, band, weight)
    assert stored(solved(model).qubo) == stored(model.to_unconstrained_poly())


@pytest.mark.parametrize("weight", [1.0, 3.0])
def test_kept_and_moved_ids_give_the_same_terms(weight):
    kept = solved(banded(30, 40, weight))
    moved = solved(banded(30, 40, weight, unused_first=True))
    # The renumbering closes the gap of variable 0: the same ids, terms and bits either way.
    for a, b in zip(kept.constraints, moved.constraints):
        assert stored(a.penalty) == stored(b.penalty)
    assert stored(kept.qubo) == stored(moved.qubo)


def equalities_along(constraints, read=lambda c: c.penalty):
    """`==` between a converted constraint and its copies as their penalties (or what `read`
    reads) are read in turn."""
    c = constraints[0]
    early = c * 1.0
    seen = [c == early]
    _ = read(c)
    late = c * 1.0
    seen += [c == early, c == late, early == late]
    _ = read(early)
    seen += [c == early, early == late]
    _ = read(late)
    seen += [c == late, early == late, c == constraints[1]]
    return seen


@pytest.mark.parametrize("weight", [1.0, 3.0])
def test_equality_between_copies_is_that_of_copied_penalties(weight):
    kept = solved(banded(4, 40, weight)).constraints
    moved = solved(banded(4, 40, weight, unused_first=True)).constraints
    assert equalities_along(kept) == equalities_along(moved)


def test_a_dry_run_solve_holds_one_set_of_penalties():
    # 3000 rows of 40 overlapping variables: 2.5M penalty terms (about 140 MB). Converting the
    # model holds every penalty's terms while it runs, and that peak (the higher than that of the
    # sum, which makes each row's terms as it packs them) is the reference; a dry-run solve of the
    # same model adds the client's sum to what the conversion leaves in the allocator, and must
    # stay below 1.5 times the reference (about where the reference of a sum of cached penalties
    # put it), where a copy of every penalty for the intermediate constraints would add most of
    # the penalties again.
    code = """
import numpy as np, orvane
def hwm():
    return int(next(l for l in open('/proc/self/status') if l.startswith('VmHWM')).split()[1])
def rss():
    return int(next(l for l in open('/proc/self/status') if l.startswith('VmRSS')).split()[1])
rows, band = 3000, 40
x = orvane.VariableGenerator().array('Binary', rows + band)
objective = (x * np.linspace(-1, 1, rows + band)).sum()
constraints = orvane.ConstraintList()
for i in range(rows):
    constraints += orvane.equal_to(x[i:i + band].sum(), 2.0)
model = orvane.Model(objective, constraints * 3.0)
held = rss()
q = model.to_unconstrained_poly()
del q
summed = hwm() - held
intermediate = model.to_intermediate_model(orvane.AcceptableDegrees(objective={'Binary': 'Quadratic'}))
del intermediate
reference = max(summed, hwm() - held)
class Client:
    acceptable_degrees = orvane.AcceptableDegrees(objective={'Binary': 'Quadratic'})
    def solve(self, objective, constraints, dry_run):
        orvane.Model(objective, constraints).to_unconstrained_poly()
orvane.solve(model, Client(), dry_run=True)
print(reference, hwm() - held)
"""
    child = run_child_python(code, timeout=120)
    assert child.returncode == 0, child.stderr
    reference, solved_peak = (int(v) for v in child.stdout.split())
    assert solved_peak < 1.5 * reference, (reference, solved_peak)


def relation(c):
    left, kind, right = c.conditional
    return stored(left), kind, right, c.label, c.weight


def view(c):
    return relation(c), str(c), repr(c), c._repr_latex_()


def converted(model):
    return model.to_intermediate_model(QUBO)[0]


@pytest.mark.parametrize("band", [3, 40])
def test_kept_ids_give_the_sources_left_sides(band):
    model = banded(20, band, 2.0)
    intermediate = converted(model)
    assert len(intermediate.constraints) == len(model.constraints)
    for source, c in zip(model.constraints, intermediate.constraints):
        assert view(c) == view(source)
        left = c.conditional[0]
        # Over the intermediate model's variables, not the source's.
        assert (left + intermediate.objective).degree() == 1
        with pytest.raises(ValueError):
            left + model.objective


def test_kept_and_moved_ids_give_the_same_left_sides():
    kept = converted(banded(20, 40, 2.0))
    moved = converted(banded(20, 40, 2.0, unused_first=True))
    # The same ids, terms and bits either way (the names are the source's).
    for a, b in zip(kept.constraints, moved.constraints):
        assert relation(a) == relation(b)


def test_satisfaction_over_the_intermediate_variables():
    model = banded(6, 4, 1.0)
    intermediate = converted(model)
    variables = intermediate.get_variables()
    rng = np.random.default_rng(3)
    for _ in range(20):
        values = {v: float(rng.integers(0, 2)) for v in variables}
        source_values = {s: values[v] for s, v in zip(model.get_variables(), variables)}
        for source, c in zip(model.constraints, intermediate.constraints):
            assert c.is_satisfied(values) == source.is_satisfied(source_values)
        with pytest.raises(ValueError):
            intermediate.constraints[0].is_satisfied(source_values)


def test_equality_between_copies_as_left_sides_are_read():
    def read(c):
        return c.conditional

    kept = converted(banded(4, 40, 1.0)).constraints
    moved = converted(banded(4, 40, 1.0, unused_first=True)).constraints
    assert equalities_along(kept, read) == equalities_along(moved, read)


def change(model):
    """Changes every constraint of `model` in place, and the left sides read off them."""
    for c in model.constraints:
        c.weight = 7.0
        c.label = "changed"
        left = c.conditional[0]
        left += 3.0
        left *= 2.0
    model.constraints[0] *= 5.0


@pytest.mark.parametrize("changed", ["source", "converted"])
def test_changing_either_model_after_a_conversion_leaves_the_other(changed):
    model = banded(5, 40, 2.0)
    intermediate = converted(model)
    models = {"source": model, "converted": intermediate}
    kept = models["converted" if changed == "source" else "source"]
    before = [view(c) for c in kept.constraints]
    penalties = [stored(c.penalty) for c in kept.constraints]
    change(models[changed])
    assert [view(c) for c in kept.constraints] == before
    assert [stored(c.penalty) for c in kept.constraints] == penalties


def test_a_converted_model_converts_again():
    model = banded(8, 40, 3.0)
    once = converted(model)
    twice = converted(once)
    for a, b in zip(once.constraints, twice.constraints):
        assert view(a) == view(b)
        assert stored(a.penalty) == stored(b.penalty)
    assert stored(twice.to_unconstrained_poly()) == stored(model.to_unconstrained_poly())
