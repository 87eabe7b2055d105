"""Integer encodings of quadratic polynomials whose products expand into blocks of the sparse form
(every variable encoded, every image a run of new variables without constant): the form is
written where it stands, and must hold the terms, the order and every coefficient bit that
placing and summing the expanded terms gives. The digests were taken from that build."""

import numpy as np
import pytest

import orvane
from orvane import AcceptableDegrees, Model, VariableGenerator
from support.models import conversion_digest

QUBO = AcceptableDegrees(objective={"Binary": "Quadratic"})


def shuffled_form(n, bounds, seed):
    """Pairs over variables met in random order, linear terms, squares and a constant, as sparse
    forms (whose rows do not follow the order the variables are met in)."""
    rng = np.random.default_rng(seed)
    y = VariableGenerator().array("Integer", n, bounds=bounds)
    order = rng.permutation(n).tolist()
    pairs = (y.take(order[:-1]) * y.take(order[1:]) * np.round(rng.uniform(-1, 1, n - 1), 3)).sum()
    linear = (y * np.round(rng.uniform(-1, 1, n), 3) + 0.25).sum()
    return pairs + linear + (y * y * np.round(rng.uniform(-1, 1, n), 2)).sum()


def chain_with_squares(n, bounds, seed):
    """A chain with the square of every other variable, in ids order (a sparse form whose rows
    start with the squares)."""
    rng = np.random.default_rng(seed)
    y = VariableGenerator().array("Integer", n, bounds=bounds)
    chain = (y[:-1] * y[1:] * np.round(rng.uniform(-1, 1, n - 1), 3)).sum()
    squares = (y[::2] * y[::2] * np.round(rng.uniform(-1, 1, (n + 1) // 2), 3)).sum()
    return chain + squares + (y * np.round(rng.uniform(-1, 1, n), 3) - 0.5).sum()


def chain_through_empty_images(n, bounds, seed):
    """A chain through an array and scalars of upper bounds 0 to 3 in turn: the images of the
    variables fixed at 0 have no term, and every product with them vanishes."""
    rng = np.random.default_rng(seed)
    g = VariableGenerator()
    lower, upper = bounds
    y = list(g.array("Integer", n // 2, bounds=bounds)) + [g.scalar("Integer", bounds=(lower, k % 4)) for k in range(n // 2)]
    a, b = np.round(rng.uniform(-1, 1, len(y)), 3), np.round(rng.uniform(-1, 1, len(y)), 3)
    # Each variable's linear term, then its product with the one before.
    p = orvane.Poly()
    for k, v in enumerate(y):
        p += a[k] * v
        if k > 0:
            p += b[k] * y[k - 1] * v
    return p


def dense_quadratic_form(n, bounds, seed):
    """a y + y Q y with Q strictly upper triangular (a term map)."""
    rng = np.random.default_rng(seed)
    y = VariableGenerator().array("Integer", n, bounds=bounds)
    q = np.triu(np.round(rng.uniform(-1, 1, (n, n)), 3), 1)
    return (y * np.round(rng.uniform(-1, 1, n), 3)).sum() + y @ q @ y


def squares_cancel_in_a_form(n, bounds, seed):
    """y_i^2 - y_i over a chain summed as sparse forms: the linear row of each square's image
    cancels the linear term's, and whole rows go."""
    rng = np.random.default_rng(seed)
    y = VariableGenerator().array("Integer", n, bounds=bounds)
    return (y * y - y).sum() + (y[:-1] * y[1:] * np.round(rng.uniform(-1, 1, n - 1), 2)).sum()


def chain_constant_then_linear(n, bounds, seed):
    """A chain and a constant, then linear terms of the first 1000 variables: a sparse form whose
    constant comes before its linear terms, as the term map of that sum holds them (the digests
    are that map's)."""
    rng = np.random.default_rng(seed)
    y = VariableGenerator().array("Integer", n, bounds=bounds)
    chain = (y[:-1] * y[1:] * np.round(rng.uniform(-1, 1, n - 1), 3)).sum() + 0.5
    return chain + np.round(rng.uniform(-1, 1, 1000), 3) @ y[:1000]


@pytest.mark.parametrize("make, n, bounds, method, digest", [
    (shuffled_form, 4000, (0, 3), "Binary", "5f384a74ddc4fc0b"),
    (shuffled_form, 3000, (0, 5), "Unary", "7cacbfbf83af4e67"),
    (chain_with_squares, 6000, (0, 3), "Binary", "e1128b4abbd18e92"),
    (chain_with_squares, 2000, (0, 40), "Linear", "d7180e9125a25ec6"),
    (chain_through_empty_images, 6000, (0, 5), "Unary", "0bc1ba7bf43cf579"),
    (chain_through_empty_images, 6000, (0, 5), "Binary", "84b7462e2803846e"),
    (dense_quadratic_form, 120, (0, 3), "Unary", "3da939eb8d116ead"),
    (dense_quadratic_form, 60, (0, 100), "Default", "0a72d41c4300d56b"),
    (squares_cancel_in_a_form, 5000, (0, 3), "Unary", "3b62c7d1804319f5"),
    (squares_cancel_in_a_form, 5000, (0, 1), "Binary", "ca827ab8320d9cac"),
    (chain_constant_then_linear, 6000, (0, 3), "Binary", "7346448dda8f8e94"),
    (chain_constant_then_linear, 4000, (0, 5), "Unary", "a1c6865353192c3e"),
])
@pytest.mark.parametrize("threads", [1, 4])
def test_block_expansions_term_by_term(make, n, bounds, method, digest, threads, restore_threads):
    orvane.set_num_threads(threads)
    model = Model(make(n, bounds, seed=n))
    assert conversion_digest(*model.to_intermediate_model(QUBO, integer_encoding_method=method)) == digest
