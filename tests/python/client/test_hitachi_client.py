"""HitachiClient: its settings and parameter records, the request body on the King's grid, the
exchange with a mock of the Hitachi annealing cloud, the answer records and the text forms."""

import datetime
import json
import pathlib
import signal
import textwrap
import warnings

import numpy as np
import pytest

import orvane
from support.child_interpreter import interruptible_child
from support.mock_https import Reply
from support.printer import RecordingPrinter

ANSWER = {"status": 0, "job_id": "job", "result": {"execution_time": 1500000, "energies": [-3.0],
                                                    "spins": [[[0, 0, 1], [1, 0, -1]]]}}


@pytest.fixture
def client(mock_https):
    return orvane.HitachiClient(token="secret", url=mock_https.url + "/api/v2")


@pytest.fixture
def spins():
    """Ising variables whose ids are grid cells 0, 1, ... of the machine."""
    return orvane.VariableGenerator().array("Ising", 1024)


def ordered(text):
    """A JSON text with every object as a list of (key, value) pairs, in document order."""
    return json.loads(text, object_pairs_hook=list)


def pretty_lines(obj):
    """The group that `_repr_pretty_` opens and the texts it prints inside it."""
    printer = RecordingPrinter()
    assert obj._repr_pretty_(printer, False) is None
    (group,) = [call for call in printer.calls if call[0] == "group"]
    return group[2:], [call[1] for call in printer.calls if call[0] == "text"]


def request_of(client, poly, tmp_path):
    """The request body that a dry run writes for the polynomial."""
    path = tmp_path / "request.json"
    client.write_request_data = path
    assert client.solve(poly, dry_run=True) is None
    return path.read_text()


# --- the client object ------------------------------------------------------------------------------

def test_default_client():
    default, explicit = orvane.HitachiClient(), orvane.HitachiClient("", "", None)
    for c in (default, explicit):
        assert c.token == ""
        assert c.url.startswith("https://") and c.url.endswith("/api/v2")
        assert c.proxy is None and c.write_request_data is None and c.write_response_data is None
        assert c.parameters.type == 4
    assert str(default) == str(explicit)
    assert isinstance(default, orvane.BaseClient)


def test_empty_url_keeps_the_default():
    c = orvane.HitachiClient(token="t", url="", proxy="http://proxy:8080")
    default_url = orvane.HitachiClient().url
    assert (c.token, c.url, c.proxy) == ("t", default_url, "http://proxy:8080")
    with pytest.raises(ValueError, match="^url is empty$"):
        c.url = ""
    assert c.url == default_url
    c.url = "https://other.example/api"
    assert c.url == "https://other.example/api"


def test_attribute_values():
    c = orvane.HitachiClient(proxy="http://p:1")
    c.proxy = None
    assert c.proxy is None
    c.write_request_data = "out/request.json"
    assert c.write_request_data == pathlib.Path("out/request.json")
    c.write_request_data = None
    assert c.write_request_data is None
    for name, value in (("token", 3), ("proxy", 1.5), ("write_response_data", 7)):
        with pytest.raises(TypeError):
            setattr(c, name, value)
    for name in ("parameters", "graph", "version", "acceptable_degrees"):
        with pytest.raises(AttributeError):
            setattr(c, name, None)


def test_version_and_degrees_need_no_service(mock_https):
    c = orvane.HitachiClient(url=mock_https.url)
    assert c.version == "v2"
    degrees = c.acceptable_degrees
    assert isinstance(degrees, orvane.AcceptableDegrees)
    expected = ('{"objective": {Binary: Zero, Ising: Quadratic, Integer: Zero, Real: Zero}, '
                '"equality_constraints": {Binary: Zero, Ising: Zero, Integer: Zero, Real: Zero}, '
                '"inequality_constraints": {Binary: Zero, Ising: Zero, Integer: Zero, Real: Zero}}')
    assert str(degrees) == expected
    assert mock_https.requests() == []


def test_parameters_view_keeps_the_client_alive():
    c = orvane.HitachiClient()
    view = c.parameters
    outputs = view.outputs
    del c
    outputs.spins = True
    view.type = 5
    assert str(view) == '{"outputs":{"spins":true},"parameters":{},"type":5}'


def test_copy_has_its_own_values(testing):
    c = orvane.HitachiClient(token="a", url="https://one.example")
    c.parameters.outputs.energies = True
    copy = testing.hitachi_copy_client(c)
    copy.url = "https://two.example"
    copy.parameters.type = 3
    copy.parameters.outputs.energies = False
    assert c.url == "https://one.example" and copy.url == "https://two.example"
    assert str(c.parameters) == '{"outputs":{"energies":true},"parameters":{},"type":4}'
    assert str(copy.parameters) == '{"outputs":{"energies":false},"parameters":{},"type":3}'
    with pytest.raises(ValueError, match="^url is empty$"):
        copy.url = ""
    assert copy.url == "https://two.example"


@pytest.mark.parametrize("token, proxy, request_file, expected", [
    ("", None, None, '{"token":"","url":"https://h.example/api/v2","parameters":{"outputs":{},"parameters":{},"type":4}}'),
    ("secret", "http://user:pw@proxy:3128", "req.json",
     '{"token":"***","url":"https://h.example/api/v2","proxy":"http://user:***@proxy:3128","write_request_data":"req.json",'
     '"parameters":{"outputs":{},"parameters":{},"type":4}}'),
])
def test_client_json_form(token, proxy, request_file, expected):
    c = orvane.HitachiClient(token=token, url="https://h.example/api/v2", proxy=proxy)
    c.write_request_data = request_file
    assert str(c) == expected
    assert repr(c) == f"HitachiClient({expected})"
    assert "secret" not in repr(c) and "pw" not in repr(c)


def test_client_pretty_form():
    c = orvane.HitachiClient(token="secret", url="https://h.example")
    c.write_response_data = "answer.json"
    assert pretty_lines(c) == (("HitachiClient({", "})"), [
        '"token": "***",', '"url": "https://h.example",', '"write_response_data": "answer.json",', '"parameters": {',
        '    "outputs": {},', '    "parameters": {},', '    "type": 4', "}"])
    printer = RecordingPrinter()
    c._repr_pretty_(printer, True)
    assert printer.out == "HitachiClient(...)"
    with pytest.raises(TypeError):
        c._repr_pretty_(RecordingPrinter(), 1)


def test_docstrings():
    assert orvane.HitachiClient.__doc__.startswith("Client for Hitachi Annealing Cloud Web")
    assert orvane.HitachiClient.Parameters.__doc__ == "Parameters that the client sends with every request."
    assert orvane.HitachiClient.Result.__doc__ == "Raw response that the solver returned."
    assert orvane.HitachiClient.token.__doc__.startswith("API token of the user.")
    assert "The client holds this text" in orvane.HitachiClient.version.__doc__
    assert "Literal[True]" in orvane.HitachiClient.solve.__doc__


# --- the parameter records ----------------------------------------------------------------------------

def test_default_parameters_text():
    p = orvane.HitachiClient().parameters
    assert str(p) == '{"outputs":{},"parameters":{},"type":4}'
    assert repr(p) == 'HitachiClient.Parameters({"outputs":{},"parameters":{},"type":4})'
    assert str(p.outputs) == "{}"
    assert repr(p.outputs) == "HitachiClient.Parameters.Outputs({})"
    assert repr(p.parameters) == "HitachiClient.Parameters.Parameters({})"
    assert type(p.parameters).__name__ == "TemperatureParameters"


def test_members_follow_the_field_order():
    p = orvane.HitachiClient().parameters
    p.outputs.num_outputs = 10
    p.outputs.energies = True
    assert str(p.outputs) == '{"energies":true,"num_outputs":10}'
    p.outputs.energies = None
    assert str(p.outputs) == '{"num_outputs":10}'
    for name in ("averaged_energy", "averaged_spins", "execution_time", "spins"):
        setattr(p.outputs, name, False)
    assert str(p.outputs) == ('{"spins":false,"execution_time":false,"num_outputs":10,"averaged_spins":false,'
                              '"averaged_energy":false}')
    t = p.parameters
    t.temperature_target = 0.5
    t.temperature_initial = 2
    t.temperature_step_length = 3
    t.temperature_num_steps = -1
    assert t.temperature_initial == 2.0 and isinstance(t.temperature_initial, float)
    assert str(t) == ('{"temperature_num_steps":-1,"temperature_step_length":3,"temperature_initial":2.0,'
                      '"temperature_target":0.5}')
    p.num_executions = 0
    assert str(p).endswith('"type":4,"num_executions":0}')


@pytest.mark.parametrize("value", [6, 2, 0, -4, 2**40])
def test_type_refuses_other_machines(value):
    p = orvane.HitachiClient().parameters
    error = ValueError if -2**31 <= value < 2**31 else TypeError
    with pytest.raises(error, match=f"^type {value} is not supported.$" if error is ValueError else None):
        p.type = value
    assert p.type == 4 and '"type":4' in str(p)


def test_type_takes_the_machines():
    p = orvane.HitachiClient().parameters
    for value in (3, 5, 4):
        p.type = value
        assert p.type == value and f'"type":{value}' in str(p)
    for bad in (None, "3", 3.0):
        with pytest.raises(TypeError):
            p.type = bad
    assert p.type == 4


@pytest.mark.parametrize("record, name, value", [
    ("outputs", "energies", 1),
    ("outputs", "spins", "yes"),
    ("outputs", "num_outputs", 1.5),
    ("outputs", "num_outputs", True),
    ("parameters", "temperature_num_steps", 2**31),
    ("parameters", "temperature_initial", "hot"),
    (None, "num_executions", 2**31),
])
def test_setters_refuse_wrong_kinds(record, name, value):
    p = orvane.HitachiClient().parameters
    target = getattr(p, record) if record else p
    before = str(p)
    with pytest.raises(TypeError):
        setattr(target, name, value)
    assert str(p) == before


def test_float_fields_take_what_float_takes():
    t = orvane.HitachiClient().parameters.parameters
    t.temperature_target = np.float32(0.25)
    assert t.temperature_target == 0.25
    t.temperature_target = None
    assert t.temperature_target is None


def test_non_finite_temperature_cannot_be_written(spins, tmp_path):
    c = orvane.HitachiClient()
    c.parameters.parameters.temperature_initial = float("inf")
    with pytest.raises(RuntimeError, match="^write JSON error: "):
        str(c.parameters)
    with pytest.raises(RuntimeError, match="^write JSON error: "):
        request_of(c, spins[0] * spins[1], tmp_path)


@pytest.mark.parametrize("record, name", [("outputs", "HitachiClient.Parameters.Outputs"),
                                          ("parameters", "HitachiClient.Parameters.Parameters"),
                                          (None, "HitachiClient.Parameters")])
def test_parameter_records_in_a_cycle(record, name):
    p = orvane.HitachiClient().parameters
    target = getattr(p, record) if record else p
    printer = RecordingPrinter()
    assert target._repr_pretty_(printer, True) is None
    assert printer.out == f"{name}(...)"


def test_pretty_parameters_layout():
    p = orvane.HitachiClient().parameters
    p.outputs.spins = True
    assert pretty_lines(p) == (("HitachiClient.Parameters({", "})"), [
        '"outputs": {', '    "spins": true', "},", '"parameters": {},', '"type": 4'])


def test_parameters_reach_the_request(spins, tmp_path):
    c = orvane.HitachiClient()
    c.parameters.outputs.spins = True
    c.parameters.parameters.temperature_num_steps = 10
    c.parameters.num_executions = 2
    body = ordered(request_of(c, spins[0] * spins[1], tmp_path))
    assert body == [("outputs", [("spins", True)]), ("parameters", [("temperature_num_steps", 10)]), ("type", 4),
                    ("num_executions", 2), ("model", [[0, 0, 1, 0, 1.0]])]


# --- the request body -----------------------------------------------------------------------------------

def test_request_without_parameters(spins, tmp_path):
    text = request_of(orvane.HitachiClient(), 0.25 * spins[0] * spins[1] - spins[2], tmp_path)
    assert text == '{"outputs":{},"parameters":{},"type":4,"model":[[0,0,1,0,0.25],[2,0,2,0,-1.0]]}'


def test_cells_of_terms_and_real_coefficients(tmp_path):
    s = orvane.VariableGenerator().array("Ising", 514)
    c = orvane.HitachiClient()
    c.parameters.type = 3
    text = request_of(c, 2 * s[513] + 3 * s[0] * s[513] + 5, tmp_path)
    model = json.loads(text)["model"]
    assert sorted(map(tuple, model)) == [(0, 0, 1, 1, 3.0), (1, 1, 1, 1, 2.0)]
    # Coefficients are JSON reals, also for the integer machines; the constant is not sent.
    assert "[1,1,1,1,2.0]" in text and "[0,0,1,1,3.0]" in text
    assert all(isinstance(entry[4], float) for entry in model)


@pytest.mark.parametrize("machine, coefficient, written, warned", [
    (4, 0.25, 0.25, False),
    (4, -1e30, -1e30, False),
    (3, 2.3, 3.0, True),
    (3, -2.3, -3.0, True),
    (3, 2.00000000001, 2.0, False),
    (3, -1.99999999999, -2.0, False),
    (3, 2.5, 3.0, True),
    (5, -7.0, -7.0, False),
    (5, 6.5, 7.0, True),
])
def test_coefficient_rules(spins, tmp_path, machine, coefficient, written, warned):
    c = orvane.HitachiClient()
    c.parameters.type = machine
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model = json.loads(request_of(c, coefficient * spins[0] * spins[1], tmp_path))["model"]
    assert model == [[0, 0, 1, 0, written]]
    messages = [str(w.message) for w in caught]
    expected = [f"Coefficient must be an integer for type {machine}. The coefficient will be rounded up."]
    assert messages == (expected if warned else [])


@pytest.mark.parametrize("machine, coefficient, warned", [(5, 7.5, True), (5, -8.0, False), (3, 2.0**31, False),
                                                          (4, 1e39, False), (4, float("-inf"), False)])
def test_coefficient_out_of_range(spins, tmp_path, machine, coefficient, warned):
    c = orvane.HitachiClient()
    c.parameters.type = machine
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(ValueError, match=rf"^coefficient is out of the acceptable range for type {machine} "
                                             r"\(possibly due to chain constraints\)$"):
            request_of(c, coefficient * spins[0] * spins[1], tmp_path)
    assert len(caught) == (1 if warned else 0)


def test_one_warning_per_term_and_request(spins, tmp_path):
    c = orvane.HitachiClient()
    c.parameters.type = 3
    poly = 1.5 * spins[0] * spins[1] + 0.5 * spins[1] + spins[2]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        request_of(c, poly, tmp_path)
        request_of(c, poly, tmp_path)
    assert len(caught) == 4


@pytest.mark.parametrize("machine, last_id, side", [(4, 262143, 512), (3, 262143, 512), (5, 147455, 384)])
def test_grid_limits(testing, machine, last_id, side):
    s = orvane.VariableGenerator().array("Ising", last_id + 2)
    c = orvane.HitachiClient()
    c.parameters.type = machine
    model = json.loads(testing.hitachi_request(c, s[last_id], False))["model"]
    assert model == [[side - 1, side - 1, side - 1, side - 1, 1.0]]
    with pytest.raises(ValueError, match=rf"^too many variables for Hitachi CMOS annealing machine \(type {machine}\)$"):
        testing.hitachi_request(c, s[0] * s[last_id + 1], False)


def test_trivial_polynomials(testing, spins, tmp_path):
    c = orvane.HitachiClient()
    for poly in (orvane.Poly(), orvane.Poly(3.0), spins[0] * 0 + 2):
        with pytest.raises(ValueError, match="^HitachiClient cannot treat models with no variables$"):
            request_of(c, poly, tmp_path)
        assert json.loads(testing.hitachi_request(c, poly, True))["model"] == []


def test_wrong_variables_or_degree(tmp_path):
    gen = orvane.VariableGenerator()
    x = gen.array("Binary", 2)
    s = gen.array("Ising", 3)
    n = gen.scalar("Integer", bounds=(0, 3))
    c = orvane.HitachiClient()
    message = ("^the degree of the objective polynomial is too high to solve. The ising quadratic polynomial or ising "
               "matrix is required.$")
    for poly in (x[0], s[0] + x[1] * s[1], s[0] * s[1] * s[2], s[0] + n):
        with pytest.raises(ValueError, match=message):
            request_of(c, poly, tmp_path)


def test_matrix_objective(spins, tmp_path):
    gen = orvane.VariableGenerator()
    gen.array("Ising", 5)
    matrix = gen.matrix("Ising", 2)
    matrix.quadratic = np.array([[0.0, 2.0], [0.0, 0.0]])
    matrix.linear = np.array([1.0, 0.0])
    c = orvane.HitachiClient()
    with pytest.warns(Warning, match="^the first variable id in the matrix is not 0, which may cause an inefficiency "
                                         "in the solver.$") as caught:
        model = json.loads(request_of(c, matrix, tmp_path))["model"]
    assert len(caught) == 1
    assert sorted(map(tuple, model)) == [(5, 0, 5, 0, 1.0), (5, 0, 6, 0, 2.0)]


def test_dry_run_argument(mock_https, client, spins, tmp_path):
    with pytest.raises(TypeError):
        client.solve(spins[0], dry_run=1)
    with pytest.raises(TypeError):
        client.solve(spins[0], None)
    with pytest.raises(TypeError):
        client.solve("objective")
    client.write_request_data = ""
    assert client.solve(spins[0], True) is None
    client.write_request_data = None
    assert client.solve(spins[0], dry_run=True) is None
    assert mock_https.requests() == []


def test_dry_run_cannot_write(spins, tmp_path):
    c = orvane.HitachiClient()
    c.write_request_data = tmp_path
    with pytest.raises(RuntimeError, match=f"^Failed to write file to {tmp_path}$"):
        c.solve(spins[0], dry_run=True)


# --- the King's graphs ---------------------------------------------------------------------------------

@pytest.mark.parametrize("machine, side", [(3, 512), (4, 512), (5, 384)])
def test_graph_of_each_machine(machine, side):
    c = orvane.HitachiClient()
    c.parameters.type = machine
    g = c.graph
    assert g.type == "Kings" and g.shape == [side, side]
    nodes = g.nodes
    assert nodes == list(range(side * side))
    edges = g.edges
    assert len(edges) == 4 * side * side - 6 * side + 2
    adjacency = g.adjacency
    assert adjacency[side - 1] == [side - 2, 2 * side - 2, 2 * side - 1]
    assert max(map(len, adjacency)) == 8
    # Every coupler once, between King's neighbours, never wrapping around a row.
    assert len(set(edges)) == len(edges)
    for v, w in edges[:5000] + edges[-5000:]:
        assert max(abs(v % side - w % side), abs(v // side - w // side)) == 1


def test_graph_layout_of_the_first_cells():
    g = orvane.HitachiClient().graph
    assert g.edges[:4] == [(0, 1), (0, 513), (1, 2), (1, 514)]
    adjacency = g.adjacency
    assert adjacency[0] == [1, 513, 512]
    assert adjacency[511] == [510, 1022, 1023]
    assert sorted(adjacency[512]) == [0, 1, 513, 1024, 1025]


# --- the exchange with the service -------------------------------------------------------------------

def test_solve_posts_the_request(mock_https, client, spins):
    mock_https.reply("POST", "/api/v2/solve", Reply(json=ANSWER))
    client.parameters.outputs.energies = True
    result = client.solve(spins[0] * spins[1] - spins[1])
    (request,) = mock_https.requests()
    assert (request.method, request.path) == ("POST", "/api/v2/solve")
    assert request.headers["authorization"] == "Bearer secret"
    assert request.headers["content-type"] == "application/json"
    assert request.headers.get("accept-encoding", "identity") == "identity"
    assert "content-encoding" not in request.headers
    assert request.raw_length == len(request.body)
    assert request.body.decode() == ('{"outputs":{"energies":true},"parameters":{},"type":4,'
                                     '"model":[[0,0,1,0,1.0],[1,0,1,0,-1.0]]}')
    assert isinstance(result, orvane.HitachiClient.Result)
    assert (result.status, result.message, result.job_id) == (0, None, "job")
    assert result.result.spins == [[(0, 0, 1), (1, 0, -1)]]


def test_empty_token_sends_no_authorization(mock_https, spins):
    mock_https.reply("POST", "/solve", Reply(json=ANSWER))
    orvane.HitachiClient(url=mock_https.url).solve(spins[0])
    (request,) = mock_https.requests()
    assert "authorization" not in request.headers


def test_through_a_proxy(mock_https, spins):
    mock_https.reply("POST", "/solve", Reply(json=ANSWER))
    c = orvane.HitachiClient(url=mock_https.url, proxy=mock_https.http_url)
    assert c.solve(spins[0]).job_id == "job"
    assert [(r.listener, r.method) for r in mock_https.requests()] == [("http", "CONNECT"), ("https", "POST")]


@pytest.mark.parametrize("reply, message", [
    (Reply(status=500), "^500: Internal Server Error$"),
    (Reply(status=500, body=" \n\t"), "^500: Internal Server Error$"),
    (Reply(status=400, body="bad model"), "^400: Bad Request\nbad model$"),
    (Reply(status=400, body=b"bad \xffmodel"), "^400: Bad Request\nbad \ufffdmodel$"),
    (Reply(status=404, body='{"error": "no"}'), '^404: Not Found\n{"error": "no"}$'),
    (Reply(json={"status": 3, "message": "busy"}), "^HitachiClient API error\nstatus: 3\nreason: busy$"),
    (Reply(json={"status": -1}), "^HitachiClient API error\nstatus: -1$"),
])
def test_errors_of_the_service(mock_https, client, spins, reply, message):
    mock_https.reply("POST", "/api/v2/solve", reply)
    with pytest.raises(RuntimeError, match=message):
        client.solve(spins[0])
    assert len(mock_https.requests()) == 1


def test_answer_that_is_not_json(mock_https, client, spins, tmp_path):
    mock_https.reply("POST", "/api/v2/solve", Reply(body="not json"))
    client.write_response_data = tmp_path / "answer.txt"
    with pytest.raises(RuntimeError, match="^Read JSON error: .* at line 1, column 2, pos 1$"):
        client.solve(spins[0])
    assert (tmp_path / "answer.txt").read_text() == "not json"


@pytest.mark.parametrize("body, reason", [
    ("[]", "libvek::HitachiClientResult is not constructible from JSON"),
    ('{"result": 3}', "libvek::HitachiClientResultResult is not constructible from JSON"),
    ('{"result": {"spins": 1000000000000}}', "is not constructible from JSON integer"),
    ('{"message": null}', "std::basic_string<char> is not constructible from JSON null"),
])
def test_answer_of_the_wrong_shape(mock_https, client, spins, body, reason, testing):
    mock_https.reply("POST", "/api/v2/solve", Reply(body=body))
    with pytest.raises(RuntimeError) as failure:
        client.solve(spins[0])
    assert str(failure.value) == f"Failed to parse JSON response: {body}"
    with pytest.raises(RuntimeError, match=reason):
        testing.hitachi_read_answer(body)


def test_copies_of_request_and_answer(mock_https, client, spins, tmp_path):
    answer = json.dumps({"status": 3, "message": "refused"})
    mock_https.reply("POST", "/api/v2/solve", Reply(body=answer))
    client.write_request_data = tmp_path / "request.json"
    client.write_response_data = tmp_path / "response.json"
    with pytest.raises(RuntimeError, match="^HitachiClient API error"):
        client.solve(spins[0] * spins[1])
    (request,) = mock_https.requests()
    assert (tmp_path / "request.json").read_bytes() == request.body
    assert (tmp_path / "response.json").read_text() == answer


def test_unwritable_response_copy_keeps_the_result(mock_https, client, spins, tmp_path):
    mock_https.reply("POST", "/api/v2/solve", Reply(json=ANSWER))
    client.write_response_data = tmp_path
    with pytest.warns(Warning, match=f"^Failed to write file to {tmp_path}$"):
        result = client.solve(spins[0])
    assert result.job_id == "job"


def test_unwritable_request_copy_sends_nothing(mock_https, client, spins, tmp_path):
    client.write_request_data = tmp_path
    with pytest.raises(RuntimeError, match=f"^Failed to write file to {tmp_path}$"):
        client.solve(spins[0])
    assert mock_https.requests() == []


def test_checks_come_before_the_network(mock_https, client):
    x = orvane.VariableGenerator().scalar("Binary")
    with pytest.raises(ValueError, match="too high"):
        client.solve(x)
    with pytest.raises(ValueError, match="no variables"):
        client.solve(orvane.Poly(1.0))
    assert mock_https.requests() == []


CTRL_C_CHILD = textwrap.dedent("""
    import logging, sys
    import orvane
    logging.getLogger("orvane").addHandler(logging.StreamHandler(sys.stdout))
    s = orvane.VariableGenerator().array("Ising", 2)
    client = orvane.HitachiClient(url=sys.argv[1])
    print("ready", flush=True)
    try:
        client.solve(s[0] * s[1])
        print("returned", flush=True)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)
""")


def test_ctrl_c_during_the_request(mock_https):
    mock_https.reply("POST", "/solve", Reply(json=ANSWER, delay=60))
    with interruptible_child(CTRL_C_CHILD, mock_https.url, env=mock_https.environment()) as child:
        assert child.stdout.readline().strip() == "ready"
        # Inside the request that gets no answer (a real wait: the Ctrl-C comes from outside).
        mock_https.wait_for_requests("POST", "/solve")
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=20)
        assert out.strip().splitlines() == ["KeyboardInterrupt"]


# --- the answer records -------------------------------------------------------------------------------

def read(testing, answer, machine=4):
    return testing.hitachi_read_answer(answer if isinstance(answer, str) else json.dumps(answer), machine)


def test_minimal_answer(testing):
    r = read(testing, {"status": 0, "job_id": "a", "result": {}})
    assert (r.status, r.message, r.job_id) == (0, None, "a")
    inner = r.result
    assert inner.execution_time == datetime.timedelta(0)
    assert inner.energies.shape == (0,) and inner.energies.dtype == np.float64
    assert inner.spins == [] and inner.averaged_energy is None and inner.averaged_spins is None
    assert str(inner) == '{"execution_time":0,"energies":[],"spins":[]}'
    assert repr(inner) == 'HitachiClient.Result.Result({"execution_time":0,"energies":[],"spins":[]})'
    assert str(r) == '{"status":0,"job_id":"a","result":{"execution_time":0,"energies":[],"spins":[]}}'
    assert repr(r) == f"HitachiClient.Result({r})"


def test_empty_answer_has_the_defaults(testing):
    r = read(testing, {})
    assert (r.status, r.message, r.job_id) == (0, None, "")


def test_full_answer(testing):
    answer = {"status": 0, "message": "ok", "job_id": "j", "unknown": [1, {"x": None}],
              "result": {"execution_time": 86400000000001, "energies": [-1.5, 2], "spins": [[[0, 1, 1]], [], [[2, 3, -1]]],
                         "averaged_energy": -0.5, "averaged_spins": [[0, 1, 0.1], [5, 6, -1]], "other": "skipped"}}
    r = read(testing, answer)
    assert r.message == "ok"
    inner = r.result
    assert inner.execution_time == datetime.timedelta(days=1)
    assert inner.energies.tolist() == [-1.5, 2.0]
    assert inner.spins == [[(0, 1, 1)], [], [(2, 3, -1)]]
    assert inner.averaged_energy == -0.5
    assert inner.averaged_spins == [(0, 1, 0.10000000149011612), (5, 6, -1.0)]
    assert str(inner) == ('{"execution_time":86400000000001,"energies":[-1.5,2.0],"spins":[[[0,1,1]],[],[[2,3,-1]]],'
                          '"averaged_energy":-0.5,"averaged_spins":[[0,1,0.10000000149011612],[5,6,-1.0]]}')
    assert str(r).startswith('{"status":0,"message":"ok","job_id":"j","result":{')


@pytest.mark.parametrize("count, expected", [
    (1500000000, datetime.timedelta(seconds=1.5)),
    (1500000000.9, datetime.timedelta(seconds=1.5)),
    (999, datetime.timedelta(0)),
    (1001, datetime.timedelta(microseconds=1)),
    (-1500, datetime.timedelta(microseconds=-1)),
])
def test_execution_time(testing, count, expected):
    assert read(testing, {"result": {"execution_time": count}}).result.execution_time == expected


def test_later_duplicate_wins(testing):
    r = read(testing, '{"job_id": "first", "job_id": "second", "result": {"energies": [1], "energies": [2, 3]}}')
    assert r.job_id == "second" and r.result.energies.tolist() == [2.0, 3.0]


SPIN = "std::tuple<unsigned int, unsigned int, signed char>"
AVERAGED = "std::tuple<unsigned int, unsigned int, float>"


@pytest.mark.parametrize("result, message", [
    ({"spins": [[[1, 2, 3, 4]]]}, f"the size of JSON array is greater than the size of {SPIN}"),
    ({"spins": [[[1, 2]]]}, "signed char is not constructible from raw json"),
    ({"spins": [[[1, 2, 200]]]}, "overflow detected: signed char is not constructible from JSON integer 200"),
    ({"spins": [[[4294967296, 0, 1]]]}, "overflow detected: unsigned int is not constructible from JSON integer 4294967296"),
    ({"spins": [[[-1, 0, 1]]]}, "overflow detected: unsigned int is not constructible from JSON integer -1"),
    ({"spins": [[5]]}, f"{SPIN} is not constructible from JSON"),
    ({"spins": [[[1, 2, 0.5]]]}, "signed char is not constructible from JSON number"),
    ({"spins": 3}, f"std::vector<std::vector<{SPIN}>> is not constructible from JSON integer"),
    ({"spins": [4294967295]}, f"std::vector<{SPIN}> is not constructible from JSON integer"),
    ({"energies": 1e18}, "std::vector<double> is not constructible from JSON number"),
    ({"energies": [None]}, "double is not constructible from JSON null"),
    ({"averaged_spins": [[1, 2, 3, 4]]}, f"the size of JSON array is greater than the size of {AVERAGED}"),
    ({"averaged_spins": None}, f"std::vector<{AVERAGED}> is not constructible from JSON null"),
    ({"averaged_energy": None}, "double is not constructible from JSON null"),
    ({"execution_time": "1"}, "long is not constructible from JSON string"),
    ({"execution_time": 1e19}, "overflow detected: long is not constructible from JSON number"),
    ({"execution_time": 18446744073709551615}, "overflow detected: long is not constructible from JSON integer"),
])
def test_answer_refusals(testing, result, message):
    with pytest.raises(RuntimeError) as failure:
        read(testing, {"status": 0, "result": result})
    assert str(failure.value).startswith(message)


@pytest.mark.parametrize("answer, message", [
    ({"status": 2**31}, "overflow detected: int is not constructible from JSON integer 2147483648"),
    ({"status": "0"}, "int is not constructible from JSON string"),
    ({"message": None}, "std::basic_string<char> is not constructible from JSON null"),
    ({"job_id": 5}, "std::basic_string<char> is not constructible from JSON integer"),
    ({"result": None}, "libvek::HitachiClientResultResult is not constructible from JSON"),
])
def test_outer_record_refusals(testing, answer, message):
    with pytest.raises(RuntimeError, match=f"^{message}"):
        read(testing, answer)


def test_energies_are_a_read_only_view(testing):
    r = read(testing, {"result": {"energies": [1.0, 2.0]}})
    inner = r.result
    energies = inner.energies
    with pytest.raises(ValueError, match="read-only"):
        energies[0] = 5.0
    del inner, r
    assert energies.tolist() == [1.0, 2.0]


def test_result_is_a_new_copy_each_time(testing):
    r = read(testing, ANSWER)
    first, second = r.result, r.result
    assert first is not second
    assert str(first) == str(second)
    spins = first.spins
    spins[0].append((9, 9, 9))
    assert r.result.spins == [[(0, 0, 1), (1, 0, -1)]]


def test_answer_records_pretty_form(testing):
    r = read(testing, {"job_id": "a"})
    assert pretty_lines(r) == (("HitachiClient.Result({", "})"), [
        '"status": 0,', '"job_id": "a",', '"result": {', '    "execution_time": 0,', '    "energies": [],', '    "spins": []',
        "}"])
    printer = RecordingPrinter()
    r.result._repr_pretty_(printer, True)
    assert printer.out == "HitachiClient.Result.Result(...)"


def test_record_classes_cannot_be_made_from_python():
    for cls in (orvane.HitachiClient.Parameters, orvane.HitachiClient.Parameters.Outputs,
                orvane.HitachiClient.Parameters.TemperatureParameters, orvane.HitachiClient.Result,
                orvane.HitachiClient.Result.Result):
        with pytest.raises(TypeError):
            cls()
