"""The Python class ConstraintList: construction, indexing, iteration, the list methods, joining,
weight scaling, the built-in sum, text forms and docstrings. Elements are shared: what goes in
comes back as the same Constraint object."""

import copy
import warnings

import pytest

import orvane
from orvane import Constraint, ConstraintList, VariableGenerator

SUM_HINT = "orvane.sum() is recommended instead of built-in sum() for concatenating ConstraintList"


@pytest.fixture
def cs():
    """Three constraints made by separate constructor calls."""
    gen = VariableGenerator()
    q = gen.array("Binary", 3)
    return [Constraint(q[k], le=1, penalty=q[k], label=f"c{k}") for k in range(3)]


@pytest.fixture
def lst(cs):
    return ConstraintList(cs)


def same(a, b):
    return len(a) == len(b) and all(x is y for x, y in zip(a, b))


def recorded(func):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = func()
    return result, [(w.category, str(w.message)) for w in caught]


# --- construction ------------------------------------------------------------------------------------

@pytest.mark.parametrize("make", [list, tuple, lambda cs: (c for c in cs), lambda cs: ConstraintList(cs), iter])
def test_construction_shares_the_constraints(cs, make):
    assert same(ConstraintList(make(cs)), cs)
    assert same(ConstraintList(arg=make(cs)), cs)


def test_empty_and_refused_construction(cs):
    assert len(ConstraintList()) == 0
    with pytest.raises(TypeError, match="^argument must be a sequence of Constraint$"):
        ConstraintList([cs[0], 5])
    with pytest.raises(TypeError, match="^argument must be an iterable of Constraint object$"):
        ConstraintList(x for x in [cs[0], 5])
    with pytest.raises(TypeError):
        ConstraintList(5)


# --- indexing and iteration ----------------------------------------------------------------------------

def test_indexing(lst, cs):
    assert lst[0] is cs[0] and lst[-1] is cs[2] and lst[-3] is cs[0]
    for bad in (3, -4):
        with pytest.raises(IndexError, match="^list index out of range$"):
            lst[bad]
        with pytest.raises(IndexError, match="^list index out of range$"):
            lst[bad] = cs[0]
    with pytest.raises(TypeError):
        lst[0:2]
    lst[-1] = cs[0]
    assert lst[2] is cs[0]


def test_iteration(lst, cs):
    it = iter(lst)
    assert iter(it) is it
    assert [c for c in it] == cs and all(a is b for a, b in zip(lst, cs))
    with pytest.raises(StopIteration):
        next(it)


def test_iterator_survives_a_shrinking_list(lst):
    it = iter(lst)
    next(it)
    lst.clear()
    with pytest.raises(StopIteration):
        next(it)


def test_membership_falls_back_to_iteration(lst, cs):
    assert cs[1] in lst


# --- list methods ------------------------------------------------------------------------------------------

def test_insert_clamps_the_position(lst, cs):
    extra = cs[0] * 2
    lst.insert(-1, extra)
    assert lst[0] is extra
    lst.insert(100, extra)
    assert lst[len(lst) - 1] is extra
    lst.insert(index=1, value=extra)
    assert lst[1] is extra


def test_pop(lst, cs):
    with pytest.raises(IndexError, match="^pop index out of range$"):
        lst.pop(-1)
    with pytest.raises(IndexError, match="^pop index out of range$"):
        lst.pop(3)
    assert lst.pop(0) is cs[0]
    assert lst.pop() is cs[2]
    assert lst.pop(index=None) is cs[1]
    with pytest.raises(IndexError, match="^pop from empty list$"):
        lst.pop()


def test_remove_count_and_index_look_for_the_same_object(lst, cs):
    twin = ConstraintList(copy.deepcopy(lst))[1]
    assert twin == cs[1] and twin is not cs[1]
    with pytest.raises(ValueError, match=r"^ConstraintList.remove\(x\): x not in ConstraintList$"):
        lst.remove(twin)
    with pytest.raises(ValueError, match=r"is not in ConstraintList$") as info:
        lst.index(twin)
    assert str(info.value) == f"{twin} is not in ConstraintList"
    lst.append(cs[1])
    assert lst.count(cs[1]) == 2 and lst.count(twin) == 0
    assert lst.index(cs[1]) == 1
    assert lst.index(cs[1], 2) == 3
    assert lst.index(cs[0], -5) == 0
    assert lst.index(value=cs[1], start=0, end=2) == 1
    with pytest.raises(ValueError):
        lst.index(cs[1], 2, 1)
    lst.remove(cs[1])
    assert same(lst, [cs[0], cs[2], cs[1]])


def test_extend_reverse_clear_copy(lst, cs):
    with pytest.raises(TypeError, match=r"^ConstraintList.extend\(x\): x must be a list of Constraint$"):
        lst.extend([cs[0], 1])
    assert same(lst, cs)
    with pytest.raises(TypeError):
        lst.extend(c for c in cs)
    lst.extend(lst)
    assert same(lst, cs + cs)
    lst.reverse()
    assert same(lst, (cs + cs)[::-1])
    shallow, also = lst.copy(), copy.copy(lst)
    assert same(shallow, lst) and same(also, lst) and shallow is not lst
    lst.clear()
    assert len(lst) == 0 and len(shallow) == 6


def test_deep_copy_makes_new_equal_constraints(lst):
    deep = copy.deepcopy(lst)
    assert deep == lst
    assert all(a is not b for a, b in zip(deep, lst))
    assert lst.__deepcopy__(None) == lst
    deep[0].weight = 7
    assert lst[0].weight == 1.0


# --- comparison, joining, scaling ----------------------------------------------------------------------

def test_equality(lst, cs):
    assert lst == ConstraintList(lst) and not (lst != ConstraintList(lst))
    assert lst != ConstraintList(cs[:2])
    assert (lst == cs) is False
    assert lst != ConstraintList([cs[0], cs[1], cs[2] * 2])


def test_joining(lst, cs):
    extra = cs[0] * 3
    assert same(lst + extra, cs + [extra])
    assert same(extra + lst, cs + [extra])
    assert same(lst + ConstraintList([extra]), cs + [extra])
    same_object = lst
    lst += extra
    assert lst is same_object and same(lst, cs + [extra])
    lst += ConstraintList([extra])
    assert same(lst, cs + [extra, extra])
    doubled = ConstraintList(cs)
    doubled += doubled
    assert same(doubled, cs + cs)
    with pytest.raises(TypeError):
        lst + 5
    with pytest.raises(ValueError, match=r"unsupported operand type\(s\) for \+: 'int'"):
        5 + lst


def test_builtin_sum_of_lists(cs):
    a, b = ConstraintList(cs[:2]), ConstraintList(cs[2:])
    total, caught = recorded(lambda: sum([a, b]))
    assert same(total, cs)
    assert caught == [(FutureWarning, SUM_HINT)]


def test_scaling(lst, cs):
    doubled = lst * 2
    assert [c.weight for c in doubled] == [2.0] * 3 and [c.weight for c in cs] == [1.0] * 3
    assert all(a is not b for a, b in zip(doubled, cs))
    assert [c.weight for c in 4 * lst] == [4.0] * 3
    assert [c.weight for c in lst / 4] == [0.25] * 3
    same_object = lst
    lst *= 2
    assert lst is same_object and [c.weight for c in cs] == [2.0] * 3
    lst /= 4
    assert [c.weight for c in cs] == [0.5] * 3
    with pytest.raises(ValueError, match="penalty weight cannot be set to a negative value"):
        lst * -1
    with pytest.raises(TypeError):
        lst * "a"


def test_array_priority():
    assert ConstraintList.__array_priority__ == 10


# --- text forms ----------------------------------------------------------------------------------------------

def many(n):
    x = VariableGenerator().array("Binary", n)
    return orvane.less_equal(x, 1, "c", axis=())


def test_text_forms_of_a_short_list():
    lst = many(2)
    assert str(lst) == "[c0: q_0 <= 1 (weight: 1),\n c1: q_1 <= 1 (weight: 1)]"
    assert repr(lst) == ('ConstraintList([Constraint({conditional: q_0 <= 1, weight: 1, label: "c0"}),\n'
                         '                Constraint({conditional: q_1 <= 1, weight: 1, label: "c1"})])')
    assert lst._repr_latex_() == (r"$\displaystyle \begin{array}{l}\text{c0}\colon\ q_0 \le 1\ (\text{weight}\colon\ 1)"
                                  r"\\\text{c1}\colon\ q_1 \le 1\ (\text{weight}\colon\ 1)\end{array}$")
    assert str(ConstraintList()) == "[]" and repr(ConstraintList()) == "ConstraintList([])"


def test_long_lists_are_shortened(restore_print_options):
    lst = many(101)
    lines = str(lst).split("\n")
    assert len(lines) == 101
    assert lines[49].startswith(" c49:") and lines[50] == " ...," and lines[51].startswith(" c51:")
    assert len(str(many(100)).split("\n")) == 100
    latex = many(11)._repr_latex_()
    assert latex.count(r"\\") == 10 and r"\\\vdots\\" in latex and r"\text{c5}" not in latex
    orvane.set_printoptions(constraintlist_threshold=1)
    assert str(many(3)) == "[c0: q_0 <= 1 (weight: 1),\n ...,\n c2: q_2 <= 1 (weight: 1)]"
    orvane.set_printoptions(full_print=True)
    assert len(str(many(101)).split("\n")) == 101


# --- docstrings --------------------------------------------------------------------------------------------

def test_docstrings():
    index = ConstraintList.index.__doc__
    sections = index.split(".. admonition:: Overload ")
    assert "End index." not in sections[2] and "* end (int): End index." in sections[3]
    assert "Return the index of the first occurrence of a constraint." in index
    radd = ConstraintList.__radd__.__doc__
    assert "Give a new constraint list that holds the constraints of both sides." in radd
    assert "memo (object): Dictionary that :func:`copy.deepcopy` uses. Defaults to ``None``." in (
        ConstraintList.__deepcopy__.__doc__)
    assert ConstraintList.__doc__ == "List-like container of :class:`~orvane.Constraint` objects."
