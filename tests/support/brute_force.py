"""A brute-force minimiser: the least value of a polynomial over every assignment of its Binary
and Ising variables, evaluated from `Poly.as_dict`, never by the library."""

import itertools

import orvane

from support.polys import value_at

DOMAINS = {orvane.VariableType.Binary: (0, 1), orvane.VariableType.Ising: (-1, 1)}


def minimize(poly, variables, tolerance=1e-9):
    """(least value, every assignment reaching it) over the variables (Binary or Ising `Poly`
    variables); an assignment is a dict from variable id to value."""
    ids = [v.id for v in variables]
    best, argmins = None, []
    for point in itertools.product(*(DOMAINS[v.type] for v in variables)):
        assignment = dict(zip(ids, point))
        value = value_at(poly, assignment)
        if best is None or value < best - tolerance:
            best, argmins = value, [assignment]
        elif value <= best + tolerance:
            argmins.append(assignment)
    return best, argmins
