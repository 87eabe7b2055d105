"""Numbers substituted into large polynomials whose terms keep more than two ids (cubic and
higher terms with free variables left), merged by the parallel passes: the result's terms in their
stored order with every coefficient bit, against the emulation of the term-by-term merge, and
pinned by digests of the build before those terms took the passes. Ids are met in random order,
built in pieces, with pieces taken back so that keys of every width are erased and appended
again."""

import numpy as np
import pytest

import orvane
from orvane import VariableGenerator
from test_substitute import digest, hexed, merge_walk, stored


def wide_pieces(kind, n, m, degrees, seed, cancel=True):
    """m terms over n variables of `kind`, each of a degree drawn from `degrees` with distinct ids
    in random order, small integer coefficients, added in five pieces; with `cancel`, part of one
    piece taken back and some of it added again, and linear terms and a constant besides."""
    rng = np.random.default_rng(seed)
    g = VariableGenerator()
    x = g.array(kind, n)
    p = (x * rng.choice([-1.0, 0.5, 1.0], n)).sum() + 1.5
    sizes = rng.choice(degrees, m)
    terms = []
    for d in sizes.tolist():
        terms.append(rng.choice(n, d, replace=False).tolist())
    q = rng.choice([-2.0, -1.0, 1.0, 2.0], m).tolist()

    def piece(sl, sign=1.0):
        out = orvane.Poly(0.0)
        for d in sorted(set(len(t) for t in terms[sl])):
            chosen = [k for k in range(len(terms))[sl] if len(terms[k]) == d]
            if not chosen:
                continue
            product = x.take([terms[k][0] for k in chosen])
            for j in range(1, d):
                product = product * x.take([terms[k][j] for k in chosen])
            out += (product * (np.array([q[k] for k in chosen]) * sign)).sum()
        return out

    step = m // 5 + 1
    for start in range(0, m, step):
        p += piece(slice(start, start + step))
    if cancel:
        p += piece(slice(step // 2, step + step // 2), -1.0)
        p += piece(slice(step // 2, step // 2 + step // 4))
    return x, p


def fixed_numbers(x, n, seed, values):
    rng = np.random.default_rng(seed)
    ids = rng.permutation(n)[: n // 2].tolist()
    drawn = rng.choice(values, len(ids)).tolist()
    return {x[i]: v for i, v in zip(ids, drawn)}, dict(zip(ids, drawn))


CASES = {
    "cubic": lambda: (wide_pieces("Binary", 3000, 30000, [3], 1), (0.0, 1.0)),
    "cubic, numbers of every size": lambda: (wide_pieces("Real", 2500, 24000, [3], 2), (-0.5, 0.25, 1.0, 3.0)),
    "mixed degrees 1 to 5": lambda: (wide_pieces("Binary", 2000, 30000, [1, 2, 3, 4, 5], 3), (0.0, 1.0)),
    "ising degrees 3 and 4": lambda: (wide_pieces("Ising", 2000, 24000, [3, 4], 4), (-1.0, 1.0)),
    "degree 6 without cancelling": lambda: (wide_pieces("Binary", 1500, 20000, [6], 5, cancel=False), (0.0, 1.0)),
}

DIGESTS = {
    "cubic": "ffb8e64588c5ad88",
    "cubic, numbers of every size": "3bae5d0f43dbca74",
    "mixed degrees 1 to 5": "e8ea4ba8edd0dee8",
    "ising degrees 3 and 4": "11f0723a0ce6766b",
    "degree 6 without cancelling": "1571a67cb9783387",
}


@pytest.mark.parametrize("threads", [1, 2, 0])
@pytest.mark.parametrize("name", list(CASES))
def test_wide_terms_merge_as_the_walk_merges(name, threads, restore_threads):
    (x, p), values = CASES[name]()
    mapping, numbers = fixed_numbers(x, len(x), seed=len(name), values=values)
    orvane.set_num_threads(threads)
    result = p.substitute(mapping)
    expected, erased = merge_walk(p, numbers)
    assert hexed(stored(result)) == hexed(expected)
    assert digest(stored(result)) == DIGESTS[name]
    # Keys are erased on the way where pieces are taken back, and wide keys stay in every case.
    if "without cancelling" not in name:
        assert erased > 100
    assert any(len(ids) > 2 for ids, _ in stored(result))
