"""VariableGenerator: scalars and arrays of variables, argument conversion, names, text forms."""

import pytest

import orvane
from orvane import VariableGenerator, VariableType


def ids(array):
    """Element ids of a PolyArray in row-major order, nested like the array."""
    def walk(x):
        return [walk(e) for e in x] if isinstance(x, list) else x.id
    return walk(array.to_list())


def names(array):
    def walk(x):
        return [walk(e) for e in x] if isinstance(x, list) else x.name
    return walk(array.to_list())


def test_unnamed_scalars_count_up(gen):
    xs = [gen.scalar("Binary") for _ in range(3)]
    assert [(x.name, x.id) for x in xs] == [("q_0", 0), ("q_1", 1), ("q_2", 2)]


@pytest.mark.parametrize("text", ["binary", "BINARY", "Binary", VariableType.Binary])
def test_type_names_are_case_insensitive(gen, text):
    assert gen.scalar(text).type == VariableType.Binary


def test_unknown_type_name(gen):
    with pytest.raises(ValueError, match="^conversion from string Bool to enum type VariableType failed$"):
        gen.scalar("Bool")


@pytest.mark.parametrize("bounds, lower, upper", [((0, 10), 0.0, 10.0), ((None, 5), None, 5.0), ((None, None), None, None)])
def test_scalar_bounds_and_name(gen, bounds, lower, upper):
    k = gen.scalar("Integer", bounds=bounds, name="k")
    assert (k.name, k.lower_bound, k.upper_bound) == ("k", lower, upper)


@pytest.mark.parametrize("bounds, text", [((0,), "(0,)"), (("a", 1), "('a', 1)"), ((0, 1, 2), "(0, 1, 2)")])
def test_invalid_bounds(gen, bounds, text):
    with pytest.raises(ValueError) as info:
        gen.scalar("Real", bounds=bounds)
    assert str(info.value) == f"invalid 'bounds': {text}"


def test_bounds_must_be_a_tuple(gen):
    with pytest.raises(TypeError):
        gen.scalar("Real", bounds=[0, 1])


def test_binary_bounds(gen):
    q = gen.scalar("Binary", bounds=(0, 1))
    assert (q.lower_bound, q.upper_bound) == (None, None)
    with pytest.raises(ValueError):
        gen.scalar("Binary", bounds=(1, None))


@pytest.mark.parametrize("call, expected", [
    (lambda g: g.array("Binary", 3), [0, 1, 2]),
    (lambda g: g.array("Binary", (3,)), [0, 1, 2]),
    (lambda g: g.array("Binary", 2, 3), [[0, 1, 2], [3, 4, 5]]),
    (lambda g: g.array("Binary", (2, 3)), [[0, 1, 2], [3, 4, 5]]),
    (lambda g: g.array("Binary", shape=(1, 2)), [[0, 1]]),
    (lambda g: g.array("Binary", 2, 0), []),
])
def test_array_shapes(gen, call, expected):
    assert ids(call(gen)) == expected


def test_zero_dimensional_array_is_one_named_variable(gen):
    a = gen.array("Binary")
    assert a.to_list().name == "q"


@pytest.mark.parametrize("call, message", [
    (lambda g: g.array("Binary", -1), "negative dimensions are not allowed"),
    (lambda g: g.array("Binary", (2, -1)), "invalid 'shape': (2, -1)"),
    (lambda g: g.array("Binary", 2, -1), "invalid 'shape': (2, -1)"),
])
def test_invalid_shapes(gen, call, message):
    with pytest.raises(ValueError) as info:
        call(gen)
    assert str(info.value) == message


def test_default_array_names_take_primes(gen):
    a = gen.array("Binary", (2, 2))
    b = gen.array("Binary", (2, 2))
    c = gen.array("Binary", 2)
    assert names(a)[1][0] == "q_{1,0}"
    assert names(b)[0][1] == "q'_{0,1}"
    assert names(c) == ["q''_0", "q''_1"]


def test_named_array_element(gen):
    gen.scalar("Real")
    x = gen.array("Integer", (3, 4), name="x", bounds=(0, 5))
    e = x.to_list()[1][2]
    assert (e.name, e.id, e.lower_bound, e.upper_bound) == ("x_{1,2}", 1 + 6, 0.0, 5.0)


def test_empty_real_array_still_takes_the_name(gen):
    assert gen.array("Real", (2, 0)).to_list() == []
    assert gen.variables == []
    assert gen.array("Real", 1).to_list()[0].name == "x'_0"


def test_variables_and_text_forms(gen):
    assert str(gen) == '{"variables": []}'
    assert repr(gen) == 'VariableGenerator({"variables": []})'
    gen.scalar("Binary")
    gen.scalar("Integer")
    assert [v.id for v in gen.variables] == [0, 1]
    assert str(gen) == '{"variables": [{name: q_0, id: 0, type: Binary}, {name: n_0, id: 1, type: Integer, lower_bound: -inf, upper_bound: inf}]}'
    assert repr(gen).startswith('VariableGenerator({"variables": [Variable({name: q_0, id: 0, type: Binary})')


def test_generators_do_not_mix():
    a, b = VariableGenerator().scalar("Binary"), VariableGenerator().scalar("Binary")
    with pytest.raises(ValueError):
        a * b


def test_docstring_summaries():
    assert VariableGenerator.scalar.__doc__.split("\n")[2] == "Generate a scalar variable."
    assert "Generate an array of variables." in VariableGenerator.array.__doc__
    assert "orvane.PolyArray[Dim]" in VariableGenerator.array.__doc__
