"""KestraneClient as a Python object: its defaults, its own attributes and their validation, the
parameters and output switches, copies, the text forms, the result records as Python sees them,
and the help texts. The constructors, the settings it shares with VelkorClient and the health
answer behind `version` are tested in test_service_clients.py."""

import datetime
import json

import numpy as np
import pytest

import orvane
from orvane import KestraneClient, ObjectiveFormat
from support.attributes import assert_refused
from support.kestrane import HEALTH, RESULT, script_sync
from support.mock_https import Reply
from support.printer import RecordingPrinter

DEFAULT_URL = "https://velkor-v0.kestrane.com"
Parameters = KestraneClient.Parameters
Outputs = KestraneClient.Parameters.Outputs
Result = KestraneClient.Result


@pytest.fixture
def client():
    return KestraneClient()


td = datetime.timedelta


# --- construction -------------------------------------------------------------------------------

@pytest.mark.parametrize("make", [lambda: KestraneClient(), lambda: KestraneClient(url=""),
                                  lambda: KestraneClient("", "", None)])
def test_new_client_holds_the_defaults(make):
    c = make()
    assert repr(c) == ('KestraneClient({"url":"' + DEFAULT_URL + '","token":"","compression":true,'
                       '"objective_format":"Auto","parameters":{"outputs":{}}})')
    assert str(c) == repr(c)[len("KestraneClient("):-1]
    assert (c.url, c.token, c.proxy, c.compression) == (DEFAULT_URL, "", None, True)
    assert c.objective_format == ObjectiveFormat.Auto
    assert (c.write_request_data, c.write_response_data, c.async_threshold) == (None, None, None)
    p = c.parameters
    assert (p.timeout, p.num_gpus, p.penalty_calibration) == (None, None, None)
    o = p.outputs
    assert (o.spins, o.energies, o.sort, o.duplicate, o.feasibilities, o.num_outputs) == (None,) * 6
    assert str(p) == '{"outputs":{}}' and str(o) == "{}"


@pytest.mark.parametrize("cls", [Parameters, Outputs, Result, Result.ExecutionTime, Result.ExecutionParameters])
def test_nested_classes_have_no_constructor(cls):
    with pytest.raises(TypeError):
        cls()


# --- attributes -------------------------------------------------------------------------------------

@pytest.mark.parametrize("name, value, expected", [
    ("async_threshold", 0, td(0)),
    ("async_threshold", 1500, td(seconds=1, microseconds=500000)),
    ("async_threshold", td(seconds=1.5), td(seconds=1.5)),
    ("async_threshold", 2.5, td(seconds=2.5)),
    ("async_threshold", td(microseconds=999), td(0)),
    ("async_threshold", np.int64(7), td(milliseconds=7)),
    ("async_threshold", None, None),
])
def test_async_threshold_assignment(client, name, value, expected):
    setattr(client, name, value)
    assert getattr(client, name) == expected


@pytest.mark.parametrize("name, value, error, message", [
    ("async_threshold", -1, ValueError, "async_threshold must be >= 0"),
    ("async_threshold", td(microseconds=-1500), ValueError, "async_threshold must be >= 0"),
    ("async_threshold", 2 ** 31, TypeError, None),
    ("async_threshold", True, TypeError, None),
    ("async_threshold", "1", TypeError, None),
    ("async_threshold", float("nan"), ValueError, "cannot convert float NaN to integer"),
    ("async_threshold", float("inf"), OverflowError, "cannot convert float infinity to integer"),
])
def test_refused_assignments_change_nothing(client, name, value, error, message):
    client.async_threshold = 7
    assert_refused(client, name, value, error, message)


def test_a_negative_microsecond_is_zero_milliseconds(client):
    client.async_threshold = td(microseconds=-1)
    assert client.async_threshold == td(0)


@pytest.mark.parametrize("name, value, expected", [
    ("timeout", 0, td(0)),
    ("timeout", 1500, td(seconds=1, microseconds=500000)),
    ("timeout", td(seconds=1.5), td(seconds=1.5)),
    ("timeout", 1.5, td(seconds=1.5)),
    ("timeout", td(microseconds=999), td(0)),
    ("timeout", td(microseconds=-1), td(0)),
    ("timeout", 86400000 * 2 + 1, td(days=2, milliseconds=1)),
    ("timeout", None, None),
    ("num_gpus", 0, 0),
    ("num_gpus", 3, 3),
    ("num_gpus", np.int32(2), 2),
    ("num_gpus", None, None),
    ("penalty_calibration", True, True),
    ("penalty_calibration", False, False),
    ("penalty_calibration", None, None),
])
def test_parameter_assignment(client, name, value, expected):
    setattr(client.parameters, name, value)
    assert getattr(client.parameters, name) == expected


@pytest.mark.parametrize("name, value, error, message", [
    ("timeout", -1, ValueError, "timeout must be >= 0"),
    ("timeout", td(microseconds=-1500), ValueError, "timeout must be >= 0"),
    ("timeout", 2 ** 31, TypeError, None),
    ("timeout", "1", TypeError, None),
    ("num_gpus", -5, ValueError, "num_gpus must be >= 0"),
    ("num_gpus", 2 ** 31, TypeError, None),
    ("num_gpus", 1.0, TypeError, None),
    ("num_gpus", "2", TypeError, None),
    ("penalty_calibration", 1, TypeError, None),
    ("penalty_calibration", 0, TypeError, None),
])
def test_refused_parameters_change_nothing(client, name, value, error, message):
    setattr(client.parameters, name, {"timeout": 10, "num_gpus": 1}.get(name, True))
    assert_refused(client.parameters, name, value, error, message)


@pytest.mark.parametrize("name", ["spins", "energies", "sort", "duplicate", "feasibilities"])
def test_output_switches(client, name):
    outputs = client.parameters.outputs
    setattr(outputs, name, False)
    assert getattr(outputs, name) is False and json.loads(str(outputs)) == {name: False}
    setattr(outputs, name, True)
    assert json.loads(str(client))["parameters"]["outputs"] == {name: True}
    for refused in (1, 0, "yes"):
        with pytest.raises(TypeError):
            setattr(outputs, name, refused)
    setattr(outputs, name, None)
    assert getattr(outputs, name) is None and str(outputs) == "{}"


def test_num_outputs_has_no_validator(client):
    outputs = client.parameters.outputs
    outputs.num_outputs = -5
    assert outputs.num_outputs == -5
    outputs.num_outputs = 5
    assert str(client.parameters) == '{"outputs":{"num_outputs":5}}'
    with pytest.raises(TypeError):
        outputs.num_outputs = 2 ** 31
    with pytest.raises(TypeError):
        outputs.num_outputs = 1.0


def test_views_refer_into_the_client_and_keep_it_alive():
    client = KestraneClient()
    outputs = client.parameters.outputs
    outputs.spins = True
    assert client.parameters.outputs.spins is True
    parameters = client.parameters
    del client
    outputs.sort = False  # the views keep their client alive
    parameters.timeout = 1500
    assert str(parameters) == '{"outputs":{"spins":true,"sort":false},"timeout":1500}'


@pytest.mark.parametrize("cls, name", [(KestraneClient, n) for n in ("parameters", "version", "acceptable_degrees")]
                         + [(Parameters, "outputs")])
def test_read_only_attributes(client, cls, name):
    target = client if cls is KestraneClient else client.parameters
    with pytest.raises(AttributeError):
        setattr(target, name, None)


def test_acceptable_degrees(client):
    degrees = client.acceptable_degrees
    table = {part: {str(t): str(v) for t, v in getattr(degrees, part).items()}
             for part in ("objective", "equality_constraints", "inequality_constraints")}
    zero = {"Binary": "Zero", "Ising": "Zero", "Integer": "Zero", "Real": "Zero"}
    assert table == {"objective": dict(zero, Binary="Quadratic"), "equality_constraints": zero,
                     "inequality_constraints": zero}
    assert client.acceptable_degrees is not degrees  # a new object on every read


# --- copies -----------------------------------------------------------------------------------------

def configured():
    c = KestraneClient("secret", "https://a.example", "http://p:1")
    c.compression = False
    c.objective_format = "Dense"
    c.write_request_data = "req.json"
    c.write_response_data = "resp.json"
    c.async_threshold = 5
    c.parameters.timeout = 9
    c.parameters.num_gpus = 1
    c.parameters.penalty_calibration = False
    c.parameters.outputs.sort = True
    c.parameters.outputs.num_outputs = 3
    return c


@pytest.mark.parametrize("how", ["copy", "move", "copy assignment", "move assignment"])
def test_copies_have_their_own_attributes_and_validators(testing, how):
    source = configured()
    make = {"copy": testing.kestrane_copy, "move": testing.kestrane_move,
            "copy assignment": lambda c: testing.kestrane_assign(c, False),
            "move assignment": lambda c: testing.kestrane_assign(c, True)}[how]
    copy = make(source)
    assert str(copy) == str(source) and copy.token == "secret"
    copy.url = "https://b.example"
    copy.async_threshold = 8
    copy.parameters.outputs.sort = False
    copy.parameters.num_gpus = 4
    assert (source.url, source.async_threshold) == ("https://a.example", td(milliseconds=5))
    assert source.parameters.outputs.sort is True and source.parameters.num_gpus == 1
    for name, value, message in [("url", "", "url is empty"), ("async_threshold", -1, "async_threshold must be >= 0")]:
        with pytest.raises(ValueError, match=f"^{message}$"):
            setattr(copy, name, value)
    with pytest.raises(ValueError, match="^timeout must be >= 0$"):
        copy.parameters.timeout = -1
    assert (copy.url, copy.async_threshold, copy.parameters.timeout) == ("https://b.example", td(milliseconds=8),
                                                                         td(milliseconds=9))


# --- text forms -------------------------------------------------------------------------------------

def test_text_of_every_member():
    c = configured()
    assert json.loads(str(c)) == {
        "url": "https://a.example", "token": "***", "proxy": "http://p:1", "compression": False,
        "objective_format": "Dense", "write_request_data": "req.json", "write_response_data": "resp.json",
        "async_threshold": 5,
        "parameters": {"outputs": {"sort": True, "num_outputs": 3}, "timeout": 9, "num_gpus": 1,
                       "penalty_calibration": False}}
    assert list(json.loads(str(c))) == ["url", "token", "proxy", "compression", "objective_format", "write_request_data",
                                        "write_response_data", "async_threshold", "parameters"]
    c.async_threshold = td(seconds=1.5)
    assert '"async_threshold":1500,' in str(c)
    c.async_threshold = None
    c.proxy = None
    assert "async_threshold" not in str(c) and "proxy" not in str(c)


def test_pretty_forms(client):
    printer = RecordingPrinter()
    client._repr_pretty_(printer, False)
    assert printer.out.split("\n")[0] == "KestraneClient({"
    assert printer.out.split("\n")[-1] == "    })"
    printer = RecordingPrinter()
    client._repr_pretty_(printer, True)
    assert printer.out == "KestraneClient(...)"
    for target, name in [(client.parameters, "KestraneClient.Parameters"),
                         (client.parameters.outputs, "KestraneClient.Parameters.Outputs")]:
        assert repr(target) == f"{name}({target})"
        printer = RecordingPrinter()
        target._repr_pretty_(printer, True)
        assert printer.out == f"{name}(...)"
    with pytest.raises(TypeError):
        client._repr_pretty_(RecordingPrinter(), 1)


# --- the service version ------------------------------------------------------------------------------

def test_version_errors_of_the_url_and_the_service(mock_https):
    with pytest.raises(ValueError) as info:
        KestraneClient(url="ftp://user:pw@host").version
    assert str(info.value) == "Invalid URL: ftp://user:***@host"
    mock_https.reply("GET", HEALTH, Reply(status=503, body="down"))
    with pytest.raises(RuntimeError, match="^503: Service Unavailable, down$"):
        KestraneClient(url=mock_https.url).version


# --- results --------------------------------------------------------------------------------------------

@pytest.fixture
def result(mock_https):
    script_sync(mock_https, dict(RESULT, message="note"))
    client = KestraneClient("t", mock_https.url)
    x = orvane.VariableGenerator().array("Binary", 3)
    return client.solve(x[0] * x[1] + x[2])


def test_result_attributes(result):
    t = result.execution_time
    assert (t.annealing_time, t.queue_time, t.cpu_time) == (td(microseconds=12500), td(microseconds=3250), td(milliseconds=20))
    assert t.time_stamps == [td(microseconds=1500), td(microseconds=2500), td(milliseconds=4)]
    assert result.energies.dtype == np.float64 and result.energies.tolist() == [-3.0, -2.0, -1.0]
    assert all(s.dtype == np.int8 for s in result.spins)
    assert [s.tolist() for s in result.spins] == RESULT["spins"]
    assert result.feasibilities.dtype == np.bool_ and result.feasibilities.tolist() == [True, True, False]
    p = result.execution_parameters
    assert (p.num_gpus, p.timeout, p.num_iterations, p.penalty_calibration) == (1, td(seconds=3), 40, True)
    assert p.penalty_multipliers.dtype == np.float64 and p.penalty_multipliers.tolist() == [1.5, 2.0]
    assert p.version == "0.10.1" and result.message == "note"


def test_arrays_are_read_only_views_that_keep_their_record(result):
    energies, spins, feasibilities = result.energies, result.spins, result.feasibilities
    multipliers = result.execution_parameters.penalty_multipliers
    for array, value in [(energies, 0.0), (spins[0], 0), (feasibilities, False), (multipliers, 0.0)]:
        with pytest.raises(ValueError):
            array[0] = value
    time = result.execution_time
    del result
    assert energies.tolist() == [-3.0, -2.0, -1.0] and spins[1].tolist() == [0, 1, 1]
    assert multipliers.tolist() == [1.5, 2.0] and time.annealing_time == td(microseconds=12500)


def test_time_stamps_are_a_new_list_each_read(result):
    stamps = result.execution_time.time_stamps
    stamps.append(td(0))
    assert len(result.execution_time.time_stamps) == 3


@pytest.mark.parametrize("cls, name", [(Result, n) for n in ("execution_time", "energies", "spins", "feasibilities",
                                                              "execution_parameters", "message")]
                         + [(Result.ExecutionTime, "cpu_time"), (Result.ExecutionParameters, "version")])
def test_result_properties_are_read_only(result, cls, name):
    target = {Result: result, Result.ExecutionTime: result.execution_time,
              Result.ExecutionParameters: result.execution_parameters}[cls]
    with pytest.raises(AttributeError):
        setattr(target, name, None)


def test_result_text_forms(result):
    text = str(result)
    assert json.loads(text) == dict(RESULT, message="note")
    assert list(json.loads(text)) == ["execution_time", "energies", "spins", "feasibilities", "execution_parameters",
                                      "message"]
    assert repr(result) == f"KestraneClient.Result({text})"
    assert json.loads(str(result.execution_time)) == RESULT["execution_time"]
    assert str(result.execution_time) in text and str(result.execution_parameters) in text
    assert repr(result.execution_parameters) == f"KestraneClient.Result.ExecutionParameters({result.execution_parameters})"
    assert repr(result.execution_time).startswith('KestraneClient.Result.ExecutionTime({"annealing_time":12.5,')
    printer = RecordingPrinter()
    result._repr_pretty_(printer, False)
    lines = printer.out.split("\n")
    assert lines[0] == "KestraneClient.Result({" and lines[1] == '    "execution_time": {' and lines[-1] == "    })"
    printer = RecordingPrinter()
    result.execution_time._repr_pretty_(printer, True)
    assert printer.out == "KestraneClient.Result.ExecutionTime(...)"


def test_an_empty_answer_gives_the_defaults(testing):
    empty = testing.kestrane_read_result("{}")
    assert empty.energies.shape == (0,) and empty.feasibilities.shape == (0,) and empty.spins == []
    assert empty.execution_time.time_stamps == [] and empty.execution_time.cpu_time == td(0)
    assert empty.message == "" and empty.execution_parameters.timeout == td(0)
    assert json.loads(str(empty)) == {
        "execution_time": {"annealing_time": 0.0, "queue_time": 0.0, "cpu_time": 0.0, "time_stamps": []},
        "energies": [], "spins": [], "feasibilities": [],
        "execution_parameters": {"num_gpus": 0, "timeout": 0, "num_iterations": 0, "penalty_calibration": False,
                                 "penalty_multipliers": [], "version": ""},
        "message": ""}


@pytest.mark.parametrize("ms, expected", [
    (1.5, td(microseconds=1500)),
    (0.0004, td(0)),
    (86400000.5, td(days=1, microseconds=500)),
])
def test_fractional_milliseconds_as_timedelta(testing, ms, expected):
    record = testing.kestrane_read_result(json.dumps({"execution_time": {"cpu_time": ms, "time_stamps": [ms]}}))
    assert record.execution_time.cpu_time == expected and record.execution_time.time_stamps == [expected]


def test_times_beyond_timedelta_overflow(testing):
    record = testing.kestrane_read_result('{"execution_time": {"queue_time": 1e20}}')
    with pytest.raises(OverflowError):
        record.execution_time.queue_time


# --- help texts -----------------------------------------------------------------------------------------

def help_of(cls, name):
    return cls.__dict__[name].__doc__


def test_class_documentation():
    assert KestraneClient.__doc__ == (
        "Client for Kestrane Velkor Annealing Engine (Velkor) v0, a QUBO solver that runs simulated annealing on GPUs. "
        "This engine is deprecated. Use :class:`~orvane.VelkorClient` for Velkor v1.")
    assert Parameters.__doc__ == "Parameters that the client sends with every request."
    assert Result.__doc__ == "Raw response that the solver returned."
    assert Result.ExecutionTime.__qualname__ == "KestraneClient.Result.ExecutionTime"
    assert Outputs.__qualname__ == "KestraneClient.Parameters.Outputs"


def test_attribute_help_texts():
    assert help_of(KestraneClient, "url").startswith("URL of the service that the client sends to.")
    assert "Its text never appears in the output of ``repr()``." in help_of(KestraneClient, "token")
    assert help_of(KestraneClient, "compression").startswith(
        "Whether the client compresses the body of the request.\n\nCompression costs CPU time")
    assert help_of(KestraneClient, "version").startswith(
        "Version of the service.\n\nReading this property sends a request to the service.")
    assert help_of(Result.ExecutionParameters, "version").startswith("Version of the service.")


def test_solve_help():
    doc = KestraneClient.solve.__doc__
    assert "Send the objective function and the constraints to the solver." in doc
    assert "It returns the raw response of the solver." in doc
    assert doc.count("The objective function that the solver minimizes.") == 4
    assert doc.count("dry_run: typing.Literal[True]) -> None") == 3
    assert doc.count("-> orvane.KestraneClient.Result") == 3
