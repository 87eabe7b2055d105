"""Round trips: random models saved with save_lp or save_qplib and loaded back are the same model
(objective, constraints, variable types and bounds, names), also for large quadratic models held
in the sparse form."""

import random
import re
import sys

import numpy as np
import pytest

import orvane
from orvane import Model
from support.model_files import constraint_rows, names_of, variable_table

SEEDS = range(40)

INTERESTING = [0.1, 1 / 3, -2.5e-7, 6.02e23, 1e-5, -1e-9, 123456789.123, 2 ** 52 + 1, 7.0, -0.5]


def coefficient(rng):
    choice = rng.random()
    if choice < 0.4:
        return float(rng.choice([1, -1, 2, -3, 5]))
    if choice < 0.7:
        return rng.uniform(-1e4, 1e4)
    return rng.choice(INTERESTING)


def bound_pair(rng, integer, qplib):
    lower = rng.choice([None, float(rng.randint(-50, 50)), round(rng.uniform(-1e3, 1e3), 3)])
    upper = rng.choice([None, float(rng.randint(-50, 50)), round(rng.uniform(-1e3, 1e3), 3)])
    if lower is not None and upper is not None and lower > upper:
        lower, upper = upper, lower
    if integer and qplib and (lower, upper) == (0.0, 1.0):
        upper = 2.0  # an Integer variable on {0, 1} reads back from QPLIB as Binary
    return lower, upper


def random_linear(rng, variables, count):
    return orvane.sum([coefficient(rng) * v for v in rng.sample(variables, min(count, len(variables)))])


def random_model(seed, qplib):
    rng = random.Random(seed)
    gen = orvane.VariableGenerator()
    variables = []
    for k in range(rng.randint(1, 12)):
        kind = rng.choice(["Binary", "Integer", "Real"])
        bounds = (None, None) if kind == "Binary" else bound_pair(rng, kind == "Integer", qplib)
        variables.append(gen.scalar(kind, bounds=bounds, name=f"v{k}_{kind[0]}"))
    objective = random_linear(rng, variables, rng.randint(0, len(variables)))
    for _ in range(rng.randint(0, 8)):
        objective = objective + coefficient(rng) * rng.choice(variables) * rng.choice(variables)
    if rng.random() < 0.7:
        objective = objective + coefficient(rng)
    kinds = ["EQ", "LE", "GE", "BW"] if qplib else ["EQ", "LE", "GE"]
    constraints = []
    for k in range(rng.randint(0, 6)):
        left = random_linear(rng, variables, rng.randint(1, len(variables)))
        if rng.random() < 0.3:
            left = left + coefficient(rng) * rng.choice(variables) * rng.choice(variables)
        label = rng.choice(["", f"c{k}", f"row_{k}.x"])
        right = coefficient(rng)
        if abs(right) >= 1e20:  # QPLIB reads such a bound as infinity
            right = 1e19
        kind = rng.choice(kinds)
        if kind == "EQ":
            constraints.append(orvane.equal_to(left, right, label))
        elif kind == "LE":
            constraints.append(orvane.less_equal(left, right, label))
        elif kind == "GE":
            constraints.append(orvane.greater_equal(left, right, label))
        else:
            constraints.append(orvane.clamp(left, (right, right + rng.choice([1.0, 2.5, 1e4])), label))
    constraint_list = orvane.ConstraintList()
    for c in constraints:
        constraint_list.append(c)
    return Model(objective, constraint_list)


def used_names(model):
    return {v.name for v in model.variables}


def assert_same_model(original, loaded, generator):
    assert names_of(loaded.objective) == names_of(original.objective)
    assert constraint_rows(loaded) == constraint_rows(original)
    expected = {v.name: (v.type.name, v.lower_bound, v.upper_bound) for v in original.variables}
    assert variable_table(generator, used_names(original)) == expected


@pytest.mark.filterwarnings("ignore::Warning")
@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("kind", ["lp", "qplib"])
def test_round_trip(tmp_path, kind, seed):
    model = random_model(seed, qplib=kind == "qplib")
    path = tmp_path / f"m.{kind}"
    (orvane.save_lp if kind == "lp" else orvane.save_qplib)(model, path)
    loaded, generator = (orvane.load_lp if kind == "lp" else orvane.load_qplib)(path)
    assert_same_model(model, loaded, generator)
    if kind == "qplib":
        # Ids are kept: variable i of the file is the variable with id i - 1.
        assert {v.name: v.id for v in loaded.variables} == {v.name: v.id for v in model.variables}


@pytest.mark.parametrize("save, load", [(orvane.save_lp, orvane.load_lp), (orvane.save_qplib, orvane.load_qplib)])
def test_large_quadratic_model_in_the_sparse_form(tmp_path, gen, testing, save, load):
    x = gen.array("Integer", 300, bounds=(-3, 7), name="x")
    weights = np.random.default_rng(7).uniform(-2, 2, size=300)
    objective = (x @ weights + 1) ** 2
    assert testing.has_sparse_form(objective)
    model = Model(objective, orvane.less_equal(orvane.sum(x[:10]), 3, "few"))
    path = tmp_path / "big"
    save(model, path)
    loaded, generator = load(path)
    assert_same_model(model, loaded, generator)


HALF_MAX = sys.float_info.max / 2  # its double is the largest double


@pytest.mark.filterwarnings("ignore:infeasible constraint")
@pytest.mark.parametrize("kind", ["lp", "qplib"])
@pytest.mark.parametrize("build, lines", [
    (lambda x, y: Model(1e308 * x * y + x),
     {"lp": ["  - The objective function has a quadratic coefficient {}"],
      "qplib": ["  - The objective function has a quadratic coefficient {}"]}),
    (lambda x, y: Model(x, orvane.less_equal(-1e308 * x * y + y, 1, "q")),
     {"lp": [], "qplib": ["  - q: the left-hand side has a quadratic coefficient {}"]}),
    (lambda x, y: Model(x, orvane.less_equal(x - 1e308, 1e308, "r") + orvane.clamp(y + 1.5e308, (-1e308, 0))
                        + orvane.greater_equal(x + 1.7e308, -1.7e308)),
     {kind: ["  - r: {}", "  - 1: {}", "  - 2: {}"] for kind in ("lp", "qplib")}),
])
def test_values_that_the_file_cannot_hold_finitely_are_refused(tmp_path, gen, kind, build, lines):
    # Quadratic coefficients that a file holds doubled, and right-hand sides less the left side's
    # constant, may leave the range of doubles: the model is refused before the file is opened, as
    # a NaN coefficient is; a file that could be written reads back as the same model.
    x, y = gen.scalar("Real", bounds=(-1, 1), name="x"), gen.scalar("Real", bounds=(-1, 1), name="y")
    model = build(x, y)
    path = tmp_path / f"m.{kind}"
    path.write_text("kept")
    save, load = (orvane.save_lp, orvane.load_lp) if kind == "lp" else (orvane.save_qplib, orvane.load_qplib)
    if not lines[kind]:
        save(model, path)
        assert_same_model(model, *load(path))
        return
    with pytest.raises(ValueError) as error:
        save(model, path)
    doubled = "whose double, as the file holds it, is beyond the largest finite number"
    shifted = "the bound less the constant of the left-hand side, as the file holds it, is beyond the largest finite number"
    assert str(error.value).split("\n") == [
        f"{kind.upper()} format validation failed. Give a finite value in each of the following, or drop the "
        "constraint that needs no bound:"] + [line.format(doubled if "quadratic" in line else shifted)
                                              for line in lines[kind]]
    assert path.read_text() == "kept"


@pytest.mark.parametrize("kind", ["lp", "qplib"])
def test_the_largest_values_that_a_file_holds_read_back(tmp_path, gen, kind):
    x, y = gen.scalar("Real", bounds=(-1, 1), name="x"), gen.scalar("Real", bounds=(-1, 1), name="y")
    model = Model(HALF_MAX * x * y - HALF_MAX * x * x + x,
                  orvane.less_equal(HALF_MAX * x * y + x, 1e19, "r"))
    path = tmp_path / f"m.{kind}"
    (orvane.save_lp if kind == "lp" else orvane.save_qplib)(model, path)
    assert not re.search(r"\binf\b", path.read_text())
    assert_same_model(model, *(orvane.load_lp if kind == "lp" else orvane.load_qplib)(path))


@pytest.mark.parametrize("kind", ["Binary", "Integer"])
def test_a_few_variables_with_high_ids(tmp_path, kind):
    # The file keeps ids and declares the highest id plus one, far more variables than a file of a
    # few entries backs: it reads back as long as an entry names the last of them.
    N = 4_300_000
    x = orvane.VariableGenerator().array(kind, N, **({"bounds": (-2, 5)} if kind == "Integer" else {}))
    model = Model(x[0] * x[N // 2] + 2 * x[N - 1] - x[0],
                  orvane.less_equal(x[0] + x[N // 2] + x[N - 1], 2, "cap"))
    path = tmp_path / "hi.qplib"
    orvane.save_qplib(model, path)
    assert path.stat().st_size < 2000
    loaded, _ = orvane.load_qplib(path)
    assert names_of(loaded.objective) == names_of(model.objective)
    assert constraint_rows(loaded) == constraint_rows(model)
    def table(m):
        return {v.name: (v.id, v.type.name, v.lower_bound, v.upper_bound) for v in m.variables}
    assert table(loaded) == table(model)
