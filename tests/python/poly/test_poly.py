"""The Python class Poly: construction, operators, conversions, text forms, iteration,
variable properties, substitution and predicates."""

import itertools
import math
import random
import warnings

import numpy as np
import pytest

import orvane
from orvane import Poly, VariableGenerator
from support.polys import stored_terms, value_at


@pytest.fixture
def xyz(gen):
    return gen.scalar("Binary"), gen.scalar("Binary"), gen.scalar("Binary")


# --- construction --------------------------------------------------------------------------------

@pytest.mark.parametrize("arg, expected", [
    (0.0, {}), (1e-11, {}), (-1e-10, {}), (2e-10, {(): 2e-10}), (3, {(): 3.0}), (True, {(): 1.0}),
    (np.float32(0.5), {(): 0.5}), (-2.5, {(): -2.5}),
])
def test_constant_constructor(arg, expected):
    assert stored_terms(Poly(arg)) == expected


def test_empty_constructor_is_zero():
    p = Poly()
    assert len(p) == 0 and p == 0 and p.degree() == -1


def test_constructor_from_variable_and_constant_poly(gen, xyz):
    x = xyz[0]
    v = x.as_variable()
    p = Poly(v)
    assert stored_terms(p) == {(v.id,): 1.0}
    assert p == x
    assert stored_terms(Poly(Poly(4.0))) == {(): 4.0}


@pytest.mark.parametrize("bad", [None, "a", [1, 2]])
def test_constructor_refuses(bad):
    with pytest.raises(TypeError):
        Poly(bad)


def test_constructor_refuses_non_constant_poly(xyz):
    with pytest.raises(TypeError):
        Poly(xyz[0] + 1)


# --- arithmetic against a reference -------------------------------------------------------------

def random_poly(rng, variables, n_terms=5, degree=3):
    p = Poly()
    for _ in range(n_terms):
        term = Poly(rng.choice([-3, -1.5, 1, 2, 0.25]))
        for _ in range(rng.randint(0, degree)):
            term = term * rng.choice(variables)
        p = p + term
    return p


DOMAINS = {"Binary": [0, 1], "Ising": [-1, 1], "Integer": [-2, -1, 0, 1, 3], "Real": [-1.5, 0.0, 0.5, 2.0]}


@pytest.mark.parametrize("vtype", list(DOMAINS))
@pytest.mark.parametrize("seed", range(6))
def test_operators_match_pointwise_reference(vtype, seed):
    rng = random.Random(seed)
    gen = VariableGenerator()
    variables = [gen.scalar(vtype) for _ in range(4)]
    ids = [v.id for v in variables]
    a, b = random_poly(rng, variables), random_poly(rng, variables)
    c = rng.choice([-2.0, 0.5, 3])
    results = {
        "a+b": (a + b, lambda A, B: A + B), "a-b": (a - b, lambda A, B: A - B), "a*b": (a * b, lambda A, B: A * B),
        "a+c": (a + c, lambda A, B: A + c), "c+a": (c + a, lambda A, B: c + A), "a-c": (a - c, lambda A, B: A - c),
        "c-a": (c - a, lambda A, B: c - A), "a*c": (a * c, lambda A, B: A * c), "c*a": (c * a, lambda A, B: c * A),
        "a/c": (a / c, lambda A, B: A / c), "-a": (-a, lambda A, B: -A), "+a": (+a, lambda A, B: A),
        "a**2": (a**2, lambda A, B: A * A), "a**3": (a**3, lambda A, B: A**3), "a**0": (a**0, lambda A, B: 1.0),
        "a&b": (a & b, lambda A, B: A * B), "a|b": (a | b, lambda A, B: A + B - A * B),
        "a^b": (a ^ b, lambda A, B: A + B - 2 * A * B), "~a": (~a, lambda A, B: 1 - A),
    }
    for point_values in itertools.islice(itertools.product(DOMAINS[vtype], repeat=4), 0, None, 3):
        point = dict(zip(ids, point_values))
        A, B = value_at(a, point), value_at(b, point)
        for name, (poly, ref) in results.items():
            assert value_at(poly, point) == pytest.approx(ref(A, B), rel=1e-9, abs=1e-9), name


@pytest.mark.parametrize("op", ["+=", "-=", "*=", "&=", "|=", "^="])
def test_in_place_operators_keep_identity_and_match_plain(xyz, op):
    x, y, z = xyz
    p = x + 2 * y
    alias = p
    expected = {"+=": p + z, "-=": p - z, "*=": p * z, "&=": p & z, "|=": p | z, "^=": p ^ z}[op]
    exec(f"p {op} z")
    assert p is alias
    assert p == expected


def test_in_place_division_returns_a_copy(xyz):
    x = xyz[0]
    p = 4 * x + 2
    q = p
    q /= 2
    assert q is not p
    assert p == 2 * x + 1 and q == 2 * x + 1


def test_in_place_add_shares_object(xyz):
    p = xyz[0] + 0
    q = p
    q += 1
    assert q is p and p == xyz[0] + 1


@pytest.mark.parametrize("operand", [True, np.int64(1), 1])
def test_number_operand_kinds(xyz, operand):
    x = xyz[0]
    assert x + operand == x + 1
    assert operand + x == x + 1


def test_large_int_is_refused(xyz):
    with pytest.raises(TypeError):
        xyz[0] + 10**400


@pytest.mark.parametrize("expr", [
    "x + v", "2 / x", "x / y", "x + [1, 2]", "x < y", "x ** 2.0", "x ** 2**31", "pow(x, 2, 3)", "x & 1", "1 & x",
])
def test_refused_operands_raise_type_error(xyz, expr):
    x, y, _ = xyz
    v = y.as_variable()
    with pytest.raises(TypeError):
        eval(expr)


def test_comparison_with_other_kinds_is_identity(xyz):
    x = xyz[0]
    assert (x == "a") is False and (x != "a") is True


def test_equality_tolerance_and_allocators(xyz):
    one = Poly(1)
    assert one == 1 + 5e-11
    assert not (one == 1 + 1e-9)
    other = VariableGenerator().scalar("Binary")
    with pytest.raises(ValueError, match="^arithmetic operation between polynomials with different variable allocator is invalid$"):
        _ = xyz[0] == other
    with pytest.raises(ValueError, match="different variable allocator"):
        xyz[0] + other


def test_failed_in_place_operation_leaves_self_unchanged(xyz):
    x, y, _ = xyz
    p = x + y
    before = p.as_dict()
    other = VariableGenerator().scalar("Binary")
    for op in ("p += other", "p *= other", "p -= other", "p |= other", "p ^= other"):
        with pytest.raises(ValueError):
            exec(op)
        assert p.as_dict() == before


def test_binary_logic_identities(xyz):
    x, y, _ = xyz
    assert (x & x) == x and (x | x) == x and len(x ^ x) == 0
    assert ~~x == x
    assert stored_terms((2 * x) & (3 * y)) == {tuple(sorted((x.id, y.id))): 6.0}


@pytest.mark.parametrize("b, and_, or_, xor", [(True, "p", "1", "1-p"), (False, "0", "p", "p")])
def test_logic_with_booleans(xyz, b, and_, or_, xor):
    x, y, _ = xyz
    p = x + 2 * y
    expected = {"p": p, "1": Poly(1), "0": Poly(), "1-p": 1 - p}
    for result in (p & b, b & p):
        assert result == expected[and_]
    for result in (p | b, b | p):
        assert result == expected[or_]
    for result in (p ^ b, b ^ p):
        assert result == expected[xor]


def test_and_false_keeps_allocator(xyz):
    x, y, _ = xyz
    zero = x & False
    assert len(zero) == 0
    other = VariableGenerator().scalar("Binary")
    with pytest.raises(ValueError):
        zero + other  # the allocator is still x's


def test_division_by_zero_follows_ieee(xyz):
    x = xyz[0]
    r = (2 * x - 3) / 0
    assert sorted(r.as_dict().values()) == [-math.inf, math.inf]


def product_operands(kind, n=24, seed=3):
    """Two polynomials whose product is a term map of about 12,000 terms over n Binary variables,
    large enough to be cut into chunks: sums that cancel (halves) and sums that round (tenths)."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array("Binary", n)
    halves = x @ np.triu(rng.integers(-3, 4, (n, n)) * 0.5, 1) @ x + rng.integers(-3, 4, n) @ x
    tenths = rng.integers(-3, 4, n) * 0.1 @ x + 0.3
    if kind == "quadratic times quadratic":
        return halves, x @ np.triu(rng.integers(-3, 4, (n, n)) * 0.1, 1) @ x + tenths
    return halves * (rng.integers(-3, 4, n) * 0.25 @ x), tenths


@pytest.mark.parametrize("kind", ["quadratic times quadratic", "cubic times linear"])
def test_products_have_one_order_and_sums_on_every_thread_count(kind, restore_threads):
    """A product's terms merge in the order and with the sums of one thread, whether it is cut
    into chunks or not."""
    a, b = product_operands(kind)
    forms = []
    for threads in (1, 2, 3, 0):
        orvane.set_num_threads(threads)
        forms.append([(key, c.hex()) for key, c in (a * b).as_dict().items()])
    assert len(forms[0]) > 10000
    assert all(form == forms[0] for form in forms)


# --- length, power, conversions -----------------------------------------------------------------

def test_len(xyz):
    x, y, _ = xyz
    assert [len(Poly()), len(Poly(3)), len(x + y + 1)] == [0, 1, 3]


def test_power(xyz):
    x, y, _ = xyz
    assert Poly() ** 0 == 1 and (x + y) ** 0 == 1
    with pytest.raises(ValueError, match="^exponent value must be greater than or equal to 0$"):
        x ** -1
    p = x + y
    q = p
    q **= 2
    assert q is p and p == (x + y) * (x + y)


@pytest.mark.parametrize("value, as_int", [(2.7, 2), (-2.7, -2), (0.0, 0), (3e10, 30000000000), (2.0**70, 2**70)])
def test_int_conversion_is_exact(value, as_int):
    assert int(Poly(value)) == as_int
    assert Poly(value).__index__() == as_int


@pytest.mark.parametrize("value, error", [(math.nan, ValueError), (math.inf, OverflowError), (-math.inf, OverflowError)])
def test_int_of_non_finite_constant_raises(value, error):
    p = Poly(1) * value if not math.isnan(value) else Poly(1) * value
    with pytest.raises(error):
        int(p)


def test_number_conversions(xyz):
    x = xyz[0]
    assert float(Poly()) == 0.0 and float(Poly(2.5)) == 2.5
    for f in (int, float):
        with pytest.raises(ValueError, match="^only constant Poly can be converted to a number value$"):
            f(x)
    assert [10, 20, 30][Poly(1)] == 20


@pytest.mark.parametrize("value, expected", [(None, False), (1.0, True), (1.00000000005, True)])
def test_bool(value, expected):
    assert bool(Poly() if value is None else Poly(value)) is expected


@pytest.mark.parametrize("value", [2.0, 0.5])
def test_bool_refuses(value, xyz):
    for p in (Poly(value), xyz[0]):
        with pytest.raises(ValueError, match="^only constant Poly with 0 or 1 can be converted to a bool value$"):
            bool(p)


# --- text forms -----------------------------------------------------------------------------------

def test_text_forms(gen):
    x = gen.scalar("Binary", name="x")
    p = 2 * x + 1
    assert str(p) == "2 x + 1"
    assert repr(p) == "Poly(2 x + 1)"
    assert p._repr_latex_().startswith("$\\displaystyle ") and p._repr_latex_().endswith("$")
    assert str(Poly()) == "0"


# --- iteration ------------------------------------------------------------------------------------

def test_iteration(xyz):
    x, y, _ = xyz
    assert list(Poly()) == []
    assert list(Poly(5)) == [((), 5.0)]
    (vars_, c), = list(x * y)
    assert c == 1.0 and [v.id for v in vars_] == sorted([x.id, y.id])
    p = x + 2 * y + 3
    assert [(tuple(v.id for v in vs), c) for vs, c in p] == [((x.id,), 1.0), ((y.id,), 2.0), ((), 3.0)]


def test_iterator_outlives_poly_and_stays_exhausted(xyz):
    x, y, _ = xyz
    p = x + y
    it = iter(p)
    del p
    assert len(list(it)) == 2
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(StopIteration):
        next(it)


def test_changing_poly_while_iterating_is_safe(xyz):
    x, y, z = xyz
    p = x + y + z
    seen = []
    for vs, c in p:
        seen.append(c)
        p += 10 * x * y * z  # the loop walks the terms as they were when it started
        p *= 3
    assert len(seen) == 3


# --- variable properties --------------------------------------------------------------------------

def test_single_variable_properties(gen):
    n = gen.scalar("Integer", bounds=(0, 5), name="n")
    assert (n.id, n.type, n.name, n.lower_bound, n.upper_bound) == (0, orvane.VariableType.Integer, "n", 0.0, 5.0)
    n.name = "a"
    n.name = "b"
    assert n.name == "b" and n.as_variable().name == "b"
    n.lower_bound = None
    assert n.lower_bound is None
    with pytest.raises(ValueError):
        n.lower_bound = 10
    assert n.lower_bound is None
    assert (n * (1.0 + 5e-11)).id == n.id


@pytest.mark.parametrize("expr", ["2 * x", "x + 1", "x * y", "Poly(1)"])
def test_single_variable_properties_refuse_polynomials(xyz, expr):
    x, y, _ = xyz
    p = eval(expr)
    for attr in ("id", "type", "name", "lower_bound", "upper_bound"):
        with pytest.raises(RuntimeError, match="^Not a single variable but a polynomial or constant$"):
            getattr(p, attr)
    with pytest.raises(RuntimeError):
        p.as_variable()


def test_variables_are_sorted_by_id(xyz):
    x, y, _ = xyz
    assert [v.id for v in (y + x).variables] == [x.id, y.id]
    assert Poly(3).variables == []


# --- substitution ---------------------------------------------------------------------------------

def test_substitute_values_and_polys(xyz):
    x, y, z = xyz
    p = 3 * x * y + 2 * z + 1
    assert p.substitute({x: 1}) == 3 * y + 2 * z + 1
    assert p.substitute({x.as_variable(): 0, z: 1}) == Poly(3)
    assert p.substitute({x: y + 1}) == 3 * (y + 1) * y + 2 * z + 1
    assert p.substitute({}) == p


def test_substitute_errors(xyz):
    x, y, _ = xyz
    p = x + y
    with pytest.raises(TypeError, match="^key must be a single variable$"):
        p.substitute({x + y: 1})
    with pytest.raises(TypeError):
        p.substitute(5)
    with pytest.raises(TypeError):
        p.substitute({x: "a"})
    with pytest.raises(AttributeError):
        p.substitute([1, 2])
    other = VariableGenerator().scalar("Binary")
    with pytest.raises(ValueError, match="different variable allocator"):
        p.substitute({other: 1})


def test_substitute_out_of_domain_warns(xyz):
    x, y, _ = xyz
    with pytest.warns(Warning, match=r"Substituting variable .* with 2 is out of bounds\."):
        assert (x + y).substitute({x: 2}) == y + 2


def substituted_point(mapping, point):
    """The point with each key's variable at the value of its replacement at `point`."""
    result = dict(point)
    for key, value in mapping.items():
        result[key.id] = value_at(value, point) if isinstance(value, Poly) else float(value)
    return result


def mixed_quadratic(n, seed, sparse_ids=True):
    """A quadratic over Binary, Integer and Ising variables, pairs first met in random order, and
    a mapping that fixes half the Binary variables: numbers, polynomials and zeros mixed."""
    rng = np.random.default_rng(seed)
    g = VariableGenerator()
    x = g.array("Binary", n)
    z = g.array("Integer", 3, bounds=(-2, 5))
    s = g.array("Ising", 2)
    rows, cols = rng.integers(0, n, 3 * n).tolist(), rng.integers(0, n, 3 * n).tolist()
    p = (x.take(rows) * x.take(cols) * rng.integers(-3, 4, 3 * n)).sum() + (x * rng.uniform(-1, 1, n)).sum()
    p += z[0] * z[0] + 2 * z[1] * x[0] + s[0] * s[1] + 1.5
    mapping = {}
    for k, i in enumerate(rng.permutation(n)[: n // 2].tolist()):
        kind = k % 4
        if kind == 0:
            mapping[x[i]] = float(rng.integers(0, 2))
        elif kind == 1:
            mapping[x[i]] = 1 - x[int(rng.integers(0, n))]
        elif kind == 2:
            mapping[x[i]] = 0
        else:
            mapping[x[i]] = x[int(rng.integers(0, n))] * 2 + s[0] - 0.5
    mapping[z[1]] = z[2] - 1
    return g, p, mapping


@pytest.mark.parametrize("n", [20, 4000])
@pytest.mark.parametrize("numbers_only", [False, True])
def test_substitute_mixed_numbers_and_polys_against_points(n, numbers_only):
    # 4000 variables: the large result expands in chunks on the pool.
    g, p, mapping = mixed_quadratic(n, seed=n)
    if numbers_only:
        mapping = {key: value for key, value in mapping.items() if not isinstance(value, Poly)}
    result = p.substitute(mapping)
    if numbers_only:
        assert not {key.id for key in mapping} & {v.id for v in result.variables}
    rng = np.random.default_rng(1)
    for _ in range(5):
        point = {}
        for v in g.variables:
            point[v.id] = {"Binary": lambda: float(rng.integers(0, 2)), "Ising": lambda: float(rng.choice([-1, 1])),
                           "Integer": lambda: float(rng.integers(-2, 6))}[str(v.type).split(".")[-1]]()
        assert value_at(result, point) == pytest.approx(value_at(p, substituted_point(mapping, point)), abs=1e-9)


@pytest.mark.parametrize("n", [12, 40])
def test_substitute_numbers_against_sympy(n):
    import sympy  # a second to import: only in the test process that runs this

    g, p, mapping = mixed_quadratic(n, seed=n + 1)
    numbers = {key: value for key, value in mapping.items() if not isinstance(value, Poly)}
    result = p.substitute(numbers)
    fixed = {key.id for key in numbers}
    assert not fixed & {v.id for v in result.variables}
    # Against sympy on the same terms.
    symbols = {v.id: sympy.Symbol(f"v{v.id}") for v in g.variables}
    def as_sympy(q):
        # One sum of all the terms: adding them one by one rebuilds the sum at every term.
        terms = (sympy.Float(c) * sympy.Mul(*(symbols[i] for i in ids)) for ids, c in q.as_dict().items())
        return sympy.expand(sympy.Add(*terms))
    expected = as_sympy(p).subs({symbols[key.id]: value for key, value in numbers.items()}, simultaneous=True)
    assert sympy.simplify(sympy.expand(expected) - as_sympy(result)) == 0


@pytest.mark.parametrize("n", [30, 300])
def test_substitute_numbers_merges_the_reduced_terms_in_the_order_they_are_met(n):
    # A sum of one-term polynomials: each reduced term joins the result's terms where it is first
    # met and equal terms add up in that order, whatever the size (300 variables: a large source
    # in the sparse form).
    g = VariableGenerator()
    x = g.array("Real", n)
    rng = np.random.default_rng(n)
    p = x @ rng.uniform(-1, 1, (n, n)) @ x + (x * rng.uniform(-1, 1, n)).sum() + 0.25
    fixed = {int(i): float(v) for i, v in zip(rng.permutation(n)[: n // 2], rng.uniform(-2, 2, n // 2))}
    result = p.substitute({x[i]: v for i, v in fixed.items()})
    expected = {}
    for ids, c in p.as_dict().items():
        for i in ids:
            if i in fixed:
                c *= fixed[i]
        key = tuple(i for i in ids if i not in fixed)
        expected[key] = expected.get(key, 0.0) + c
    expected = {key: c for key, c in expected.items() if abs(c) > 1e-10}
    assert list(stored_terms(result).items()) == list(expected.items())


# --- predicates and dict form -------------------------------------------------------------------

@pytest.mark.parametrize("expr, number, linear, quadratic, degree", [
    ("Poly()", True, True, True, -1), ("Poly(3)", True, True, True, 0), ("2 * x + 3", False, True, True, 1),
    ("x * y", False, False, True, 2), ("x * y * z", False, False, False, 3),
])
def test_predicates(xyz, expr, number, linear, quadratic, degree):
    x, y, z = xyz
    p = eval(expr)
    assert (p.is_number(), p.is_linear(), p.is_quadratic(), p.degree()) == (number, linear, quadratic, degree)


def test_as_dict(gen):
    x, y = gen.scalar("Binary"), gen.scalar("Binary")
    p = 3 * x - 2 * x * y + 5
    assert p.as_dict() == {(0,): 3.0, (0, 1): -2.0, (): 5.0}
    assert list(p.as_dict()) == [(0,), (0, 1), ()]
    assert p.asdict() == p.as_dict()


def test_poly_keys_use_identity_hash(xyz):
    x = xyz[0]
    p, q = x + 1, x + 1
    d = {p: 1.0, q: 2.0}
    assert len(d) == 2


# --- numpy interplay ------------------------------------------------------------------------------

def test_array_priority():
    assert Poly.__array_priority__ == 10


# --- docstrings -----------------------------------------------------------------------------------

def test_docstrings():
    assert "Raises:\n        ValueError: The exponent is negative." in Poly.__pow__.__doc__ or \
        "Raises:\n    ValueError: The exponent is negative." in Poly.__pow__.__doc__
    assert Poly.asdict.__doc__.split("\n")[2] == "alias of :meth:`~orvane.Poly.as_dict`"
    doc = Poly.substitute.__doc__
    assert "    mapping (" in doc and "Key-value pairs of variables and replacement values.\n        Each value can be a number or another polynomial." in doc
    assert "self" not in doc.split("Args:")[1]
    assert "http" not in "".join(getattr(Poly, n).__doc__ or "" for n in dir(Poly) if not n.startswith("_")) 


# --- operators with numpy arrays ------------------------------------------------------------------

NUMERIC_DTYPES = ["int64", "int32", "int16", "int8", "uint64", "uint32", "uint16", "uint8", "bool", "float64", "float32"]


@pytest.mark.parametrize("dtype", NUMERIC_DTYPES)
@pytest.mark.parametrize("op", ["+", "-", "*"])
def test_poly_with_numeric_array_matches_elementwise(xyz, dtype, op):
    x, y, _ = xyz
    p = 2 * x + y - 1
    a = np.array([[0, 1, 2], [3, 1, 0]]).astype(dtype)
    forward, reflected = eval(f"p {op} a"), eval(f"a {op} p")
    assert isinstance(forward, orvane.PolyArray) and isinstance(reflected, orvane.PolyArray)
    for row, frow, rrow in zip(a.tolist(), forward.to_list(), reflected.to_list()):
        for v, f, r in zip(row, frow, rrow):
            v = float(v)
            assert f == eval(f"p {op} v") and r == eval(f"v {op} p")


def test_poly_divided_by_array(xyz):
    x = xyz[0]
    r = (4 * x) / np.array([2.0, 4.0, 0.5])
    assert [e == 4 * x / d for e, d in zip(r.to_list(), [2.0, 4.0, 0.5])] == [True] * 3
    with pytest.raises(TypeError):
        np.array([1.0, 2.0]) / x


def test_poly_with_strided_and_broadcast_arrays(xyz):
    x = xyz[0]
    base = np.arange(12).reshape(3, 4)
    for a in (base.T, base[::-1, ::2], np.broadcast_to(np.arange(3), (2, 3)), np.array(5)):
        r = x * a
        expected = np.vectorize(lambda v: str(x * float(v)), otypes=[object])(a)
        got = r.to_list()
        if a.ndim == 0:
            assert str(got) == expected.item()
        else:
            assert np.array([[str(e) for e in row] for row in got] if a.ndim == 2 else [str(e) for e in got]).tolist() == expected.tolist()


def test_poly_with_empty_and_zero_dimensional_arrays(xyz):
    x = xyz[0]
    assert (x + np.zeros((2, 0))).to_list() == []
    assert (x + np.array(2.0)).to_list() == x + 2


@pytest.mark.parametrize("dtype, message", [
    (np.float16, "incompatible with float16 tensor"),
    (np.complex128, "incompatible with dtype code 5 tensor"),
])
def test_unsupported_array_dtypes(xyz, dtype, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        xyz[0] + np.array([1, 2], dtype=dtype)


def test_in_place_with_array_rebinds(xyz):
    x = xyz[0]
    p = x + 0
    p += np.array([1, 2])
    assert isinstance(p, orvane.PolyArray)
    q = x + 0
    alias = q
    q += np.array(2.0)  # a 0-d array is a number in the converting pass
    assert q is alias and q == x + 2


@pytest.mark.parametrize("op, true_value, false_value", [
    ("&", lambda p: p, lambda p: Poly()), ("|", lambda p: Poly(1), lambda p: p), ("^", lambda p: 1 - p, lambda p: p),
])
def test_poly_with_bool_arrays(xyz, op, true_value, false_value):
    x, y, _ = xyz
    p = x + 2 * y
    mask = np.array([True, False])
    for r in (eval(f"p {op} mask"), eval(f"mask {op} p")):
        first, second = r.to_list()
        assert first == true_value(p) and second == false_value(p)
    assert eval(f"p {op} np.zeros((2, 0), dtype=bool)").to_list() == []
    assert eval(f"p {op} np.array(True)").to_list() == true_value(p)


def test_bool_array_result_is_independent_of_poly(xyz):
    x = xyz[0]
    p = x + 0
    r = p & np.array([True, True])
    p += 1
    assert [e == x for e in r.to_list()] == [True, True]


def test_bool_list_is_refused(xyz):
    with pytest.raises(TypeError):
        xyz[0] & [True, False]


@pytest.mark.parametrize("scale", [
    lambda p: p * 2.5,
    lambda p: 2.5 * p,
    lambda p: p * Poly(2.5),
    lambda p: Poly(2.5) * p,
])
def test_scaling_keeps_term_order(gen, scale):
    x = gen.array("Binary", 6)
    p = 3 * x[4] * x[1] + x[0] - 2 * x[5] * x[2] + 0.1 + x[3] * x[0] * x[2]
    p -= x[0]  # an erased term: the last entry took its place
    scaled = scale(p)
    assert list(scaled.as_dict()) == list(p.as_dict())
    assert list(scaled.as_dict().values()) == [c * 2.5 for c in p.as_dict().values()]


def test_scaling_that_drops_a_term_keeps_the_order_of_erasing(gen):
    x = gen.array("Binary", 4)
    p = x[0] + 5e-10 * x[1] * x[2] + 5 * x[3] + x[1]
    # 5e-11 counts as zero: the term is erased and the last entry takes its place.
    assert list((p * 0.1).as_dict().items()) == [((0,), 1 * 0.1), ((1,), 1 * 0.1), ((3,), 5 * 0.1)]
