"""The brute-force oracle of the tests: every assignment of the Binary, Ising and bounded Integer
variables of an objective and its constraints, with the objective value and the feasibility of
each, evaluated by numpy from `Poly.as_dict`, never by the library. Feasibility follows the
library's rule (tolerance 1e-10; a strict relation must hold by more than the tolerance). Bounded
Real variables join through `minimize_mixed`, which searches every face of their box and rows."""

import itertools
import math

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
    """Every assignment of the variables, as rows indexed by variable id (unused ids 0), in the
    order of itertools.product over their domains by id (the last variable changes fastest)."""
    variables = sorted(variables, key=lambda v: v.id)
    n = variables[-1].id + 1 if variables else 0
    domains = [np.array(domain(v)) for v in variables]
    rows = np.zeros((math.prod(len(d) for d in domains), n))
    for v, column in zip(variables, np.meshgrid(*domains, indexing="ij")):
        rows[:, v.id] = column.ravel()
    return rows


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


def _in_reals(poly, reals, row):
    """`poly` with the other variables at their values in `row`, as (constant, gradient part g,
    symmetric Q) over the Real variables `reals` (ids): constant + g·r + r·Q·r."""
    index = {v: k for k, v in enumerate(reals)}
    constant, g, q = 0.0, np.zeros(len(reals)), np.zeros((len(reals), len(reals)))
    for ids, c in poly.as_dict().items():
        at = [index[i] for i in ids if i in index]
        c = c * np.prod([row[i] for i in ids if i not in index])
        if not at:
            constant += c
        elif len(at) == 1:
            g[at[0]] += c
        elif len(at) == 2:
            q[at[0], at[1]] += c / 2
            q[at[1], at[0]] += c / 2
        else:
            raise ValueError("the oracle takes polynomials of degree 2 at most in the Real variables")
    return constant, g, q


def _real_rows(constraints, reals, row, bounds):
    """The constraints and the bounds of the Real variables with the other variables at `row`, as
    (equalities, inequalities): lists of (a, b) meaning a·r = b and a·r <= b."""
    equalities, inequalities = [], []
    for constraint in constraints:
        left, relation, bound = constraint.conditional
        constant, a, q = _in_reals(left, reals, row)
        if q.any():
            raise ValueError("the oracle takes constraints linear in the Real variables")
        if relation == "EQ":
            equalities.append((a, bound - constant))
        elif relation in ("LE", "BW"):
            inequalities.append((a, (bound[1] if relation == "BW" else bound) - constant))
        if relation in ("GE", "BW"):
            inequalities.append((-a, constant - (bound[0] if relation == "BW" else bound)))
        if relation in ("LT", "GT"):
            raise ValueError("the oracle takes no strict relation over Real variables")
    for k, (lower, upper) in enumerate(bounds):
        unit = np.eye(len(reals))[k]
        inequalities += [(-unit, -lower), (unit, upper)]
    return equalities, inequalities


def _face_minimum(g, q, equalities, inequalities, tolerance):
    """The least value of g·r + r·Q·r over the feasible stationary points of its faces: for every
    choice of active inequalities, the stationary point on the face's affine hull (a consistent
    KKT system), kept when it is feasible. A quadratic's minimum over a bounded polytope is such a
    point, convex or not. None when nothing is feasible."""
    k = len(g)
    feasible = lambda r: (all(abs(a @ r - b) <= tolerance for a, b in equalities)
                          and all(a @ r <= b + tolerance for a, b in inequalities))
    movable = [(a, b) for a, b in inequalities if a.any()]
    fixed = [(a, b) for a, b in equalities if a.any()]
    best = None
    for size in range(0, k + 1):
        for active in itertools.combinations(movable, size):
            rows = fixed + list(active)
            a = np.array([r for r, _ in rows]).reshape(len(rows), k)
            kkt = np.block([[2 * q, a.T], [a, np.zeros((len(rows), len(rows)))]])
            rhs = np.concatenate([-g, [b for _, b in rows]])
            solution = np.linalg.lstsq(kkt, rhs, rcond=None)[0]
            if np.abs(kkt @ solution - rhs).max(initial=0.0) > 1e-9:
                continue
            r = solution[:k]
            if feasible(r):
                value = float(g @ r + r @ q @ r)
                best = value if best is None else min(best, value)
    return best


def minimize_mixed(objective, constraints=(), tolerance=1e-9):
    """The least objective value over the feasible points of a model whose Real variables have
    finite bounds, enter the objective with degree 2 at most and the constraints linearly once the
    other variables are fixed, and take no strict relation: every assignment of the Binary, Ising
    and Integer variables, with the Real variables' minimum over every face of their box and rows.
    None when no point is feasible."""
    variables = orvane.Model(objective, orvane.ConstraintList(list(constraints))).get_variables()
    reals = sorted((v for v in variables if v.type == orvane.VariableType.Real), key=lambda v: v.id)
    discrete = [v for v in variables if v.type != orvane.VariableType.Real]
    width = max(v.id for v in variables) + 1
    rows = assignments(discrete)
    rows = np.hstack([rows, np.zeros((rows.shape[0], width - rows.shape[1]))])
    real_ids = [v.id for v in reals]
    bounds = [(v.lower_bound, v.upper_bound) for v in reals]
    best = None
    for row in rows:
        constant, g, q = _in_reals(objective, real_ids, row)
        equalities, inequalities = _real_rows(constraints, real_ids, row, bounds)
        value = _face_minimum(g, q, equalities, inequalities, tolerance)
        if value is not None and (best is None or constant + value < best):
            best = constant + value
    return best
