"""The Binary/Ising change of a model's many short penalties and left sides (one-hot groups,
weighted capacities with their slack bits, given penalties), each changed through one table by id
for the whole stage: the same terms in the same order, every coefficient bit, the same partners
and images as the term walk gave them, pinned by digest. The models mix in what the short change
leaves to the walk (Spin and Integer variables in a constraint, a penalty of degree 3, penalties
of 2048 terms or more), sums that fall into the zero band (the term map's erasure moves its last
term), constraints over shared variables, and are converted on one, two and all threads, twice.
Objectives alone, whose changed terms the renumbering makes the sparse form of, are pinned beside
them, and one beside a constraint that the stage leaves."""

import hashlib

import numpy as np
import pytest

import orvane
from orvane import Constraint, VariableGenerator, equal_to, greater_equal, less_equal
from support.models import conversion_digest, terms_text

ISING = orvane.AcceptableDegrees(objective={"Ising": "Quadratic"})
QUBO = orvane.AcceptableDegrees(objective={"Binary": "Quadratic"})


def sparse_objective(x, rng, pairs):
    n = len(x)
    i, j = rng.integers(0, n, (2, pairs))
    keep = i != j
    return (x.take(i[keep].tolist()) * x.take(j[keep].tolist()) * rng.uniform(-1, 1, keep.sum())).sum()


def groups_and_capacities(n=600, seed=1, group=10, row=50):
    """A sparse objective, one-hot groups of `group` and a weighted less_equal per `row` variables
    (an Integer slack each, encoded into Binary bits that only the penalty uses)."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array("Binary", n)
    constraints = orvane.ConstraintList()
    for g in rng.permutation(n).reshape(-1, group):
        constraints += equal_to(x.take(g.tolist()).sum(), 1)
    for r in rng.permutation(n).reshape(-1, row):
        w = rng.integers(1, 6, row).astype(float)
        constraints += less_equal((x.take(r.tolist()) * w).sum(), float(np.floor(w.sum() / 3)))
    return sparse_objective(x, rng, 2 * n) + constraints * 2.0


def shared_variables(n=300, seed=2):
    """Overlapping groups, equalities and both inequalities over the same variables, and a
    constraint over variables the objective leaves out."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array("Binary", n + 40)
    constraints = orvane.ConstraintList()
    for start in range(0, n - 20, 7):
        ids = list(range(start, start + 20))
        constraints += equal_to(x.take(ids).sum(), 2)
        constraints += greater_equal((x.take(ids) * rng.integers(1, 4, 20).astype(float)).sum(), 3)
    constraints += less_equal(x[n:].sum(), 5)
    constraints += equal_to(x[0] + x[1] + 2 * x[2] + 1e-3 * x[3], 2)
    return sparse_objective(x[:n], rng, 3 * n) + constraints * 1.5


def mixed_types(seed=3):
    """Constraints with Spin and Integer variables beside Binary ones, and a cubic one."""
    rng = np.random.default_rng(seed)
    g = VariableGenerator()
    x = g.array("Binary", 120)
    s = g.array("Ising", 30)
    z = g.array("Integer", 12, bounds=(0, 4))
    constraints = orvane.ConstraintList()
    for k in range(0, 120, 12):
        constraints += equal_to(x[k:k + 12].sum(), 1)
    for k in range(0, 30, 6):
        constraints += equal_to(s[k:k + 6].sum() + x[k] + x[k + 1], 0)
    for k in range(0, 12, 3):
        constraints += less_equal(z[k:k + 3].sum() + 2 * x[k + 50], 6)
    constraints += equal_to(s[0] * s[1] + x[7] * x[9], 0)
    constraints += Constraint(x[3], eq=0, penalty=x[3] * x[4] * x[5] + x[6])
    return sparse_objective(x, rng, 300) + s[:10].sum() * 0.5 + constraints


def zero_band_penalties():
    """Given penalties whose changed sums cancel (the linear term of x[0]: 2/4 - 1/2), and products
    whose changed coefficients fall into the zero band, among other terms, so that the erasure
    moves the term map's last term into the hole."""
    x = VariableGenerator().array("Binary", 40)
    constraints = orvane.ConstraintList()
    for k in range(0, 36, 4):
        penalty = 2 * x[k] * x[k + 1] - x[k] + 3 * x[k + 2] * x[k + 3] + x[k + 1] * 0.25 + 1e-10 * x[k + 1] * x[k + 3]
        penalty += 4e-10 * x[k] * x[k + 2] - 3e-10 * x[k + 3] + 1.0
        constraints += Constraint(x[k] + x[k + 1], eq=1, penalty=penalty)
    return (x[:-1] * x[1:]).sum() * 0.5 + constraints


def wide_penalties(n=400, seed=4):
    """Penalties of a few hundred terms over variables the objective pairs first, so that the
    walk's builder keeps the sparse form (no partner made for them), and one of 2048 terms or more."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array("Binary", n)
    constraints = orvane.ConstraintList()
    for k in range(6):
        constraints += equal_to(x.take(rng.choice(n, 36, replace=False).tolist()).sum(), 3)
    constraints += equal_to(x.take(rng.choice(n, 70, replace=False).tolist()).sum(), 4)
    return (x[:-1] * x[1:] * rng.uniform(-1, 1, n - 1)).sum() + constraints


def ising_constraints(n=240, seed=5):
    """An Ising model whose groups and capacities go to a Binary solver, and a cubic term that the
    degree reduction takes through its own change first."""
    rng = np.random.default_rng(seed)
    s = VariableGenerator().array("Ising", n)
    constraints = orvane.ConstraintList()
    for g in rng.permutation(n).reshape(-1, 8):
        constraints += equal_to(s.take(g.tolist()).sum(), 0)
    for r in rng.permutation(n).reshape(-1, 40):
        constraints += less_equal((s.take(r.tolist()) * 2.0).sum(), 4.0)
    return sparse_objective(s, rng, n) + s[0] * s[1] * s[2] + constraints


def many_groups(n=60000, seed=7, twice=False):
    """Groups and capacities by the thousand over an objective that pairs only half the variables:
    the short change spreads over several tasks and batches, the other half's partners are made by
    the penalties, and the sum of the converted penalties is a stream of more than 2^21 terms of
    mostly distinct keys. `twice`: the groups are listed again after the capacities, with another
    bound, so that the stream's later keys meet its first ones."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array("Binary", n)
    constraints = orvane.ConstraintList()
    groups = rng.permutation(n).reshape(-1, 10)
    for g in groups:
        constraints += equal_to(x.take(g.tolist()).sum(), 1)
    for r in rng.permutation(n).reshape(-1, 50):
        w = rng.integers(1, 6, 50).astype(float)
        constraints += less_equal((x.take(r.tolist()) * w).sum(), float(np.floor(w.sum() / 3)))
    if twice:
        for g in groups[::3]:
            constraints += equal_to(x.take(g.tolist()).sum(), 2)
    return sparse_objective(x[: n // 2], rng, n) + constraints * 2.0


def overlapping_rows(rows=2600, width=40):
    """Squares of banded rows, each QUBO term made by many of them: a stream of more than 2^21
    terms that sums to a twentieth of it."""
    x = VariableGenerator().array("Binary", rows + width)
    objective = (x * np.random.default_rng(8).uniform(-1, 1, rows + width)).sum()
    constraints = orvane.ConstraintList()
    for i in range(rows):
        constraints += equal_to(x[i:i + width].sum(), 2.0)
    return orvane.Model(objective, constraints * 3.0)


def behind_unused_variables(unused=300000, seed=9):
    """Groups over variables that follow many unused ones, behind an Integer array (so that the
    records of every id are read), and a group over the first unused variable and the last one:
    the tables by id span the ids the short polynomials use."""
    rng = np.random.default_rng(seed)
    g = VariableGenerator()
    z = g.array("Integer", 3, bounds=(0, 2))
    u = g.array("Binary", unused)
    x = g.array("Binary", 120)
    constraints = orvane.ConstraintList()
    for k in range(0, 120, 10):
        constraints += equal_to(x[k:k + 10].sum(), 1)
    constraints += equal_to(u[0] + x[119], 1)
    constraints += less_equal(z.sum() + x[0], 3)
    return sparse_objective(x, rng, 200) + constraints


def sparse_objective_alone(n=200, seed=10, kind="Binary"):
    """A sparse objective of about five products per variable and a constant, with no constraint."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, n)
    return orvane.Model(sparse_objective(x, rng, 5 * n) + 3.0)


def dense_objective_alone(n=40, seed=11, kind="Ising"):
    """x @ Q @ x over n variables, with no constraint."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, n)
    return orvane.Model(x @ rng.uniform(-1, 1, (n, n)) @ x)


def cancelling_objective_alone(n=20):
    """Every product of n Binary variables, of coefficient 1, and linear terms -(n - 1) / 2 after
    them that cancel what the products give every third variable once changed, so that the term
    map's erasure moves its last term."""
    x = VariableGenerator().array("Binary", n)
    p = orvane.Poly()
    for i in range(n):
        for j in range(i + 1, n):
            p += x[i] * x[j]
    for i in range(0, n, 3):
        p -= x[i] * ((n - 1) / 2)
    return orvane.Model(p)


def objective_beside_ising_constraint(n=150, seed=12):
    """A sparse Binary objective and a constraint over Ising variables that the stage leaves."""
    rng = np.random.default_rng(seed)
    g = VariableGenerator()
    x = g.array("Binary", n)
    s = g.array("Ising", 4)
    return sparse_objective(x, rng, 5 * n) + equal_to(s.sum(), 0)


MODELS = {
    "groups and capacities to Ising": (groups_and_capacities, ISING),
    "groups and capacities of 20 to Ising": (lambda: groups_and_capacities(400, 6, 20, 40), ISING),
    "shared variables to Ising": (shared_variables, ISING),
    "mixed types to Ising": (mixed_types, ISING),
    "mixed types to Binary": (mixed_types, QUBO),
    "zero band penalties to Ising": (zero_band_penalties, ISING),
    "wide penalties to Ising": (wide_penalties, ISING),
    "Ising constraints to Binary": (ising_constraints, QUBO),
    "groups behind unused variables to Ising": (behind_unused_variables, ISING),
    "sparse objective alone to Ising": (sparse_objective_alone, ISING),
    "sparse Ising objective alone to Binary": (lambda: sparse_objective_alone(150, 13, "Ising"), QUBO),
    "dense objective alone to Binary": (dense_objective_alone, QUBO),
    "dense Binary objective alone to Ising": (lambda: dense_objective_alone(30, 14, "Binary"), ISING),
    "cancelling objective alone to Ising": (cancelling_objective_alone, ISING),
    "objective beside an Ising constraint to Ising": (objective_beside_ising_constraint, ISING),
}

# Converted on all threads alone: each takes seconds.
LARGE_MODELS = {
    "many groups listed twice to Ising": (lambda: many_groups(twice=True), ISING),
    "overlapping rows to Binary": (overlapping_rows, QUBO),
}

EXPECTED = {
    "groups and capacities to Ising": ("9b2b8174ce98e00b", "57a53c8527e8bb2d"),
    "groups and capacities of 20 to Ising": ("8f6ba5b08b77c33b", "4a126e0402b67f6f"),
    "shared variables to Ising": ("5cf3e5a76a11661c", "e121c9d83eba9445"),
    "mixed types to Ising": ("2028cd16ed3e5d87", "3acb291d825f6c52"),
    "mixed types to Binary": ("74d2a4219fee69e4", "4172d20e1c7e12e0"),
    "zero band penalties to Ising": ("2e18550c7d3e1aad", "331ba90f54f0d499"),
    "wide penalties to Ising": ("9e9dd9569336fcd7", "1985b3b6a60dbc1d"),
    "Ising constraints to Binary": ("320e9c70aea2295d", "3fe19879dcabd266"),
    "groups behind unused variables to Ising": ("0a1eb6a845fa2198", "8169c0d3c7495a74"),
    "sparse objective alone to Ising": ("c519855695377c14", "74adf12d4685de93"),
    "sparse Ising objective alone to Binary": ("8bba814134b1854e", "1fe0111caa92f364"),
    "dense objective alone to Binary": ("5614e3c5a9a3e133", "453d82711fca3a23"),
    "dense Binary objective alone to Ising": ("8b4403ba00473afa", "29025d767c8d16e2"),
    "cancelling objective alone to Ising": ("cee3b447b86c0783", "ec2dca746e372c3d"),
    "objective beside an Ising constraint to Ising": ("cf320e540ace7669", "299bb9dab3618c70"),
}

LARGE_EXPECTED = {
    "many groups listed twice to Ising": ("fc1d4392e379dd9f", "4718a0e4e58652e6"),
    "overlapping rows to Binary": ("3231a6f8f1ca78b2", "3231a6f8f1ca78b2"),
}


def digest(intermediate, mapping):
    """conversion_digest, with the constraints' left sides and the unconstrained sum."""
    h = hashlib.sha256(conversion_digest(intermediate, mapping).encode())
    for constraint in intermediate.constraints:
        h.update(terms_text(constraint.conditional[0], "l"))
    h.update(terms_text(intermediate.to_unconstrained_poly(), "u"))
    return h.hexdigest()[:16]


@pytest.mark.parametrize("threads", [1, 2, 0])
@pytest.mark.parametrize("name", MODELS)
def test_changed_penalties_are_pinned(name, threads):
    make, degrees = MODELS[name]
    orvane.set_num_threads(threads)
    try:
        model = make()
        first = digest(*model.to_intermediate_model(degrees))
        # Converted again: the partners of the first conversion stay in the allocator.
        second = digest(*model.to_intermediate_model(degrees))
    finally:
        orvane.set_num_threads(0)
    assert (first, second) == EXPECTED[name]


@pytest.mark.parametrize("name", LARGE_MODELS)
def test_changed_penalties_of_large_models_are_pinned(name):
    make, degrees = LARGE_MODELS[name]
    model = make()
    first = digest(*model.to_intermediate_model(degrees))
    second = digest(*model.to_intermediate_model(degrees))
    assert (first, second) == LARGE_EXPECTED[name]
