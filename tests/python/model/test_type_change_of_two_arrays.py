"""The Binary/Ising change of sparse forms with long rows whose variables are not met in ascending
order, as the products of two arrays give them (x @ Q @ y meets every y before x[1]): the partners
come in the order the terms first meet their variables, and the renamed products move to new rows.
Pinned exactly (terms in order with every coefficient bit, images, names), each in both
directions, on one thread and on the pool, with the same digests as the term walk gives."""

import numpy as np
import pytest

import orvane
import orvane._testing as T

from orvane import AcceptableDegrees, Model, VariableGenerator
from support.models import conversion_digest

TO = {"Binary": AcceptableDegrees(objective={"Ising": "Quadratic"}),
      "Ising": AcceptableDegrees(objective={"Binary": "Quadratic"})}


def uniform_with_holes(rng, shape, holes):
    """Uniform entries in [-1, 1), a share `holes` of them zero."""
    q = rng.uniform(-1, 1, shape)
    q[rng.uniform(0, 1, shape) < holes] = 0.0
    return q


def cancel_in_pairs(q, rows, column):
    """Makes the second of each pair of `rows` of q the first's negative but for a leftover in the
    zero band, and the first row's second entry its first's so too: the sums of the columns, of
    the first row and the constant fall into the band on the way, and go on from there. Column
    `column` keeps only the first pair, exactly each other's negative, so its sum ends at zero."""
    for first, second in rows:
        q[second] = -q[first] + 1e-11
    first, second = rows[0]
    q[first, 1] = -q[first, 0] + 1e-11
    q[:, column] = 0.0
    q[first, column] = 0.375
    q[second, column] = -0.375


def two_arrays(kind, seed, n=60, m=50, order="xy", vanishing=False, holes=0.0, cancelling=()):
    """x @ Q @ y over arrays of n and m variables (made x first), or y @ Q.T @ x with order "yx";
    with `vanishing`, one product rewritten into the zero band; `holes` is the share of zero
    entries in Q; `cancelling`, pairs of rows of Q made each other's negative (cancel_in_pairs)."""
    rng = np.random.default_rng(seed)
    g = VariableGenerator()
    x = g.array(kind, n)
    y = g.array(kind, m)
    q = uniform_with_holes(rng, (n, m), holes)
    if vanishing:
        q[3, 7] = 1e-11
    if cancelling:
        cancel_in_pairs(q, cancelling, m - 1)
    return x @ q @ y if order == "xy" else y @ q.T @ x


def one_array_in_blocks(kind, seed, n=60, m=50):
    """w @ M @ w with M = [[D, Q], [0, 0]] over one array of n + m variables, D diagonal: the
    products of the first n with the last m, and D's squares, which are linear terms (Binary) or
    constants (Ising) of the same sparse form."""
    rng = np.random.default_rng(seed)
    w = VariableGenerator().array(kind, n + m)
    matrix = np.zeros((n + m, n + m))
    matrix[:n, n:] = rng.uniform(-1, 1, (n, m))
    matrix[range(n), range(n)] = rng.uniform(-1, 1, n)
    return w @ matrix @ w


def arrays_and_square(kind, seed, n, m, holes):
    """x @ Q @ y + y @ R @ y, R strictly upper triangular, with a share `holes` of zero entries in
    each: rows of y keep some products and take others from the rows of x, the kept ones with
    columns met out of order where x[0] misses a y."""
    rng = np.random.default_rng(seed)
    g = VariableGenerator()
    x, y = g.array(kind, n), g.array(kind, m)
    q = uniform_with_holes(rng, (n, m), holes)
    return x @ q @ y + y @ np.triu(uniform_with_holes(rng, (m, m), holes), 1) @ y


def shuffled_square(kind, seed, n=70):
    """x.take(perm) @ Q @ x.take(perm): one array whose variables the rows meet in no order."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, n).take(rng.permutation(n).tolist())
    return x @ rng.uniform(-1, 1, (n, n)) @ x


def cancelling_square(kind, seed, n=70, shuffled=False):
    """x @ Q @ x, Q strictly upper triangular, with rows 0 and 1 cancelling (cancel_in_pairs)
    past the diagonal, the last column's sum ending at zero; x met in ascending order, or in no
    order when `shuffled`."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, n)
    if shuffled:
        x = x.take(rng.permutation(n).tolist())
    q = np.triu(rng.uniform(-1, 1, (n, n)), 1)
    cancel_in_pairs(q[:, 2:], ((0, 1),), n - 3)
    return x @ q @ x


CASES = {
    "binary x @ Q @ y": (lambda: two_arrays("Binary", 1), "Binary", "7295c95cf852fab1"),
    "ising x @ Q @ y": (lambda: two_arrays("Ising", 2), "Ising", "8734499afa15ebb0"),
    "binary y @ Q @ x": (lambda: two_arrays("Binary", 3, order="yx"), "Binary", "6753843015f98cb7"),
    "ising y @ Q @ x": (lambda: two_arrays("Ising", 4, order="yx", n=40, m=90), "Ising", "5be31ec7b5a165ea"),
    "binary x @ Q @ y with holes": (lambda: two_arrays("Binary", 5, holes=0.4), "Binary", "87e706353d875b2e"),
    "binary blocks with linear terms": (lambda: one_array_in_blocks("Binary", 6), "Binary", "6abb27950f802b01"),
    "ising blocks with constants": (lambda: one_array_in_blocks("Ising", 10, n=30, m=90), "Ising", "aecd45b86736f6f4"),
    "binary x @ Q @ y with a vanishing product": (lambda: two_arrays("Binary", 7, vanishing=True), "Binary", "92479dd7d22a8af9"),
    "ising shuffled square": (lambda: shuffled_square("Ising", 8), "Ising", "8e57ed32990b8989"),
    "binary shuffled square": (lambda: shuffled_square("Binary", 9), "Binary", "e086d6bef11a71e0"),
    "binary arrays and a square": (lambda: arrays_and_square("Binary", 11, 60, 80, 0.2), "Binary", "728a632120319c1c"),
    "ising arrays and a square": (lambda: arrays_and_square("Ising", 12, 40, 90, 0.4), "Ising", "91d179049d590ab4"),
    # More products than the first rows that tell how the renaming moves them hold: the rows of
    # x @ Q @ y moved in tiles by the renamed placement, those with holes by the fused pass.
    "binary middle x @ Q @ y": (lambda: two_arrays("Binary", 27, n=150, m=140), "Binary", "00df077910dad1f6"),
    "ising middle x @ Q @ y with holes": (lambda: two_arrays("Ising", 28, n=140, m=150, holes=0.3), "Ising",
                                          "404538d04a3504c7"),
    "ising middle y @ Q @ x": (lambda: two_arrays("Ising", 29, n=150, m=140, order="yx"), "Ising", "cbd84fe037f0dffd"),
    # Large enough for the pool: ids met and products placed by chunks of rows.
    "binary large x @ Q @ y": (lambda: two_arrays("Binary", 13, n=420, m=400), "Binary", "7d7eb404be9cc0a3"),
    "ising large x @ Q @ y with holes": (lambda: two_arrays("Ising", 14, n=400, m=420, holes=0.1), "Ising",
                                         "8255ee718ebb4807"),
    "ising large arrays and a square": (lambda: arrays_and_square("Ising", 15, 300, 400, 0.2), "Ising", "1ab3c1304a635f80"),
    "binary large x @ Q @ y with a vanishing product": (lambda: two_arrays("Binary", 16, n=400, m=400, vanishing=True),
                                                        "Binary", "18f24f3eb3cff9d6"),
    # Sums that fall to zero on the way: merged again by the term map's rule.
    "binary x @ Q @ y with cancelling rows": (lambda: two_arrays("Binary", 17, cancelling=((0, 1), (5, 9))), "Binary",
                                              "0e539889eb7abf8d"),
    "ising x @ Q @ y with cancelling rows": (lambda: two_arrays("Ising", 18, cancelling=((0, 1),)), "Ising", "09c15e01489f3c22"),
    "ising y @ Q @ x with cancelling rows": (lambda: two_arrays("Ising", 19, order="yx", cancelling=((2, 3),)), "Ising",
                                             "2edf806e6cd8d099"),
    "binary large x @ Q @ y with cancelling rows": (
        lambda: two_arrays("Binary", 20, n=400, m=420, cancelling=((0, 1), (200, 399))), "Binary", "6282645315f8f29a"),
    "ising large x @ Q @ y with cancelling rows": (
        lambda: two_arrays("Ising", 21, n=420, m=400, holes=0.1, cancelling=((0, 1), (300, 301))), "Ising", "4d60f339a1b414f5"),
    "binary cancelling square": (lambda: cancelling_square("Binary", 22), "Binary", "70f21faf28161668"),
    "ising cancelling square": (lambda: cancelling_square("Ising", 23), "Ising", "14a13ce08510fe70"),
    "binary cancelling shuffled square": (lambda: cancelling_square("Binary", 24, shuffled=True), "Binary", "4299bec9b59b4d65"),
    "ising large cancelling square": (lambda: cancelling_square("Ising", 25, n=700), "Ising", "7b88de1d143c652d"),
    "binary large cancelling shuffled square": (lambda: cancelling_square("Binary", 26, n=700, shuffled=True), "Binary",
                                                "dc4f39946e86ae5d"),
}


@pytest.mark.parametrize("threads", (1, 0))
@pytest.mark.parametrize("name", CASES)
def test_two_arrays_are_pinned(name, threads, restore_threads):
    make, kind, digest = CASES[name]
    orvane.set_num_threads(threads)
    p = make()
    assert T.has_sparse_form(p)
    assert conversion_digest(*Model(p).to_intermediate_model(TO[kind])) == digest
