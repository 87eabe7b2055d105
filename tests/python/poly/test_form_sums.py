"""Sums of a sparse quadratic form and linear terms or a constant: where the term map that the sum
would make holds its terms in a form's own order, the sum keeps the form, standing for that map.
Everything read from the sum (its terms in order, evaluation, products, further sums, conversions)
is what the map gives, bit for bit."""

import hashlib

import numpy as np
import pytest

import orvane
from orvane import VariableGenerator
from orvane._testing import make_values, poly_as_term_map, poly_has_sparse_form
from support.models import conversion_digest, terms_text
from test_evaluate import running_sum


def merged(base, *addends):
    """The term map rule on plain lists: a key already held is summed in place (and, where the
    sum is zero, the last entry takes its place), a new key is appended."""
    entries = list(base.as_dict().items())
    for addend in addends:
        items = addend.as_dict().items() if isinstance(addend, orvane.Poly) else [((), float(addend))]
        for key, c in items:
            if c == 0.0:
                continue
            at = next((k for k, (held, _) in enumerate(entries) if held == key), None)
            if at is None:
                entries.append((key, c))
                continue
            total = entries[at][1] + c
            if total == 0.0:
                entries[at] = entries[-1]
                entries.pop()
            else:
                entries[at] = (key, total)
    return entries


def operands(kind, n, seed):
    rng = np.random.default_rng(seed)
    gen = VariableGenerator()
    x = gen.array(kind, n)
    q = rng.uniform(-1, 1, (n, n))
    a = rng.uniform(-1, 1, n)
    return gen, x, q, a, rng


FORMS = {
    "dense": lambda x, q, a: x @ q @ x,
    "upper": lambda x, q, a: x @ np.triu(q, 1) @ x,
    "square": lambda x, q, a: (a @ x) ** 2,
}

# Each addend list is added term by term in turn: polys of linear terms, numbers.
ADDENDS = {
    "linear": lambda x, a, n: [a @ x],
    "linear, constant": lambda x, a, n: [a @ x, 3.0],
    "constant": lambda x, a, n: [3.0],
    "upper half": lambda x, a, n: [a[n // 2:] @ x[n // 2:]],
    "shuffled": lambda x, a, n: [(x.take(list(reversed(range(n)))) * a).sum()],
    "cancelling": lambda x, a, n: [a @ x, -(a @ x)],
    "one at a time": lambda x, a, n: [float(k + 1) * x[(3 * k) % n] for k in range(6)] + [1.5, 2.0 * x[0]],
    "ids down and up": lambda x, a, n: [3.0 * x[7] + 2.0 * x[5] + x[2] + 4.0 * x[30] + x[31], 1.5],
}


@pytest.mark.parametrize("kind", ["Binary", "Ising", "Real"])
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("addends", ADDENDS)
def test_sums_are_the_term_map_in_order(kind, form, addends):
    n = 40
    gen, x, q, a, rng = operands(kind, n, 7)
    base = FORMS[form](x, q, a)
    assert poly_has_sparse_form(base)
    before = list(base.as_dict().items())
    parts = ADDENDS[addends](x, a, n)
    p = base
    for part in parts:
        p = p + part
    in_place = FORMS[form](x, q, a)
    for part in parts:
        in_place += part
    expected = merged(base, *parts)
    assert list(p.as_dict().items()) == expected
    assert list(in_place.as_dict().items()) == expected
    # The form the sum started from is shared, never changed.
    assert list(base.as_dict().items()) == before
    point = rng.uniform(-2, 2, n).tolist() if kind == "Real" else rng.choice([0.0, 1.0] if kind == "Binary" else [-1.0, 1.0], n).tolist()
    values = make_values(gen, point)
    assert p.evaluate(values) == running_sum(p, point) == poly_as_term_map(p).evaluate(values)


def test_the_dense_linear_sum_keeps_the_form_and_a_loop_of_sums_leaves_it():
    n = 40
    gen, x, q, a, rng = operands("Binary", n, 3)
    assert poly_has_sparse_form(x @ q @ x + a @ x)
    assert poly_has_sparse_form(x @ q @ x + a @ x + 1.0)
    assert poly_has_sparse_form(1.0 + (x @ q @ x + a @ x))
    # The constant of a square of Ising variables comes before the linear terms added to it.
    s = gen.array("Ising", n)
    assert poly_has_sparse_form((a @ s) ** 2 + a @ s) and poly_has_sparse_form((a @ s) ** 2 + a @ s + 1.0)
    # A form of linear terms alone keeps the form too.
    big, w = gen.array("Binary", 3000), rng.uniform(-1, 1, 3000)
    assert poly_has_sparse_form(w @ big) and poly_has_sparse_form(w @ big + 1.0)
    # Each kept sum copies the form: a loop of small sums goes on in the term map.
    p = x @ q @ x
    for k in range(n):
        p += float(k + 1) * x[k]
    assert not poly_has_sparse_form(p)
    assert list(p.as_dict().items()) == merged(x @ q @ x, *[float(k + 1) * x[k] for k in range(n)])


def digest(p):
    return hashlib.sha256(terms_text(p)).hexdigest()


LATER = {
    "scaled": lambda p, x: 2.5 * p,
    "negated": lambda p, x: -p,
    "divided": lambda p, x: p / 3.0,
    "times a variable": lambda p, x: p * x[0],
    "times a sum": lambda p, x: p * (x[0] + 2.0 * x[-1] + 1.0),
    "plus a form": lambda p, x: p + x @ np.eye(len(x)) @ x,
    "a form plus": lambda p, x: x[::-1] @ np.eye(len(x)) @ x[::-1] + p,
    "plus itself": lambda p, x: p + p,
    "plus a pair": lambda p, x: p + x[0] * x[2],
    "substituted": lambda p, x: p.substitute({x[0]: 1, x[5]: x[6]}),
    "in an array": lambda p, x: (x + p).sum(),
    "summed with others": lambda p, x: sum([p, 0.5 * p, 2.0 * x[1]]),
}


def converted(model, acceptable):
    """A conversion's digest without the names of the variables it makes (numbered in turn by
    every conversion that runs)."""
    intermediate, mapping = model.to_intermediate_model(acceptable)
    return conversion_digest(intermediate, mapping, variables=[])


# Kept sums of products and linear terms, the constant after the linear terms or before them (as
# the square of a sum of Ising variables holds its constant, met with the products).
KEPT = {
    "constant last": lambda x, q, a: x @ np.triu(q, 1) @ x + a @ x + 0.75,
    "constant first": lambda x, q, a: x @ np.triu(q, 1) @ x + 0.75 + a @ x,
    "square of a sum": lambda x, q, a: (a @ x) ** 2 + q[0] @ x,
}


@pytest.mark.parametrize("kind, target", [("Binary", "Ising"), ("Ising", "Binary")])
@pytest.mark.parametrize("later", LATER)
@pytest.mark.parametrize("sum_kept", KEPT)
def test_later_operations_and_conversions_read_the_term_map(kind, target, later, sum_kept):
    def made(as_map):
        # Each side in its own generator: the variables a constraint adds get the same ids.
        gen, x, q, a, rng = operands(kind, 16, 11)
        kept = KEPT[sum_kept](x, q, a)
        assert poly_has_sparse_form(kept)
        left = poly_as_term_map(kept) if as_map else kept
        p = LATER[later](left, x)
        # A left side kept as a constraint, and one whose penalty is expanded.
        return (p, orvane.Model(p), orvane.Model(a @ x, orvane.less_equal(left, 1.0)),
                orvane.equal_to(left, 1.0).penalty)

    (p, *models, penalty), (reference, *references, penalty_of_map) = made(False), made(True)
    assert digest(p) == digest(reference)
    assert digest(penalty) == digest(penalty_of_map)
    acceptable = orvane.AcceptableDegrees(objective={target: "Quadratic"}, inequality_constraints={target: "Quadratic"})
    for model, model_of_map in zip(models, references):
        assert converted(model, acceptable) == converted(model_of_map, acceptable)


@pytest.mark.parametrize("kind, target", [("Binary", "Ising"), ("Ising", "Binary"), ("Ising", "Ising")])
@pytest.mark.parametrize("sum_kept", KEPT)
def test_a_large_kept_sum_evaluates_and_converts_as_its_map_at_every_thread_count(kind, target, sum_kept):
    # About 3 * 10^5 terms: the pool evaluates and converts (or only renumbers) it in chunks.
    n = 740
    gen, x, q, a, rng = operands(kind, n, 5)
    kept = KEPT[sum_kept](x, q, a)
    assert poly_has_sparse_form(kept)
    as_map = poly_as_term_map(kept)
    assert digest(kept) == digest(as_map)
    values = make_values(gen, rng.choice([0.0, 1.0] if kind == "Binary" else [-1.0, 1.0], n).tolist())
    acceptable = orvane.AcceptableDegrees(objective={target: "Quadratic"})
    try:
        for threads in (1, 0):
            orvane.set_num_threads(threads)
            assert kept.evaluate(values) == as_map.evaluate(values)
            assert converted(orvane.Model(kept), acceptable) == converted(orvane.Model(as_map), acceptable)
    finally:
        orvane.set_num_threads(0)


# Forms of linear terms alone (the no-variable row only): a run of every id from the first, which
# a conversion writes in one run, and forms that are no such run.
LINEAR_FORMS = {
    "every id": lambda x, y, a: a @ x,
    "every id, constant": lambda x, y, a: a @ x + 3.0,
    "constant first": lambda x, y, a: 3.0 + a @ x,
    "from the second id": lambda x, y, a: a[1:] @ x[1:] + 3.0,
    "every other id": lambda x, y, a: a[::2] @ x[::2] + 3.0,
    "two types": lambda x, y, a: a @ x + a[:5] @ y + 3.0,
}


@pytest.mark.parametrize("kind, target", [("Binary", "Ising"), ("Ising", "Binary")])
@pytest.mark.parametrize("form", LINEAR_FORMS)
@pytest.mark.parametrize("n", [3000, 140000])
def test_a_linear_form_converts_as_its_map(kind, target, form, n):
    # 140000 terms take the pool's chunks, 3000 one chunk (where half of them make a term map).
    gen, x, q, a, rng = operands(kind, 1, 13)
    x = gen.array(kind, n)
    y = gen.array("Ising" if kind == "Binary" else "Binary", 5)
    a = rng.uniform(-1, 1, n)
    p = LINEAR_FORMS[form](x, y, a)
    assert poly_has_sparse_form(p) or (form == "every other id" and n == 3000)
    as_map = poly_as_term_map(p)
    assert n > 3000 or digest(p) == digest(as_map)
    acceptable = orvane.AcceptableDegrees(objective={target: "Quadratic"})
    try:
        # One thread changes the larger form in one chunk as it does the smaller.
        for threads in (1, 0) if n == 3000 else (0,):
            orvane.set_num_threads(threads)
            assert converted(orvane.Model(p), acceptable) == converted(orvane.Model(as_map), acceptable)
    finally:
        orvane.set_num_threads(0)


@pytest.mark.parametrize("threads", [1, 0])
@pytest.mark.parametrize("kind", ["Binary", "Ising"])
def test_a_large_form_left_for_its_map_keeps_its_order_and_finds_every_key(kind, threads, restore_threads):
    """A form of more than 2^15 entries is written into its map on the pool (on one thread, term by
    term): the same entries in the same order, each found again by a later sum."""
    orvane.set_num_threads(threads)
    rng = np.random.default_rng(23)
    n, m = 3000, 60000
    x = VariableGenerator().array(kind, n)
    rows, cols = rng.integers(0, n, m).tolist(), rng.integers(0, n, m).tolist()
    p = (x.take(rows) * x.take(cols) * rng.uniform(-1, 1, m)).sum() + x @ rng.uniform(-1, 1, n) + 1.5
    assert poly_has_sparse_form(p) and len(p) > 2**15
    entries = list(p.as_dict().items())
    left = poly_as_term_map(p)
    assert not poly_has_sparse_form(left)
    assert list(left.as_dict().items()) == entries
    assert list((left + p).as_dict().items()) == [(key, c + c) for key, c in entries]
    assert len(left - p) == 0
