"""The brute-force oracle of the tests: every assignment of the Binary, Ising and bounded Integer
variables of an objective and its constraints, with the objective value and the feasibility of
each, evaluated by numpy from `Poly.as_dict`, never by the library. Feasibility follows the
library's rule (tolerance 1e-10; a strict relation must hold by more than the tolerance)."""

import itertools

import numpy as np

import orvane

TOLERANCE = 1e-10
SPIN_DOMAINS = {orvane.VariableType.Binary: (0.0, 1.0), orvane.VariableType.Ising: (-1.0, 1.0)}

RELATIONS = {
    "EQ": lambda y, b: abs(y - b) <= TOLERANCE,
    "LE": lambda y, b: y <= b + TOLERANCE,
    "GE": lambda y, b: y >= b - TOLERANCE,
    "LT": lambda y, b: y < b - TOLERANCE,
    "GT": lambda y, b: y > b + TOLERANCE,
    "BW": lambda y, b: b[0] - TOLERANCE <= y <= b[1] + TOLERANCE,
}


def evaluate_rows(poly, points):
    """The polynomial at every row of `points` (column k holds the value of variable k)."""
    total = np.zeros(points.shape[0])
    for ids, c in poly.as_dict().items():
        term = np.full(points.shape[0], c)
        for i in ids:
            term = term * points[:, i]
        total += term
    return total


def domain(variable):
    """The values a Binary, Ising or bounded Integer variable (a `Variable` or a one-variable
    `Poly`) can take."""
    if variable.type == orvane.VariableType.Integer:
        return tuple(float(k) for k in range(int(variable.lower_bound), int(variable.upper_bound) + 1))
    return SPIN_DOMAINS[variable.type]


def assignments(variables):
    """Every assignment of the variables, as rows indexed by variable id (unused ids 0)."""
    variables = sorted(variables, key=lambda v: v.id)
    n = variables[-1].id + 1 if variables else 0
    rows = []
    for point in itertools.product(*(domain(v) for v in variables)):
        row = np.zeros(n)
        for v, x in zip(variables, point):
            row[v.id] = x
        rows.append(row)
    return np.array(rows).reshape(len(rows), n)


def feasible_rows(constraints, rows):
    """Whether each row satisfies every constraint."""
    ok = np.ones(rows.shape[0], dtype=bool)
    for constraint in constraints:
        left, relation, bound = constraint.conditional
        values = evaluate_rows(left, rows)
        ok &= np.array([RELATIONS[relation](y, bound) for y in values], dtype=bool)
    return ok


def brute_force(objective, variables=None, constraints=()):
    """(rows, objective values, feasibility) of every assignment of `variables` (by default every
    variable of the objective and of the constraints), rows indexed by variable id."""
    if variables is None:
        variables = orvane.Model(objective, orvane.ConstraintList(list(constraints))).get_variables()
    rows = assignments(variables)
    return rows, evaluate_rows(objective, rows), feasible_rows(constraints, rows)


def minimize(objective, variables=None, constraints=(), tolerance=1e-9):
    """(least objective value over the feasible assignments of `variables` (by default every
    variable of the objective and of the constraints), every feasible assignment within
    `tolerance` of it as a dict from variable id to value); (None, []) when none is feasible."""
    if variables is None:
        variables = orvane.Model(objective, orvane.ConstraintList(list(constraints))).get_variables()
    rows, values, feasible = brute_force(objective, variables, constraints)
    if not feasible.any():
        return None, []
    best = values[feasible].min()
    ids = sorted(v.id for v in variables)
    argmins = [{i: float(row[i]) for i in ids} for row, value, ok in zip(rows, values, feasible) if ok and value <= best + tolerance]
    return float(best), argmins
