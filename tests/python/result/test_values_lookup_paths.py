"""`values[key]` answers a single variable with a value directly and hands every other key to the
bound `__getitem__`: both give the same values, the same errors and the same messages."""

import math

import pytest

from orvane import VariableGenerator
from orvane._testing import make_values

NAN = math.nan


@pytest.fixture
def q(gen):
    return gen.array("Binary", 5)


@pytest.fixture
def sample(gen, q):
    return make_values(gen, [1.0, NAN, -0.0, 2.5, 0.0])


@pytest.mark.parametrize("i, expected", [(0, 1.0), (2, -0.0), (3, 2.5), (4, 0.0)])
def test_direct_lookup_matches_the_method(sample, q, i, expected):
    direct = sample[q[i]]
    through_method = sample.__getitem__(q[i])
    assert type(direct) is float and type(through_method) is float
    assert math.copysign(1.0, direct) == math.copysign(1.0, expected)
    assert direct == through_method == expected


def test_every_value_of_a_large_record(gen):
    x = gen.array("Binary", 3000)
    slots = [float(i % 3) - 1.0 if i % 7 else NAN for i in range(3000)]
    values = make_values(gen, slots)
    for i, slot in enumerate(slots):
        if math.isnan(slot):
            assert x[i] not in values
        else:
            assert values[x[i]] == slot


def key_error_text(action):
    with pytest.raises(Exception) as info:
        action()
    return type(info.value), str(info.value)


@pytest.mark.parametrize(
    "key",
    [
        lambda q: q[1],  # no value
        lambda q: 2 * q[0],
        lambda q: q[0] + q[3],
        lambda q: q[0] * q[3],
        lambda q: q[0] - q[0],
        lambda q: VariableGenerator().array("Binary", 5)[0],  # another generator
        lambda q: 3,
        lambda q: None,
        lambda q: 1.5,
        lambda q: "q_0",
    ],
)
def test_other_keys_fail_as_the_method_does(sample, q, key):
    k = key(q)
    direct = key_error_text(lambda: sample[k])
    assert direct == key_error_text(lambda: sample.__getitem__(k))
    assert direct[0] in (KeyError, TypeError)
