"""The Binary/Ising change of term maps on the pool whose every product adds to the constant: dense
rows met in order with linear parts after them or among them, blocks added with += (whose
products give back their parts of the constant), constants added between pieces,
products and sums in the zero band, and values of 2^1010 that cancel, pinned
exactly (terms in order with every coefficient bit, images, names) on two threads and on all. The
constant is one running sum in storage order of what every term adds to it, whichever chunk holds
the term."""

import numpy as np
import pytest

import orvane

from orvane import AcceptableDegrees, Model, Poly, VariableGenerator
from support.models import conversion_digest

TO = {"Binary": AcceptableDegrees(objective={"Ising": "Quadratic"}),
      "Ising": AcceptableDegrees(objective={"Binary": "Quadratic"})}


def dense_rows(kind, n, seed, linear="after", halves=False, tiny=0, large=False, constants=0):
    """x @ Q @ x over n variables, Q strictly upper triangular, with `linear` terms a @ x "after"
    the products, "among" them (each row's own linear term before it, as (a @ x) ** 2 + b @ x
    gives), or "none"; `halves`: coefficients of +-1/2, whose parts of the constant cancel; `tiny`
    products that fall into the zero band to Ising; `large`: coefficients of 2^1010
    and -2^1010; `constants`: the rows added
    in that many pieces, each followed by a constant."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, n)
    q = np.triu(rng.choice([-0.5, 0.5], (n, n)) if halves else rng.uniform(-1, 1, (n, n)), 1)
    if tiny:
        i, j = np.nonzero(q)
        pick = rng.choice(len(i), tiny, replace=False)
        # Outside the zero band, and inside it once divided by 4 (to Ising).
        q[i[pick], j[pick]] = rng.choice([-2e-10, 2e-10], tiny)
    if large:
        # Early in the first chunk, and cancelling in the constant, so that what follows shows.
        q[1, 5] = 2.0**1010
        q[2, 7] = -(2.0**1010)
    a = rng.choice([-0.5, 0.5], n) if halves else rng.uniform(-1, 1, n)
    if linear == "among":
        c = rng.uniform(0.5, 1.5, n)
        return Model((c @ x) ** 2 + a @ x)
    if constants:
        p = Poly()
        cuts = np.linspace(0, n, constants + 1).astype(int)
        for first, last in zip(cuts[:-1], cuts[1:]):
            # Rows first..last of the products, each piece adding to the constant.
            rows = np.zeros_like(q)
            rows[first:last] = q[first:last]
            p += x @ rows @ x
            p += 0.375
    else:
        p = x @ q @ x
    if linear == "after":
        p += a @ x
    return Model(p)


def blocks(kind, count, seed, constants=False, large=False, linear=False):
    """x_b @ Q @ x_b over `count` blocks of 40 variables, each added with +=, so the sum is a term
    map whose chunks meet ids close together: `constants` adds a constant after every 16th block,
    `large` gives one block coefficients of 2^1010 and -2^1010 (past the range whose parts of the
    constant read back from the products), `linear` adds a block's linear terms after it."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, (count, 40))
    p = Poly()
    for b in range(count):
        q = np.triu(rng.uniform(-1, 1, (40, 40)), 1)
        if large and b == count // 3:
            q[1, 5] = 2.0**1010
            q[2, 7] = -(2.0**1010)
        p += x[b] @ q @ x[b]
        if linear and b % 9 == 4:
            p += rng.uniform(-1, 1, 40) @ x[b]
        if constants and b % 16 == 15:
            p += 0.625
    return Model(p)


def grid_form(kind, side, seed, halves=False, linear=True, constant=0.0, product=None):
    """The products of horizontal and vertical neighbours of a side x side array, a sparse form
    whose constant the change sums from the form's own values: `halves` gives coefficients of +-1/2,
    whose parts of the constant cancel; `linear` adds a linear term per variable, `constant` a
    constant; `product` (i, j, c) gives the product of x[i, j] and x[i, j + 1] the coefficient c."""
    rng = np.random.default_rng(seed)
    draw = (lambda shape: rng.choice([-0.5, 0.5], shape)) if halves else (lambda shape: rng.uniform(-1, 1, shape))
    x = VariableGenerator().array(kind, (side, side))
    across = draw((side, side - 1))
    if product is not None:
        i, j, c = product
        across[i, j] = c
    p = (x[:, :-1] * x[:, 1:] * across).sum() + (x[:-1, :] * x[1:, :] * draw((side - 1, side))).sum()
    if linear:
        p += (x * draw((side, side))).sum()
    if constant:
        p += constant
    assert orvane._testing.has_sparse_form(p)
    return Model(p)


CASES = {
    "dense rows with a linear part": (lambda: dense_rows("Binary", 540, 1), "a7ab7b66f81f1251"),
    "ising dense rows with a linear part": (lambda: dense_rows("Ising", 540, 2), "fff0b3b31021820d"),
    "square of a sum with linear terms among the rows": (lambda: dense_rows("Binary", 540, 3, linear="among"),
                                                          "4e8ea68b52ceb1de"),
    "ising square of a sum": (lambda: dense_rows("Ising", 560, 4, linear="among"), "edffed2d87744288"),
    "cancelling dense rows": (lambda: dense_rows("Binary", 540, 5, halves=True), "551c69c2659a6e9b"),
    "ising cancelling dense rows": (lambda: dense_rows("Ising", 540, 6, halves=True), "e7cb43f2d2ec50e9"),
    "rows with products in the zero band": (lambda: dense_rows("Binary", 540, 7, tiny=5000), "9a8215aaba842d1d"),
    "ising rows with large coefficients": (lambda: dense_rows("Ising", 540, 8, large=True), "860278f556c58f1b"),
    "rows in pieces with constants": (lambda: dense_rows("Binary", 560, 9, linear="none", constants=7),
                                      "ef82a7a095592bfe"),
    "ising cancelling rows in pieces with constants": (lambda: dense_rows("Ising", 560, 10, halves=True,
                                                                          constants=5), "261af0272e70cfa8"),
    "blocks with constants and linear parts": (lambda: blocks("Binary", 180, 11, constants=True, linear=True),
                                               "fa50ef5ffb673d7c"),
    "ising blocks with constants": (lambda: blocks("Ising", 180, 12, constants=True), "d5bf994383b7ee66"),
    "ising blocks with large coefficients": (lambda: blocks("Ising", 180, 13, large=True, constants=True),
                                             "a383f9379794ec1f"),
    "grid form with linear terms and a constant": (lambda: grid_form("Binary", 300, 14, constant=2.5), "68ac01c03fd14882"),
    "ising grid form": (lambda: grid_form("Ising", 310, 15, linear=False), "77c7848cdd83d572"),
    "ising cancelling grid form with a constant": (lambda: grid_form("Ising", 300, 16, halves=True, constant=-0.75),
                                                   "17163f0f51ca2b25"),
}


@pytest.mark.parametrize("threads", [2, 0])
@pytest.mark.parametrize("name", list(CASES))
def test_constants_summed_on_the_pool_are_pinned(name, threads, restore_threads):
    """Two threads (fewer chunks than tasks) and all give the earlier build's digest."""
    orvane.set_num_threads(threads)
    make, expected = CASES[name]
    model = make()
    # Enough terms for the change to read them in chunks on the pool.
    assert len(model.objective) >= 2**17
    intermediate = model.to_intermediate_model(TO["Ising" if name.startswith("ising") else "Binary"])
    assert conversion_digest(*intermediate) == expected


# A product given to a grid form's ids: from Ising its product takes four times its coefficient.
FORM_NOT_FINITE = {
    "a product that overflows": (150, 20, 1.5 * 2.0**1022),
    "an infinite product": (150, 20, np.inf),
    "a NaN product": (150, 20, np.nan),
}


@pytest.mark.parametrize("name", list(FORM_NOT_FINITE))
def test_grid_form_with_a_value_that_is_not_finite_is_refused(name, restore_threads):
    """The constant's task reads every product of a form and tells whether each is finite; a
    result with one that is not is refused, on two threads and on all."""
    model = grid_form("Ising", 300, 17, product=FORM_NOT_FINITE[name])
    assert len(model.objective) >= 2**17
    for threads in (2, 0):
        orvane.set_num_threads(threads)
        with pytest.raises(ValueError, match="NaN or Inf"):
            model.to_intermediate_model(TO["Ising"])
