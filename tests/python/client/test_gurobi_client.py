"""GurobiClient as an object: constructors, the file attributes and their extension rule, the
library and its version (the real library of gurobipy, through `library_path` and through a
GUROBI_HOME folder the tests make), `parameters`, `acceptable_degrees` and the text forms."""

import logging
import pathlib

import pytest

import orvane
from support.gurobi import real_library_path, real_version, standin, standin_client, standin_library  # noqa: F401
from support.printer import assert_json_repr_pretty

GurobiClient = orvane.GurobiClient

MODEL_MESSAGE = ("invalid file extension {} for saving the model. Valid extensions are .mps, .rew, .lp, or .rlp for "
                 "writing the model itself, .dua or .dlp for writing the dualized model (only pure LP).")
SOLUTION_MESSAGE = "invalid file extension {} for saving the solution. Valid extensions are .sol or .json."


@pytest.fixture
def no_gurobi_home(monkeypatch):
    monkeypatch.delenv("GUROBI_HOME", raising=False)


def test_a_new_client_has_nothing_set():
    client = GurobiClient()
    assert isinstance(client, orvane.BaseClient)
    assert (client.library_path, client.write_request_data, client.write_response_data) == (None, None, None)
    assert str(client) == '{"parameters":{}}'
    assert repr(client) == 'GurobiClient({"parameters":{}})'


@pytest.mark.parametrize("make", [lambda: GurobiClient("/x/libgurobi.so"),
                                  lambda: GurobiClient(library_path="/x/libgurobi.so")])
def test_the_library_path_is_given_to_the_constructor(make):
    assert make().library_path == "/x/libgurobi.so"


@pytest.mark.parametrize("argument, error, message", [
    ("", ValueError, "library_path must not be empty"),
    (None, TypeError, None),
    (pathlib.Path("/x/libgurobi.so"), TypeError, None),
    (b"/x/libgurobi.so", TypeError, None),
])
def test_the_constructor_refuses(argument, error, message):
    with pytest.raises(error, match=message):
        GurobiClient(argument)


@pytest.mark.parametrize("name", ["model.lp", "model.lp.gz", "out/model.mps", "m.rew", "m.rlp", "m.dua", "m.dlp.bz2", ""])
def test_model_files_with_a_model_extension_are_accepted(name):
    client = GurobiClient()
    client.write_request_data = name
    assert client.write_request_data == name


@pytest.mark.parametrize("name, extension", [
    ("model.gz", ""), ("model.lp.gz.gz", ".gz"), ("MODEL.LP", ".LP"), (".lp", ""), ("model.", "."), ("model.sol", ".sol"),
])
def test_other_model_files_are_refused_and_change_nothing(name, extension):
    client = GurobiClient()
    client.write_request_data = "kept.lp"
    with pytest.raises(ValueError) as info:
        client.write_request_data = name
    assert str(info.value) == MODEL_MESSAGE.format(extension)
    assert client.write_request_data == "kept.lp"
    assert str(client) == '{"write_request_data":"kept.lp","parameters":{}}'


@pytest.mark.parametrize("name, accepted", [
    ("result.json.bz2", None), ("result.sol", None), ("", None), ("result.lp", ".lp"), ("result.txt", ".txt"),
])
def test_solution_files_need_a_solution_extension(name, accepted):
    client = GurobiClient()
    if accepted is None:
        client.write_response_data = name
        assert client.write_response_data == name
    else:
        with pytest.raises(ValueError) as info:
            client.write_response_data = name
        assert str(info.value) == SOLUTION_MESSAGE.format(accepted)
        assert client.write_response_data is None


def test_attributes_take_text_or_none_only():
    client = GurobiClient("/x/libgurobi.so")
    client.write_request_data = ""
    assert str(client) == '{"write_request_data":"","library_path":"/x/libgurobi.so","parameters":{}}'
    client.write_request_data = None
    client.library_path = None
    assert (client.write_request_data, client.library_path) == (None, None)
    for name in ("write_request_data", "write_response_data", "library_path"):
        with pytest.raises(TypeError):
            setattr(client, name, pathlib.Path("model.lp"))
    with pytest.raises(ValueError, match="^library_path must not be empty$"):
        client.library_path = ""


def test_the_json_form_lists_the_attributes_in_order_then_the_parameters():
    client = GurobiClient()
    client.library_path = "/x/libgurobi.so"
    client.write_response_data = "out.sol"
    client.write_request_data = "in.lp"
    client.parameters.threads = 2
    assert str(client) == ('{"write_request_data":"in.lp","write_response_data":"out.sol",'
                           '"library_path":"/x/libgurobi.so","parameters":{"threads":2}}')
    assert '"parameters": {' in assert_json_repr_pretty(client, "GurobiClient")


def test_a_parameter_that_cannot_be_json_fails_the_text_forms():
    client = GurobiClient()
    client.parameters.cutoff = float("inf")
    for form in (str, repr):
        with pytest.raises(RuntimeError, match="^write JSON error: "):
            form(client)


@pytest.mark.parametrize("name", ["parameters", "version", "acceptable_degrees", "no_such_attribute"])
def test_read_only_and_unknown_attributes_cannot_be_assigned(name):
    client = GurobiClient()
    with pytest.raises(AttributeError):
        setattr(client, name, client.parameters if name == "parameters" else "x")


def test_parameters_are_the_clients_own_and_keep_it_alive():
    client = GurobiClient()
    parameters = client.parameters
    parameters.threads = 2
    assert client.parameters.threads == 2
    assert '"threads":2' in str(client)
    del client
    parameters.mip_gap = 0.5
    assert str(parameters) == '{"mip_gap":0.5,"threads":2}'


def test_acceptable_degrees_are_quadratic_without_ising_and_new_on_every_read():
    client = GurobiClient()
    first, second = client.acceptable_degrees, client.acceptable_degrees
    assert first is not second
    table = {orvane.VariableType.Binary: orvane.Degree.Quadratic, orvane.VariableType.Ising: orvane.Degree.Zero,
             orvane.VariableType.Integer: orvane.Degree.Quadratic, orvane.VariableType.Real: orvane.Degree.Quadratic}
    assert repr(first) == repr(second) == repr(orvane.AcceptableDegrees(table, table, table))


def test_the_version_of_gurobipys_library():
    assert real_version().startswith("13.0.")
    assert GurobiClient(real_library_path()).version == real_version()
    # One trailing slash is removed from the path.
    assert GurobiClient(real_library_path() + "/").version == real_version()


def test_the_default_search_finds_the_library_under_gurobi_home(tmp_path, monkeypatch):
    link = tmp_path / "lib" / pathlib.Path(real_library_path()).name
    link.parent.mkdir()
    link.symlink_to(real_library_path())
    monkeypatch.setenv("GUROBI_HOME", str(tmp_path) + "/")
    assert GurobiClient().version == real_version()


def test_a_library_path_that_does_not_open_falls_back_to_the_default_search(tmp_path, monkeypatch, caplog):
    (tmp_path / "lib64").mkdir()
    (tmp_path / "lib64" / "libgurobi120.so").symlink_to(real_library_path())
    monkeypatch.setenv("GUROBI_HOME", str(tmp_path))
    caplog.set_level(logging.DEBUG, logger="orvane")
    client = GurobiClient(str(tmp_path / "nothing.so"))
    assert client.version == real_version()
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warnings == [f"could not find the Gurobi library in the specified path: {tmp_path / 'nothing.so'}. "
                        "Trying to find the library in default paths"]
    assert f"Gurobi library loaded: {tmp_path}/lib64/libgurobi120.so" in caplog.messages


def test_without_any_library_the_version_fails(no_gurobi_home):
    client = GurobiClient("/nonexistent/libgurobi.so")
    for _ in range(2):
        with pytest.raises(RuntimeError, match="^library is not loaded$"):
            client.version


def test_the_library_is_loaded_once_until_the_path_is_assigned(standin_client, caplog):
    caplog.set_level(logging.DEBUG, logger="orvane")
    assert standin_client.version == "9.1.2"
    assert standin_client.version == "9.1.2"
    loaded = f"Gurobi library loaded: {standin_client.library_path}"
    assert caplog.messages.count(loaded) == 1
    # Every accepted assignment drops the library, the same text included.
    standin_client.library_path = standin_client.library_path
    assert standin_client.version == "9.1.2"
    assert caplog.messages.count(loaded) == 2
