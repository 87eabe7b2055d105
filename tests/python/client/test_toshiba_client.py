"""ToshibaSQBM2Client: its settings and text forms, the version query and its cache, the accepted
degrees, the health check, and the exchange of a request with a mock of the SQBM+ service: the
requests it sends, the answers it reads and every error text."""

import datetime
import json
import logging
import pathlib

import numpy as np
import pytest

import orvane
from support import toshiba
from support.mock_https import Reply
from support.printer import RecordingPrinter

Solver = orvane.ToshibaSQBM2Client.Solver


@pytest.fixture
def client(mock_https):
    return orvane.ToshibaSQBM2Client(token="secret", url=mock_https.url)


@pytest.fixture
def q():
    return orvane.VariableGenerator().array("Binary", 3)


# --- the client object ---------------------------------------------------------------------------------

def test_defaults():
    for c in (orvane.ToshibaSQBM2Client(), orvane.ToshibaSQBM2Client("", "", None)):
        assert (c.token, c.url, c.proxy, c.compression) == ("", "", None, True)
        assert c.objective_format == orvane.ObjectiveFormat.Auto and c.solver == Solver.Qubo
        assert c.write_request_data is None and c.write_response_data is None
        assert isinstance(c, orvane.BaseClient)
        assert str(c) == ('{"token":"","url":"","compression":true,"objective_format":"Auto","solver":"Qubo",'
                          '"parameters":{}}')


def test_url_assignment():
    c = orvane.ToshibaSQBM2Client(url="")
    with pytest.raises(ValueError, match="^url is empty$"):
        c.url = ""
    c.url = "https://a.example"
    with pytest.raises(ValueError, match="^url is empty$"):
        c.url = ""
    assert c.url == "https://a.example"


@pytest.mark.parametrize("value, member", [("qplib", Solver.Qplib), ("QPLIB", Solver.Qplib), ("Pubo", Solver.Pubo),
                                           (2, Solver.Pubo), (Solver.Qubo, Solver.Qubo)])
def test_solver_assignment(value, member):
    c = orvane.ToshibaSQBM2Client()
    c.solver = value
    assert c.solver == member


def test_refused_assignments():
    c = orvane.ToshibaSQBM2Client()
    with pytest.raises(ValueError, match="^conversion from string Qubo  to enum type ToshibaSQBM2ClientSolver failed$"):
        c.solver = "Qubo "
    with pytest.raises(ValueError, match="^conversion from string Thick to enum type ObjectiveFormat failed$"):
        c.objective_format = "Thick"
    for name, value in (("solver", 3), ("compression", 1), ("url", None), ("token", None), ("objective_format", 5)):
        with pytest.raises(TypeError):
            setattr(c, name, value)
    assert (c.solver, c.compression, c.objective_format) == (Solver.Qubo, True, orvane.ObjectiveFormat.Auto)


def test_solver_text_forms():
    assert (str(Solver.Qplib), repr(Solver.Qplib)) == ("Qplib", "ToshibaSQBM2ClientSolver.Qplib")
    assert [m.value for m in Solver] == [0, 1, 2]


def test_attributes_and_json_form(tmp_path):
    c = orvane.ToshibaSQBM2Client(token="secret", url="https://sqbm.example", proxy="http://user:pw@proxy:8080")
    c.compression = False
    c.objective_format = "Dense"
    c.solver = "Pubo"
    c.write_request_data = str(tmp_path / "request.h5")
    c.write_response_data = tmp_path / "response.json"
    c.parameters.steps = 3
    assert c.write_request_data == tmp_path / "request.h5" and isinstance(c.write_request_data, pathlib.Path)
    assert c.token == "secret"
    form = json.loads(str(c), object_pairs_hook=list)
    assert form == [("token", "***"), ("url", "https://sqbm.example"), ("proxy", "http://user:***@proxy:8080"),
                    ("compression", False), ("objective_format", "Dense"), ("solver", "Pubo"),
                    ("write_request_data", str(tmp_path / "request.h5")),
                    ("write_response_data", str(tmp_path / "response.json")), ("parameters", [("steps", 3)])]
    assert repr(c) == f"ToshibaSQBM2Client({c})"
    assert "secret" not in repr(c) and "pw" not in repr(c)
    c.write_request_data = None
    assert "write_request_data" not in str(c)


def test_pretty_form():
    c = orvane.ToshibaSQBM2Client(token="secret")
    printer = RecordingPrinter()
    c._repr_pretty_(printer, False)
    texts = [call[1] for call in printer.calls if call[0] == "text"]
    assert '"token": "***",' in texts and '"solver": "Qubo",' in texts
    printer = RecordingPrinter()
    c._repr_pretty_(printer, True)
    assert [call[1] for call in printer.calls if call[0] == "text"] == ["ToshibaSQBM2Client(...)"]
    with pytest.raises(TypeError):
        c._repr_pretty_(RecordingPrinter(), 0)


def test_relay_endpoint(testing):
    endpoint, prefix, length = testing.toshiba_relay()
    assert endpoint.endswith("/api/sqbmplus") and len(prefix) == 7
    relay_token = prefix + "x" * (length - len(prefix))
    assert testing.toshiba_resolve_url(orvane.ToshibaSQBM2Client(token=relay_token)) == endpoint
    assert testing.toshiba_resolve_url(orvane.ToshibaSQBM2Client(token=relay_token, url="https://mine")) == "https://mine"
    assert testing.toshiba_resolve_url(orvane.ToshibaSQBM2Client(token=relay_token + "x")) == ""
    assert testing.toshiba_resolve_url(orvane.ToshibaSQBM2Client(token="plain")) == ""


# --- version and accepted degrees ---------------------------------------------------------------------

def test_version_is_asked_once_and_cached(client, mock_https):
    mock_https.reply("GET", "/version", Reply(json={"version": "2.1.0"}))
    assert "version" not in str(client)
    assert client.version == "2.1.0" and client.version == "2.1.0"
    assert len(mock_https.requests("GET", "/version")) == 1
    assert json.loads(str(client))["version"] == "2.1.0"
    (request,) = mock_https.requests("GET", "/version")
    assert request.headers["authorization"] == "Bearer secret"
    client.url = mock_https.url  # the same text keeps the cache
    client.token = "secret"
    client.proxy = None
    assert client.version == "2.1.0" and len(mock_https.requests("GET", "/version")) == 1
    client.token = "other"  # another account: asked again
    assert client.version == "2.1.0" and len(mock_https.requests("GET", "/version")) == 2
    client.url = mock_https.url + "/"
    assert "version" not in str(client)


@pytest.mark.parametrize("reply, error, message", [
    (Reply(status=500, body="down"), RuntimeError, "^GET /version failed: 500: Internal Server Error$"),
    (Reply(status=429), RuntimeError, "^GET /version failed: 429: Too Many Requests$"),
    (Reply(body="not json"), RuntimeError, "^Failed to parse JSON response: not json$"),
    (Reply(json=["2.0.0"]), RuntimeError, "^the service answered without a version text"),
    (Reply(json={"version": 2}), RuntimeError, "^the service answered without a version text"),
    (Reply(json={"version": "2.0"}), ValueError, "^invalid version string: 2.0$"),
])
def test_version_failures(client, mock_https, reply, error, message):
    mock_https.reply("GET", "/version", reply)
    client.solver = "Qplib"
    with pytest.raises(error, match=message):
        client.acceptable_degrees
    assert len(mock_https.requests("GET", "/version")) == 1  # never retried


def test_version_without_url():
    with pytest.raises(ValueError, match="^url is empty$"):
        orvane.ToshibaSQBM2Client().version


def degrees_text(degrees):
    return str(degrees)


@pytest.mark.parametrize("solver, version, binary, real", [
    ("Qubo", None, ("Quadratic", "Zero", "Zero"), ("Zero", "Zero", "Zero")),
    ("Pubo", None, ("Quartic", "Zero", "Zero"), ("Quartic", "Zero", "Zero")),
    ("Qplib", "2.0.0", ("Quadratic", "Linear", "Linear"), ("Zero", "Zero", "Zero")),
    ("Qplib", "2.0.1", ("Quadratic", "Linear", "Linear"), ("Quadratic", "Linear", "Linear")),
    ("Qplib", "2.1.0", ("Quadratic", "Linear", "Linear"), ("Quadratic", "Linear", "Linear")),
    ("Qplib", "10.0.0", ("Quadratic", "Linear", "Linear"), ("Quadratic", "Linear", "Linear")),
    ("Qplib", "1.9.9-rc", ("Quadratic", "Linear", "Linear"), ("Zero", "Zero", "Zero")),
])
def test_acceptable_degrees(client, mock_https, solver, version, binary, real):
    if version:
        mock_https.reply("GET", "/version", Reply(json={"version": version}))
    client.solver = solver
    degrees = client.acceptable_degrees
    tables = (degrees.objective, degrees.equality_constraints, degrees.inequality_constraints)
    assert tuple(t[orvane.VariableType.Binary].name for t in tables) == binary
    assert tuple(t[orvane.VariableType.Real].name for t in tables) == real
    assert all(t[orvane.VariableType.Ising].name == "Zero" and t[orvane.VariableType.Integer].name == "Zero" for t in tables)
    assert len(mock_https.requests("GET", "/version")) == (1 if version else 0)


# --- health check ---------------------------------------------------------------------------------------

def test_health_check(client, mock_https, orvane_log):
    mock_https.reply("GET", "/healthcheck", Reply(json={}))
    assert client.health_check() is True
    assert mock_https.requests()[0].headers["authorization"] == "Bearer secret"
    mock_https.reset()
    mock_https.reply("GET", "/healthcheck", Reply(status=503))
    assert client.health_check() is False
    assert orvane_log(logging.ERROR) == ["GET /healthcheck failed: 503: Service Unavailable"]
    with pytest.raises(ValueError, match="^url is empty$"):
        orvane.ToshibaSQBM2Client().health_check()


# --- the exchange --------------------------------------------------------------------------------------

def test_solve_sends_the_body_and_adds_the_constant(client, mock_https, q, tmp_path):
    toshiba.script(mock_https, toshiba.answer_of([1, 0, 1], value=-2.0, others=[([0, 1, 1], -1.0)]))
    client.parameters.steps = 100
    client.parameters.loops = 10
    client.write_request_data = tmp_path / "request.h5"
    client.write_response_data = tmp_path / "response.json"
    objective = 2 * q[0] * q[1] - q[2] + 5
    result = client.solve(objective)
    health, post = mock_https.requests()
    assert (health.method, health.path) == ("GET", "/healthcheck")
    assert (post.method, post.path, post.query) == ("POST", "/solver/qubo", "steps=100&loops=10")
    assert post.headers["content-type"] == "application/octet-stream"
    assert post.headers["authorization"] == "Bearer secret"
    assert "content-encoding" not in post.headers and post.raw_length == len(post.body)
    assert post.body == (tmp_path / "request.h5").read_bytes()
    assert toshiba.qubo_of(post.body) == {(0, 1): 2.0, (2,): -1.0}
    assert json.loads((tmp_path / "response.json").read_text())["id"] == "job-1"
    # The constant term travels beside the body and comes back in every value.
    assert result.value == 3.0 and [o.value for o in result.others] == [4.0]
    assert result.result.tolist() == [1, 0, 1] and result.id == "job-1" and result.message == "ok"
    assert result.time == datetime.timedelta(milliseconds=500) and result.wait == datetime.timedelta(milliseconds=250)
    assert result.runs == 2 and result.count == 1 and result.param.steps == 10
    assert isinstance(result, orvane.ToshibaSQBM2Client.Solution)


def test_the_six_solve_overloads(client, mock_https, q, tmp_path):
    toshiba.script(mock_https, toshiba.answer_of([1]))
    constraint = orvane.less_equal(q[0] + q[1], 1)
    for args in ((q[0] * q[1],), (constraint,), (q[0] * q[1], constraint), (q[0] * q[1], orvane.ConstraintList([constraint]))):
        assert isinstance(client.solve(*args), orvane.ToshibaSQBM2Client.Result)
    client.write_request_data = tmp_path / "dry.h5"
    for args in ((q[0] * q[1],), (constraint,), (q[0] * q[1], constraint)):
        assert client.solve(*args, dry_run=True) is None
    assert len(mock_https.requests("POST")) == 4
    with pytest.raises(TypeError):
        client.solve(q[0], dry_run=0)


def test_matrix_objective_warns_about_its_first_id(client, mock_https, tmp_path):
    gen = orvane.VariableGenerator()
    gen.array("Binary", 3)
    matrix = gen.matrix("Binary", 2)
    matrix.quadratic[0, 1] = 2.0
    matrix.linear[1] = -1.0
    client.write_request_data = tmp_path / "request.h5"
    with pytest.warns(Warning, match="^the first variable id in the matrix is not 0"):
        client.solve(matrix, dry_run=True)
    assert toshiba.qubo_of((tmp_path / "request.h5").read_bytes()) == {(3, 4): 2.0, (4,): -1.0}


def test_other_solver_paths(client, mock_https, q):
    toshiba.script(mock_https, toshiba.answer_of([1]), kind="pubo")
    client.solver = "Pubo"
    client.solve(q[0] * q[1] * q[2])
    (post,) = mock_https.requests("POST")
    assert post.path == "/solver/pubo" and post.body.startswith(b"QPLIB_\nQBB\n")


def test_binary_qplib_sends_hdf5_even_dense(client, mock_https, q):
    toshiba.script(mock_https, toshiba.answer_of([1]), kind="qplib")
    client.solver = "Qplib"
    client.objective_format = "Dense"
    client.solve(q[0] * q[1], orvane.less_equal(q[0] + q[1], 1))
    (post,) = mock_https.requests("POST")
    assert post.body.startswith(b"\x89HDF")
    assert mock_https.requests("GET", "/version") == []  # no real variable, no version needed


def test_real_variables_on_an_old_service_go_as_hdf5(client, mock_https):
    # The HDF5 body has no real variables: the constraint would become a penalty it refuses.
    gen = orvane.VariableGenerator()
    x, b = gen.array("Real", 1, bounds=(0, 1)), gen.array("Binary", 1)
    toshiba.script(mock_https, toshiba.answer_of([1]), kind="qplib", version="2.0.0")
    client.solver = "Qplib"
    with pytest.raises(ValueError, match="^the degree of the penalty polynomial is too high to solve$"):
        client.solve(b[0], orvane.less_equal(b[0] + x[0], 1), dry_run=True)
    assert len(mock_https.requests("GET", "/version")) == 1


@pytest.mark.parametrize("detail_level, solver, body, outcome", [
    (None, "Qubo", "no result", "empty"),
    (1, "Qubo", "no result", "empty"),
    (0, "Qplib", "no result", "empty"),
    (1, "Qplib", "no result", "failed to parse error message: no result"),
    (1, "Qplib", '{"status": "infeasible"}', "detailed"),
    (1, "Qplib", "[1, 2]", '400: Bad Request, [1, 2]'),
    (None, "Qubo", '{"status": "infeasible"}', '400: Bad Request, {"status": "infeasible"}'),
    (None, "Qubo", "other", "400: Bad Request, other"),
])
def test_answers_400(client, mock_https, q, orvane_log, detail_level, solver, body, outcome):
    kind = solver.lower()
    toshiba.script(mock_https, Reply(status=400, body=body), kind=kind)
    client.solver = solver
    client.parameters.detail_level = detail_level
    constant = 4
    args = (q[0] * q[1] + constant, orvane.less_equal(q[0] + q[1], 1))
    if outcome in ("empty", "detailed"):
        result = client.solve(*args)
        assert result.value == constant and result.result.tolist() == [] and result.others == []
        assert orvane_log(logging.WARNING) == [
            'ToshibaSQBM2Client returns an empty resultbecause no feasible solution was found, instead of "400 Bad Request".']
        if outcome == "detailed":
            assert orvane_log(logging.INFO) == ['Details of the execution result are as follows:\n{\n    "status": "infeasible"\n}']
    else:
        with pytest.raises(RuntimeError) as error:
            client.solve(*args)
        assert str(error.value) == outcome


@pytest.mark.parametrize("reply, message", [
    (Reply(status=404), "404: Not Found"),
    (Reply(status=500, body="broken"), "500: Internal Server Error, broken"),
    (Reply(body="not json"), "Failed to parse JSON response: not json"),
    (Reply(json=[1]), "Failed to parse JSON response: [1]"),
    (Reply(json={"result": 5}), 'Failed to parse JSON response: {"result": 5}'),
    (Reply(json={"result": 1e18}), 'Failed to parse JSON response: {"result": 1e+18}'),
    (Reply(json={"others": 4611686018427387904}), 'Failed to parse JSON response: {"others": 4611686018427387904}'),
    (Reply(json={"others": [1]}), 'Failed to parse JSON response: {"others": [1]}'),
    (Reply(json={"id": 5}), 'Failed to parse JSON response: {"id": 5}'),
    (Reply(json={"count": "1"}), 'Failed to parse JSON response: {"count": "1"}'),
    (Reply(json={"value": None}), 'Failed to parse JSON response: {"value": null}'),
])
def test_failures_of_the_exchange(client, mock_https, q, reply, message):
    toshiba.script(mock_https, reply)
    with pytest.raises(RuntimeError) as error:
        client.solve(q[0] * q[1])
    assert str(error.value) == message


@pytest.mark.parametrize("text, reason", [
    ('{"result": 5}', "std::vector<double> is not constructible from JSON integer"),
    ('{"others": true}', "std::vector<libvek::ToshibaSQBM2ClientSolution> is not constructible from JSON bool"),
    ('{"others": [1]}', "libvek::ToshibaSQBM2ClientSolution is not constructible from JSON"),
    ('{"count": "1"}', "long is not constructible from JSON string"),
    ('{"count": 9223372036854775808}', "overflow detected: long is not constructible from JSON integer 9223372036854775808"),
    ('{"id": 5}', "std::basic_string<char> is not constructible from JSON integer"),
    ('{"id": null}', "std::basic_string<char> is not constructible from JSON null"),
    ('{"time": "1"}', "double is not constructible from JSON string"),
    ("[]", "libvek::ToshibaSQBM2ClientResult is not constructible from JSON"),
])
def test_reading_errors(testing, text, reason):
    assert testing.toshiba_reading_error(text) == reason


@pytest.mark.parametrize("text, check", [
    ("{}", lambda r: r.value == 0 and r.result.tolist() == [] and r.others == [] and r.id == ""),
    ('{"count": 2.9, "runs": true, "value": false}', lambda r: (r.count, r.runs, r.value) == (2, 1, 0.0)),
    ('{"time": 1.5}', lambda r: r.time == datetime.timedelta(seconds=1, microseconds=500000)),
    ('{"Value": 3, "unknown": [1]}', lambda r: r.value == 0),
    ('{"value": 1, "value": 2}', lambda r: r.value == 2),
    ('{"result": [1, true, 0.5]}', lambda r: r.result.tolist() == [1, 1, 0.5]),
    ('{"others": [{"value": 1, "others": [5]}]}', lambda r: r.others[0].value == 1),
])
def test_reading_answers(testing, text, check):
    assert check(testing.toshiba_read_result(text))


def test_record_views(testing):
    record = testing.toshiba_read_result('{"result": [1, 0], "param": {"steps": 3}, "others": [{"value": 2}]}')
    view = record.result
    view[0] = 7  # a live view of the record
    assert record.result.tolist() == [7, 0]
    record.param.steps = 4
    assert record.param.steps == 4
    copy = record.others[0]
    assert copy.value == 2 and record.others is not record.others
    assert str(record) == ('{"id":"","time":0.0,"wait":0.0,"message":"","value":0.0,"result":[7.0,0.0],"param":{"steps":4},'
                           '"count":0,"runs":0,"others":[{"value":2.0,"result":[],"param":{},"count":0}]}')
    assert repr(copy) == f"ToshibaSQBM2Client.Solution({copy})"
    assert repr(record).startswith("ToshibaSQBM2Client.Result({")
    assert "response_time" not in str(record)


def test_health_check_failure_ends_the_solve(client, mock_https, q):
    mock_https.reply("GET", "/healthcheck", Reply(status=429))
    with pytest.raises(RuntimeError, match="^GET /healthcheck failed: 429: Too Many Requests$"):
        client.solve(q[0] * q[1])
    assert mock_https.requests("POST") == []


def test_request_copy_comes_before_the_endpoint(q, tmp_path):
    c = orvane.ToshibaSQBM2Client(token="plain")
    c.write_request_data = tmp_path / "request.h5"
    with pytest.raises(ValueError, match="^url is empty$"):
        c.solve(q[0] * q[1])
    assert (tmp_path / "request.h5").read_bytes().startswith(b"\x89HDF")
    c.write_request_data = ""  # an empty path writes nothing
    with pytest.raises(ValueError, match="^url is empty$"):
        c.solve(q[0] * q[1])


def test_a_request_copy_that_cannot_be_written(client, mock_https, q, tmp_path):
    toshiba.script(mock_https, toshiba.answer_of([1]))
    client.write_request_data = tmp_path / "missing" / "request.h5"
    with pytest.raises(RuntimeError, match="^Failed to write file to "):
        client.solve(q[0] * q[1])
    with pytest.raises(RuntimeError, match="^Failed to write file to "):
        client.solve(q[0] * q[1], dry_run=True)
    assert mock_https.requests() == []


def test_a_response_copy_that_cannot_be_written_keeps_the_result(client, mock_https, q, tmp_path):
    toshiba.script(mock_https, toshiba.answer_of([1, 1]))
    client.write_response_data = tmp_path / "missing" / "response.json"
    with pytest.warns(Warning, match="^Failed to write file to "):
        result = client.solve(q[0] * q[1])
    assert result.result.tolist() == [1, 1]


@pytest.mark.parametrize("body", [b"\x89HDF\r\n\x1a\n\x00\x00\xff\xfe", b"QPLIB_\nQBB\n", b""])
def test_bodies_the_service_did_not_send(client, mock_https, q, body):
    toshiba.script(mock_https, Reply(body=body))
    with pytest.raises(RuntimeError, match="^Failed to parse JSON response: "):
        client.solve(q[0] * q[1])


@pytest.mark.parametrize("reply, message", [
    (Reply(status=500, body=b"\xff\xfeoops"), "500: Internal Server Error, \ufffd\ufffdoops"),
    (Reply(body=b"caf\xc3\xa9 \xed\xa0\x80 \xf4\x90\x80\x80 \xc3"), "Failed to parse JSON response: caf\u00e9 \ufffd\ufffd\ufffd \ufffd\ufffd\ufffd\ufffd \ufffd"),
])
def test_answers_that_are_not_utf8_are_quoted_as_text(client, mock_https, q, reply, message):
    toshiba.script(mock_https, reply)
    with pytest.raises(RuntimeError) as error:
        client.solve(q[0] * q[1])
    assert str(error.value) == message
