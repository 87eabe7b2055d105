"""ToshibaSQBM2Client.Parameters: the checks of every field, the query text of a request path, the
JSON form and the text forms, and the reading of an answer's "param"."""

import datetime
import json
import math

import numpy as np
import pytest

import orvane
from support.printer import RecordingPrinter

FIELDS = ["steps", "loops", "timeout", "maxwait", "target", "maxout", "dt", "C", "algo", "algos", "blocks",
          "multishot", "PD3Orate", "phi", "detail_level", "detail_log", "HMCweight", "HMCsteps"]

FLOAT_ABOVE_1_5 = float(np.nextafter(np.float32(1.5), np.float32(2)))


@pytest.fixture
def parameters():
    return orvane.ToshibaSQBM2Client().parameters


def path_of(client, testing, gen):
    q = gen.array("Binary", 2)
    return testing.toshiba_request(client, q[0] * q[1] + q[0], orvane.ConstraintList())[1]


def test_a_new_record_is_empty(parameters):
    assert all(getattr(parameters, name) is None for name in FIELDS)
    assert str(parameters) == "{}"
    assert repr(parameters) == "ToshibaSQBM2Client.Parameters({})"
    assert [name for name in dir(parameters) if name in FIELDS] == sorted(FIELDS)


@pytest.mark.parametrize("name, accepted, refused, message", [
    ("steps", [0, 100000000], [-1, 100000001], "steps must be in [0, 100000000]"),
    ("loops", [0, 100000000], [-1, 100000001], "loops must be in [0, 100000000]"),
    ("timeout", [1e-9, 1e6], [0, -1.0, math.nan], "timeout must be > 0"),
    ("maxwait", [1e-9, 100000000], [0, 100000000.5, math.nan, math.inf], "maxwait must be in (0, 100000000]"),
    ("maxout", [1, 2**31 - 1], [0, -5], "maxout must be >= 1"),
    ("dt", [0.0, 1.5], [-0.001, FLOAT_ABOVE_1_5, math.nan], "dt must be in [0, 1.5]"),
    ("C", [0.0, math.inf], [-1e-6, math.nan], "C must be >= 0"),
    ("algo", [15, 20, 25, 30, 151, 154, 155, 201, 204, 205, 251, 254, 255, 301, 304, 305], [0, 16, 150],
     "algo must be in {15, 151, 154, 155, 20, 201, 204, 205, 25, 251, 254, 255, 30, 301, 304, 305}"),
    ("blocks", [0, 40], [-1, 41], "blocks must be an integer between 0 and 40"),
    ("multishot", [0, 10], [-1, 11], "multishot must be an integer between 0 and 10"),
    ("phi", [0.0, 1.0], [-0.1, 1.01, math.nan], "phi must be in [0.0, 1.0]"),
    ("detail_level", [0, 1], [-1, 2], "detail_level must be 0 or 1"),
    ("detail_log", [0, 1], [-1, 2], "detail_log must be 0 or 1"),
    ("HMCweight", [1], [0, 2], "HMCweight must be 1"),
    ("HMCsteps", [10, 100], [9, 101], "HMCsteps must be in [10, 100]"),
])
def test_checks_of_the_fields(parameters, name, accepted, refused, message):
    for value in accepted:
        setattr(parameters, name, value)
        assert getattr(parameters, name) is not None
    before = getattr(parameters, name)
    for value in refused:
        with pytest.raises(ValueError) as error:
            setattr(parameters, name, value)
        assert str(error.value) == message
        assert getattr(parameters, name) == before  # a refused value changes nothing
    setattr(parameters, name, None)
    assert getattr(parameters, name) is None


@pytest.mark.parametrize("name, value", [("target", -1e30), ("target", math.nan), ("PD3Orate", -7), ("algos", "anything")])
def test_fields_without_checks(parameters, name, value):
    setattr(parameters, name, value)
    stored = getattr(parameters, name)
    expected = float(np.float32(value)) if name == "target" else value
    assert stored == expected or (math.isnan(value) and math.isnan(stored))


@pytest.mark.parametrize("name, value", [("steps", 1.5), ("steps", "5"), ("steps", 2**31), ("dt", "0.1"), ("algos", 5),
                                         ("timeout", "10"), ("HMCweight", 1.0)])
def test_values_of_the_wrong_type(parameters, name, value):
    with pytest.raises(TypeError):
        setattr(parameters, name, value)
    assert getattr(parameters, name) is None


def test_infinity_passes_timeout_and_C(parameters):
    parameters.C = math.inf
    assert parameters.C == math.inf
    for value in (1e300, math.inf):
        parameters.timeout = value
        with pytest.raises(OverflowError):  # no timedelta holds it
            parameters.timeout
    with pytest.raises(RuntimeError, match="^write JSON error"):
        str(parameters)


def test_python_types(parameters):
    parameters.dt = 0.1
    assert parameters.dt == 0.10000000149011612  # single precision, widened
    parameters.timeout = 1.5
    assert parameters.timeout == datetime.timedelta(seconds=1, microseconds=500000)
    parameters.maxwait = datetime.timedelta(days=1, seconds=2, microseconds=250000)
    assert parameters.maxwait == datetime.timedelta(days=1, seconds=2, microseconds=250000)
    assert json.loads(str(parameters))["maxwait"] == 86402.25
    parameters.timeout = 2
    assert parameters.timeout == datetime.timedelta(seconds=2)
    parameters.C = 3  # any number float() takes
    assert parameters.C == 3.0 and isinstance(parameters.C, float)


@pytest.mark.parametrize("settings, query", [
    ({}, ""),
    ({"steps": 1000, "timeout": 10}, "?steps=1000&timeout=10"),
    ({"steps": 1000, "timeout": 10, "algos": "15,20"}, "?steps=1000&timeout=10&algos=15%2c20"),
    ({"steps": 100, "loops": 10}, "?steps=100&loops=10"),
    ({"target": -100}, "?target=-100"),
    ({"target": 123456789}, "?target=1.23457e+08"),
    ({"dt": 0.1}, "?dt=0.1"),
    ({"C": 0.00001}, "?C=1e-05"),
    ({"timeout": 0.5}, "?timeout=0.5"),
    ({"timeout": 0.001}, "?timeout=0.001"),
    ({"timeout": 0.0001}, "?timeout=1e-04"),
    ({"maxwait": 100000000}, "?maxwait=1e+08"),
    ({"timeout": 123456789}, "?timeout=123456789"),
    ({"algos": "a-b.c_d~e f\u00e9"}, "?algos=a%2db%2ec%5fd%7ee%20f%c3%a9"),
    ({name: value for name, value in zip(FIELDS, [1, 2, 3, 4, 5, 6, 0.5, 8, 15, "x", 11, 2, -13, 0.25, 1, 0, 1, 18])},
     "?steps=1&loops=2&timeout=3&maxwait=4&target=5&maxout=6&dt=0.5&C=8&algo=15&algos=x&blocks=11&multishot=2"
     "&PD3Orate=-13&phi=0.25&detail_level=1&detail_log=0&HMCweight=1&HMCsteps=18"),
])
def test_query_text_of_the_request_path(testing, gen, settings, query):
    client = orvane.ToshibaSQBM2Client()
    for name, value in settings.items():
        setattr(client.parameters, name, value)
    assert path_of(client, testing, gen) == "/solver/qubo" + query


def test_an_unset_field_leaves_the_query_and_the_json(testing, gen):
    client = orvane.ToshibaSQBM2Client()
    client.parameters.steps = 5
    client.parameters.loops = 6
    client.parameters.steps = None
    assert path_of(client, testing, gen) == "/solver/qubo?loops=6"
    assert str(client.parameters) == '{"loops":6}'


def test_json_and_text_forms(parameters):
    parameters.steps = 10
    parameters.timeout = 2.5
    parameters.dt = 0.1
    parameters.algos = "15,20"
    text = '{"steps":10,"timeout":2.5,"dt":0.10000000149011612,"algos":"15,20"}'
    assert str(parameters) == text
    assert repr(parameters) == f"ToshibaSQBM2Client.Parameters({text})"
    printer = RecordingPrinter()
    assert parameters._repr_pretty_(printer, False) is None
    texts = [call[1] for call in printer.calls if call[0] == "text"]
    assert '"steps": 10,' in texts and '"algos": "15,20"' in texts
    printer = RecordingPrinter()
    parameters._repr_pretty_(printer, True)
    assert [call[1] for call in printer.calls if call[0] == "text"] == ["ToshibaSQBM2Client.Parameters(...)"]
    with pytest.raises(TypeError):
        parameters._repr_pretty_(RecordingPrinter(), 1)


def test_the_parameters_view_changes_the_client():
    client = orvane.ToshibaSQBM2Client()
    view = client.parameters
    del client  # the view keeps the client alive
    view.steps = 3
    client = orvane.ToshibaSQBM2Client()
    client.parameters.steps = 7
    assert json.loads(str(client))["parameters"] == {"steps": 7}
    with pytest.raises(AttributeError):
        client.parameters = view


def param_of(testing, param):
    return testing.toshiba_read_result(json.dumps({"param": param})).param


@pytest.mark.parametrize("param, expected", [
    ({"steps": None}, {}),
    ({"steps": True}, {"steps": 1}),
    ({"steps": 2.9}, {"steps": 2}),
    ({"steps": -2.9}, {"steps": -2}),
    ({"steps": 2**32 + 7}, {"steps": 7}),
    ({"steps": 2**32 - 1}, {"steps": -1}),
    ({"Steps": 5}, {}),
    ({"timeout": 1}, {"timeout": 1.0}),
    ({"timeout": False}, {"timeout": 0.0}),
    ({"dt": 0.1}, {"dt": 0.10000000149011612}),
    ({"algos": "15,20"}, {"algos": "15,20"}),
    # What the service chose is kept as it came, even outside the ranges the client checks.
    ({"steps": -5, "HMCweight": 2, "dt": 9.5}, {"steps": -5, "dt": 9.5, "HMCweight": 2}),
])
def test_reading_param_from_an_answer(testing, param, expected):
    assert json.loads(str(param_of(testing, param))) == expected


def test_a_repeated_key_keeps_the_later_value(testing):
    assert testing.toshiba_read_result('{"param": {"steps": 1, "loops": 3, "steps": 2}}').param.steps == 2


@pytest.mark.parametrize("param, message", [
    ({"steps": "5"}, "std::optional<int> is not constructible from JSON string"),
    ({"steps": [1]}, "std::optional<int> is not constructible from JSON array"),
    ({"timeout": "1"}, "std::optional<std::chrono::duration<double>> is not constructible from JSON string"),
    ({"dt": {}}, "std::optional<float> is not constructible from JSON object"),
    ({"algos": 5}, "std::optional<std::basic_string<char>> is not constructible from JSON integer"),
    ({"algos": True}, "std::optional<std::basic_string<char>> is not constructible from JSON bool"),
    ({"algos": 0.5}, "std::optional<std::basic_string<char>> is not constructible from JSON number"),
    ([1, 2], "libvek::ToshibaSQBM2ClientParameters is not constructible from JSON"),
])
def test_param_of_the_wrong_kind(testing, param, message):
    text = json.dumps({"param": param})
    with pytest.raises(RuntimeError) as error:
        testing.toshiba_read_result(text)
    assert str(error.value) == f"Failed to parse JSON response: {text}"
    # The reason, as the reader gives it before the client replaces it.
    assert testing.toshiba_reading_error(text) == message
