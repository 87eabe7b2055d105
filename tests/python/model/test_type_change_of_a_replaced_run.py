"""The Binary/Ising change of a term map changed on the calling thread whose ids may reach past
the run of replaced variables at the start of its allocator: pinned exactly (terms in order with
every coefficient bit, images, names) for conversions repeated until the allocator holds more of
the earlier partners than the model has terms, for variables of the target type used once among
the terms (early, between the terms a few probes read, or last), for the run's variables used
past as many records as terms, and for an allocator that starts with unused variables of the
target type."""

import numpy as np
import pytest

import orvane

from orvane import AcceptableDegrees, Model, Poly, VariableGenerator
from support.models import conversion_digest

TO = {"Binary": AcceptableDegrees(objective={"Ising": "Quadratic"}),
      "Ising": AcceptableDegrees(objective={"Binary": "Quadratic"})}
OTHER = {"Binary": "Ising", "Ising": "Binary"}
SIZE = 40
BLOCKS = 40


def blocks(kind, seed, kept_after=None, lead=0, far=False):
    """BLOCKS dense blocks of SIZE variables of `kind` with linear terms; after block `kept_after`
    (-1: before the first) a product of a block variable and a variable of the other kind made
    after them; `lead` unused variables of the other kind made first; with `far`, the last block's
    first variable also multiplies a variable of `kind` made after as many others as the model has
    terms."""
    rng = np.random.default_rng(seed)
    gen = VariableGenerator()
    if lead:
        gen.array(OTHER[kind], lead)
    x = gen.array(kind, BLOCKS * SIZE)
    kept = gen.array(OTHER[kind], 3)
    p = Poly()
    if kept_after == -1:
        p += 0.375 * x[5] * kept[0]
    for b in range(BLOCKS):
        block = x[b * SIZE:(b + 1) * SIZE]
        p += block @ np.triu(rng.uniform(-1, 1, (SIZE, SIZE)), 1) @ block
        p += rng.uniform(-1, 1, SIZE) @ block
        if kept_after == b:
            p += 0.625 * block[3] * kept[1] - 0.25 * kept[2]
    if far:
        beyond = gen.array(kind, len(p) + 50)
        p += 0.875 * x[(BLOCKS - 1) * SIZE] * beyond[-1]
    return Model(p)


# About 32800 terms over 1600 variables. Each case: the model, its variables' kind, and the
# digests of its conversions in CONVERSIONS (the later ones with the earlier conversions' partners
# after the model's variables, from the 21st more of them than the model has terms).
CONVERSIONS = (1, 2, 25)
CASES = {
    "binary blocks":
        (lambda: blocks("Binary", 1), "Binary", ("b872032fefa51651", "e07089e0e5236e3b", "f133c81606f7eaca")),
    "ising blocks":
        (lambda: blocks("Ising", 2), "Ising", ("0fa24fc2fffa5d15", "71f5e52cb62757a8", "8b643d06d83f8156")),
    "binary, a kept variable first":
        (lambda: blocks("Binary", 3, kept_after=-1), "Binary", ("5371c943d3e5c8c4", "9175e8d3a269023a", "1e7e920daf06691a")),
    "binary, a kept variable early":
        (lambda: blocks("Binary", 4, kept_after=0), "Binary", ("9c9b8bada9f7a760", "26eb8106504a45fa", "9db4224f80ec0a21")),
    "ising, a kept variable midway":
        (lambda: blocks("Ising", 5, kept_after=BLOCKS // 2), "Ising", ("103fc564c2265aed", "1c7b594efc48d8e9", "e2da7b033edef3ce")),
    "binary, a kept variable last":
        (lambda: blocks("Binary", 6, kept_after=BLOCKS - 1), "Binary", ("1fc09c627e3045c1", "32e36419ddadb139", "38fa27e031496767")),
    "binary, a variable past as many records as terms":
        (lambda: blocks("Binary", 7, far=True), "Binary", ("d9a6f5833a847c5e", "e36d8a66fdbf4c5d", "15b54a2257d62bdf")),
    "ising, a variable past as many records as terms":
        (lambda: blocks("Ising", 8, far=True), "Ising", ("4ba9efb7e6790d1a", "6848d238c183d5c0", "0e0f3a40efbf7631")),
    "binary after unused variables of the target type":
        (lambda: blocks("Binary", 9, lead=7), "Binary", ("7980b895fc5f9aef", "252533b6a91f884a", "193aa9668242f82c")),
}


def digests_of(model, kind):
    digests = []
    for conversion in range(1, CONVERSIONS[-1] + 1):
        result = model.to_intermediate_model(TO[kind])
        if conversion in CONVERSIONS:
            digests.append(conversion_digest(*result))
    return tuple(digests)


@pytest.mark.parametrize("threads", (1, 0))
@pytest.mark.parametrize("name", CASES)
def test_repeated_conversions_are_pinned(name, threads, restore_threads):
    make, kind, digests = CASES[name]
    orvane.set_num_threads(threads)
    assert digests_of(make(), kind) == digests
