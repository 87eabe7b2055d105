"""The Binary/Ising change of short models, whose final switch writes its term maps with the ids
the renumbering gives them, pinned exactly (terms in order with every coefficient bit, images,
names, penalties): linear objectives with a constant, small dense ones, one-hot groups and a
capacity beside them, a constraint over variables the objective leaves out, a model converted
again (the partners of the first conversion stay in its allocator), and partners whose linear
terms fall into the zero band or cancel, so that one may be in no term at all and the
renumbering leaves it out (or keeps it for a product)."""

import numpy as np
import pytest

import orvane
from orvane import AcceptableDegrees, Model, VariableGenerator, equal_to, less_equal
from support.models import conversion_digest

TO = {"Binary": AcceptableDegrees(objective={"Ising": "Quadratic"}),
      "Ising": AcceptableDegrees(objective={"Binary": "Quadratic"})}


def linear(kind, n, seed):
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, n)
    return Model((x * rng.uniform(-1, 1, n)).sum() + 3.0)


def dense(kind, n, seed):
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, n)
    return Model(x @ rng.uniform(-1, 1, (n, n)) @ x)


def groups(seed):
    """A small dense objective, one-hot groups over its variables and a weighted capacity."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array("Binary", 12)
    constraints = orvane.ConstraintList()
    for k in range(0, 12, 4):
        constraints += equal_to(x[k:k + 4].sum(), 1)
    constraints += less_equal((x[:6] * rng.integers(1, 4, 6).astype(float)).sum(), 4)
    return x[:8] @ np.triu(rng.uniform(-1, 1, (8, 8)), 1) @ x[:8] + constraints * 2.0


def beside_unused(kind):
    """A linear objective and a group over variables it leaves out."""
    x = VariableGenerator().array(kind, 9)
    return Model((x[:6] * np.arange(1.0, 7.0)).sum() + 0.5) + equal_to(x[6:].sum(), 1 if kind == "Binary" else -1)


def converted_twice(kind):
    model = linear(kind, 30, 5)
    model.to_intermediate_model(TO[kind])
    return model


def zero_band_linear():
    """x[1]'s half falls into the zero band: its partner is in no term."""
    x = VariableGenerator().array("Binary", 4)
    return Model(x[0] * 0.5 + x[1] * 1.5e-10 + x[2] * x[3] * 2.0 + 1.0)


def cancelled_linear():
    """x[0]'s linear term cancels what its product gives it, and x[2]'s falls into the zero band
    beside its product: both partners stay, in the products alone."""
    x = VariableGenerator().array("Binary", 4)
    return Model(x[0] * x[1] - x[0] * 0.5 + x[2] * x[3] * 3.0 + x[2] * 1e-10 + x[1])


CASES = [
    pytest.param(lambda: linear("Binary", 10, 1), "Binary", "94b22993760ddfc0", id="linear of 10"),
    pytest.param(lambda: linear("Ising", 100, 2), "Ising", "8017e3976627c620", id="ising linear of 100"),
    pytest.param(lambda: linear("Binary", 1000, 3), "Binary", "67555a8ef095373a", id="linear of 1000"),
    pytest.param(lambda: dense("Binary", 5, 4), "Binary", "a09380916c63d774", id="dense of 5"),
    pytest.param(lambda: dense("Ising", 4, 6), "Ising", "99090659e94607ea", id="ising dense of 4"),
    pytest.param(lambda: groups(7), "Binary", "6ef37e3d47a4bcb7", id="groups and a capacity"),
    pytest.param(lambda: beside_unused("Binary"), "Binary", "4e1b43889a7231f2", id="group beside the objective"),
    pytest.param(lambda: beside_unused("Ising"), "Ising", "af54d16776174dbb", id="ising group beside the objective"),
    pytest.param(lambda: converted_twice("Binary"), "Binary", "55cf9fa19514cccb", id="converted again"),
    pytest.param(lambda: converted_twice("Ising"), "Ising", "1d370c22385ccb0e", id="ising converted again"),
    pytest.param(zero_band_linear, "Binary", "c5f464eaf91fa34b", id="partner in no term"),
    pytest.param(cancelled_linear, "Binary", "559e62fe6c064b8e", id="partners in products alone"),
]


@pytest.mark.parametrize("make, kind, digest", CASES)
def test_short_models_give_the_pinned_conversion(make, kind, digest):
    intermediate, mapping = make().to_intermediate_model(TO[kind])
    assert conversion_digest(intermediate, mapping) == digest


def test_a_partner_in_no_term_is_left_out():
    intermediate, mapping = zero_band_linear().to_intermediate_model(TO["Binary"])
    assert len(intermediate.variables) == 3
    # The constant: 0.5 / 2 + 1.5e-10 / 2 + 2 / 4 + 1.
    assert intermediate.objective.as_dict()[()] == pytest.approx(1.75)
