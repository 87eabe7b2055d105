"""Two other solvers as oracles of the LP files: what gurobipy and highspy read in a file that
save_lp writes (the columns each makes, the objective constant, the optimum), and files that
gurobipy writes itself. gurobipy's size-limited licence solves the small models of the tests."""

import dataclasses
import math

import gurobipy
import highspy


@dataclasses.dataclass
class Reading:
    columns: dict  # name: (lower bound, upper bound)
    constant: float
    optimum: float  # NaN for a model without a feasible point


def quiet_gurobi_env():
    env = gurobipy.Env(empty=True)
    env.setParam("OutputFlag", 0)
    env.start()
    return env


def gurobi_reading(path):
    with quiet_gurobi_env() as env:
        with gurobipy.read(str(path), env) as model:
            model.optimize()
            columns = {v.VarName: (v.LB, v.UB) for v in model.getVars()}
            optimum = model.ObjVal if model.Status == gurobipy.GRB.OPTIMAL else math.nan
            return Reading(columns, model.ObjCon, optimum)


def highs_reading(path):
    highs = highspy.Highs()
    highs.setOptionValue("output_flag", False)
    assert highs.readModel(str(path)) == highspy.HighsStatus.kOk
    highs.run()
    lp = highs.getLp()
    columns = {name: (lower, upper) for name, lower, upper in zip(lp.col_names_, lp.col_lower_, lp.col_upper_)}
    status = highs.getModelStatus()
    if status == highspy.HighsModelStatus.kModelEmpty:
        optimum = lp.offset_
    elif status == highspy.HighsModelStatus.kOptimal:
        optimum = highs.getInfo().objective_function_value
    else:
        optimum = math.nan
    return Reading(columns, lp.offset_, optimum)


def write_with_gurobi(path, build):
    """The LP file that gurobipy writes of the model that `build(model)` fills."""
    with quiet_gurobi_env() as env:
        with gurobipy.Model(env=env) as model:
            build(model)
            model.write(str(path))


def highs_model(path):
    """The model that HiGHS reads in an LP file as plain values keyed by names, in the form of
    support.model_files: (objective {sorted name tuple: coefficient}, rows [(label, {names:
    coefficient}, lower, upper)], columns {name: (integral, lower, upper)}); the objective is the
    one to minimise, its quadratic part 1/2 x'Qx."""
    highs = highspy.Highs()
    highs.setOptionValue("output_flag", False)
    assert highs.readModel(str(path)) == highspy.HighsStatus.kOk
    model = highs.getModel()
    lp, hessian = model.lp_, model.hessian_
    names = list(lp.col_names_)
    sign = -1.0 if lp.sense_ == highspy.ObjSense.kMaximize else 1.0
    objective = {(name,): sign * c for name, c in zip(names, lp.col_cost_) if c != 0}
    if lp.offset_ != 0:
        objective[()] = sign * lp.offset_
    for column in range(hessian.dim_):
        for k in range(hessian.start_[column], hessian.start_[column + 1]):
            row, value = hessian.index_[k], hessian.value_[k]
            key = tuple(sorted((names[row], names[column])))
            objective[key] = objective.get(key, 0.0) + sign * (0.5 * value if row == column else value)
    matrix = lp.a_matrix_
    entries = [{} for _ in range(lp.num_row_)]
    for column in range(lp.num_col_):
        for k in range(matrix.start_[column], matrix.start_[column + 1]):
            entries[matrix.index_[k]][(names[column],)] = matrix.value_[k]
    rows = [(label, entries[r], lp.row_lower_[r], lp.row_upper_[r]) for r, label in enumerate(lp.row_names_)]
    integral = list(lp.integrality_) or [highspy.HighsVarType.kContinuous] * lp.num_col_
    columns = {name: (kind == highspy.HighsVarType.kInteger, lower, upper)
               for name, kind, lower, upper in zip(names, integral, lp.col_lower_, lp.col_upper_)}
    return objective, rows, columns
