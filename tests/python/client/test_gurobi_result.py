"""GurobiClient.Result: read-only properties over one result record (numpy views that keep the
result alive, Python time values), its text forms, its status enumeration, and a record read back
from the stand-in library end to end."""

import datetime
import enum
import gc
import json
import math
import sys

import numpy as np
import pytest

import orvane
from support.gurobi import standin, standin_client, standin_library  # noqa: F401
from support.printer import assert_json_repr_pretty, pretty_text

Result = orvane.GurobiClient.Result
Status = Result.OptimizationStatusCode

STATUS_NAMES = ["Unknown", "Loaded", "Optimal", "Infeasible", "InfOrUnbd", "Unbounded", "Cutoff", "IterationLimit",
                "NodeLimit", "TimeLimit", "SolutionLimit", "Interrupted", "Numeric", "Suboptimal", "Inprogress",
                "UserObjLimit", "WorkLimit", "MemLimit"]

OPTIONAL_FLOATS = ["obj_val", "obj_bound", "obj_bound_c", "mip_gap", "int_vio", "bound_vio", "constr_vio", "iter_count",
                   "node_count", "farkas_proof", "pool_obj_bound"]


@pytest.fixture
def record(testing):
    """A record from the given fields."""
    return lambda **fields: testing.gurobi_result(fields)


def full_fields():
    return dict(status=9, runtime=1.5, x=[1.0, 0.0, 3.0], obj_val=-2.0, obj_bound=-2.5, obj_bound_c=-2.25, mip_gap=0.25,
                int_vio=0.0, bound_vio=1e-9, constr_vio=2e-9, iter_count=12.0, bar_iter_count=3, node_count=7.0,
                farkas_proof=0.5, sol_count=2, pool_obj_bound=-3.0, pool_obj_val=[-2.0, -1.0],
                xn=[[1.0, 0.0, 3.0], [0.0, 1.0, 2.0]], var_names=["a", "b", "c"],
                time_stamps=[(5.0, 1.0), (-2.0, 1500.25)], wall_time_ms=20.0, var_types="BBI")


def test_the_enumeration_has_the_gurobi_status_values():
    assert issubclass(Status, enum.Enum) and not issubclass(Status, int)
    assert [m.name for m in Status] == STATUS_NAMES
    assert [m.value for m in Status] == list(range(18))
    assert Status.Optimal.value == 2
    assert Status.Optimal != 2
    assert Status(9) is Status.TimeLimit
    assert str(Status.Optimal) == "Optimal"
    assert repr(Status.Optimal) == "OptimizationStatusCode.Optimal"
    assert (str(Status.TimeLimit), repr(Status.TimeLimit)) == ("TimeLimit", "OptimizationStatusCode.TimeLimit")


def test_every_field_is_a_read_only_property(record):
    result = record(**full_fields())
    assert result.status is Status.TimeLimit
    assert result.runtime == datetime.timedelta(seconds=1, microseconds=500000)
    for name in OPTIONAL_FLOATS:
        assert type(getattr(result, name)) is float, name
    assert (result.obj_val, result.mip_gap, result.iter_count, result.node_count) == (-2.0, 0.25, 12.0, 7.0)
    assert (result.bar_iter_count, result.sol_count) == (3, 2)
    assert result.var_names == ["a", "b", "c"]
    np.testing.assert_array_equal(result.x, [1.0, 0.0, 3.0])
    np.testing.assert_array_equal(result.pool_obj_val, [-2.0, -1.0])
    assert len(result.xn) == 2
    np.testing.assert_array_equal(result.xn[1], [0.0, 1.0, 2.0])
    assert result.time_stamps == [(5.0, datetime.timedelta(milliseconds=1)),
                                  (-2.0, datetime.timedelta(seconds=1, microseconds=500250))]
    assert not hasattr(result, "wall_time_ms") and not hasattr(result, "var_types")
    for name in ["status", "runtime", "x", "time_stamps", "sol_count", "no_such_attribute"]:
        with pytest.raises(AttributeError):
            setattr(result, name, None)


def test_absent_fields_read_none(record):
    result = record(status=2)
    for name in OPTIONAL_FLOATS + ["x", "bar_iter_count", "sol_count", "pool_obj_val", "xn", "var_names"]:
        assert getattr(result, name) is None, name
    assert result.time_stamps == []
    assert result.runtime == datetime.timedelta(0)


@pytest.mark.parametrize("seconds, expected", [
    (90061.5, datetime.timedelta(days=1, seconds=3661, microseconds=500000)),
    (0.25, datetime.timedelta(microseconds=250000)),
    (0.0, datetime.timedelta(0)),
])
def test_the_runtime_is_a_timedelta(record, seconds, expected):
    assert record(runtime=seconds).runtime == expected


def test_solution_arrays_are_read_only_views_that_keep_the_result_alive(record):
    result = record(**full_fields())
    first, second = result.x, result.x
    assert first is not second
    assert np.shares_memory(first, second)
    assert first.dtype == np.float64 and first.ndim == 1
    with pytest.raises(ValueError):
        first[0] = 5.0
    assert not result.pool_obj_val.flags.writeable and not result.xn[0].flags.writeable
    # Each view holds a reference to the result.
    references = sys.getrefcount(result)
    third = result.x
    assert sys.getrefcount(result) == references + 1
    del third
    rows = result.xn
    del result, second
    gc.collect()
    # Memory freed meanwhile would show here once it is reused.
    garbage = [np.full(3, 9.0) for _ in range(100)]
    np.testing.assert_array_equal(first, [1.0, 0.0, 3.0])
    np.testing.assert_array_equal(rows[0], [1.0, 0.0, 3.0])
    assert len(garbage) == 100


def test_an_empty_pool_is_an_empty_array_and_list(record):
    result = record(sol_count=0, pool_obj_val=[], xn=[])
    assert result.pool_obj_val.shape == (0,) and result.pool_obj_val.dtype == np.float64
    assert result.xn == []
    assert str(result) == '{"status":"Unknown","runtime":0.0,"sol_count":0,"pool_obj_val":[],"xn":[]}'


def test_the_text_forms_are_the_json_of_the_present_fields(record):
    result = record(**full_fields())
    text = ('{"status":"TimeLimit","runtime":1.5,"x":[1.0,0.0,3.0],"obj_val":-2.0,"obj_bound":-2.5,"obj_bound_c":-2.25,'
            '"mip_gap":0.25,"int_vio":0.0,"bound_vio":1e-09,"constr_vio":2e-09,"iter_count":12.0,"bar_iter_count":3,'
            '"node_count":7.0,"farkas_proof":0.5,"sol_count":2,"pool_obj_bound":-3.0,"pool_obj_val":[-2.0,-1.0],'
            '"xn":[[1.0,0.0,3.0],[0.0,1.0,2.0]],"var_names":["a","b","c"]}')
    assert str(result) == text
    assert repr(result) == f"GurobiClient.Result({text})"
    assert str(record(status=2, runtime=0.5)) == '{"status":"Optimal","runtime":0.5}'
    assert '"status": "TimeLimit",' in assert_json_repr_pretty(result, "GurobiClient.Result")


def same_numbers(a, b):
    """Equal, NaN matching NaN, in nested lists too."""
    if isinstance(a, list):
        return isinstance(b, list) and len(a) == len(b) and all(same_numbers(x, y) for x, y in zip(a, b))
    return a == b or (math.isnan(a) and math.isnan(b))


# What the library reports for a model without a finite minimum: infinite bounds, points far out
# along the ray, and NaN where a value has no meaning.
@pytest.mark.parametrize("fields, shown", [
    (dict(obj_bound=math.inf), '"obj_bound":Infinity'),
    (dict(obj_val=-math.inf, obj_bound_c=math.nan), '"obj_val":-Infinity,"obj_bound":-2.0,"obj_bound_c":NaN'),
    (dict(x=[1.0, math.inf, -math.inf, math.nan]), '"x":[1.0,Infinity,-Infinity,NaN]'),
    (dict(sol_count=1, pool_obj_bound=-math.inf, pool_obj_val=[-math.inf], xn=[[math.nan, 0.0]]),
     '"sol_count":1,"pool_obj_bound":-Infinity,"pool_obj_val":[-Infinity],"xn":[[NaN,0.0]]'),
])
def test_numbers_that_are_not_finite_are_shown_as_json_reads_them(record, fields, shown):
    result = record(**{"status": 5, "runtime": 0.5, "obj_bound": -2.0, **fields})
    text = str(result)
    assert shown in text
    assert repr(result) == f"GurobiClient.Result({text})"
    back = json.loads(text)
    assert all(same_numbers(back[key], value) for key, value in fields.items())
    pretty = assert_json_repr_pretty(result, "GurobiClient.Result")
    assert "Infinity" in pretty or "NaN" in pretty


def test_a_runtime_that_is_not_finite_still_fails_the_text_forms(record):
    # No library reports an endless runtime, and the runtime property cannot show one either.
    result = record(runtime=math.inf, obj_bound=math.inf)
    with pytest.raises(OverflowError):
        result.runtime
    for form in (str, repr, pretty_text):
        with pytest.raises(RuntimeError, match="^write JSON error: nan or inf number is not allowed$"):
            form(result)


def test_the_class_has_no_constructor():
    with pytest.raises(TypeError):
        Result()


def test_a_solve_reads_everything_back(standin, standin_client, gen):
    x = gen.array("Binary", 2)
    n = gen.scalar("Integer", bounds=(0, 5), name="n")
    standin.set_array("X", [1.0, 0.0, 4.0])
    standin.set_dbl("ObjVal", -3.0)
    standin.set_dbl("MIPGap", 0.0)
    standin.set_int("SolCount", 2)
    standin.set_dbl("PoolObjBound", -3.5)
    for k, (objective, solution) in enumerate([(-3.0, [1.0, 0.0, 4.0]), (-1.0, [0.0, 1.0, 2.0])]):
        standin.set_dbl(f"PoolObjVal#{k}", objective)
        standin.set_array(f"Xn#{k}", solution)
    for where, value in [(3, 0.0), (4, -1.0), (4, -1.0), (5, -3.0)]:
        standin.report(where, value)
    result = standin_client.solve(x[0] - x[1] * n - 7 * x[0] * n)
    assert result.status is Status.Optimal
    assert result.runtime == datetime.timedelta(microseconds=250000)
    np.testing.assert_array_equal(result.x, [1.0, 0.0, 4.0])
    assert (result.obj_val, result.mip_gap, result.sol_count, result.pool_obj_bound) == (-3.0, 0.0, 2, -3.5)
    assert result.obj_bound is None and result.bar_iter_count is None
    np.testing.assert_array_equal(result.pool_obj_val, [-3.0, -1.0])
    np.testing.assert_array_equal(np.array(result.xn), [[1.0, 0.0, 4.0], [0.0, 1.0, 2.0]])
    assert result.var_names == ["C0", "C1", "C2"]
    assert [value for value, _ in result.time_stamps] == [0.0, -1.0, -3.0]
    assert all(isinstance(t, datetime.timedelta) for _, t in result.time_stamps)


# A pool that could not be read in full leaves no partial list behind.
def test_a_pool_read_in_part_drops_the_list_it_could_not_read(standin, standin_client, gen):
    x = gen.array("Binary", 2)
    standin.set_array("X", [1.0, 0.0])
    standin.set_int("SolCount", 3)
    for k in range(3):
        standin.set_dbl(f"PoolObjVal#{k}", float(k))
        standin.set_array(f"Xn#{k}", [1.0, float(k % 2)])
    standin.unavailable("Xn#1")
    result = standin_client.solve(x[0] + x[1])
    np.testing.assert_array_equal(result.pool_obj_val, [0.0, 1.0, 2.0])
    assert result.xn is None
