"""The Binary/Ising change of term maps read in chunks on the pool whose products come along
long rows with ascending columns (dense models met along their rows), where the owners of the
ids read what each row adds to their linear terms from the products the pass writes, pinned
exactly (terms in order with every coefficient bit, images, names) on two threads and on all:
linear terms after the rows or one before each row, a constant amid the terms, rows met again in
a later piece, sums that fall into the zero band and leave it, products that fall into it alone,
values too large to be read back from their products, and chunks that begin with short rows."""

import numpy as np
import pytest

import orvane

from orvane import AcceptableDegrees, Model, VariableGenerator
from support.models import conversion_digest

TO = {"Binary": AcceptableDegrees(objective={"Ising": "Quadratic"}),
      "Ising": AcceptableDegrees(objective={"Binary": "Quadratic"})}


def uniform(rng):
    return lambda size: rng.uniform(-1, 1, size)


def halves(rng):
    """Coefficients of +-1/2 and +-1, whose running sums meet zero again and again."""
    return lambda size: rng.choice([-1.0, -0.5, 0.5, 1.0], size)


def near_the_band(rng):
    """Coefficients of which some are twice the zero band: a quarter of them, to Ising, lies in it."""
    return lambda size: np.where(rng.random(size) < 0.05, 2e-10, rng.uniform(-1, 1, size))


def huge(rng):
    """Coefficients of which a few lie past 2^1000."""
    return lambda size: np.where(rng.random(size) < 0.001, 2.0**1010, rng.uniform(-1, 1, size))


def dense_rows(kind, n, seed, draw=uniform, constant_first=False):
    """x @ Q @ x + a @ x (+ 0.5 before the linear part with `constant_first`)."""
    values = draw(np.random.default_rng(seed))
    x = VariableGenerator().array(kind, n)
    p = x @ np.triu(values((n, n)), 1) @ x
    if constant_first:
        p += 0.5
    return Model(p + values(n) @ x)


def square_of_sum(kind, n, seed):
    """(a @ x) ** 2 + b @ x: a linear term before each row (a square's, to Binary)."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, n)
    return Model((rng.uniform(-1, 1, n) @ x) ** 2 + rng.uniform(-1, 1, n) @ x)


def rows_in_two_pieces(kind, n, seed):
    """The columns below n / 2 of every row, then the others in a second piece: each row is met
    again after every other row."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, n)
    q = np.triu(rng.uniform(-1, 1, (n, n)), 1)
    low = q.copy()
    low[:, n // 2:] = 0
    p = x @ low @ x
    p += x @ (q - low) @ x
    return Model(p + rng.uniform(-1, 1, n) @ x)


def short_rows_first(kind, n, seed):
    """Random pairs first, then the dense rows: the first chunk's runs are short."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, n)
    pairs = rng.integers(0, n, (n * 40, 2))
    pairs = pairs[pairs[:, 0] != pairs[:, 1]]
    p = (x.take(pairs[:, 0].tolist()) * x.take(pairs[:, 1].tolist()) * rng.uniform(-1, 1, len(pairs))).sum()
    p += x @ np.triu(rng.uniform(-1, 1, (n, n)), 1) @ x
    return Model(p + rng.uniform(-1, 1, n) @ x)


MODELS = {
    "dense rows": lambda: dense_rows("Binary", 820, 1),
    "ising dense rows": lambda: dense_rows("Ising", 830, 2),
    "dense rows with a constant first": lambda: dense_rows("Binary", 810, 3, constant_first=True),
    "cancelling dense rows": lambda: dense_rows("Binary", 800, 4, halves),
    "ising cancelling dense rows": lambda: dense_rows("Ising", 800, 5, halves),
    "dense rows near the band": lambda: dense_rows("Binary", 800, 6, near_the_band),
    "ising dense rows near the band": lambda: dense_rows("Ising", 800, 7, near_the_band),
    "ising dense rows with huge values": lambda: dense_rows("Ising", 800, 8, huge),
    "square of a sum": lambda: square_of_sum("Binary", 820, 9),
    "ising square of a sum": lambda: square_of_sum("Ising", 820, 10),
    "rows in two pieces": lambda: rows_in_two_pieces("Binary", 820, 11),
    "ising rows in two pieces": lambda: rows_in_two_pieces("Ising", 820, 12),
    "short rows first": lambda: short_rows_first("Binary", 820, 13),
    "ising short rows first": lambda: short_rows_first("Ising", 820, 14),
}

EXPECTED = {
    "dense rows": "499cfbc4ea47b9ab",
    "ising dense rows": "125f9b5483e653fe",
    "dense rows with a constant first": "a300abcb67c90119",
    "cancelling dense rows": "319a37ebaa02a9a0",
    "ising cancelling dense rows": "263618d02c3dd8f3",
    "dense rows near the band": "d2a81c60568019b3",
    "ising dense rows near the band": "73bdad5c1738d92a",
    "ising dense rows with huge values": "c5f858246f2deab7",
    "square of a sum": "a297aa638a1820b1",
    "ising square of a sum": "3cd1e0b456a7cc35",
    "rows in two pieces": "71f6de12a0498ec4",
    "ising rows in two pieces": "48105777d6d52a5f",
    "short rows first": "f29c8a42d0546c29",
    "ising short rows first": "96fb4915a40d7647",
}


@pytest.mark.parametrize("name", list(MODELS))
def test_dense_rows_are_pinned_on_two_threads_and_all(name, restore_threads):
    """Each model, built afresh for each count of threads, converts to the same pinned result."""
    to = TO["Ising" if name.startswith("ising") else "Binary"]
    for threads in (2, 0):
        orvane.set_num_threads(threads)
        model = MODELS[name]()
        assert len(model.objective) >= 2 * 2**16
        intermediate, mapping = model.to_intermediate_model(to)
        assert (threads, conversion_digest(intermediate, mapping)) == (threads, EXPECTED[name])
