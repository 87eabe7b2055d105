"""The Binary/Ising change of large objectives of one type whose planning reads no term (the linear
terms of a run of ids, one id each), pinned exactly (terms in order with every coefficient bit,
images, names) in both directions, on the calling thread and on the pool: objectives that are such
runs, with the constant anywhere, of either sign, cancelling or in the zero band, and objectives
that only look like one at their start (ids in reverse or random order, a gap, a product or a
triple late in storage order, a model with a constraint of higher degree), whose conversion must
come out as if the planning had read every term. A linear term that overflows is refused."""

import numpy as np
import pytest

import orvane

from orvane import AcceptableDegrees, ConstraintList, Model, VariableGenerator, equal_to
from support.models import conversion_digest

TO = {"Binary": AcceptableDegrees(objective={"Ising": "Quadratic"}),
      "Ising": AcceptableDegrees(objective={"Binary": "Quadratic"})}


def objective(kind, m, shape, seed):
    """An objective over `m` variables of `kind`, of the named shape (see SHAPES)."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array(kind, m)
    a = rng.uniform(-1, 1, m)
    if shape == "run":
        return Model((x * a).sum() + 3.0)
    if shape == "constant first":
        return Model(-2.5 + (x * a).sum())
    if shape == "constant of opposite sign":
        return Model((x * a).sum() - 1e300)
    if shape == "cancelling constant":
        # What the linear terms add to the constant, taken off again: the constant nearly cancels.
        return Model((x * a).sum() + float(-0.5 * a.sum() if kind == "Binary" else a.sum()))
    if shape == "terms in the zero band":
        return Model((x * np.where(np.arange(m) % 7 == 3, 1e-13, a)).sum() + 3.0)
    if shape == "reverse":
        return Model((x[::-1] * a).sum() + 3.0)
    if shape == "random order":
        return Model((x.take(rng.permutation(m).tolist()) * a).sum() + 3.0)
    if shape == "gap":
        return Model((x[:-1] * a[:-1]).sum() + 3.0 + 0.5 * x[0] + 0.25 * x[m - 1])
    if shape == "first unused":
        return Model((x[1:] * a[1:]).sum() + 3.0 + 0.25 * x[0])
    if shape == "late product":
        return Model((x * a).sum() + 3.0 + 0.75 * x[5] * x[m - 1])
    if shape == "late triple":
        return Model((x * a).sum() + 3.0 + 0.75 * x[m - 3] * x[m - 2] * x[m - 1])
    if shape == "constraint of higher degree":
        return Model((x * a).sum() + 3.0, ConstraintList([equal_to(x[0] * x[1] * x[2] + x[3], 1.0)]))
    raise ValueError(shape)


SHAPES = ("run", "constant first", "constant of opposite sign", "cancelling constant", "terms in the zero band",
          "reverse", "random order", "gap", "first unused", "late product", "late triple",
          "constraint of higher degree")

# (shape, kind, variables): digests of the first and the second conversion of one model. 3000
# variables are changed on the calling thread, 150000 on the pool when it has two threads.
DIGESTS = {
    ('run', 'Binary', 3000): ['257462f7d7c43f80', '2e495bd7687e0874'],
    ('run', 'Ising', 3000): ['047c554197e77cea', 'e650a6d0a067627e'],
    ('constant first', 'Binary', 3000): ['19f2f4655f0928bd', '0c8fdf22cdff8f3b'],
    ('constant first', 'Ising', 3000): ['e0f0d76e9014b95b', 'ae812e90b8c0982e'],
    ('constant of opposite sign', 'Binary', 3000): ['3a494c53c04b4dbf', 'f346dbed40ee6873'],
    ('constant of opposite sign', 'Ising', 3000): ['cd05418b21608aa6', 'fc5adc99f530e2d2'],
    ('cancelling constant', 'Binary', 3000): ['6674e30a85381b21', '6cf724841e7842ea'],
    ('cancelling constant', 'Ising', 3000): ['3413c0c551534167', '0b71cd3fa54d5dce'],
    ('terms in the zero band', 'Binary', 3000): ['655c2ddb6405171f', '1b10a1f8bedc43a1'],
    ('terms in the zero band', 'Ising', 3000): ['4febc9cb063a500b', 'c420ef3c56b3e15f'],
    ('reverse', 'Binary', 3000): ['9d60a98e8fa84f19', '5bba94aefde25a8c'],
    ('reverse', 'Ising', 3000): ['125849761b34ce13', '95445f23077b9988'],
    ('random order', 'Binary', 3000): ['ce14cb88622f8f1b', '035afedf02b1eaee'],
    ('random order', 'Ising', 3000): ['683c0980886c81bc', '38c209c157cd6c5b'],
    ('gap', 'Binary', 3000): ['c7fd2bda369453e2', '573bf52c1481df45'],
    ('gap', 'Ising', 3000): ['be576eda51a96251', 'd1c01a1e2bd615d8'],
    ('first unused', 'Binary', 3000): ['3be1ba72bac9930a', '64a92c8a1437f020'],
    ('first unused', 'Ising', 3000): ['917556da9d842c74', '1c8eae49c5c06690'],
    ('late product', 'Binary', 3000): ['d8b0fc920d24d3eb', 'b36793a549bc96a0'],
    ('late product', 'Ising', 3000): ['d50c319bfbb8808b', '0ab3313239ac6b4d'],
    ('late triple', 'Binary', 3000): ['16408673c9b694c0', '5954f94b76b8104d'],
    ('late triple', 'Ising', 3000): ['00629406e9c96ecf', '41cc2683283bcb81'],
    ('constraint of higher degree', 'Binary', 3000): ['f44465d1824de516', '4441050f66e68091'],
    ('constraint of higher degree', 'Ising', 3000): ['ca5f3dfb5181de72', 'b6611b94480701bd'],
    ('run', 'Binary', 150000): ['f2b51394dacd1fd9', 'd60323d0bea83fe9'],
    ('run', 'Ising', 150000): ['889dae927a6de45b', '036cc97f030db02e'],
    ('constant first', 'Binary', 150000): ['61b78321b832527d', '66cdd76e4f13b111'],
    ('constant first', 'Ising', 150000): ['f0d5ad74b3fb2252', 'a10123759481057e'],
    ('constant of opposite sign', 'Binary', 150000): ['76af25d94265e7a9', '40c0d92464efe447'],
    ('constant of opposite sign', 'Ising', 150000): ['5bbce6a399ec3201', 'eddbbc87b068a599'],
    ('cancelling constant', 'Binary', 150000): ['fb718198ea8423ea', '9f7190d6991b2829'],
    ('cancelling constant', 'Ising', 150000): ['5a9d91aa35e0eccd', '3fc323e7842e9f49'],
    ('terms in the zero band', 'Binary', 150000): ['83cb5a67106db5e2', 'b6c8be68ee219b9f'],
    ('terms in the zero band', 'Ising', 150000): ['3e567ce4e75e37d5', 'f448b0be66462439'],
    ('reverse', 'Binary', 150000): ['6d5be37710e737c8', 'cc8641a9875755d9'],
    ('reverse', 'Ising', 150000): ['e79c85770a8184e3', '7693505f35ca64a7'],
    ('random order', 'Binary', 150000): ['29e4c7d8b8dfafad', 'd4e42eecc665f670'],
    ('random order', 'Ising', 150000): ['bcda3a7483e35f3c', '29622098c247ae9d'],
    ('gap', 'Binary', 150000): ['7be65ad613bb1f46', 'fe6f936b0ea53d38'],
    ('gap', 'Ising', 150000): ['bcfca5fe34801db9', '94f7909a64e91ee7'],
    ('first unused', 'Binary', 150000): ['21c48f9b4686d486', '4452daee1e6cf001'],
    ('first unused', 'Ising', 150000): ['74bb80359c3c1d95', '3408dcfaba64c7b2'],
    ('late product', 'Binary', 150000): ['b0844463b083d6e9', '416bd25e231a323d'],
    ('late product', 'Ising', 150000): ['2c0c04ce03ae5283', 'e07ecaa359c02fcd'],
    ('late triple', 'Binary', 150000): ['ae9ce66da672a945', 'a3c704d25e0b0f59'],
    ('late triple', 'Ising', 150000): ['cef5e5d5a0f0524d', 'fc4a24643dfefa9d'],
    ('constraint of higher degree', 'Binary', 150000): ['e078ae0410f52524', '7de61cc88f924e7a'],
    ('constraint of higher degree', 'Ising', 150000): ['fa0692431473d798', 'c3509c6930de004c'],
}


def digests_of(shape, kind, m):
    model = objective(kind, m, shape, m)
    return [conversion_digest(*model.to_intermediate_model(TO[kind])) for _ in range(2)]


@pytest.mark.parametrize("case", DIGESTS, ids=lambda case: "-".join(map(str, case)))
def test_conversions_are_pinned(case, restore_threads):
    for threads in (1, 0):
        orvane.set_num_threads(threads)
        assert digests_of(*case) == DIGESTS[case], threads


@pytest.mark.parametrize("m", [3000, 150_000])
def test_an_overflowing_linear_term_is_refused(m, restore_threads):
    x = VariableGenerator().array("Ising", m)
    model = Model((x * np.where(np.arange(m) == m // 2, 1.5e308, 0.5)).sum() + 3.0)
    for threads in (1, 0):
        orvane.set_num_threads(threads)
        with pytest.raises(ValueError, match="NaN or I"):
            model.to_intermediate_model(TO["Ising"])
