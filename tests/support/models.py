"""Model-conversion oracles: an intermediate model checked against its source by exhaustive
enumeration, with every polynomial evaluated by numpy from `Poly.as_dict`, never by the library;
and the digest that pins a conversion exactly."""

import collections
import hashlib
import math

import numpy as np

import orvane

from .brute_force import SPIN_DOMAINS, assignments, evaluate_rows

MAX_ENUMERATED = 20


def intermediate_points(intermediate):
    """Every assignment of the intermediate variables (all of them Binary or Ising), as rows."""
    variables = sorted(intermediate.get_variables(with_penalty=True), key=lambda v: v.id)
    assert [v.id for v in variables] == list(range(len(variables))), "the intermediate allocator is not compact"
    assert len(variables) <= MAX_ENUMERATED, f"{len(variables)} variables are too many to enumerate"
    assert all(v.type in SPIN_DOMAINS for v in variables), "the intermediate model has variables other than Binary and Ising"
    return assignments(variables)


def user_values(entries, points):
    """The user variables' values for each intermediate assignment: (ids, array rows x ids)."""
    ids = [key.id for key, _ in entries]
    columns = [evaluate_rows(image, points) for _, image in entries]
    values = np.stack(columns, axis=1) if columns else np.zeros((points.shape[0], 0))
    return ids, values


def assert_conversion_exact(model, intermediate, entries):
    """For every assignment of the source variables that the intermediate model reaches, the least
    unconstrained value of the intermediate model over the assignments mapping back to it equals
    the source's objective plus weighted penalties there (auxiliary variables of the degree
    reduction are minimised out). Returns the number of source assignments checked."""
    points = intermediate_points(intermediate)
    ids, values = user_values(entries, points)
    reached = evaluate_rows(intermediate.to_unconstrained_poly(), points)
    best = {}
    for row, value in zip(map(tuple, np.round(values, 9)), reached):
        best[row] = min(best.get(row, math.inf), value)
    source = model.to_unconstrained_poly()
    missing = {i for key in source.as_dict() for i in key} - set(ids)
    assert not missing, f"source variables without a mapping entry: {missing}"
    rows = np.array(list(best), dtype=float).reshape(len(best), len(ids))
    full = np.zeros((rows.shape[0], max(ids, default=-1) + 1))
    full[:, ids] = rows
    expected = evaluate_rows(source, full)
    got = np.array(list(best.values()))
    np.testing.assert_allclose(got, expected, rtol=1e-7, atol=1e-7)
    return len(best)


def degree_profile(poly):
    """{type name: degree}: for each variable type, the highest degree (counted up to 5) of a term
    that holds a variable of that type; 0 for a type without variables. Read from `as_dict`."""
    types = {v.id: v.type.name for v in poly.variables}
    profile = dict.fromkeys(("Binary", "Ising", "Integer", "Real"), 0)
    for key in poly.as_dict():
        for i in key:
            profile[types[i]] = max(profile[types[i]], min(len(key), 5))
    return profile


def assert_within_tables(intermediate, acceptable):
    """Every polynomial of the intermediate model within the AcceptableDegrees `acceptable`: the
    objective and every constraint's penalty within the objective's table, and the left side of
    every constraint without a penalty (one the solver takes as it is) within the table of its
    relation."""
    def check(poly, table, what):
        limits = {t.name: d.value for t, d in table.items()}
        beyond = {t: d for t, d in degree_profile(poly).items() if d > limits[t]}
        assert not beyond, f"{what} {poly} goes beyond {limits}: {beyond}"

    check(intermediate.objective, acceptable.objective, "the objective")
    for k, constraint in enumerate(intermediate.constraints):
        left, kind, _ = constraint.conditional
        check(constraint.penalty, acceptable.objective, f"the penalty of constraint {k}")
        if not any(constraint.penalty.as_dict()):
            table = acceptable.equality_constraints if kind == "EQ" else acceptable.inequality_constraints
            check(left, table, f"the left side of native constraint {k}")


def terms_text(p, before="", after=";"):
    """The bytes of `"".join(f"{before}{ids}:{c.hex()}{after}" for ids, c in p.as_dict().items())`,
    written by the test hooks: a Python loop over the tens of millions of terms of a large
    conversion takes minutes."""
    return orvane._testing.poly_terms_text(p, before, after)


def python_mapping_text(mapping):
    """The text a digest hashes for a mapping (an IntermediateMapping or a dict of user variables
    to their images): each entry's id and its image's terms in order, every coefficient bit."""
    return "".join(f"{user.id}->{[(k, float(c).hex()) for k, c in image.as_dict().items()]};"
                   for user, image in mapping.items()).encode()


def mapping_text(mapping):
    """python_mapping_text(mapping), written by the test hooks for an IntermediateMapping: a Python
    loop over the images of a conversion of hundreds of thousands of variables takes seconds."""
    if isinstance(mapping, orvane.Result.ModelConversion.IntermediateMapping):
        return orvane._testing.mapping_text(mapping)
    return python_mapping_text(mapping)


def python_variables_text(variables, details=False):
    """The text a digest hashes for variables (or a model's `variables`): their names joined by
    commas, or with `details` each one's name, id, type and bounds joined by semicolons."""
    if isinstance(variables, orvane.Model):
        variables = variables.variables
    if details:
        return ";".join(f"{v.name}|{v.id}|{v.type.name}|{v.lower_bound}|{v.upper_bound}" for v in variables).encode()
    return ",".join(v.name for v in variables).encode()


def variables_text(variables, details=False):
    """python_variables_text(variables, details), written by the test hooks: reading the
    attributes of hundreds of thousands of variables in Python takes seconds."""
    return orvane._testing.variables_text(variables, details)


# The texts of this process's last few large digests, with their digests. SHA-256 reads about
# 200 MB/s here, and a conversion of hundreds of thousands of variables run again (on another
# thread count, or once more) hashes tens of megabytes of texts equal to those of the last run,
# which compare byte by byte ten times faster.
RECENT_DIGESTS = collections.OrderedDict()
RECENT_DIGESTS_KEPT = 4
RECENT_DIGEST_SIZE = 1 << 20


def texts_digest(texts):
    """The first 16 hex digits of the SHA-256 of the texts hashed in turn; texts equal to those of
    one of the last few large digests give its digest without being hashed again."""
    texts = tuple(texts)
    if sum(len(text) for text in texts) < RECENT_DIGEST_SIZE:
        h = hashlib.sha256()
        for text in texts:
            h.update(text)
        return h.hexdigest()[:16]
    digest = RECENT_DIGESTS.get(texts)
    if digest is not None:
        RECENT_DIGESTS.move_to_end(texts)
        return digest
    h = hashlib.sha256()
    for text in texts:
        h.update(text)
    digest = RECENT_DIGESTS[texts] = h.hexdigest()[:16]
    while len(RECENT_DIGESTS) > RECENT_DIGESTS_KEPT:
        RECENT_DIGESTS.popitem(last=False)
    return digest


def conversion_digest(intermediate, mapping, variables=None):
    """A digest of a conversion, exact: the intermediate objective's and penalties' terms in their
    order with every coefficient bit, the mapping's images in their order, the variables' names
    (of `variables`, the intermediate model's variables where the caller holds them already)."""
    return texts_digest([
        terms_text(intermediate.objective),
        b"".join(terms_text(constraint.penalty, "p") for constraint in intermediate.constraints),
        mapping_text(mapping),
        # The intermediate model's variables are read without making each one where the caller
        # does not hold them.
        variables_text(intermediate if variables is None else variables),
    ])
