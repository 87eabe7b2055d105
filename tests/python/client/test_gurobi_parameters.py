"""GurobiClient.Parameters: one typed property per Gurobi parameter, the conversions of each kind
of value, the text forms, and how the values reach the Gurobi library (on the stand-in, call by
call; on the real library where it grants an environment)."""

import datetime
import math
import pathlib

import numpy as np
import pytest

import orvane
from support.gurobi import (parameter_calls, real_library_path, require_environment, standin,  # noqa: F401
                            standin_client, standin_library)
from support.printer import assert_json_repr_pretty, pretty_text

Parameters = orvane.GurobiClient.Parameters

KINDS = {
    "bool": ["log_to_console"],
    "seconds": ["time_limit", "tune_time_limit"],
    "text": ["sol_files"],
    "path": ["log_file", "nodefile_dir", "result_file"],
    "real": ["bar_conv_tol", "bar_qcp_conv_tol", "best_bd_stop", "best_obj_stop", "cutoff", "feas_relax_big_m",
             "feasibility_tol", "func_max_val", "func_piece_error", "func_piece_length", "func_piece_ratio", "heuristics",
             "improve_start_gap", "improve_start_nodes", "improve_start_time", "int_feas_tol", "iteration_limit",
             "markowitz_tol", "mem_limit", "mip_gap", "mip_gap_abs", "no_rel_heur_time", "no_rel_heur_work", "node_limit",
             "nodefile_start", "obj_scale", "optimality_tol", "perturb_value", "pool_gap", "pool_gap_abs", "psd_tol",
             "soft_mem_limit", "tune_cleanup", "tune_target_mip_gap", "tune_target_time", "work_limit"],
}


def property_names():
    return [name for name, value in vars(Parameters).items() if isinstance(value, property)]


def kind_of(name):
    return next((kind for kind, names in KINDS.items() if name in names), "int")


def test_every_parameter_is_a_property_in_record_order():
    names = property_names()
    assert len(names) == 152
    assert names[0] == "log_to_console"
    assert names[1:] == sorted(names[1:])
    for kind, listed in KINDS.items():
        assert set(listed) <= set(names), kind
    assert sum(kind_of(n) == "int" for n in names) == 109


def test_a_new_record_has_nothing_set():
    parameters = orvane.GurobiClient().parameters
    assert all(getattr(parameters, name) is None for name in property_names())
    assert str(parameters) == "{}"
    assert repr(parameters) == "GurobiClient.Parameters({})"


def test_the_class_has_no_constructor():
    with pytest.raises(TypeError):
        Parameters()


@pytest.mark.parametrize("name, value, expected", [
    ("threads", 4, 4),
    ("threads", True, 1),
    ("threads", -2**31, -2**31),
    ("threads", 2**31 - 1, 2**31 - 1),
    ("threads", np.int64(3), 3),
    ("mip_gap", 1, 1.0),
    ("mip_gap", True, 1.0),
    ("mip_gap", np.float32(0.5), 0.5),
    ("mip_gap", -0.0, -0.0),
    ("log_to_console", True, True),
    ("log_to_console", False, False),
    ("time_limit", 90, datetime.timedelta(seconds=90)),
    ("time_limit", 1.5, datetime.timedelta(seconds=1, microseconds=500000)),
    ("time_limit", -1.5, datetime.timedelta(days=-1, seconds=86398, microseconds=500000)),
    ("time_limit", datetime.timedelta(days=1, seconds=3600, microseconds=250000),
     datetime.timedelta(days=1, seconds=3600, microseconds=250000)),
    ("tune_time_limit", np.int32(7), datetime.timedelta(seconds=7)),
    ("sol_files", "", ""),
    ("sol_files", "pool", "pool"),
    ("log_file", "logs/run.log", pathlib.Path("logs/run.log")),
    ("log_file", pathlib.Path("run.log"), pathlib.Path("run.log")),
    ("result_file", b"model.mps", pathlib.Path("model.mps")),
])
def test_values_are_stored_and_read_back(name, value, expected):
    parameters = orvane.GurobiClient().parameters
    setattr(parameters, name, value)
    read = getattr(parameters, name)
    assert read == expected
    assert type(read) is type(expected)
    setattr(parameters, name, None)
    assert getattr(parameters, name) is None


@pytest.mark.parametrize("name, value", [
    ("threads", 2.0), ("threads", "4"), ("threads", 2**31), ("threads", -2**31 - 1), ("threads", np.float64(1.0)),
    ("mip_gap", "0.1"), ("mip_gap", b"0.1"), ("mip_gap", 1j),
    ("log_to_console", 1), ("log_to_console", 0), ("log_to_console", np.bool_(True)),
    ("time_limit", "90"), ("time_limit", datetime.datetime(2020, 1, 1)),
    ("sol_files", b"pool"), ("sol_files", 3),
    ("log_file", 3), ("log_file", "run\0.log"),
])
def test_values_of_another_kind_are_refused_and_change_nothing(name, value):
    parameters = orvane.GurobiClient().parameters
    kept = {"threads": 1, "mip_gap": 0.5, "log_to_console": True, "time_limit": 2.0, "sol_files": "x", "log_file": "a"}[name]
    setattr(parameters, name, kept)
    before = str(parameters)
    with pytest.raises(TypeError):
        setattr(parameters, name, value)
    assert str(parameters) == before


# The time limits refuse what no timedelta could show, and keep the value they had.
@pytest.mark.parametrize("name", ["time_limit", "tune_time_limit"])
@pytest.mark.parametrize("value, error", [
    (float("nan"), ValueError), (float("inf"), OverflowError), (float("-inf"), OverflowError), (1e300, OverflowError),
    (86400 * 1e9, OverflowError), (-86400 * 1e9, OverflowError),
])
def test_time_limits_out_of_range_are_refused(name, value, error):
    parameters = orvane.GurobiClient().parameters
    setattr(parameters, name, 60)
    with pytest.raises(error, match=f"^{name} "):
        setattr(parameters, name, value)
    assert getattr(parameters, name) == datetime.timedelta(seconds=60)
    # Near the limits of what a timedelta holds; timedelta.max itself is no number of seconds in a
    # double (it rounds up to 10**9 days).
    for near in (datetime.timedelta(days=999999998), datetime.timedelta.min):
        setattr(parameters, name, near)
        assert abs(getattr(parameters, name) - near) < datetime.timedelta(seconds=1)
    with pytest.raises(OverflowError):
        setattr(parameters, name, datetime.timedelta.max)


def test_the_text_forms_list_the_set_values_in_record_order():
    parameters = orvane.GurobiClient().parameters
    parameters.threads = 4
    parameters.mip_gap = 0.01
    assert str(parameters) == '{"mip_gap":0.01,"threads":4}'
    assert repr(parameters) == 'GurobiClient.Parameters({"mip_gap":0.01,"threads":4})'
    parameters.time_limit = datetime.timedelta(minutes=90)
    parameters.log_file = "dir/run.log"
    parameters.sol_files = ""
    parameters.log_to_console = False
    assert str(parameters) == ('{"log_to_console":false,"log_file":"dir/run.log","mip_gap":0.01,"sol_files":"",'
                               '"threads":4,"time_limit":5400.0}')
    assert '"threads": 4,' in assert_json_repr_pretty(parameters, "GurobiClient.Parameters")


@pytest.mark.parametrize("value", [float("nan"), float("inf")])
def test_a_value_that_cannot_be_json_fails_every_text_form(value):
    parameters = orvane.GurobiClient().parameters
    parameters.mip_gap = value
    assert math.isnan(parameters.mip_gap) or math.isinf(parameters.mip_gap)
    for form in (str, repr, pretty_text):
        with pytest.raises(RuntimeError, match="^write JSON error: nan or inf number is not allowed$"):
            form(parameters)


# ---- reaching the library --------------------------------------------------------------------------


def dry_run_parameters(client, standin):
    gen = orvane.VariableGenerator()
    client.solve(gen.scalar("Binary"), dry_run=True)
    return parameter_calls(standin.trace())


def test_a_new_record_sets_only_the_console_log_and_a_random_seed(standin, standin_client):
    calls = dry_run_parameters(standin_client, standin)
    assert [line.rsplit(" ", 1)[0] for line in calls] == ["GRBsetintparam LogToConsole", "GRBsetintparam Seed"]
    assert calls[0] == "GRBsetintparam LogToConsole 0"
    seeds = {line for line in standin.trace() if line.startswith("GRBsetintparam Seed ")}
    standin_client.solve(orvane.VariableGenerator().scalar("Binary"), dry_run=True)
    seeds |= {line for line in standin.trace() if line.startswith("GRBsetintparam Seed ")}
    assert len(seeds) == 2  # every model draws its own
    assert all(0 <= int(line.split()[-1]) <= 2000000000 for line in seeds)


def test_chosen_values_reach_the_library_in_record_order(standin, standin_client):
    parameters = standin_client.parameters
    parameters.threads = 2
    parameters.mip_gap = 0.25
    parameters.time_limit = datetime.timedelta(minutes=90)
    parameters.log_file = "logs/run.log"
    parameters.log_to_console = True
    parameters.seed = 0
    parameters.sol_files = "pool"
    assert dry_run_parameters(standin_client, standin) == [
        "GRBsetintparam LogToConsole 1",
        "GRBsetstrparam LogFile logs/run.log",
        "GRBsetdblparam MIPGap 0.25",
        "GRBsetintparam Seed 0",
        "GRBsetstrparam SolFiles pool",
        "GRBsetintparam Threads 2",
        "GRBsetdblparam TimeLimit 5400",
    ]


def test_a_refused_value_stops_the_rest_and_fails_the_call(standin, standin_client):
    parameters = standin_client.parameters
    parameters.mip_gap = 0.5
    parameters.threads = -5
    parameters.time_limit = 10
    standin.fail("GRBsetintparam Threads", 10007)
    with pytest.raises(RuntimeError) as info:
        dry_run_parameters(standin_client, standin)
    assert str(info.value) == ("failed to call Gurobi C API GRBsetintparam(env_, name.c_str(), value):10007: "
                               "stand-in: refused")
    calls = parameter_calls(standin.trace())
    assert "GRBsetdblparam MIPGap 0.5" in calls
    assert calls[-1] == "GRBsetintparam Threads -5"
    assert not any("TimeLimit" in line for line in calls)
    assert standin.models_alive() == 0


def test_the_real_library_takes_the_values_it_accepts_and_refuses_others():
    require_environment()
    client = orvane.GurobiClient(real_library_path())
    x = orvane.VariableGenerator().array("Binary", 3)
    client.parameters.threads = 1
    client.parameters.mip_gap = 0.0
    client.parameters.time_limit = 10
    assert client.solve(x.sum()).status == orvane.GurobiClient.Result.OptimizationStatusCode.Optimal
    client.parameters.threads = -5
    with pytest.raises(RuntimeError, match=r"^failed to call Gurobi C API GRBsetintparam\(env_, name.c_str\(\), value\):"):
        client.solve(x.sum())
