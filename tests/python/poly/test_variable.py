"""The VariableType enumeration and the Variable class: text forms, properties, bounds, names,
equality and the IPython pretty-printer hook."""

import math

import pytest

import orvane
from orvane import Variable, VariableType
from support.printer import RecordingPrinter

needs_generator = pytest.mark.skipif(
    not hasattr(orvane, "VariableGenerator"), reason="Variables are made by VariableGenerator, not built yet"
)

CANNOT_CARRY = (
    "{} {} variable takes {} and cannot carry the {} bound {}. Add a constraint with `equal_to` to fix the value, "
    "or use an Integer variable"
)
LEAVES_NO_VALUE = (
    "The {} bound {} leaves no value for {} {} variable, which takes {}. Give a variable of another type, or drop "
    "the bound"
)


def make_variable(type_name, bounds=(None, None), name=""):
    """A new variable of a fresh generator."""
    gen = orvane.VariableGenerator()
    gen.scalar(type_name, bounds=bounds, name=name)
    return gen.variables[-1]


# ---- VariableType ----


@pytest.mark.parametrize(
    "member, value, doc",
    [
        (VariableType.Binary, 0, "A variable taking the value 0 or 1."),
        (VariableType.Ising, 1, "A variable taking the value -1 or 1."),
        (VariableType.Integer, 2, "A variable taking an integer value."),
        (VariableType.Real, 3, "A variable taking a real value."),
    ],
)
def test_variable_type_members(member, value, doc):
    assert member.value == value
    assert member.__doc__ == doc
    assert str(member) == member.name
    assert repr(member) == f"VariableType.{member.name}"


def test_variable_type_enumeration():
    assert [m.name for m in VariableType] == ["Binary", "Ising", "Integer", "Real"]
    assert VariableType.__doc__ == "Enum of decision variable types: Binary, Ising, Integer, and Real."
    assert str(VariableType.Real) == "Real"
    assert repr(VariableType.Real) == "VariableType.Real"
    assert VariableType(2) is VariableType.Integer


# ---- Variable class ----


def test_variable_has_no_constructor():
    with pytest.raises(TypeError):
        Variable()


def test_variable_class_docstring():
    assert Variable.__doc__ == (
        "Class for variable information. Instances are typically obtained via "
        ":meth:`~orvane.Poly.as_variable()` or :attr:`~orvane.VariableGenerator.variables`."
    )


@pytest.mark.parametrize(
    "attribute, summary",
    [
        ("id", "Variable ID number."),
        ("type", "Variable type."),
        ("name", "Variable name."),
        ("lower_bound", "Lower bound of the variable."),
        ("upper_bound", "Upper bound of the variable."),
    ],
)
def test_property_docstrings(attribute, summary):
    doc = getattr(Variable, attribute).__doc__
    assert doc.splitlines()[0] == summary


@pytest.mark.parametrize(
    "method, summary",
    [
        ("__str__", "Return a human-readable string representation of the variable."),
        ("__repr__", "Return a developer-friendly string representation of the variable."),
        ("_repr_pretty_", "Pretty-printer hook for IPython."),
    ],
)
def test_method_docstrings(method, summary):
    lines = getattr(Variable, method).__doc__.splitlines()
    assert lines[0].startswith(method + "(self")
    assert lines[2] == summary


def test_comparison_signatures():
    assert Variable.__eq__.__doc__.splitlines()[0] == "__eq__(self, arg: object, /) -> bool"
    assert Variable.__ne__.__doc__.splitlines()[0] == "__ne__(self, arg: object, /) -> bool"


def test_bound_property_types():
    assert "float | None" in Variable.lower_bound.__doc__
    assert "float | None" in Variable.upper_bound.__doc__


# ---- Text forms ----


@needs_generator
@pytest.mark.parametrize(
    "type_name, bounds, name, text",
    [
        ("Binary", (None, None), "", "{name: q_0, id: 0, type: Binary}"),
        ("Ising", (-1, 1), "", "{name: s_0, id: 0, type: Ising}"),
        ("Integer", (None, None), "", "{name: n_0, id: 0, type: Integer, lower_bound: -inf, upper_bound: inf}"),
        ("Integer", (0, 10), "k", "{name: k, id: 0, type: Integer, lower_bound: 0, upper_bound: 10}"),
        ("Real", (0.0, None), "", "{name: x_0, id: 0, type: Real, lower_bound: 0, upper_bound: inf}"),
        ("Real", (-0.5, 1e20), "r", "{name: r, id: 0, type: Real, lower_bound: -0.5, upper_bound: 1e+20}"),
        ("Real", (None, 0.1), "", "{name: x_0, id: 0, type: Real, lower_bound: -inf, upper_bound: 0.1}"),
    ],
)
def test_text_forms(type_name, bounds, name, text):
    v = make_variable(type_name, bounds, name)
    assert str(v) == text
    assert repr(v) == f"Variable({text})"


@needs_generator
def test_text_follows_later_changes():
    v = make_variable("Integer")
    v.lower_bound = 2
    v.name = "w"
    assert str(v) == "{name: w, id: 0, type: Integer, lower_bound: 2, upper_bound: inf}"


# ---- Properties ----


@needs_generator
def test_id_type_and_name_in_issue_order():
    gen = orvane.VariableGenerator()
    gen.scalar("Binary")
    gen.scalar("Integer", bounds=(0, 3))
    gen.scalar("Binary")
    gen.array("Real", (2, 2), name="y")
    variables = gen.variables
    assert [v.id for v in variables] == list(range(7))
    assert all(type(v.id) is int for v in variables)
    assert [v.type for v in variables] == [VariableType.Binary, VariableType.Integer, VariableType.Binary] + [
        VariableType.Real
    ] * 4
    assert [v.name for v in variables] == ["q_0", "n_0", "q_1", "y_{0,0}", "y_{0,1}", "y_{1,0}", "y_{1,1}"]


@needs_generator
@pytest.mark.parametrize("attribute", ["id", "type"])
def test_read_only_properties(attribute):
    v = make_variable("Binary")
    with pytest.raises(AttributeError):
        setattr(v, attribute, 1)


@needs_generator
def test_rename_is_shared_and_replaceable():
    gen = orvane.VariableGenerator()
    gen.scalar("Binary")
    gen.scalar("Binary")
    first, second = gen.variables
    first.name = "w"
    assert gen.variables[0].name == "w"
    assert second.name == "q_1"
    first.name = "v"
    assert gen.variables[0].name == "v"
    first.name = ""
    assert first.name == ""
    with pytest.raises(TypeError):
        first.name = 3


class WithFloat:
    def __float__(self):
        return 2.5


class WithIndex:
    def __index__(self):
        return 4


# (type, attribute, assigned value, expected lower, expected upper) starting from no bounds.
@needs_generator
@pytest.mark.parametrize(
    "type_name, attribute, value, lower, upper",
    [
        ("Integer", "lower_bound", 3, 3.0, None),
        ("Integer", "lower_bound", 3.5, 3.5, None),
        ("Integer", "lower_bound", True, 1.0, None),
        ("Integer", "lower_bound", WithFloat(), 2.5, None),
        ("Integer", "lower_bound", WithIndex(), 4.0, None),
        ("Integer", "lower_bound", None, None, None),
        ("Integer", "lower_bound", -math.inf, None, None),
        ("Real", "upper_bound", -7, None, -7.0),
        ("Real", "upper_bound", math.inf, None, None),
        ("Binary", "lower_bound", 0, None, None),
        ("Binary", "lower_bound", -5, None, None),
        ("Binary", "upper_bound", 1, None, None),
        ("Ising", "lower_bound", -1, None, None),
        ("Ising", "upper_bound", 3, None, None),
    ],
)
def test_bound_setter_accepts(type_name, attribute, value, lower, upper):
    v = make_variable(type_name)
    setattr(v, attribute, value)
    assert v.lower_bound == lower
    assert v.upper_bound == upper
    assert v.lower_bound is None or type(v.lower_bound) is float


@needs_generator
@pytest.mark.parametrize(
    "type_name, attribute, value, message",
    [
        ("Integer", "lower_bound", math.inf, "the lower bound must not be positive infinity, which leaves no value"),
        ("Binary", "lower_bound", math.inf, "the lower bound must not be positive infinity, which leaves no value"),
        ("Real", "upper_bound", -math.inf, "the upper bound must not be negative infinity, which leaves no value"),
        ("Real", "lower_bound", math.nan, "the lower bound must be a finite value or None"),
        ("Integer", "upper_bound", math.nan, "the upper bound must be a finite value or None"),
        ("Binary", "lower_bound", 1, CANNOT_CARRY.format("A", "Binary", "{0, 1}", "lower", 1)),
        ("Binary", "lower_bound", 2, LEAVES_NO_VALUE.format("lower", 2, "a", "Binary", "{0, 1}")),
        ("Binary", "upper_bound", 0.5, CANNOT_CARRY.format("A", "Binary", "{0, 1}", "upper", 0.5)),
        ("Ising", "upper_bound", 0, CANNOT_CARRY.format("An", "Ising", "{-1, 1}", "upper", 0)),
        ("Ising", "upper_bound", -2, LEAVES_NO_VALUE.format("upper", -2, "an", "Ising", "{-1, 1}")),
    ],
)
def test_bound_setter_refuses(type_name, attribute, value, message):
    v = make_variable(type_name)
    with pytest.raises(ValueError) as error:
        setattr(v, attribute, value)
    assert str(error.value) == message
    assert v.lower_bound is None and v.upper_bound is None


@needs_generator
def test_bound_order_is_kept_and_refusal_keeps_the_old_bound():
    v = make_variable("Integer", (0, 10))
    assert (v.lower_bound, v.upper_bound) == (0.0, 10.0)
    with pytest.raises(ValueError, match="^the lower bound must be less than or equal to the upper bound$"):
        v.lower_bound = 11
    with pytest.raises(ValueError, match="^the upper bound must be greater than or equal to the lower bound$"):
        v.upper_bound = -1
    assert (v.lower_bound, v.upper_bound) == (0.0, 10.0)
    v.lower_bound = 10
    assert v.lower_bound == v.upper_bound == 10.0


@needs_generator
@pytest.mark.parametrize("value", ["a", "1", [1], object()])
def test_bound_setter_refuses_non_numbers(value):
    v = make_variable("Real")
    with pytest.raises(TypeError):
        v.lower_bound = value
    with pytest.raises(TypeError):
        v.upper_bound = value


@needs_generator
def test_bounds_are_shared_between_views():
    gen = orvane.VariableGenerator()
    gen.scalar("Integer")
    a = gen.variables[0]
    b = gen.variables[0]
    a.upper_bound = 4
    assert b.upper_bound == 4.0


@needs_generator
def test_variable_keeps_its_allocator_alive():
    gen = orvane.VariableGenerator()
    gen.scalar("Integer", bounds=(1, 2), name="k")
    v = gen.variables[0]
    del gen
    assert str(v) == "{name: k, id: 0, type: Integer, lower_bound: 1, upper_bound: 2}"


# ---- Equality ----


@needs_generator
def test_equality_is_allocator_and_id():
    gen = orvane.VariableGenerator()
    gen.scalar("Binary")
    gen.scalar("Binary")
    other = orvane.VariableGenerator()
    other.scalar("Binary")
    a0, a1 = gen.variables
    (b0,) = other.variables
    again = gen.variables[0]
    assert a0 == again and not (a0 != again)
    assert a0 != a1 and not (a0 == a1)
    assert a0 != b0 and not (a0 == b0)
    # Names take no part.
    again.name = "renamed"
    assert a0 == again


@needs_generator
@pytest.mark.parametrize("other", [0, 1, "q_0", None, 0.0])
def test_comparison_with_other_objects_falls_back(other):
    v = make_variable("Binary")
    assert (v == other) is False
    assert (v != other) is True


@needs_generator
def test_equal_variables_find_each_other_in_dicts():
    gen = orvane.VariableGenerator()
    gen.scalar("Binary")
    gen.scalar("Binary")
    values = {v: i for i, v in enumerate(gen.variables)}
    assert values[gen.variables[1]] == 1
    assert hash(gen.variables[0]) == hash(gen.variables[0])
    assert len(set(gen.variables + gen.variables)) == 2


# ---- IPython pretty printer ----


@needs_generator
def test_repr_pretty_binary():
    v = make_variable("Binary")
    p = RecordingPrinter()
    assert v._repr_pretty_(p, False) is None
    assert p.calls == [
        ("group", 4, "Variable({", "})"),
        ("enter",),
        ("breakable", ""),
        ("text", '"name": q_0,'),
        ("breakable", " "),
        ("text", '"id": 0,'),
        ("breakable", " "),
        ("text", '"type": Binary,'),
        ("breakable", ""),
        ("exit", None, None, None),
    ]
    assert p.rendered() == 'Variable({"name": q_0, "id": 0, "type": Binary,})'


@needs_generator
@pytest.mark.parametrize(
    "type_name, bounds, items",
    [
        ("Integer", (None, None), ['"lower_bound": -inf,', '"upper_bound": inf,']),
        ("Real", (0.5, 2), ['"lower_bound": 0.5,', '"upper_bound": 2,']),
    ],
)
def test_repr_pretty_with_bounds(type_name, bounds, items):
    v = make_variable(type_name, bounds)
    p = RecordingPrinter()
    v._repr_pretty_(p, cycle=False)
    texts = [call[1] for call in p.calls if call[0] == "text"]
    assert texts[3:] == items
    assert p.calls[-2:] == [("breakable", ""), ("exit", None, None, None)]


@needs_generator
def test_repr_pretty_cycle():
    v = make_variable("Binary")
    p = RecordingPrinter()
    v._repr_pretty_(p, cycle=True)
    assert p.calls == [("text", "Variable(...)")]


@needs_generator
@pytest.mark.parametrize("cycle", [1, 0, None, "yes"])
def test_repr_pretty_cycle_must_be_bool(cycle):
    v = make_variable("Binary")
    with pytest.raises(TypeError):
        v._repr_pretty_(RecordingPrinter(), cycle)


@needs_generator
def test_repr_pretty_propagates_printer_errors():
    class Broken(RecordingPrinter):
        def breakable(self, sep=" "):
            raise KeyError("printer failed")

    v = make_variable("Binary")
    with pytest.raises(KeyError, match="printer failed"):
        v._repr_pretty_(Broken(), False)
