"""The Binary/Ising change of linear objectives met in ascending id, pinned exactly (terms in order
with every coefficient bit, images) in both directions: on the calling thread, whose scan reads
such terms two at a time, and on the pool, whose reading task reads the blocks in order as the
others make them (at most as many tasks as the process may run on processors), on two threads, on
all, and with the process held to one or two processors. What breaks the run or meets the zero band is put at either term of a
pair and in the first or the last block: a constant, a gap, two ids swapped, a product, a linear
term in the zero band, a constant's running sum that passes through zero; a NaN is refused."""

import os

import numpy as np
import pytest

import orvane

from orvane import AcceptableDegrees, Model, VariableGenerator
from support.models import conversion_digest

TO = {"Binary": AcceptableDegrees(objective={"Ising": "Quadratic"}),
      "Ising": AcceptableDegrees(objective={"Binary": "Quadratic"})}


def swapped(m, at):
    ids = list(range(m))
    ids[at], ids[at + 1] = ids[at + 1], ids[at]
    return ids


def through_zero(kind, x, at, rng):
    """Halves, whose sums are exact, after a constant that takes off what the terms up to `at` add
    to it."""
    a = rng.choice([-0.5, 0.5], len(x))
    added = 0.5 * a[:at + 1].sum() if kind == "Binary" else -a[:at + 1].sum()
    return float(-added) + (x * a).sum()


# shape: the objective over the array x of its kind with coefficients a, broken at term `at`.
SHAPES = {
    "run": lambda kind, x, a, at, rng: (x * a).sum() + 3.0,
    "constant": lambda kind, x, a, at, rng: (x[:at] * a[:at]).sum() + 2.5 + (x[at:] * a[at:]).sum(),
    "gap": lambda kind, x, a, at, rng: (x.take([k for k in range(len(x)) if k != at]) * np.delete(a, at)).sum()
    - 1.5 + 0.5 * x[at],
    "swapped": lambda kind, x, a, at, rng: (x.take(swapped(len(x), at)) * a).sum() + 3.0,
    "product": lambda kind, x, a, at, rng: (x[:at] * a[:at]).sum() + 0.75 * x[at] * x[at + 1] + (x[at:] * a[at:]).sum(),
    "zero band": lambda kind, x, a, at, rng: (x * np.where(np.arange(len(x)) == at, 1.5e-10, a)).sum() + 3.0,
    "sum through zero": lambda kind, x, a, at, rng: through_zero(kind, x, at, rng),
}


def objective(kind, m, shape, at, seed):
    rng = np.random.default_rng(seed)
    return Model(SHAPES[shape](kind, VariableGenerator().array(kind, m), rng.uniform(-1, 1, m), at, rng))


# (shape, kind, variables, at): digests of the first and the second conversion of one model (the
# names aside: no step here names a variable). 3001 variables are changed on the calling thread,
# 140001 on the pool (three blocks) with two threads or more.
DIGESTS = {
    ('run', 'Binary', 3001, 0): ['1502478569361c89', '1502478569361c89'],
    ('run', 'Ising', 3001, 0): ['13265794c844bfd9', '13265794c844bfd9'],
    ('constant', 'Binary', 3001, 1500): ['89fefdf7654df11b', '89fefdf7654df11b'],
    ('constant', 'Ising', 3001, 1500): ['625b019a7a222e08', '625b019a7a222e08'],
    ('constant', 'Binary', 3001, 1501): ['40e228ca045919aa', '40e228ca045919aa'],
    ('constant', 'Ising', 3001, 1501): ['bb271b9b47de5e49', 'bb271b9b47de5e49'],
    ('gap', 'Binary', 3001, 1500): ['ccb6c9bd62acc2ac', 'ccb6c9bd62acc2ac'],
    ('gap', 'Ising', 3001, 1500): ['acb5dc916fb9b50c', 'acb5dc916fb9b50c'],
    ('gap', 'Binary', 3001, 1501): ['1925233b8f5989e6', '1925233b8f5989e6'],
    ('gap', 'Ising', 3001, 1501): ['da213585bc8d1909', 'da213585bc8d1909'],
    ('swapped', 'Binary', 3001, 1500): ['9aea674bbd7aeb96', '9aea674bbd7aeb96'],
    ('swapped', 'Ising', 3001, 1500): ['4e25b3477d3d5ea3', '4e25b3477d3d5ea3'],
    ('swapped', 'Binary', 3001, 1501): ['e220cacfcae255fb', 'e220cacfcae255fb'],
    ('swapped', 'Ising', 3001, 1501): ['2ba3df5b91ff2dc3', '2ba3df5b91ff2dc3'],
    ('product', 'Binary', 3001, 1500): ['ef26bee96d78e872', 'ef26bee96d78e872'],
    ('product', 'Ising', 3001, 1500): ['2fcc1629f7a37c22', '2fcc1629f7a37c22'],
    ('product', 'Binary', 3001, 1501): ['f4c128ddc639f547', 'f4c128ddc639f547'],
    ('product', 'Ising', 3001, 1501): ['28d4dafbabe4f64c', '28d4dafbabe4f64c'],
    ('zero band', 'Binary', 3001, 1500): ['73e23ac1018c3d85', '73e23ac1018c3d85'],
    ('zero band', 'Ising', 3001, 1500): ['e401edc0233872de', 'e401edc0233872de'],
    ('zero band', 'Binary', 3001, 1501): ['2c9b4d214271104e', '2c9b4d214271104e'],
    ('zero band', 'Ising', 3001, 1501): ['e94b97328db6739c', 'e94b97328db6739c'],
    ('sum through zero', 'Binary', 3001, 1500): ['3edc610919dfe027', '3edc610919dfe027'],
    ('sum through zero', 'Ising', 3001, 1500): ['dbf1915fb5ae6efb', 'dbf1915fb5ae6efb'],
    ('sum through zero', 'Binary', 3001, 1501): ['276aad7563e1d518', '276aad7563e1d518'],
    ('sum through zero', 'Ising', 3001, 1501): ['73e5bcd2450f9101', '73e5bcd2450f9101'],
    ('run', 'Binary', 140001, 0): ['c4d5330b3074afbd', 'c4d5330b3074afbd'],
    ('run', 'Ising', 140001, 0): ['a4a32486af07efd4', 'a4a32486af07efd4'],
    ('constant', 'Binary', 140001, 139001): ['40c2eecf397894c4', '40c2eecf397894c4'],
    ('constant', 'Ising', 140001, 139001): ['0be5b51e740bb716', '0be5b51e740bb716'],
    ('gap', 'Binary', 140001, 1001): ['2d19d473a3e3f344', '2d19d473a3e3f344'],
    ('gap', 'Ising', 140001, 1001): ['2c19c3555cd270bc', '2c19c3555cd270bc'],
    ('swapped', 'Binary', 140001, 139002): ['49b90cc7cec83d1e', '49b90cc7cec83d1e'],
    ('swapped', 'Ising', 140001, 139002): ['0794b5a00d3ee6d4', '0794b5a00d3ee6d4'],
    ('product', 'Binary', 140001, 1002): ['a8dc530a35936145', 'a8dc530a35936145'],
    ('product', 'Ising', 140001, 1002): ['26d7c673072c2cef', '26d7c673072c2cef'],
    ('zero band', 'Binary', 140001, 139001): ['aadfd694865d87a9', 'aadfd694865d87a9'],
    ('zero band', 'Ising', 140001, 139001): ['f412559d0d4a8261', 'f412559d0d4a8261'],
    ('sum through zero', 'Binary', 140001, 1001): ['6f0a935f5b942e5b', '6f0a935f5b942e5b'],
    ('sum through zero', 'Ising', 140001, 1001): ['8dc77ba4a799e4f2', '8dc77ba4a799e4f2'],
    ('sum through zero', 'Binary', 140001, 139002): ['25467e19dccadbce', '25467e19dccadbce'],
    ('sum through zero', 'Ising', 140001, 139002): ['afbda9b9ee1a2117', 'afbda9b9ee1a2117'],
    ('constant', 'Ising', 139001, 139001): ['c735b08d7d9882ff', 'c735b08d7d9882ff'],
    ('sum through zero', 'Binary', 140001, 139001): ['92e56cfea154dc71', '92e56cfea154dc71'],
}


def digests_of(shape, kind, m, at):
    model = objective(kind, m, shape, at, m + at)
    return [conversion_digest(*model.to_intermediate_model(TO[kind]), variables=[]) for _ in range(2)]


@pytest.mark.parametrize("case", DIGESTS, ids=lambda case: "-".join(map(str, case)))
def test_conversions_are_pinned(case, restore_threads):
    # Below 2^17 terms the change runs on the calling thread whatever the threads.
    for threads in (1, 0) if case[2] < 2**17 else (2, 0):
        orvane.set_num_threads(threads)
        assert digests_of(*case) == DIGESTS[case], threads


@pytest.mark.parametrize("processors", [1, 2])
def test_conversions_on_few_processors_are_pinned(processors, restore_threads):
    held = os.sched_getaffinity(0)
    try:
        os.sched_setaffinity(0, sorted(held)[:processors])
        for case in [("run", "Binary", 140001, 0), ("constant", "Ising", 139001, 139001),
                     ("sum through zero", "Binary", 140001, 139001)]:
            assert digests_of(*case) == DIGESTS[case], case
    finally:
        os.sched_setaffinity(0, held)


@pytest.mark.parametrize("m, at", [(3001, 1500), (3001, 1501), (140001, 1001), (140001, 139002)])
def test_a_nan_is_refused(m, at, restore_threads):
    x = VariableGenerator().array("Binary", m)
    model = Model((x * np.where(np.arange(m) == at, np.nan, 0.5)).sum() + 3.0)
    for threads in (1, 0):
        orvane.set_num_threads(threads)
        with pytest.raises(ValueError, match="NaN or I"):
            model.to_intermediate_model(TO["Binary"])
