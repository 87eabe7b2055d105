"""The penalties of a converted model whose variables keep their ids: the intermediate constraints
read their sources' penalties instead of holding copies, and give the same terms, order, bits,
sums and equality between constraints as copies do; a dry-run solve then holds one set of
penalties, not two."""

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


def equalities_along(constraints):
    """`==` between a converted constraint and its copies as their penalties are read in turn."""
    c = constraints[0]
    early = c * 1.0
    seen = [c == early]
    _ = c.penalty
    late = c * 1.0
    seen += [c == early, c == late, early == late]
    _ = early.penalty
    seen += [c == early, early == late]
    _ = late.penalty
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
