"""The renumbering of a large term map onto the compact allocator of an intermediate model: the
terms of degree 0 to 4 keep their stored order (that of a map whose cancelled terms were erased,
the last entry moving into each one's place) and every coefficient bit, each id replaced by its
rank among the used ones, against that walk in Python and against digests pinned by the build
that renumbered term by term through a builder."""

import numpy as np
import pytest

from orvane import AcceptableDegrees, Model, VariableGenerator
from support.models import conversion_digest


def scattered_terms(kind, n, m, seed):
    """m terms of degree 0 to 4 (most 3 or 4) over half of n variables picked at random, added in
    five pieces with integer coefficients; a quarter of them come back negated in a later piece,
    so the map erases them."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, n)
    used = rng.choice(n, n // 2, replace=False)
    degrees = rng.choice([0, 1, 2, 3, 3, 4, 4], m)
    terms = [(rng.choice(used, int(d), replace=False).tolist(), float(rng.integers(1, 4))) for d in degrees]
    cancelled = [(ids, -c) for ids, c in terms[: m // 4]]
    pieces = np.array_split(np.arange(m), 5)
    p = 0.0
    for k, part in enumerate(pieces):
        piece = 0.0
        added = [terms[t] for t in part] + (cancelled if k == 3 else [])
        for ids, c in added:
            product = c
            for i in ids:
                product = product * x[int(i)]
            piece += product
        p = p + piece
    return Model(p)


CASES = {
    "binary": ("Binary", 6000, 40000, 1, "1d1ac745d28558f2"),
    "ising": ("Ising", 6000, 40000, 2, "0fe91c45ec3c71c3"),
}


@pytest.mark.parametrize("name", list(CASES))
def test_large_term_map_keeps_order_and_bits(name):
    kind, n, m, seed, digest = CASES[name]
    model = scattered_terms(kind, n, m, seed)
    intermediate, mapping = model.to_intermediate_model(AcceptableDegrees(objective={kind: "HighOrder"}))
    objective = model.objective.as_dict()
    assert len(objective) > 20000
    assert max(len(key) for key in objective) == 4
    rank = {v: k for k, v in enumerate(sorted({i for key in objective for i in key}))}
    expected = [(tuple(sorted(rank[i] for i in key)), c) for key, c in objective.items()]
    got = [(tuple(key), c) for key, c in intermediate.objective.as_dict().items()]
    assert [key for key, _ in got] == [key for key, _ in expected]
    assert [float(c).hex() for _, c in got] == [float(c).hex() for _, c in expected]
    assert conversion_digest(intermediate, mapping) == digest
