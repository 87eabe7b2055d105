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
