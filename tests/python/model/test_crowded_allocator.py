"""Conversions of a model whose allocator already holds more variables than a sparse form takes
(2^24), as many conversions of one model leave it: the variables other than the model's are made
in one call (Real ones, so the names of what the conversion makes keep their counters). Each
conversion gives exactly what it gives in a fresh allocator: terms in order, every coefficient
bit, the mapping and the names; and the Binary/Ising change still takes its sparse-form path."""

from pathlib import Path

import numpy as np
import pytest

from orvane import AcceptableDegrees, Model, VariableGenerator, less_equal, set_seed
from support.child_interpreter import run_child_python
from support.models import conversion_digest, terms_text

TO_ISING = AcceptableDegrees(objective={"Ising": "Quadratic"})
TO_BINARY = AcceptableDegrees(objective={"Binary": "Quadratic"})
# More than the sparse form takes, with the model's own variables.
CROWD = 2**24

N = 3000


def chain(gen, kind):
    x = gen.array(kind, N + 1)
    b = np.random.default_rng(1).uniform(-1.0, 1.0, N)
    return (x[:-1] * x[1:] * b).sum(), x


def chain_model(kind):
    def make(gen):
        p, _ = chain(gen, kind)
        return Model(p)
    return make


def integer_pairs(gen):
    """Random pairs of Integer variables (0 to 3): every variable encoded, some 10^4 products."""
    rng = np.random.default_rng(2)
    y = gen.array("Integer", N, bounds=(0, 3))
    rows = rng.integers(0, N, 4 * N)
    cols = (rows + rng.integers(1, N, 4 * N)) % N
    b = rng.uniform(-1.0, 1.0, 4 * N)
    return Model((y.take(rows.tolist()) * y.take(cols.tolist()) * b).sum())


def rows_with_penalty(kind, bounds, limit, n=N):
    """Random pairs of `n` `kind` variables and a `less_equal` row on every 100 of them: the
    objective and the penalties (over encoded slacks) go, encoded, only to the renumbering."""
    def make(gen):
        set_seed(3)
        rng = np.random.default_rng(4)
        y = gen.array(kind, n, bounds=bounds)
        rows = rng.integers(0, n, 4 * n)
        cols = (rows + rng.integers(1, n, 4 * n)) % n
        b = rng.uniform(-1.0, 1.0, 4 * n)
        p = (y.take(rows.tolist()) * y.take(cols.tolist()) * b).sum()
        return Model(p, less_equal(y.reshape((n // 100, 100)), limit, axis=1))
    return make


# The left side and the penalty of each row take the Binary/Ising change's walk: a few rows show it.
ROWS = 3


def chain_with_penalty(gen):
    """A Binary chain and a `less_equal` row on each hundred of its first 100 * ROWS variables:
    penalties with auxiliaries made after the model's variables, so their ids reach over every
    other variable."""
    p, x = chain(gen, "Binary")
    rows = x[:100 * ROWS].reshape((ROWS, 100))
    return Model(p, less_equal(rows, 30, axis=1))


def renamed_digest(intermediate, mapping):
    """conversion_digest with the user variables of the mapping named by their rank: the
    penalties' auxiliaries come after the other variables of the allocator."""
    rank = {v: k for k, v in enumerate(sorted(user.id for user in mapping.keys()))}
    return conversion_digest(intermediate, {Rank(rank[user.id]): image for user, image in mapping.items()})


class Rank:
    def __init__(self, id):
        self.id = id


# Each conversion's digest in a crowded allocator: that of a fresh allocator, or where the
# encodings' builders over so many variables merge each term's values one by one (the Real
# penalties' slack terms, whose partial sums fall into the zero band), the digest of that merge;
# or where the encodings' builders over so many variables keep their terms in a term map (not the
# sparse form), which changes the order in which the switch meets the encoding variables, the
# digest of the term walk of the build before the Binary/Ising change took its sparse-form path
# there.
CASES = {
    "binary chain to ising": (chain_model("Binary"), TO_ISING, None),
    "ising chain to binary": (chain_model("Ising"), TO_BINARY, None),
    "integer pairs to binary": (integer_pairs, TO_BINARY, None),
    "integer pairs to ising": (integer_pairs, TO_ISING, "27cbc3c0eaae3ca3"),
    "chain with penalties to binary": (chain_with_penalty, TO_BINARY, None),
    "chain with penalties to ising": (chain_with_penalty, TO_ISING, None),
    "integer rows with penalties to binary": (rows_with_penalty("Integer", (1, 4), 300), TO_BINARY, None),
    # Three rows of 100 Real variables: some 4*10^6 penalty terms, whose merge already gives
    # another digest than a fresh allocator's.
    "real rows with penalties to binary": (rows_with_penalty("Real", (-1.0, 2.0), 30, 300), TO_BINARY,
                                           "beea1c1f33d74d4c"),
}


def converted(make, degrees, crowd, testing):
    gen = VariableGenerator()
    model = make(gen)
    if crowd:
        testing.append_variables(gen, "Real", crowd)
        assert gen.scalar("Real").id > 2**24
    return model.to_intermediate_model(degrees)


@pytest.mark.parametrize("name", list(CASES))
def test_conversion_in_a_crowded_allocator(name, testing):
    make, degrees, pinned = CASES[name]
    fresh = converted(make, degrees, 0, testing)
    terms = len(fresh[0].objective)
    # Large enough that a fresh conversion takes the sparse form.
    assert terms >= 2048
    # The real case's penalties hold some 4*10^6 terms: its fresh digest is taken only where it
    # is the expected one.
    expected = pinned or renamed_digest(*fresh)
    crowded = converted(make, degrees, CROWD, testing)
    assert (renamed_digest(*crowded), len(crowded[0].objective)) == (expected, terms)


# The builder of the Binary/Ising change's term walk traces that it declined the sparse form for
# the crowded allocator; its sparse-form path makes no builder. The left sides of the constraints
# (100 terms) are too small for the sparse form: they take the walk. So do the penalties, whose
# ids reach from the model's first variables to auxiliaries past the crowd: tables by id over
# that range would cost each penalty the allocator's size.
TRACED_CHANGE = """
import logging, sys
sys.path[:0] = {paths!r}
import orvane
from test_crowded_allocator import CASES, CROWD
lines = []
class Keep(logging.Handler):
    def emit(self, record):
        lines.append(record.getMessage())
logger = logging.getLogger("orvane")
logger.setLevel(logging.DEBUG)
logger.addHandler(Keep())
make, degrees, _ = CASES[{name!r}]
gen = orvane.VariableGenerator()
model = make(gen)
orvane._testing.append_variables(gen, "Real", CROWD)
orvane._testing.flush_queued_output()
lines.clear()
model.to_intermediate_model(degrees)
orvane._testing.flush_queued_output()
print(orvane._testing.trace_enabled(), sum("variable_type_change.cpp" in line for line in lines))
"""


@pytest.mark.parametrize("name, walks", [
    ("binary chain to ising", 0),
    ("ising chain to binary", 0),
    ("integer pairs to ising", 0),
    ("chain with penalties to ising", 2 * ROWS),
])
def test_type_change_in_a_crowded_allocator_takes_the_sparse_form_path(name, walks, testing):
    paths = [str(Path(__file__).parent), str(Path(__file__).parents[2])]
    result = run_child_python(TRACED_CHANGE.format(paths=paths, name=name), timeout=120, ORVANE_TRACE_POLY="1")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", str(walks)]


def renamed_names(names):
    """The names with each counter taken from the smallest of its prefix: a later conversion names
    what it makes from the counters that the earlier ones left."""
    split = [name.rpartition("_") for name in names]
    first = {}
    for prefix, _, counter in split:
        number = int(counter.strip("{}"))
        first[prefix] = min(first.get(prefix, number), number)
    return [f"{prefix}_{int(counter.strip('{}')) - first[prefix]}" for prefix, _, counter in split]


def conversion_table(intermediate, mapping):
    """Everything a conversion gives, exact and in stored order: the objective's, the left sides'
    and the penalties' terms with every coefficient bit, the mapping by rank of its user
    variables, and the variables' names with their counters renamed."""
    def text(p):
        return terms_text(p)

    rank = {v: k for k, v in enumerate(sorted(user.id for user in mapping.keys()))}
    return ([text(intermediate.objective)]
            + [(text(c.conditional[0]), c.conditional[1:], text(c.penalty), c.weight.hex())
               for c in intermediate.constraints]
            + [(rank[user.id], text(image)) for user, image in mapping.items()]
            + [renamed_names([v.name for v in intermediate.variables])])


# A Real encoding draws its coefficients anew in each conversion, so only the other cases repeat.
@pytest.mark.parametrize("name", [name for name in CASES if not name.startswith("real")])
def test_later_conversions_of_one_model_give_the_first_renamed(name):
    """Each conversion leaves what it made in the model's allocator, below the ids of the next one's
    partners, bits and slacks; the renumbering reads only the ids a conversion uses, and every
    later conversion gives what the first gave, with its variables' counters further on."""
    make, degrees, _ = CASES[name]
    model = make(VariableGenerator())
    intermediate, mapping = model.to_intermediate_model(degrees)
    assert len(intermediate.objective) >= 2048
    first = conversion_table(intermediate, mapping)
    for _ in range(4):
        assert conversion_table(*model.to_intermediate_model(degrees)) == first


@pytest.mark.parametrize("degrees", [TO_ISING, TO_BINARY], ids=["to ising", "to binary"])
def test_products_between_ids_far_apart_convert_as_in_a_compact_allocator(degrees, testing):
    """Products between two groups of variables with 2^20 others between them in the allocator:
    the type change declines tables by id over the whole range (the term walk follows the terms
    alone) and gives, renamed, what the same products give over adjacent ids."""
    kind = "Binary" if degrees is TO_ISING else "Ising"
    rng = np.random.default_rng(5)
    c = rng.uniform(-1.0, 1.0, (60, 60))
    a = rng.uniform(-1.0, 1.0, (2, 60))

    def make(gap):
        gen = VariableGenerator()
        x = gen.array(kind, 60)
        if gap:
            testing.append_variables(gen, "Real", gap)
        y = gen.array(kind, 60)
        return Model((x @ c @ y) + (x * a[0]).sum() + (y * a[1]).sum())

    compact = make(0).to_intermediate_model(degrees)
    terms = len(compact[0].objective)
    assert terms >= 2048
    spread = make(2**20).to_intermediate_model(degrees)
    assert (renamed_digest(*spread), len(spread[0].objective)) == (renamed_digest(*compact), terms)
