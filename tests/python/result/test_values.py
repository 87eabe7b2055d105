"""The read-only mapping Values: lookups, membership, views, text forms and pretty printing.

Records cannot be made from Python; the test hook `make_values(generator, slots)` builds one over
the generator's variables, with NaN (or any non-finite number) for "no value"."""

import datetime
import gc
import math
import random

import pytest

import orvane
from orvane import Poly, Values, VariableGenerator
from orvane._testing import make_values
from support.printer import RecordingPrinter
from support.solvers import Response

NAN = math.nan
INF = math.inf


@pytest.fixture
def q(gen):
    return gen.array("Binary", 6)


@pytest.fixture
def sample(gen, q):
    """Values for q_0 = 1, q_2 = 0.25, q_5 = -3; q_1, q_3, q_4 have none."""
    return make_values(gen, [1.0, NAN, 0.25, INF, -INF, -3.0])


# --- class surface ------------------------------------------------------------------------------

def test_class_and_nested_views():
    assert Values.__doc__ == "Mapping from variables to numeric values in a solution."
    assert Values.KeysView.__doc__ == "View of keys in :class:`~orvane.Values`."
    assert Values.ValuesView.__doc__ == "View of values in :class:`~orvane.Values`."
    assert Values.ItemsView.__doc__ == "View of key-value pairs in :class:`~orvane.Values`."
    assert Values.KeysView.__qualname__ == "Values.KeysView"


def test_no_constructor_and_no_assignment(gen, q, sample):
    with pytest.raises(TypeError):
        Values()
    # Python first tries a Poly key as a sequence index, which a non-constant one refuses.
    with pytest.raises((TypeError, ValueError)):
        sample[q[0]] = 2.0
    with pytest.raises((TypeError, ValueError)):
        del sample[q[0]]
    with pytest.raises(TypeError):
        sample[Poly(1.0)] = 2.0
    with pytest.raises(TypeError):
        del sample[Poly(1.0)]
    for name in ("get", "update", "pop", "__setitem__", "__delitem__"):
        assert not hasattr(sample, name)


def test_getitem_docstring():
    doc = Values.__getitem__.__doc__
    assert "Return the value of the variable." in doc
    assert "The value that the solution gives to the variable." in doc
    assert ("KeyError: The key is not a single variable, it comes from another "
            ":class:`~orvane.VariableGenerator`, or the solution gives it no value.") in doc


# --- mapping behaviour --------------------------------------------------------------------------

def test_present_and_absent_slots(q, sample):
    assert len(sample) == 3 and bool(sample)
    assert [sample[q[i]] for i in (0, 2, 5)] == [1.0, 0.25, -3.0]
    for i in (1, 3, 4):
        assert q[i] not in sample
        with pytest.raises(KeyError):
            sample[q[i]]


@pytest.mark.parametrize("slot, present", [
    (NAN, False), (INF, False), (-INF, False), (0.0, True), (-0.0, True), (1e-300, True), (-7.5, True),
])
def test_slot_presence(gen, slot, present):
    x = gen.scalar("Real")
    v = make_values(gen, [slot])
    assert (x in v) is present
    assert len(v) == int(present) and bool(v) is present
    if present:
        assert math.copysign(1.0, v[x]) == math.copysign(1.0, slot) and v[x] == slot
    else:
        with pytest.raises(KeyError):
            v[x]


@pytest.mark.parametrize("slots", [[], [NAN, INF, -INF]])
def test_empty_record(gen, slots):
    gen.array("Binary", 3)
    v = make_values(gen, slots)
    assert len(v) == 0 and not v
    assert repr(v) == "Values({})" and str(v) == "{}"
    for view in (v.keys(), v.values(), v.items(), iter(v)):
        assert len(view) == 0 and not view and list(view) == []
    assert repr(v.keys()) == "Values.KeysView([])" and str(v.keys()) == "[]"
    assert repr(v.values()) == "Values.ValuesView([])" and repr(v.items()) == "Values.ItemsView([])"
    printer = RecordingPrinter()
    v._repr_pretty_(printer, False)
    assert printer.out.replace("\n", "").replace(" ", "") == "Values({})"


def test_entries_in_ascending_id(gen):
    x = gen.array("Integer", 8, bounds=(-100, 100))
    order = list(range(8))
    random.Random(5).shuffle(order)
    slots = [NAN] * 8
    for i in order:  # the order of filling does not matter
        if i % 3 != 1:
            slots[i] = float(10 * i)
    v = make_values(gen, slots)
    expected = [i for i in range(8) if i % 3 != 1]
    assert [k.id for k in v] == expected
    assert list(v.values()) == [10.0 * i for i in expected]
    assert [(k.id, val) for k, val in v.items()] == [(i, 10.0 * i) for i in expected]
    assert all(k == x[i] for k, i in zip(v.keys(), expected))


def test_key_tolerance_and_non_variable_keys(gen, q, sample):
    assert q[0] * (1 + 5e-11) in sample
    assert sample[q[0] * (1 + 5e-11)] == 1.0
    for key in (2 * q[0], Poly(1.0), Poly(), q[0] + q[2], q[0] * q[2], q[0] + 1):
        assert key not in sample
        with pytest.raises(KeyError) as info:
            sample[key]
        assert info.value.args == (str(key),)


def test_key_error_text_is_plain_form(q, sample):
    with pytest.raises(KeyError) as info:
        sample[q[1]]
    assert info.value.args == ("q_1",)


def test_foreign_and_later_variables(gen, q, sample):
    other = VariableGenerator().array("Binary", 6)
    assert other[0] not in sample
    with pytest.raises(KeyError) as info:
        sample[other[0]]
    assert info.value.args == (str(other[0]),)
    later = gen.scalar("Binary")  # id 6, past the record's slots
    assert later.id == 6 and later not in sample
    with pytest.raises(KeyError):
        sample[later]


def test_record_without_allocator(gen, q):
    v = make_values(None, [1.0, 2.0])
    assert len(v) == 2
    assert q[0] not in v
    with pytest.raises(KeyError):
        v[q[0]]
    assert list(v.values()) == [1.0, 2.0]


@pytest.mark.parametrize("key", [0, 1.5, "q_0", None, (1,)])
def test_non_poly_keys(sample, key):
    assert (key in sample) is False
    assert (key in sample.keys()) is False
    with pytest.raises(TypeError):
        sample[key]


def test_variable_object_is_not_a_key(q, sample):
    v = q[0].as_variable()
    assert (v in sample) is False
    with pytest.raises(TypeError):
        sample[v]


# --- views --------------------------------------------------------------------------------------

def test_views_yield_new_objects(q, sample):
    keys = list(sample.keys())
    again = list(sample.keys())
    assert all(a is not b and a == b for a, b in zip(keys, again))
    assert [type(k) for k in keys] == [Poly] * 3
    assert [sample[k] for k in keys] == list(sample.values())
    assert [k for k, _ in sample.items()] == keys
    assert all(isinstance(item, tuple) and len(item) == 2 for item in sample.items())
    assert [k for k in sample] == keys


def test_cursor_does_not_change_len_or_text(sample):
    view = sample.keys()
    text = repr(view)
    assert next(view).id == 0
    assert len(view) == 3 and bool(view)
    assert repr(view) == text
    # iter() starts from the first entry and leaves the view's own cursor where it was
    assert [k.id for k in view.__iter__()] == [0, 2, 5]
    assert [k.id for k in list(iter(view))] == [0, 2, 5]
    assert next(view).id == 2


def test_views_advance_independently(sample):
    a, b = sample.keys(), sample.keys()
    assert next(a).id == 0 and next(a).id == 2
    assert next(b).id == 0
    values = sample.values()
    assert next(values) == 1.0
    items = sample.items()
    assert next(items)[1] == 1.0 and next(items)[1] == 0.25


@pytest.mark.parametrize("make_view", [Values.keys, Values.values, Values.items, iter])
def test_exhausted_view_keeps_raising(sample, make_view):
    view = make_view(sample)
    assert iter(view) is not view and type(iter(view)) is type(view)
    for _ in range(3):
        next(view)
    for _ in range(2):
        with pytest.raises(StopIteration) as info:
            next(view)
        assert info.value.args == ()
    assert len(view) == 3 and len(list(iter(view))) == 3


def _read_by_next(view):
    out = []
    while True:
        try:
            out.append(next(view))
        except StopIteration:
            return out


def _read_by_method(view):
    out = []
    while True:
        try:
            out.append(view.__next__())
        except StopIteration:
            return out


def _read_mixed(view):
    """next() and __next__ by turns; list() of the view in between starts from the first entry
    and leaves the view's cursor where it was."""
    out = []
    for turn in range(10**6):
        try:
            out.append(next(view) if turn % 2 else view.__next__())
        except StopIteration:
            return out
        if turn == 1:
            assert len(list(view)) == len(view)


@pytest.mark.parametrize("read", [list, lambda view: [e for e in view], _read_by_next, _read_by_method, _read_mixed])
@pytest.mark.parametrize("n", [3, 5000])
def test_keys_and_items_in_ascending_id_however_read(read, n):
    gen = VariableGenerator()
    x = gen.array("Binary", n)
    rng = random.Random(n)
    slots = [rng.choice([NAN, 0.0, 1.0, rng.uniform(-2, 2)]) for _ in range(n)]
    slots[0] = slots[1] = 1.0
    v = make_values(gen, slots)
    present = [i for i, s in enumerate(slots) if math.isfinite(s)]
    items = read(v.items())
    assert [type(item) for item in items] == [tuple] * len(present)
    assert [(type(k), k.id, k.as_dict(), value) for k, value in items] == [
        (Poly, i, {(i,): 1.0}, slots[i]) for i in present]
    assert all(k == x[i] for (k, _), i in zip(items, present))
    keys = read(v.keys())
    assert [(k.id, k.as_dict()) for k in keys] == [(i, {(i,): 1.0}) for i in present]
    assert [k.id for k in read(iter(v))] == present
    # every key is a new polynomial of its own
    assert len({id(k) for k in keys} | {id(k) for k, _ in items}) == 2 * len(present)
    keys[0] += 1
    assert v[items[0][0]] == slots[0] and list(v.keys())[0].as_dict() == {(0,): 1.0}


@pytest.mark.parametrize("make_view", [Values.keys, Values.items])
@pytest.mark.parametrize("exhaust", [_read_by_next, _read_by_method])
def test_view_exhausted_either_way_raises_either_way(sample, make_view, exhaust):
    view = make_view(sample)
    assert len(exhaust(view)) == 3
    for call in [next, lambda view: view.__next__()] * 2:
        with pytest.raises(StopIteration) as info:
            call(view)
        assert info.value.args == ()
    assert len(list(view)) == 3


def test_key_view_membership(q, sample):
    keys = sample.keys()
    assert q[0] in keys and q[2] in keys
    assert q[1] not in keys and 2 * q[0] not in keys
    assert VariableGenerator().scalar("Binary") not in keys


def test_views_keep_the_record_alive(gen, q):
    v = make_values(gen, [1.0, NAN, 2.0])
    keys, values, items = v.keys(), v.values(), v.items()
    nested = iter(iter(v.keys()))
    del v
    gc.collect()
    assert [k.id for k in keys] == [0, 2]
    assert list(values) == [1.0, 2.0]
    assert [(k.id, x) for k, x in items] == [(0, 1.0), (2, 2.0)]
    assert [k.id for k in nested] == [0, 2]
    assert repr(values) == "Values.ValuesView([1, 2])"


def test_returned_keys_are_independent(gen, q):
    v = make_values(gen, [1.0])
    key = next(iter(v))
    del v
    gc.collect()
    assert key == q[0] and key.id == 0


@pytest.mark.parametrize("change", [
    lambda k, x: k.__iadd__(x[1]),
    lambda k, x: k.__iadd__(k),
    lambda k, x: k.__iadd__(2.5),
    lambda k, x: k.__isub__(x[0]),
    lambda k, x: k.__imul__(x[1]),
    lambda k, x: k.__imul__(-3.0),
])
def test_a_changed_key_leaves_the_record_and_every_other_key(gen, change):
    x = gen.array("Binary", 4)
    v = make_values(gen, [1.0, 0.0, NAN, 0.5])
    items, keys = list(v.items()), list(v.keys())
    key = items[0][0]
    assert change(key, x) is key
    expected = x[0] * 1
    change(expected, x)
    assert key.as_dict() == expected.as_dict()
    assert keys[0].as_dict() == x[0].as_dict() == {(0,): 1.0}
    assert [(k.as_dict(), value) for k, value in items[1:]] == [({(1,): 1.0}, 0.0), ({(3,): 1.0}, 0.5)]
    assert v[x[0]] == 1.0 and keys[0] in v and key not in v and key not in v.keys()
    assert [(k.as_dict(), value) for k, value in v.items()] == [
        ({(0,): 1.0}, 1.0), ({(1,): 1.0}, 0.0), ({(3,): 1.0}, 0.5)]


class _SignClient:
    """Answers 1 for each variable of a positive coefficient in the linear objective it is sent,
    0 for the others: the answer follows the user's variables through any renumbering."""

    acceptable_degrees = orvane.AcceptableDegrees({"Binary": "Linear"})

    def solve(self, objective, constraints, dry_run):
        if dry_run:
            return None
        terms = objective.as_dict()
        row = [0.0] * (1 + max(ids[0] for ids in terms if ids))
        for ids, c in terms.items():
            if ids:
                row[ids[0]] = 1.0 if c > 0 else 0.0
        return Response([(row, datetime.timedelta(milliseconds=1))])


def test_entries_of_a_solve_with_variables_met_in_random_order(gen):
    n = 3000
    x = gen.array("Binary", n)
    rng = random.Random(5)
    order = list(range(n))
    rng.shuffle(order)
    coefficients = [rng.choice([-1, 1]) * rng.uniform(0.5, 1.5) for _ in range(n)]
    p = Poly()
    for start in range(0, n, 500):  # built in pieces, ids met in random order
        piece = order[start:start + 500]
        p += (x.take(piece) * [coefficients[i] for i in piece]).sum()
    values = orvane.solve(orvane.Model(p), _SignClient(), filter_solution=False)[0].values
    expected = [1.0 if c > 0 else 0.0 for c in coefficients]
    items = list(values.items())
    assert [k.id for k, _ in items] == list(range(n))
    assert all(type(k) is Poly and k == x[i] for i, (k, _) in enumerate(items))
    assert [v for _, v in items] == expected
    assert items == list(zip(values.keys(), values.values()))
    assert [values[x[i]] for i in range(n)] == expected
    # each key is a polynomial of its own
    key = items[0][0]
    key += 1
    assert next(iter(values.items()))[0] == x[0] and items[1][0] == x[1]


# --- text forms ---------------------------------------------------------------------------------

def test_text_forms(gen, q, sample):
    assert repr(sample) == "Values({Poly(q_0): 1, Poly(q_2): 0.25, Poly(q_5): -3})"
    assert str(sample) == "{q_0: 1, q_2: 0.25, q_5: -3}"
    assert repr(sample.keys()) == "Values.KeysView([Poly(q_0), Poly(q_2), Poly(q_5)])"
    assert str(sample.keys()) == "[q_0, q_2, q_5]"
    assert repr(sample.values()) == "Values.ValuesView([1, 0.25, -3])"
    assert str(sample.values()) == "[1, 0.25, -3]"
    assert repr(sample.items()) == "Values.ItemsView([(Poly(q_0), 1), (Poly(q_2), 0.25), (Poly(q_5), -3)])"
    assert str(sample.items()) == "[(q_0, 1), (q_2, 0.25), (q_5, -3)]"


def test_str_writes_keys_in_latex_form(gen):
    m = gen.array("Binary", (2, 2))
    v = make_values(gen, [0.5, NAN, 1e-05, -0.0])
    latex = [m[i, j]._repr_latex_()[len("$\\displaystyle "):-1] for i, j in ((0, 0), (1, 0), (1, 1))]
    assert str(v) == "{" + f"{latex[0]}: 0.5, {latex[1]}: 1e-05, {latex[2]}: -0" + "}"
    assert str(v) == "{q_{0,0}: 0.5, q_{1,0}: 1e-05, q_{1,1}: -0}"
    # the key view writes the plain form instead
    assert str(v.keys()) == "[" + ", ".join(str(m[i, j]) for i, j in ((0, 0), (1, 0), (1, 1))) + "]"
    assert repr(v) == "Values({" + ", ".join(f"{repr(m[i, j])}: {x}" for (i, j), x in
                                            (((0, 0), "0.5"), ((1, 0), "1e-05"), ((1, 1), "-0"))) + "})"


def test_named_variables(gen):
    n = gen.scalar("Integer", bounds=(0, 9), name="n")
    v = make_values(gen, [7.0])
    assert repr(v) == "Values({Poly(n): 7})" and str(v) == "{n: 7}"
    assert v[n] == 7.0


# --- pretty printing ----------------------------------------------------------------------------

def test_repr_pretty_calls(sample):
    printer = RecordingPrinter()
    assert sample._repr_pretty_(printer, False) is None
    assert printer.calls == [
        ("group", 4, "Values({", "})"),
        ("enter",),
        ("breakable", ""),
        ("text", "Poly(q_0): 1"),
        ("text", ","), ("breakable", " "),
        ("text", "Poly(q_2): 0.25"),
        ("text", ","), ("breakable", " "),
        ("text", "Poly(q_5): -3"),
        ("breakable", ""),
        ("exit", None, None, None),
    ]
    assert [line.strip() for line in printer.out.split("\n")] == [
        "Values({", "Poly(q_0): 1,", "Poly(q_2): 0.25,", "Poly(q_5): -3", "})"]


def test_repr_pretty_default_separator_is_not_passed(sample):
    seen = []

    class Printer(RecordingPrinter):
        def breakable(self, *args):
            seen.append(args)

    sample._repr_pretty_(Printer(), False)
    assert seen == [("",), (), (), ("",)]


def test_repr_pretty_fits_equals_repr(sample):
    class OneLine(RecordingPrinter):
        def breakable(self, sep=" "):
            self.calls.append(("breakable", sep))
            self.out += sep

    printer = OneLine()
    sample._repr_pretty_(printer, False)
    assert printer.out == repr(sample)


def test_repr_pretty_cycle(sample):
    printer = RecordingPrinter()
    sample._repr_pretty_(printer, True)
    assert printer.calls == [("text", "Values(...)")]


@pytest.mark.parametrize("cycle", [0, 1, None, "yes"])
def test_repr_pretty_cycle_must_be_bool(sample, cycle):
    with pytest.raises(TypeError):
        sample._repr_pretty_(RecordingPrinter(), cycle)


def test_repr_pretty_printer_errors_pass_through(sample):
    class Broken(RecordingPrinter):
        def text(self, s):
            raise ZeroDivisionError("printer")

    with pytest.raises(ZeroDivisionError, match="printer"):
        sample._repr_pretty_(Broken(), False)


# --- random records against a dict oracle ---------------------------------------------------------

@pytest.mark.parametrize("seed", range(5))
def test_random_records(seed):
    rng = random.Random(seed)
    gen = VariableGenerator()
    n = rng.randint(0, 30)
    x = gen.array("Real", n) if n else []
    slots = [rng.choice([NAN, INF, -INF, 0.0, rng.uniform(-5, 5), float(rng.randint(-3, 3))])
             for _ in range(rng.randint(0, n))]
    v = make_values(gen, slots)
    oracle = {i: s for i, s in enumerate(slots) if math.isfinite(s)}
    assert len(v) == len(oracle)
    assert [k.id for k in v] == sorted(oracle)
    assert list(v.values()) == [oracle[i] for i in sorted(oracle)]
    for i in range(n):
        assert (x[i] in v) is (i in oracle)
        if i in oracle:
            assert v[x[i]] == oracle[i]


# --- the direct lookup: the same answers and errors as the bound __getitem__ ---------------------

@pytest.mark.parametrize("i", [0, 2, 5])
def test_lookup_matches_the_bound_method(sample, q, i):
    direct = sample[q[i]]
    assert type(direct) is float
    assert direct == sample.__getitem__(q[i]) == {0: 1.0, 2: 0.25, 5: -3.0}[i]


def test_lookup_keeps_the_sign_of_zero(gen):
    x = gen.array("Binary", 2)
    values = make_values(gen, [-0.0, 0.0])
    assert math.copysign(1.0, values[x[0]]) == -1.0 and math.copysign(1.0, values[x[1]]) == 1.0


def failure_of(action):
    with pytest.raises(Exception) as info:
        action()
    return type(info.value), str(info.value)


@pytest.mark.parametrize(
    "key",
    [
        lambda q: q[1],  # no value
        lambda q: q[3],  # infinite slot
        lambda q: 2 * q[0],
        lambda q: q[0] + q[2],
        lambda q: q[0] * q[2],
        lambda q: q[0] - q[0],
        lambda q: VariableGenerator().array("Binary", 6)[0],
        lambda q: 3,
        lambda q: None,
        lambda q: 1.5,
        lambda q: "q_0",
    ],
)
def test_other_keys_fail_as_the_bound_method_does(sample, q, key):
    k = key(q)
    direct = failure_of(lambda: sample[k])
    assert direct == failure_of(lambda: sample.__getitem__(k))
    assert direct[0] in (KeyError, TypeError)
