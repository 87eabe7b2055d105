"""The text that conversion digests hash, written by the test hooks, is byte for byte what Python
writes from `as_dict` and `float.hex`: every form a polynomial takes, every kind of coefficient,
the mappings of conversions (renumbered variables, partners, encodings, auxiliaries), and the
names, ids, types and bounds of variables."""

import math

import numpy as np
import pytest

import orvane
from orvane import AcceptableDegrees, Model, Poly, VariableGenerator
from support.models import mapping_text, python_mapping_text, python_variables_text, terms_text, variables_text

COEFFICIENTS = [1.0, -1.0, 0.1, -2.5, 3.0e-310, -5e-324, 2.2250738585072014e-308, 2.225073858507201e-308,
                1.7976931348623157e308, -1e300, 2.0**-1000, 1.0 + 2.0**-52, 7.0, 1e-11, -0.0]


def python_text(p, before, after):
    return "".join(f"{before}{ids}:{float(c).hex()}{after}" for ids, c in p.as_dict().items()).encode()


def term_map():
    x = VariableGenerator().array("Binary", 6)
    p = Poly(COEFFICIENTS[-2])
    for k, c in enumerate(COEFFICIENTS):
        p += c * x[k % 6] * x[(3 * k + 1) % 6] + c * x[k % 6] * x[(k + 2) % 6] * x[(k + 4) % 6]
    return p


def sparse_form():
    # Coefficients in the zero band drop out: enough terms are left for the sparse form.
    n = 8000
    rng = np.random.default_rng(5)
    x = VariableGenerator().array("Ising", n)
    c = rng.choice(COEFFICIENTS[:-1], n - 1) * rng.uniform(0.25, 1.0, n - 1)
    p = (x[:-1] * x[1:] * c).sum() + (x * rng.uniform(-1.0, 1.0, n)).sum()
    assert orvane._testing.has_sparse_form(p)
    return p


@pytest.mark.parametrize("make", [lambda: Poly(), lambda: Poly(-3.5), term_map, sparse_form],
                         ids=["empty", "constant", "term map", "sparse form"])
@pytest.mark.parametrize("before, after", [("", ";"), ("p", ";"), ("", "")])
def test_hook_text_is_the_python_text(make, before, after):
    p = make()
    assert terms_text(p, before, after) == python_text(p, before, after)


@pytest.mark.parametrize("c", COEFFICIENTS + [-math.inf, math.inf])
def test_each_coefficient_is_written_as_float_hex(c):
    x = VariableGenerator().scalar("Real")
    try:
        p = c * x
    except (ValueError, OverflowError):
        pytest.skip("not a coefficient a polynomial holds")
    assert terms_text(p) == python_text(p, "", ";")


def mapped_models():
    """Conversions whose mappings hold every kind of entry: partners of a type change, Integer
    encodings with their offsets, Real variables kept, variables renumbered, and an empty model."""
    g = VariableGenerator()
    x = g.array("Binary", 5)
    s = g.array("Ising", 3)
    y = g.array("Integer", 3, bounds=(-2, 5))
    r = g.scalar("Real", bounds=(0.0, 1.0))
    yield Model(x[0] * x[1] - 0.1 * x[2] + 3.0), {"Ising": "Quadratic"}
    yield Model(s[0] * s[2] + 2.0 * s[1]), {"Binary": "Quadratic"}
    yield Model(y[0] * y[1] + 2.5 * y[2] - 1.0 + x[3]), {"Binary": "Quadratic"}
    yield Model(y[0] * y[1] + 2.5 * y[2] + 0.3 * x[4]), {"Ising": "Quadratic"}
    yield Model(r * x[0] + x[1] * x[2]), {"Binary": "Quadratic", "Real": "Linear"}
    yield Model(Poly(4.0)), {"Binary": "Quadratic"}


@pytest.mark.parametrize("k", range(6))
def test_hook_mapping_text_is_the_python_text(k):
    model, objective = list(mapped_models())[k]
    _, mapping = model.to_intermediate_model(AcceptableDegrees(objective=objective))
    assert isinstance(mapping, orvane.Result.ModelConversion.IntermediateMapping)
    assert mapping_text(mapping) == python_mapping_text(mapping)


def variables_of_every_kind():
    """Variables of each type, named and unnamed, with bounds of every kind of float (none, one,
    both, integral, tiny, huge, infinite), and the intermediate variables of a conversion."""
    g = VariableGenerator()
    out = list(g.array("Binary", 2)) + list(g.array("Ising", 2))
    out += list(g.array("Integer", 2, bounds=(-3, 5)))
    out += [g.scalar("Integer", bounds=(None, 7)), g.scalar("Integer", bounds=(0, None))]
    out += [g.scalar("Real", bounds=(-1e300, 2.5e-7)), g.scalar("Real", bounds=(0.1, 1.0 / 3.0)),
            g.scalar("Real", bounds=(-math.inf, math.inf)), g.scalar("Real", name="named real")]
    model = Model(out[4] * out[5] + out[0] + out[10] * out[2])
    intermediate, _ = model.to_intermediate_model(AcceptableDegrees(objective={"Binary": "Quadratic", "Real": "Quadratic"}))
    return [v.as_variable() for v in out] + list(intermediate.variables), [model, intermediate, Model()]


@pytest.mark.parametrize("details", [False, True])
def test_hook_variables_text_is_the_python_text(details):
    variables, models = variables_of_every_kind()
    assert variables_text(variables, details) == python_variables_text(variables, details)
    assert variables_text([], details) == b""
    for model in models:
        assert variables_text(model, details) == python_variables_text(model, details)
