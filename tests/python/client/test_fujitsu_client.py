"""The Digital Annealer clients' settings: construction, properties, the endpoint choice, the
accepted degrees, the parameters with their checks, and the text forms with secrets masked."""

import datetime
import json
import math
import pathlib

import pytest

import orvane
from support.printer import RecordingPrinter

Client = orvane.FujitsuDA4Client
Degree = orvane.Degree
VariableType = orvane.VariableType

INTEGER_PARAMETERS = [
    ("num_run", 1, 1024), ("num_group", 1, 16), ("num_output_solution", 1, 1024), ("gs_level", 0, 100),
    ("gs_cutoff", 0, 1000000), ("one_hot_level", 0, 100), ("one_hot_cutoff", 0, 1000000), ("internal_penalty", 0, 1),
    ("penalty_auto_mode", 0, 10000), ("penalty_coef", 1, 2**63 - 1), ("penalty_inc_rate", 100, 200),
    ("max_penalty_coef", 0, 2**63 - 1),
]
PARAMETER_NAMES = ["time_limit_sec", "target_energy"] + [name for name, _, _ in INTEGER_PARAMETERS]


@pytest.fixture(params=[orvane.FujitsuDA4Client, orvane.FujitsuDA3cClient], ids=["DA4", "DA3c"])
def kind(request):
    return request.param


@pytest.fixture
def endpoints(testing):
    return testing.fujitsu_endpoints()


# --- construction --------------------------------------------------------------------------------

def test_defaults(kind):
    client = kind()
    assert (client.url, client.token, client.type_id, client.proxy) == ("", "", None, None)
    assert (client.write_request_data, client.write_response_data) == (None, None)
    assert client.set_penalty_binary_polynomial is True
    assert client.set_one_way_one_hot_groups is False
    assert client.set_two_way_one_hot_groups is False
    assert client.set_inequalities is True
    assert client.version == ("v4" if kind is orvane.FujitsuDA4Client else "v3c")
    assert all(getattr(client.parameters, name) is None for name in PARAMETER_NAMES)


def test_classes():
    client = orvane.FujitsuDA3cClient()
    assert isinstance(client, orvane.FujitsuDA4Client) and isinstance(client, orvane.BaseClient)
    assert orvane.FujitsuDA4Client.__doc__.startswith("Client for the Fujitsu Digital Annealer DA4 solver.")
    assert orvane.FujitsuDA3cClient.__doc__.startswith("Client for the Fujitsu Digital Annealer DA3c solver.")


def test_construction_with_arguments(kind):
    client = kind(token="t", url="https://u.example")
    assert (client.token, client.url, client.type_id, client.proxy) == ("t", "https://u.example", None, None)
    client = kind("t", "abc", "", "http://p:3128")
    assert (client.token, client.type_id, client.url, client.proxy) == ("t", "abc", "", "http://p:3128")
    # An empty url keeps it unset and raises nothing.
    assert kind(type_id=None, proxy=None, url="").url == ""


def test_construction_refuses_wrong_types(kind):
    with pytest.raises(TypeError):
        kind(token=None)
    with pytest.raises(TypeError):
        kind(url=None)


def test_copy_keeps_kind_and_settings(testing, kind):
    client = kind(token="t", type_id="abc")
    client.parameters.num_run = 3
    duplicate = testing.fujitsu_copy_client(client)
    assert type(duplicate) is kind and duplicate.version == client.version
    assert str(duplicate) == str(client)
    duplicate.token = "other"
    duplicate.parameters.num_run = 4
    assert (client.token, client.parameters.num_run) == ("t", 3)


# --- properties ----------------------------------------------------------------------------------

def test_url(kind):
    client = kind()
    client.url = "https://a.example"
    assert client.url == "https://a.example"
    with pytest.raises(ValueError, match="^url is empty$"):
        client.url = ""
    assert client.url == "https://a.example"
    with pytest.raises(TypeError):
        client.url = None


@pytest.mark.parametrize("name", ["set_penalty_binary_polynomial", "set_one_way_one_hot_groups", "set_two_way_one_hot_groups",
                                  "set_inequalities"])
def test_flags_take_bools_only(name):
    client = Client()
    for value in (True, False):
        setattr(client, name, value)
        assert getattr(client, name) is value
    for wrong in (1, 0, None, "True"):
        with pytest.raises(TypeError):
            setattr(client, name, wrong)
    assert getattr(client, name) is False


@pytest.mark.parametrize("name", ["type_id", "proxy"])
def test_optional_texts(name):
    client = Client()
    setattr(client, name, "x")
    assert getattr(client, name) == "x"
    setattr(client, name, None)
    assert getattr(client, name) is None
    with pytest.raises(TypeError):
        setattr(client, name, 5)


@pytest.mark.parametrize("name", ["write_request_data", "write_response_data"])
def test_file_settings(name, tmp_path):
    client = Client()
    setattr(client, name, str(tmp_path / "a.json"))
    assert getattr(client, name) == tmp_path / "a.json"
    assert isinstance(getattr(client, name), pathlib.Path)
    setattr(client, name, tmp_path / "b.json")
    assert getattr(client, name) == tmp_path / "b.json"
    setattr(client, name, None)
    assert getattr(client, name) is None
    with pytest.raises(TypeError):
        setattr(client, name, 5)


@pytest.mark.parametrize("name", ["parameters", "version", "acceptable_degrees"])
def test_read_only(name):
    with pytest.raises(AttributeError):
        setattr(Client(), name, None)


def test_acceptable_degrees():
    client = Client()
    degrees = client.acceptable_degrees
    assert degrees.objective == {VariableType.Binary: Degree.Quadratic, VariableType.Ising: Degree.Zero,
                                 VariableType.Integer: Degree.Zero, VariableType.Real: Degree.Zero}
    assert set(degrees.equality_constraints.values()) == {Degree.Zero}
    assert degrees.inequality_constraints[VariableType.Binary] == Degree.Linear
    client.set_inequalities = False
    assert client.acceptable_degrees.inequality_constraints[VariableType.Binary] == Degree.Zero
    assert set(client.acceptable_degrees.inequality_constraints.values()) == {Degree.Zero}


# --- endpoint --------------------------------------------------------------------------------------

def test_type_id_switches_the_vendor_url(endpoints):
    vendor, vendor_type_id, _, _ = endpoints
    client = Client(url=vendor)
    client.type_id = "abc"
    assert client.url == vendor_type_id
    client.type_id = None
    assert client.url == vendor
    client.type_id = "abc"
    client.type_id = ""
    assert client.url == vendor
    # Any other url, the empty default included, stays.
    client = Client(url="https://mine.example/da")
    client.type_id = "abc"
    assert client.url == "https://mine.example/da"
    client = Client()
    client.type_id = "abc"
    assert client.url == ""


def test_type_id_at_construction_sees_no_url(endpoints):
    vendor, _, _, _ = endpoints
    assert Client(type_id="abc", url=vendor).url == vendor


# --- parameters ------------------------------------------------------------------------------------

@pytest.mark.parametrize("name, lowest, highest", INTEGER_PARAMETERS)
def test_integer_parameter_range(name, lowest, highest):
    parameters = Client().parameters
    for good in (lowest, highest):
        setattr(parameters, name, good)
        assert getattr(parameters, name) == good
    message = f"{name} must be in [{lowest}, {highest}]"
    for bad in [lowest - 1] + ([highest + 1] if highest < 2**63 - 1 else []):
        with pytest.raises(ValueError) as failure:
            setattr(parameters, name, bad)
        assert str(failure.value) == message
        assert getattr(parameters, name) == highest
    setattr(parameters, name, None)
    assert getattr(parameters, name) is None


@pytest.mark.parametrize("name", [name for name, _, _ in INTEGER_PARAMETERS])
def test_integer_parameter_types(name):
    parameters = Client().parameters
    for wrong in (3.0, "3", 2**63):
        with pytest.raises(TypeError):
            setattr(parameters, name, wrong)
    assert getattr(parameters, name) is None


def test_target_energy():
    parameters = Client().parameters
    parameters.target_energy = -5
    assert parameters.target_energy == -5.0 and isinstance(parameters.target_energy, float)
    assert str(parameters) == '{"target_energy":-5.0}'
    parameters.target_energy = math.nan
    assert math.isnan(parameters.target_energy)
    with pytest.raises(RuntimeError, match="^write JSON error: nan or inf number is not allowed$"):
        str(parameters)
    with pytest.raises(TypeError):
        parameters.target_energy = "x"
    parameters.target_energy = None
    assert str(parameters) == "{}"


@pytest.mark.parametrize("value, seconds", [
    (10, 10),
    (3600, 3600),
    (1, 1),
    (datetime.timedelta(seconds=1.9), 1),
    (datetime.timedelta(minutes=2), 120),
    (2.7, 2),
    (True, 1),
])
def test_time_limit(value, seconds):
    parameters = Client().parameters
    parameters.time_limit_sec = value
    assert parameters.time_limit_sec == datetime.timedelta(seconds=seconds)
    assert json.loads(str(parameters)) == {"time_limit_sec": seconds}


@pytest.mark.parametrize("value, error, message", [
    (3601, ValueError, "time_limit_sec must be in [1, 3600]"),
    (0, ValueError, "time_limit_sec must be in [1, 3600]"),
    (-5, ValueError, "time_limit_sec must be in [1, 3600]"),
    (datetime.timedelta(milliseconds=500), ValueError, "time_limit_sec must be in [1, 3600]"),
    (datetime.timedelta(seconds=-0.5), ValueError, "time_limit_sec must be in [1, 3600]"),
    (datetime.timedelta.max, ValueError, "time_limit_sec must be in [1, 3600]"),
    (datetime.timedelta.min, ValueError, "time_limit_sec must be in [1, 3600]"),
    (0.5, ValueError, "time_limit_sec must be in [1, 3600]"),
    (1e30, ValueError, "time_limit_sec must be in [1, 3600]"),
    (-1e300, ValueError, "time_limit_sec must be in [1, 3600]"),
    # A float that is no number of seconds raises as int() does, and changes nothing.
    (math.nan, ValueError, "cannot convert float NaN to integer"),
    (math.inf, OverflowError, "cannot convert float infinity to integer"),
    (-math.inf, OverflowError, "cannot convert float infinity to integer"),
    (2**31, TypeError, None),
    ("10", TypeError, None),
])
def test_time_limit_refused(value, error, message):
    parameters = Client().parameters
    parameters.time_limit_sec = 60
    with pytest.raises(error) as failure:
        parameters.time_limit_sec = value
    if message is not None:
        assert str(failure.value) == message
    assert parameters.time_limit_sec == datetime.timedelta(minutes=1)


def test_time_limit_reads_as_timedelta():
    parameters = Client().parameters
    parameters.time_limit_sec = 3600
    assert parameters.time_limit_sec == datetime.timedelta(hours=1)
    parameters.time_limit_sec = None
    assert parameters.time_limit_sec is None


def test_parameters_json_order():
    parameters = Client().parameters
    assert str(parameters) == "{}"
    assert repr(parameters) == "FujitsuDA4Client.Parameters({})"
    parameters.num_run = 2
    parameters.time_limit_sec = 10
    assert str(parameters) == '{"time_limit_sec":10,"num_run":2}'
    for name, lowest, _ in reversed(INTEGER_PARAMETERS):
        setattr(parameters, name, lowest)
    parameters.target_energy = 1.5
    assert list(json.loads(str(parameters))) == PARAMETER_NAMES


def test_parameters_view_shares_the_client():
    client = Client()
    first, second = client.parameters, client.parameters
    first.num_group = 4
    assert second.num_group == 4
    assert json.loads(str(client))["parameters"] == {"num_group": 4}
    view = client.parameters
    del client
    view.num_group = 5
    assert view.num_group == 5


def test_parameters_repr_pretty():
    parameters = Client().parameters
    printer = RecordingPrinter()
    parameters._repr_pretty_(printer, True)
    assert printer.calls == [("text", "FujitsuDA4Client.Parameters(...)")]
    parameters.num_run = 2
    printer = RecordingPrinter()
    parameters._repr_pretty_(printer, False)
    assert printer.rendered() == 'FujitsuDA4Client.Parameters({"num_run": 2})'


# --- text forms --------------------------------------------------------------------------------------

def test_default_text(kind):
    client = kind()
    text = ('{"url":"","token":"","parameters":{},"set_penalty_binary_polynomial":true,"set_one_way_one_hot_groups":false,'
            '"set_two_way_one_hot_groups":false,"set_inequalities":true}')
    assert str(client) == text
    assert repr(client) == f"{kind.__name__}({text})"


def test_text_masks_secrets(tmp_path):
    client = Client(token="secret-token", type_id="abc", url="https://user:pw@da.example/da", proxy="http://me:pass@proxy:3128")
    client.write_request_data = tmp_path / "req.json"
    client.write_response_data = tmp_path / "res.json"
    for text in (str(client), repr(client)):
        assert "secret-token" not in text and "pass@" not in text and ":pw@" not in text
    assert json.loads(str(client)) == {
        "url": "https://user:***@da.example/da", "token": "***", "type_id": "abc", "proxy": "http://me:***@proxy:3128",
        "write_request_data": str(tmp_path / "req.json"), "write_response_data": str(tmp_path / "res.json"),
        "parameters": {}, "set_penalty_binary_polynomial": True, "set_one_way_one_hot_groups": False,
        "set_two_way_one_hot_groups": False, "set_inequalities": True}
    assert client.token == "secret-token"
    printer = RecordingPrinter()
    client._repr_pretty_(printer, False)
    assert printer.calls[0] == ("group", 4, "FujitsuDA4Client({", "})")
    assert '"token": "***",' in [call[1] for call in printer.calls if call[0] == "text"]
    client.proxy = None
    assert "proxy" not in json.loads(str(client))


def test_da3c_pretty_name():
    printer = RecordingPrinter()
    orvane.FujitsuDA3cClient()._repr_pretty_(printer, True)
    assert printer.calls == [("text", "FujitsuDA3cClient(...)")]
