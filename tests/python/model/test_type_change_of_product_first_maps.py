"""The Binary/Ising change of large objectives of one type whose first term is a product, which the
planning reads no term of, pinned exactly (terms in order with every coefficient bit, images,
names) in both directions, on the calling thread and on the pool: maps of products and linear
terms, and maps that only look like such at their start and at the places the planning probes (a
triple or a product over a variable past one of the other type amid the terms, ids past as many
variables as terms, a model with a constraint), whose conversion must come out as if the planning
had read every term."""

import numpy as np
import pytest

import orvane

from orvane import AcceptableDegrees, ConstraintList, Model, VariableGenerator, equal_to
from support.models import conversion_digest

TO = {"Binary": AcceptableDegrees(objective={"Ising": "Quadratic"}),
      "Ising": AcceptableDegrees(objective={"Binary": "Quadratic"})}
TO_KIND = {"Binary": "Ising", "Ising": "Binary"}


def objective(kind, shape, m):
    """An objective over m variables of `kind` (and one more where the shape says), whose first term
    is a product."""
    rng = np.random.default_rng(7)
    g = VariableGenerator()
    x = g.array(kind, m)
    b = rng.uniform(-1, 1, m - 1)
    a = rng.uniform(-1, 1, m)

    def chain(first, last):
        # Added in pieces of 500 products, as a model made of small pieces is: a term map.
        p = orvane.Poly()
        for k in range(first, last, 500):
            end = min(last, k + 500)
            p += (x[k:end] * x[k + 1:end + 1] * b[k:end]).sum()
        return p

    if shape == "chain":
        return Model(chain(0, m - 1))
    if shape == "chain and linear terms":
        p = chain(0, m - 1)
        p += (x * a).sum() + 3.0
        return Model(p)
    if shape == "random pairs":
        p = orvane.Poly()
        for i in np.array_split(rng.integers(0, m, (2 * m, 2)), 10):
            i = i[i[:, 0] != i[:, 1]]
            p += (x.take(i[:, 0].tolist()) * x.take(i[:, 1].tolist()) * rng.uniform(-1, 1, len(i))).sum()
        return Model(p)
    if shape == "constraint":
        return Model(chain(0, m - 1), ConstraintList([equal_to(x[0] * x[1] * x[2] + x[3], 1.0)]))
    # Part of the chain, the term, then the rest of it: the term lies between the places probed.
    middle, end = m // 2, m - 1
    if shape == "triple amid the terms":
        term = 0.75 * x[10] * x[20] * x[30]
    elif shape == "later variable amid the terms":
        # Past a variable of the other type: outside the ids of one type from id 0.
        g.array(TO_KIND[kind], 1)
        term = 0.75 * x[10] * g.array(kind, 1)[0]
    elif shape == "ids past the terms":
        # Half as many terms as variables: the last id lies past as many ids as terms.
        middle, end = m // 4, m // 2
        term = 0.75 * x[10] * x[m - 1]
    else:
        raise ValueError(shape)
    p = chain(0, middle)
    p += term
    p += chain(middle, end)
    return Model(p)


# (shape, kind, variables): digests of the first and the second conversion of one model (of the
# first alone for the larger models, whose digests take most of the time). 3000 variables are
# changed on the calling thread, 140000 on the pool when it has two threads.
DIGESTS = {
    ('chain', 'Binary', 3000): ['36383ea742db93f1', '098b52aeb4ba9775'],
    ('chain', 'Ising', 3000): ['d1727e04474c1788', 'c63423d7934ee0ff'],
    ('chain and linear terms', 'Binary', 3000): ['1000abe1610a288f', '8e268535d3eb30f9'],
    ('chain and linear terms', 'Ising', 3000): ['ccdb18fdd5754f05', '9cb4667e16e15fbd'],
    ('random pairs', 'Binary', 3000): ['f9324050ebcff205', '5dfcc36232d25675'],
    ('random pairs', 'Ising', 3000): ['c32b2552d22c31da', '575a6ddc797eefd8'],
    ('triple amid the terms', 'Binary', 3000): ['fdc6627abd5f6103', '8768b97116b4e5b5'],
    ('triple amid the terms', 'Ising', 3000): ['9bc028c2117d873c', '8b9a7cc0ad078c63'],
    ('later variable amid the terms', 'Binary', 3000): ['98b2cfabb5637f80', '31fe5d2da889afb0'],
    ('later variable amid the terms', 'Ising', 3000): ['0cbfe8c707087344', '7e1be1be00315a6d'],
    ('ids past the terms', 'Binary', 3000): ['dd12f36b21715cab', '3c6d3a6b102a1969'],
    ('ids past the terms', 'Ising', 3000): ['fe15a0e7b0f0b328', '80b30f5332f284f1'],
    ('constraint', 'Binary', 3000): ['6909d4c9c4fcfda9', '6f98a7ab03d75223'],
    ('constraint', 'Ising', 3000): ['b283c58251179edb', '4137ba41cd75c7da'],
    ('chain', 'Binary', 140000): ['42b5eeed8f4c8fdf'],
    ('chain and linear terms', 'Ising', 140000): ['597b355f524282c2'],
    ('triple amid the terms', 'Binary', 140000): ['93fa131d4eeea447'],
    ('later variable amid the terms', 'Ising', 140000): ['ab3ee500ae66f31b'],
}


@pytest.mark.parametrize("case", DIGESTS, ids=lambda case: "-".join(map(str, case)))
def test_conversions_are_pinned(case, restore_threads):
    shape, kind, m = case
    expected = DIGESTS[case]
    for threads in (1, 0) if m < 2**17 else (0,):
        orvane.set_num_threads(threads)
        model = objective(kind, shape, m)
        assert [conversion_digest(*model.to_intermediate_model(TO[kind])) for _ in expected] == expected, threads
