"""VelkorClient as a Python object: its defaults, its own attributes and their validation, the
nested classes and enums, copies, the text forms, and the help texts. The constructors and the
settings it shares with KestraneClient are tested in test_service_clients.py."""

import datetime
import json

import numpy as np
import pytest

import orvane
from orvane import ObjectiveFormat, VelkorClient
from support.attributes import assert_refused
from support.printer import RecordingPrinter
from support.velkor import RESULT, script_sync

DEFAULT_URL = "https://velkor.kestrane.com"
Solver = VelkorClient.Solver
Status = VelkorClient.Result.Solution.Status


@pytest.fixture
def client():
    return VelkorClient()


# --- construction -------------------------------------------------------------------------------

@pytest.mark.parametrize("make", [lambda: VelkorClient(), lambda: VelkorClient(url=""), lambda: VelkorClient("", "", None)])
def test_new_client_holds_the_defaults(make):
    c = make()
    assert json.loads(str(c)) == {"url": DEFAULT_URL, "token": "", "compression": True, "objective_format": "Auto",
                                  "solver": "Constraint", "parameters": {}}
    assert (c.url, c.token, c.proxy, c.compression) == (DEFAULT_URL, "", None, True)
    assert (c.objective_format, c.solver) == (ObjectiveFormat.Auto, Solver.Constraint)
    assert (c.write_request_data, c.write_response_data, c.async_threshold_ms) == (None, None, None)
    p = c.parameters
    assert (p.time_limit_ms, p.num_gpus, p.penalty_weight_calibration, p.duplicate_solutions) == (None, None, None, None)


@pytest.mark.parametrize("cls", [VelkorClient.Parameters, VelkorClient.Result, VelkorClient.Result.Solution])
def test_nested_classes_have_no_constructor(cls):
    with pytest.raises(TypeError):
        cls()


# --- attributes -------------------------------------------------------------------------------------

@pytest.mark.parametrize("name, value, expected", [
    ("solver", "qUbO", Solver.Qubo),
    ("solver", 1, Solver.Pubo),
    ("solver", Solver.Constraint, Solver.Constraint),
    ("async_threshold_ms", 0, datetime.timedelta(0)),
    ("async_threshold_ms", 1500, datetime.timedelta(seconds=1, microseconds=500000)),
    ("async_threshold_ms", datetime.timedelta(seconds=2), datetime.timedelta(seconds=2)),
    ("async_threshold_ms", None, None),
])
def test_client_attribute_assignment(client, name, value, expected):
    setattr(client, name, value)
    assert getattr(client, name) == expected


@pytest.mark.parametrize("name, value, error, message", [
    ("solver", "Ising", ValueError, "conversion from string Ising to enum type VelkorClientSolver failed"),
    ("solver", 7, TypeError, None),
    ("async_threshold_ms", -0.5, ValueError, "async_threshold_ms must be >= 0"),
    ("async_threshold_ms", "1", TypeError, None),
])
def test_refused_assignments_change_nothing(client, name, value, error, message):
    client.async_threshold_ms = 7
    assert_refused(client, name, value, error, message)


@pytest.mark.parametrize("name, value, expected", [
    ("time_limit_ms", 1500, datetime.timedelta(seconds=1, microseconds=500000)),
    ("time_limit_ms", 2.5, datetime.timedelta(microseconds=2500)),
    ("time_limit_ms", datetime.timedelta(seconds=2), datetime.timedelta(seconds=2)),
    ("time_limit_ms", 0, datetime.timedelta(0)),
    ("time_limit_ms", None, None),
    ("num_gpus", 0, 0),
    ("num_gpus", 3, 3),
    ("num_gpus", None, None),
    ("penalty_weight_calibration", True, True),
    ("penalty_weight_calibration", None, None),
    ("duplicate_solutions", False, False),
])
def test_parameter_assignment(client, name, value, expected):
    setattr(client.parameters, name, value)
    assert getattr(client.parameters, name) == expected


@pytest.mark.parametrize("name, value, error, message", [
    ("time_limit_ms", -1, ValueError, "time_limit_ms must be >= 0"),
    ("num_gpus", -1, ValueError, "num_gpus must be >= 0"),
    ("num_gpus", 2 ** 31, TypeError, None),
    ("num_gpus", 1.0, TypeError, None),
    ("penalty_weight_calibration", 1, TypeError, None),
    ("penalty_weight_calibration", 0, TypeError, None),
    ("duplicate_solutions", "yes", TypeError, None),
])
def test_refused_parameters_change_nothing(client, name, value, error, message):
    setattr(client.parameters, name, {"time_limit_ms": 10, "num_gpus": 1}.get(name, True))
    assert_refused(client.parameters, name, value, error, message)


def test_parameters_refer_into_the_client():
    client = VelkorClient()
    p = client.parameters
    p.duplicate_solutions = True
    assert client.parameters.duplicate_solutions is True
    del client
    p.num_gpus = 2  # the parameters keep their client alive
    assert p.num_gpus == 2 and json.loads(str(p)) == {"num_gpus": 2, "duplicate_solutions": True}


@pytest.mark.parametrize("name", ["parameters", "version", "acceptable_degrees"])
def test_read_only_attributes(client, name):
    with pytest.raises(AttributeError):
        setattr(client, name, None)


def degree_table(d):
    return {part: {str(t): str(v) for t, v in getattr(d, part).items()}
            for part in ("objective", "equality_constraints", "inequality_constraints")}


@pytest.mark.parametrize("solver, objective, constraints", [
    ("Constraint", "Quartic", "Quartic"),
    ("Pubo", "Quartic", "Zero"),
    ("Qubo", "Quadratic", "Zero"),
])
def test_acceptable_degrees(client, solver, objective, constraints):
    client.solver = solver
    table = degree_table(client.acceptable_degrees)
    zero = {"Ising": "Zero", "Integer": "Zero", "Real": "Zero"}
    assert table == {"objective": {"Binary": objective, **zero},
                     "equality_constraints": {"Binary": constraints, **zero},
                     "inequality_constraints": {"Binary": constraints, **zero}}


# --- copies -----------------------------------------------------------------------------------------

def configured():
    c = VelkorClient("secret", "https://a.example", "http://p:1")
    c.compression = False
    c.objective_format = "Dense"
    c.solver = "Pubo"
    c.write_request_data = "req.json"
    c.write_response_data = "resp.json"
    c.async_threshold_ms = 5
    c.parameters.time_limit_ms = 9
    c.parameters.num_gpus = 1
    c.parameters.penalty_weight_calibration = False
    c.parameters.duplicate_solutions = True
    return c


def test_copy_has_its_own_attributes_and_validators(testing):
    source = configured()
    copy = testing.velkor_copy(source)
    assert str(copy) == str(source)
    copy.token = "other"
    copy.parameters.num_gpus = 4
    assert source.token == "secret" and source.parameters.num_gpus == 1
    with pytest.raises(ValueError, match="^url is empty$"):
        copy.url = ""
    with pytest.raises(ValueError, match="^num_gpus must be >= 0$"):
        copy.parameters.num_gpus = -2
    assert copy.url == "https://a.example" and copy.parameters.num_gpus == 4


def test_move_takes_the_texts(testing):
    source = configured()
    moved, left = testing.velkor_move(source)
    assert str(moved) == str(source)
    assert (left.token, left.url) == ("", "")
    moved.url = "https://b.example"
    with pytest.raises(ValueError, match="^async_threshold_ms must be >= 0$"):
        moved.async_threshold_ms = -1


# --- text forms -------------------------------------------------------------------------------------

def test_client_text_of_every_member():
    c = configured()
    assert json.loads(str(c)) == {
        "url": "https://a.example", "token": "***", "proxy": "http://p:1", "compression": False,
        "objective_format": "Dense", "solver": "Pubo", "write_request_data": "req.json",
        "write_response_data": "resp.json", "async_threshold_ms": 5.0,
        "parameters": {"time_limit_ms": 9.0, "num_gpus": 1, "penalty_weight_calibration": False,
                       "duplicate_solutions": True}}
    # Members in the order of the text form.
    assert list(json.loads(str(c))) == ["url", "token", "proxy", "compression", "objective_format", "solver",
                                        "write_request_data", "write_response_data", "async_threshold_ms", "parameters"]


def test_parameter_text_forms(client):
    assert repr(client.parameters) == "VelkorClient.Parameters({})"
    printer = RecordingPrinter()
    client.parameters._repr_pretty_(printer, False)
    assert printer.rendered() == "VelkorClient.Parameters({})"
    client.parameters.num_gpus = 2
    assert str(client.parameters) == '{"num_gpus":2}'
    assert json.loads(str(client))["parameters"] == {"num_gpus": 2}


def test_enum_text_forms():
    assert (str(Solver.Qubo), repr(Solver.Qubo)) == ("Qubo", "VelkorClientSolver.Qubo")
    assert (str(Status.Feasible), repr(Status.Feasible)) == ("Feasible", "VelkorClientSolutionStatus.Feasible")
    assert [(m.name, m.value) for m in Solver] == [("Constraint", 0), ("Pubo", 1), ("Qubo", 2)]
    assert [(m.name, m.value) for m in Status] == [("Infeasible", 0), ("Feasible", 1), ("Optimal", 2)]


# --- results ----------------------------------------------------------------------------------------

@pytest.fixture
def result(mock_https):
    answer = dict(RESULT, solutions=[dict(RESULT["solutions"][0], values=[-1, 1, 0])], warnings=["w"])
    script_sync(mock_https, answer)
    client = VelkorClient("t", mock_https.url)
    client.objective_format = "Sparse"
    x = orvane.VariableGenerator().array("Binary", 3)
    return client.solve(x[0] * x[1] + x[2])


def test_result_attributes(result):
    assert result.execution_time_ms == datetime.timedelta(microseconds=250500)
    assert result.queue_time_ms == datetime.timedelta(microseconds=3250)
    assert result.submitted_at == datetime.datetime(2025, 4, 1, 10, 20, 30, 123456,
                                                    tzinfo=datetime.timezone(datetime.timedelta(hours=9)))
    assert result.started_at == datetime.datetime(2025, 4, 1, 10, 20, 31, 1, tzinfo=datetime.timezone.utc)
    assert (result.num_gpus, result.num_samplings, result.num_flips) == (2, 64, 5000000000)
    assert (result.warnings, result.version) == (["w"], "1.4.2")
    (solution,) = result.solutions
    assert solution.time_stamp_ms == datetime.timedelta(microseconds=12500)
    assert solution.objective == -3.0 and solution.status is Status.Feasible
    assert solution.values.dtype == np.int8 and solution.values.tolist() == [-1, 1, 0]


def test_solutions_are_new_copies_each_read(result):
    first, second = result.solutions, result.solutions
    assert first[0] is not second[0] and str(first[0]) == str(second[0])


def test_values_are_a_read_only_view_that_keeps_its_solution(result):
    values = result.solutions[0].values
    with pytest.raises(ValueError):
        values[0] = 1
    assert values.tolist() == [-1, 1, 0]  # its solution object is gone, the array still reads it


def test_result_text_forms(result):
    text = json.loads(str(result))
    assert text == {"solutions": [{"time_stamp_ms": 12.5, "objective": -3.0, "values": [-1, 1, 0], "status": "Feasible"}],
                    "execution_time_ms": 250.5, "queue_time_ms": 3.25, "submitted_at": RESULT["submitted_at"],
                    "started_at": RESULT["started_at"], "num_gpus": 2, "num_samplings": 64,
                    "num_flips": 5000000000, "warnings": ["w"], "version": "1.4.2"}
    assert repr(result) == f"VelkorClient.Result({result})"
    assert repr(result.solutions[0]) == ('VelkorClient.Result.Solution({"time_stamp_ms":12.5,"objective":-3.0,'
                                         '"values":[-1,1,0],"status":"Feasible"})')
    printer = RecordingPrinter()
    result._repr_pretty_(printer, False)
    lines = printer.out.split("\n")
    assert lines[0] == "VelkorClient.Result({"
    assert lines[1] == '    "solutions": ['
    assert lines[-1] == "    })"
    printer = RecordingPrinter()
    result._repr_pretty_(printer, True)
    assert printer.out == "VelkorClient.Result(...)"


def test_bad_time_text_raises_the_parse_error(mock_https):
    script_sync(mock_https, {"submitted_at": "2025-04-01 10:20"})
    client = VelkorClient("t", mock_https.url)
    client.objective_format = "Sparse"
    result = client.solve(orvane.VariableGenerator().scalar("Binary"))
    with pytest.raises(ValueError):
        result.submitted_at
    assert result.solutions == [] and result.version == ""


# --- help texts ---------------------------------------------------------------------------------------

def test_class_documentation():
    assert VelkorClient.__doc__.startswith("Client of the Velkor Annealing Engine. It sends the model to the service")
    assert VelkorClient.Parameters.__doc__ == "Parameters that the client sends with every request."
    assert VelkorClient.Result.__doc__ == "Raw response of the Velkor Annealing Engine."
    assert VelkorClient.Result.Solution.__doc__ == "One solution in the response."
    assert Status.__doc__ == "Whether a solution satisfies the constraints of the request."
    assert Solver.__doc__ == "Solver of the Velkor Annealing Engine that runs the request."


def help_of(cls, name):
    return cls.__dict__[name].__doc__


@pytest.mark.parametrize("cls, name", [
    (VelkorClient.Parameters, "time_limit_ms"),
    (VelkorClient.Parameters, "num_gpus"),
    (VelkorClient, "async_threshold_ms"),
])
def test_negative_values_are_documented(cls, name):
    assert "Raises:\n    ValueError: The value is negative." in help_of(cls, name)


@pytest.mark.parametrize("cls, name", [(VelkorClient, n) for n in (
    "url", "token", "proxy", "compression", "objective_format", "solver", "write_request_data", "write_response_data",
    "parameters", "version", "acceptable_degrees")] + [(VelkorClient.Result, n) for n in ("solutions", "num_gpus")])
def test_other_attributes_raise_nothing(cls, name):
    assert "Raises" not in help_of(cls, name)


def test_attribute_help_texts():
    assert help_of(VelkorClient.Result, "num_gpus").startswith("Number of the GPUs that the engine used.")
    assert help_of(VelkorClient.Parameters, "num_gpus").startswith("Number of the GPUs that the engine uses.")
    assert "Its text never appears in the output of ``repr()``." in help_of(VelkorClient, "token")
    assert help_of(VelkorClient, "compression").startswith(
        "Whether the client compresses the body of the request.\n\nThe client compresses by default.")
    assert help_of(VelkorClient, "acceptable_degrees").startswith("Degrees of the polynomial that the engine accepts.")
    assert help_of(VelkorClient.Result.Solution, "values").startswith("Values of the variables of the solution.")


def test_solve_help():
    doc = VelkorClient.solve.__doc__
    assert "Send the objective function and the constraints to the engine." in doc
    assert doc.count("The objective function that the engine minimizes.") == 4
    assert doc.count("The constraints that the solution must satisfy.") == 4
    assert "self" not in doc.split("Overload 1.")[1]
    assert doc.count("dry_run: typing.Literal[True]) -> None") == 3
