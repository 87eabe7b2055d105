"""The Binary <-> Ising change of short objectives whose result stays a term map: terms, order and
every coefficient bit as a naive walk gives them (each term's subsets in ascending mask order,
merged by the term map's rule: a value in the zero band skipped, a sum in it erasing its term,
the last term moving into its place). Sums run as plain sums while no value or running sum meets
the band, so the cases put values and sums into it, next to it and far from it, and erase terms
that later terms make again."""

import numpy as np
import pytest

import orvane

TOLERANCE = 1e-10


def is_zero(c):
    return c <= TOLERANCE and c + TOLERANCE >= 0


def walk(terms, from_ising):
    """The changed terms over the user ids, in the term map's order, from the terms in storage order."""
    keys, values, place = [], [], {}

    def merge(key, c):
        if is_zero(c):
            return
        if key not in place:
            place[key] = len(keys)
            keys.append(key)
            values.append(c)
            return
        at = place[key]
        total = values[at] + c
        if not is_zero(total):
            values[at] = total
            return
        del place[key]
        last = len(keys) - 1
        if at != last:
            keys[at], values[at] = keys[last], values[last]
            place[keys[at]] = at
        keys.pop()
        values.pop()

    for ids, c in terms:
        k = len(ids)
        for mask in range(1 << k):
            subset = tuple(ids[i] for i in range(k) if mask >> i & 1)
            picked = len(subset)
            if from_ising:
                factor = 2.0**picked * (-1.0 if (k - picked) % 2 else 1.0)
            else:
                factor = 1.0 / 2.0**k
            merge(subset, c * factor)
    return list(zip(keys, values))


def objective(kind, n, pairs, rng, band):
    """A short sum over n variables (linear terms, pairs, a constant) and, where `band` asks it, terms
    over eight more variables that send a partner's sum into the zero band or next to it."""
    x = orvane.VariableGenerator().array(kind, n + 8)
    p = (x[:n] * rng.uniform(-1, 1, n)).sum() + 0.75
    if pairs:
        i, j = rng.integers(0, n, (2, pairs))
        keep = i != j
        p += (x.take(i[keep].tolist()) * x.take(j[keep].tolist()) * rng.uniform(-1, 1, int(keep.sum()))).sum()
    y = x[n:]
    # The pair and the single whose changed terms cancel on the first variable's partner.
    pair, single = (2.0, -1.0) if kind == "Binary" else (1.0, 1.0)
    if band == "cancel":
        p += pair * y[0] * y[1] + single * y[0]
    elif band == "near":
        p += 3e-10 * y[2] + 2.5e-10 * y[3] * y[4]
    elif band == "inside":
        p += 1e-11 * y[2] + 4e-11 * y[3] * y[4]
    elif band == "again":
        # Erased, then made again by a later product.
        p += pair * y[0] * y[1] + single * y[0] + 0.25 * y[0] * y[2]
    return p


@pytest.mark.parametrize("kind", ["Binary", "Ising"])
@pytest.mark.parametrize("n, pairs", [(5, 0), (40, 0), (300, 0), (20, 30), (150, 280), (600, 900)])
@pytest.mark.parametrize("band", ["none", "cancel", "near", "inside", "again"])
def test_short_change_is_the_walk(kind, n, pairs, band):
    rng = np.random.default_rng(n * 7 + pairs)
    p = objective(kind, n, pairs, rng, band)
    target = "Ising" if kind == "Binary" else "Binary"
    model = orvane.Model(p)
    for _ in range(2):  # a model converted again costs and gives the same
        intermediate, mapping = model.to_intermediate_model(orvane.AcceptableDegrees(objective={target: "Quadratic"}))
        partner = {user.id: key[0] for user, image in mapping.items() for key in image.as_dict() if key}
        expected = [(tuple(sorted(partner[v] for v in key)), c)
                    for key, c in walk(list(p.as_dict().items()), kind == "Ising")]
        got = list(intermediate.objective.as_dict().items())
        assert [key for key, _ in got] == [key for key, _ in expected]
        for (_, ours), (_, theirs) in zip(got, expected):
            assert ours == theirs
