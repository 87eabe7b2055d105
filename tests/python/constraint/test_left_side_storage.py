"""Constraints hold their left sides in less memory (a linear row whose ids ascend is kept as a sparse
form in its own order), yet every result reads as it did: the left side handed back, its text,
the penalty, sums and products with them, conversions and the QUBO of a model, each pinned by a
digest of its terms in stored order, as the term maps gave them. A child interpreter checks the
memory a model's banded rows take."""

import hashlib
import warnings

import numpy as np
import pytest

import orvane
from orvane._testing import poly_terms_text as _terms_text
from support.child_interpreter import memory_limited, run_child_python


def poly_terms_text(p):
    text = _terms_text(p)
    return text.decode() if isinstance(text, bytes) else text


@pytest.fixture(scope="module")
def results():
    # Some of the rows can never hold: their warnings are part of what is pinned elsewhere.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return scenarios()


def scenarios():
    out = {}
    orvane.set_seed(5)
    gen = orvane.VariableGenerator()
    x = gen.array("Binary", 60)
    s = gen.array("Ising", 30)
    n = gen.array("Integer", 20, bounds=(-2, 3))
    rng = np.random.default_rng(7)
    c = rng.integers(1, 6, size=60).astype(float)
    lefts = {
        "ascending": (x[:40] * c[:40]).sum(),
        "with-constant": (x[5:30] * c[5:30]).sum() + 2.5,
        "constant-first": 2.5 + (x[5:30] * c[5:30]).sum(),
        "shuffled": (x.take(rng.permutation(60)[:30].tolist()) * c[:30]).sum(),
        "ising": (s[:20] * c[:20]).sum() - 1.0,
        "integer": (n * c[:20]).sum(),
        "mixed": (x[:10]).sum() + (s[:10] * 2.0).sum() + (n[:5]).sum(),
        "short": x[:8].sum(),
        "quadratic": (x[:20] * x[1:21]).sum() + x[:20].sum(),
        "negative": (x[10:50] * -c[10:50]).sum(),
    }
    kinds = [("eq", lambda f, v: orvane.equal_to(f, v)), ("le", lambda f, v: orvane.less_equal(f, v)),
             ("ge", lambda f, v: orvane.greater_equal(f, v)), ("le0", lambda f, v: orvane.less_equal(f, 0.0))]
    base_penalty = orvane.less_equal(lefts["with-constant"], 2.5).penalty
    for name, f in lefts.items():
        for kind, make in kinds:
            con = make(f, 7.0)
            left = con.conditional[0]
            key = f"{name}-{kind}"
            out[key + "-left"] = poly_terms_text(left) + repr(left) + str(con)
            out[key + "-penalty"] = poly_terms_text(con.penalty)
            other = lefts["ascending"]
            out[key + "-sums"] = (poly_terms_text(left + other) + poly_terms_text(other + left) +
                                  poly_terms_text(left + x[0] * 3.0) + poly_terms_text(x[59] + left) +
                                  poly_terms_text(left * 2.0 - left) + poly_terms_text(left * left))
            out[key + "-penalty-sums"] = (poly_terms_text(con.penalty + base_penalty) +
                                          poly_terms_text(base_penalty + con.penalty) +
                                          poly_terms_text(con.penalty + con.penalty * 0.5))
            out[key + "-equal"] = str((left == f, left == other, str(left)))
    cons = orvane.ConstraintList()
    for name, f in lefts.items():
        cons += orvane.equal_to(f, 3.0)
        cons += orvane.less_equal(f, 9.0)
    for i in range(0, 20):
        cons += orvane.equal_to(x[i:i + 40].sum(), 2.0)
    objective = (x * c).sum() + (s * c[:30]).sum() + n.sum()
    model = orvane.Model(objective, cons * 3.0)
    for target in ("Binary", "Ising"):
        degrees = orvane.AcceptableDegrees(objective={target: "Quadratic"})
        inter, mapping = model.to_intermediate_model(degrees)
        out[f"intermediate-{target}"] = poly_terms_text(inter.objective) + "".join(
            poly_terms_text(k.conditional[0]) + poly_terms_text(k.penalty) for k in inter.constraints)
    binary_only = orvane.Model((x * c).sum(), orvane.ConstraintList(
        [orvane.equal_to(x[i:i + 40].sum(), 2.0) for i in range(20)]) * 3.0)
    out["qubo"] = poly_terms_text(binary_only.to_unconstrained_poly())
    return out



PINNED = {
    "ascending-eq-left": "eabe29160d8e192a",
    "ascending-eq-penalty": "e921ee972d3b339b",
    "ascending-eq-sums": "b55cf552a67aac6d",
    "ascending-eq-penalty-sums": "e28c25555e585847",
    "ascending-eq-equal": "a5161917b153639f",
    "ascending-le-left": "0e1df6b291281750",
    "ascending-le-penalty": "b03e0ef671d22fb7",
    "ascending-le-sums": "b55cf552a67aac6d",
    "ascending-le-penalty-sums": "4749140f43345bde",
    "ascending-le-equal": "a5161917b153639f",
    "ascending-ge-left": "2bda3965ce97d833",
    "ascending-ge-penalty": "7f4acbace9af15db",
    "ascending-ge-sums": "b55cf552a67aac6d",
    "ascending-ge-penalty-sums": "e4194a024f7adade",
    "ascending-ge-equal": "a5161917b153639f",
    "ascending-le0-left": "259274737fabffd2",
    "ascending-le0-penalty": "d8b3e831d9913727",
    "ascending-le0-sums": "b55cf552a67aac6d",
    "ascending-le0-penalty-sums": "3f801814d6cc7d9b",
    "ascending-le0-equal": "a5161917b153639f",
    "with-constant-eq-left": "7d245a78bd11fce2",
    "with-constant-eq-penalty": "816edf2bf2693ccc",
    "with-constant-eq-sums": "7f7100a40669e1f6",
    "with-constant-eq-penalty-sums": "d153f2fe805ca4da",
    "with-constant-eq-equal": "1f01c4add9f49fd1",
    "with-constant-le-left": "c9e11dfaa89d11c9",
    "with-constant-le-penalty": "896afd5949c3d713",
    "with-constant-le-sums": "7f7100a40669e1f6",
    "with-constant-le-penalty-sums": "a9eed9caa28067d9",
    "with-constant-le-equal": "1f01c4add9f49fd1",
    "with-constant-ge-left": "d8e862223bc53675",
    "with-constant-ge-penalty": "2ff6bc64048ff034",
    "with-constant-ge-sums": "7f7100a40669e1f6",
    "with-constant-ge-penalty-sums": "095794b5438956ab",
    "with-constant-ge-equal": "1f01c4add9f49fd1",
    "with-constant-le0-left": "e11429169bfeacb2",
    "with-constant-le0-penalty": "e3b0c44298fc1c14",
    "with-constant-le0-sums": "7f7100a40669e1f6",
    "with-constant-le0-penalty-sums": "a85d9d760f907b70",
    "with-constant-le0-equal": "1f01c4add9f49fd1",
    "constant-first-eq-left": "7d245a78bd11fce2",
    "constant-first-eq-penalty": "816edf2bf2693ccc",
    "constant-first-eq-sums": "7f7100a40669e1f6",
    "constant-first-eq-penalty-sums": "d153f2fe805ca4da",
    "constant-first-eq-equal": "1f01c4add9f49fd1",
    "constant-first-le-left": "c9e11dfaa89d11c9",
    "constant-first-le-penalty": "8e8c3ffbe14cc954",
    "constant-first-le-sums": "7f7100a40669e1f6",
    "constant-first-le-penalty-sums": "7b067b8d9b751df2",
    "constant-first-le-equal": "1f01c4add9f49fd1",
    "constant-first-ge-left": "d8e862223bc53675",
    "constant-first-ge-penalty": "c8544c60caba8382",
    "constant-first-ge-sums": "7f7100a40669e1f6",
    "constant-first-ge-penalty-sums": "b091398c02f2607f",
    "constant-first-ge-equal": "1f01c4add9f49fd1",
    "constant-first-le0-left": "e11429169bfeacb2",
    "constant-first-le0-penalty": "e3b0c44298fc1c14",
    "constant-first-le0-sums": "7f7100a40669e1f6",
    "constant-first-le0-penalty-sums": "a85d9d760f907b70",
    "constant-first-le0-equal": "1f01c4add9f49fd1",
    "shuffled-eq-left": "ea4d3b6b98d0c180",
    "shuffled-eq-penalty": "4b08099f99e44855",
    "shuffled-eq-sums": "349cab053b5604a9",
    "shuffled-eq-penalty-sums": "3ac2490d9853ee48",
    "shuffled-eq-equal": "af46128e3a2384ce",
    "shuffled-le-left": "932e18fa75bc04e0",
    "shuffled-le-penalty": "8587fbc2b3aa6cf9",
    "shuffled-le-sums": "349cab053b5604a9",
    "shuffled-le-penalty-sums": "82937674b653727e",
    "shuffled-le-equal": "af46128e3a2384ce",
    "shuffled-ge-left": "0ada56448b9a80eb",
    "shuffled-ge-penalty": "5d1d0bf15414c584",
    "shuffled-ge-sums": "349cab053b5604a9",
    "shuffled-ge-penalty-sums": "2cc7fbec3d5202c8",
    "shuffled-ge-equal": "af46128e3a2384ce",
    "shuffled-le0-left": "dc952083819af025",
    "shuffled-le0-penalty": "137023e69c747f34",
    "shuffled-le0-sums": "349cab053b5604a9",
    "shuffled-le0-penalty-sums": "98822e0b16ada6d6",
    "shuffled-le0-equal": "af46128e3a2384ce",
    "ising-eq-left": "98b1240b88fa7f48",
    "ising-eq-penalty": "3f874992dcffface",
    "ising-eq-sums": "a1a02ce47d06edf4",
    "ising-eq-penalty-sums": "acefb09c34f63eac",
    "ising-eq-equal": "68eaaa57ffe7afff",
    "ising-le-left": "5c11b44904bdf776",
    "ising-le-penalty": "b71fa1a7a040619b",
    "ising-le-sums": "a1a02ce47d06edf4",
    "ising-le-penalty-sums": "13c99fd092207009",
    "ising-le-equal": "68eaaa57ffe7afff",
    "ising-ge-left": "7dd8e17ae6b05679",
    "ising-ge-penalty": "1b8bc7df658fd404",
    "ising-ge-sums": "a1a02ce47d06edf4",
    "ising-ge-penalty-sums": "2bcc2406d1be0ef5",
    "ising-ge-equal": "68eaaa57ffe7afff",
    "ising-le0-left": "b9bbf377f3379d21",
    "ising-le0-penalty": "97237eb7b5e93b19",
    "ising-le0-sums": "a1a02ce47d06edf4",
    "ising-le0-penalty-sums": "27625e4132279281",
    "ising-le0-equal": "68eaaa57ffe7afff",
    "integer-eq-left": "6fe8bd09fa512711",
    "integer-eq-penalty": "7cd40c6d6348f5d2",
    "integer-eq-sums": "66a2b1ac9bad40fa",
    "integer-eq-penalty-sums": "1705cb916b4a72c9",
    "integer-eq-equal": "83c33f01419c298e",
    "integer-le-left": "abe6a0a9f1caa580",
    "integer-le-penalty": "dc03999533dcd5ed",
    "integer-le-sums": "66a2b1ac9bad40fa",
    "integer-le-penalty-sums": "0e6ddb2d7422c8e7",
    "integer-le-equal": "83c33f01419c298e",
    "integer-ge-left": "6e4978effad18c9f",
    "integer-ge-penalty": "faeb057f22950438",
    "integer-ge-sums": "66a2b1ac9bad40fa",
    "integer-ge-penalty-sums": "f3782b8c70dba5b5",
    "integer-ge-equal": "83c33f01419c298e",
    "integer-le0-left": "d091d952cca67a8c",
    "integer-le0-penalty": "c418c0b1e7a457e0",
    "integer-le0-sums": "66a2b1ac9bad40fa",
    "integer-le0-penalty-sums": "86cb9e2a2a4e14e8",
    "integer-le0-equal": "83c33f01419c298e",
    "mixed-eq-left": "e1357b02135a4ea0",
    "mixed-eq-penalty": "6491ac4d2bc3b60b",
    "mixed-eq-sums": "6efc30ad674c467b",
    "mixed-eq-penalty-sums": "538a67fbc1a681cd",
    "mixed-eq-equal": "e2cebd02bfb9b61b",
    "mixed-le-left": "ae4c776958de097e",
    "mixed-le-penalty": "df8041f68af2bdb1",
    "mixed-le-sums": "6efc30ad674c467b",
    "mixed-le-penalty-sums": "d8f3c75d446bbbe4",
    "mixed-le-equal": "e2cebd02bfb9b61b",
    "mixed-ge-left": "02b86366e04bc77d",
    "mixed-ge-penalty": "49bbd8381b20e6a8",
    "mixed-ge-sums": "6efc30ad674c467b",
    "mixed-ge-penalty-sums": "74aefa722beec3b3",
    "mixed-ge-equal": "e2cebd02bfb9b61b",
    "mixed-le0-left": "aee77588b317977c",
    "mixed-le0-penalty": "e0ccf3bd962dfcd8",
    "mixed-le0-sums": "6efc30ad674c467b",
    "mixed-le0-penalty-sums": "62b30dc2b5d0f140",
    "mixed-le0-equal": "e2cebd02bfb9b61b",
    "short-eq-left": "f395106c16470277",
    "short-eq-penalty": "56c109c15bc371ec",
    "short-eq-sums": "6b373d37af09bef4",
    "short-eq-penalty-sums": "766b9a05b69aed2b",
    "short-eq-equal": "155f8fda0a575b8a",
    "short-le-left": "f70c97e1585a1b9f",
    "short-le-penalty": "0a69a62b83553247",
    "short-le-sums": "6b373d37af09bef4",
    "short-le-penalty-sums": "63c0cca63793233d",
    "short-le-equal": "155f8fda0a575b8a",
    "short-ge-left": "f964441256198daa",
    "short-ge-penalty": "4e3d8a88f99305c0",
    "short-ge-sums": "6b373d37af09bef4",
    "short-ge-penalty-sums": "ad940a07f39e7262",
    "short-ge-equal": "155f8fda0a575b8a",
    "short-le0-left": "60447ba1a3a388b9",
    "short-le0-penalty": "09eccf4cd5e35a3b",
    "short-le0-sums": "6b373d37af09bef4",
    "short-le0-penalty-sums": "805bcf8a658e43b6",
    "short-le0-equal": "155f8fda0a575b8a",
    "quadratic-eq-left": "ce1b7767ace0be75",
    "quadratic-eq-penalty": "052c063b6e015ca0",
    "quadratic-eq-sums": "af56cbb9977c78d9",
    "quadratic-eq-penalty-sums": "74788b0668ce295c",
    "quadratic-eq-equal": "27f25680ac45863d",
    "quadratic-le-left": "ff74d6471b699509",
    "quadratic-le-penalty": "7c113d0c3a54ad05",
    "quadratic-le-sums": "af56cbb9977c78d9",
    "quadratic-le-penalty-sums": "b6b0b9408b5f983a",
    "quadratic-le-equal": "27f25680ac45863d",
    "quadratic-ge-left": "1ba2394db3ba34ad",
    "quadratic-ge-penalty": "436cdc6dbbf7b753",
    "quadratic-ge-sums": "af56cbb9977c78d9",
    "quadratic-ge-penalty-sums": "77fd772f39989163",
    "quadratic-ge-equal": "27f25680ac45863d",
    "quadratic-le0-left": "c61778ab367a95c0",
    "quadratic-le0-penalty": "ade1e55a36f74a80",
    "quadratic-le0-sums": "af56cbb9977c78d9",
    "quadratic-le0-penalty-sums": "f880e7b4ea5db607",
    "quadratic-le0-equal": "27f25680ac45863d",
    "negative-eq-left": "21f17d8f31ccc868",
    "negative-eq-penalty": "e3b0c44298fc1c14",
    "negative-eq-sums": "3c84582a053caee1",
    "negative-eq-penalty-sums": "a85d9d760f907b70",
    "negative-eq-equal": "bf25da9afc83ad84",
    "negative-le-left": "21342b7306730074",
    "negative-le-penalty": "e3b0c44298fc1c14",
    "negative-le-sums": "3c84582a053caee1",
    "negative-le-penalty-sums": "a85d9d760f907b70",
    "negative-le-equal": "bf25da9afc83ad84",
    "negative-ge-left": "b986de7784a541c2",
    "negative-ge-penalty": "e3b0c44298fc1c14",
    "negative-ge-sums": "3c84582a053caee1",
    "negative-ge-penalty-sums": "a85d9d760f907b70",
    "negative-ge-equal": "bf25da9afc83ad84",
    "negative-le0-left": "e24c9b6062295b51",
    "negative-le0-penalty": "e3b0c44298fc1c14",
    "negative-le0-sums": "3c84582a053caee1",
    "negative-le0-penalty-sums": "a85d9d760f907b70",
    "negative-le0-equal": "bf25da9afc83ad84",
    "intermediate-Binary": "34598609ec8424c4",
    "intermediate-Ising": "afd3c0ea6f7e75a5",
    "qubo": "25de05e529cf58ea",
}


@pytest.mark.parametrize("name", sorted(PINNED))
def test_results_read_as_the_term_maps_gave_them(results, name):
    assert hashlib.sha256(results[name].encode()).hexdigest()[:16] == PINNED[name]


def test_every_result_is_pinned(results):
    assert sorted(results) == sorted(PINNED)


ROWS_HELD = """
import re
import orvane


def resident():
    return int(re.search(r"VmRSS:\\s+(\\d+) kB", open("/proc/self/status").read()).group(1)) * 1024


x = orvane.VariableGenerator().array("Binary", {rows} + 40)
row = x[0:40].sum()
before = resident()
constraints = orvane.ConstraintList()
for i in range({rows}):
    constraints += orvane.equal_to(x[i:i + 40].sum(), 2.0)
print(resident() - before)
"""

ROWS = 20000


@memory_limited
def test_banded_rows_take_little_more_than_their_ids_and_coefficients():
    result = run_child_python(ROWS_HELD.format(rows=ROWS), timeout=120)
    assert result.returncode == 0, result.stderr
    held = int(result.stdout)
    # 12 bytes a term for ids and coefficients, and about 450 bytes a constraint for its records;
    # as term maps (45 bytes a term) the rows took 56 bytes a term in all.
    assert held < 32 * 40 * ROWS, held / (40 * ROWS)
