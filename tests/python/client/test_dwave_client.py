"""The D-Wave client classes: their attributes and validators, the sampler built from the settings
and cached until a connection setting changes, the relay routing of tokens and endpoints, the
solver metadata, the text forms with their masking, copies, and the QPU client's hardware graph.
The cloud is replaced by the local stand-ins of `support.dwave_cloud`."""

import datetime
import hashlib
import json
import pathlib
import threading
import uuid

import pytest

import orvane
from support.dwave_cloud import CQM_ID, HYBRID_ID, QPU_ID, TOPOLOGIES, dwave_cloud  # noqa: F401  (fixture)
from support.printer import RecordingPrinter

DEFAULT_URL = "https://cloud.dwavesys.com/sapi"
CLIENTS = [orvane.DWaveSamplerClient, orvane.LeapHybridSamplerClient, orvane.LeapHybridCQMSamplerClient]
# (client class, sampler class, the stand-in's solver identity, cloud module, solver-listing filters)
KINDS = [
    (orvane.DWaveSamplerClient, "DWaveSampler", QPU_ID, "dwave.cloud.client.qpu", {"online": True}),
    (orvane.LeapHybridSamplerClient, "LeapHybridSampler", HYBRID_ID, "dwave.cloud.client.hybrid",
     {"online": True, "supported_problem_types__contains": "bqm"}),
    (orvane.LeapHybridCQMSamplerClient, "LeapHybridCQMSampler", CQM_ID, "dwave.cloud.client.hybrid",
     {"online": True, "supported_problem_types__contains": "cqm"}),
]


def relay_token(testing, fill="a"):
    prefix, length = testing.dwave_relay_token_form()
    return prefix + fill * (length - len(prefix))


# --- attributes -------------------------------------------------------------------------------


@pytest.mark.parametrize("cls", CLIENTS)
def test_new_clients(cls):
    for c in (cls(), cls(token="", solver="", url="", proxy=None)):
        assert (c.url, c.token, c.proxy, c.compress_qpu_problem_data) == (DEFAULT_URL, "", None, None)
        assert (c.write_request_data, c.write_response_data) == (None, None)
        assert str(c) == '{"url":"https://cloud.dwavesys.com/sapi","token":"","solver":"","parameters":{}}'
        assert repr(c) == f"{cls.__name__}({c})"
        assert str(c.parameters) == "{}"
    assert isinstance(cls(), orvane.BaseClient)
    c = cls("tok", "solver1", "https://example.com/sapi", "http://proxy:8080")
    assert (c.token, c.solver, c.url, c.proxy) == ("tok", "solver1", "https://example.com/sapi", "http://proxy:8080")


@pytest.mark.parametrize("cls", CLIENTS)
def test_attribute_assignment(cls, tmp_path):
    c = cls(url="https://example.com/sapi")
    with pytest.raises(ValueError, match="^url is empty$"):
        c.url = ""
    assert c.url == "https://example.com/sapi"
    for name in ("url", "token", "solver"):
        with pytest.raises(TypeError):
            setattr(c, name, None)
    c.token = ""
    c.solver = "named"
    assert (c.token, c.solver) == ("", "named")
    c.solver = ""
    with pytest.raises(TypeError):
        c.compress_qpu_problem_data = 1
    c.compress_qpu_problem_data = False
    assert c.compress_qpu_problem_data is False
    c.compress_qpu_problem_data = None
    assert c.compress_qpu_problem_data is None
    c.proxy = "http://p:1"
    c.proxy = None
    assert c.proxy is None
    c.write_request_data = str(tmp_path / "request.txt")
    assert c.write_request_data == tmp_path / "request.txt"
    assert isinstance(c.write_request_data, pathlib.Path)
    c.write_response_data = tmp_path / "response.txt"
    assert c.write_response_data == tmp_path / "response.txt"
    c.write_request_data = None
    assert c.write_request_data is None
    for name in ("parameters", "solver_names", "properties", "version", "acceptable_degrees"):
        with pytest.raises(AttributeError):
            setattr(c, name, None)


@pytest.mark.parametrize("cls", CLIENTS)
def test_parameters_are_a_view_that_keeps_the_client_alive(cls):
    c = cls()
    view = c.parameters
    view.label = "mine"
    assert c.parameters.label == "mine"
    assert json.loads(str(c))["parameters"] == {"label": "mine"}
    del c
    view.label = "still"
    assert view.label == "still"
    # A record made on its own belongs to no client.
    other = type(view)()
    other.label = "x"
    assert cls().parameters.label is None


ZERO = "Zero"
Q = "Quadratic"


@pytest.mark.parametrize("cls, rows", [
    (orvane.DWaveSamplerClient, [(Q, Q, ZERO, ZERO), (ZERO,) * 4, (ZERO,) * 4]),
    (orvane.LeapHybridSamplerClient, [(Q, Q, ZERO, ZERO), (ZERO,) * 4, (ZERO,) * 4]),
    (orvane.LeapHybridCQMSamplerClient, [(Q, Q, Q, "Linear")] * 3),
])
def test_acceptable_degrees(cls, rows):
    c = cls()
    names = ("objective", "equality_constraints", "inequality_constraints")
    expected = ", ".join(
        f'"{name}": {{Binary: {b}, Ising: {i}, Integer: {n}, Real: {r}}}' for name, (b, i, n, r) in zip(names, rows))
    assert str(c.acceptable_degrees) == "{" + expected + "}"
    assert c.acceptable_degrees is not c.acceptable_degrees


def test_only_the_qpu_client_has_a_graph_and_an_answer_mode():
    assert hasattr(orvane.DWaveSamplerClient, "graph")
    assert hasattr(orvane.DWaveSamplerClient, "AnswerMode")
    for cls in CLIENTS[1:]:
        assert not hasattr(cls, "graph")
        assert not hasattr(cls, "AnswerMode")


# --- sampler and default solver ---------------------------------------------------------------


@pytest.mark.parametrize("cls, sampler, identity, module, filters", KINDS)
def test_the_sampler_is_built_once_per_settings(dwave_cloud, cls, sampler, identity, module, filters):
    c = cls(token="first")
    assert c.properties is c.properties
    assert dwave_cloud.built(sampler) == [{"token": "first", "endpoint": DEFAULT_URL, "proxy": None, "solver": None}]
    c.token = "second"
    c.properties
    assert len(dwave_cloud.built(sampler)) == 2
    assert dwave_cloud.built(sampler)[1]["token"] == "second"
    for change in (lambda: setattr(c, "url", "https://other/sapi"), lambda: setattr(c, "solver", "s"),
                   lambda: setattr(c, "proxy", "http://p:1"), lambda: setattr(c, "compress_qpu_problem_data", True)):
        before = len(dwave_cloud.built(sampler))
        change()
        c.properties
        assert len(dwave_cloud.built(sampler)) == before + 1
    assert dwave_cloud.built(sampler)[-1] == {"token": "second", "endpoint": "https://other/sapi", "proxy": "http://p:1",
                                              "solver": "s", "compress_qpu_problem_data": True}
    c.compress_qpu_problem_data = False
    c.properties
    assert dwave_cloud.built(sampler)[-1]["compress_qpu_problem_data"] is False
    # The files do not touch the sampler.
    c.write_request_data = "x"
    c.properties
    assert dwave_cloud.built(sampler)[-1]["compress_qpu_problem_data"] is False
    assert len(dwave_cloud.built(sampler)) == 7


@pytest.mark.parametrize("cls, sampler, identity, module, filters", KINDS)
def test_a_failing_constructor_caches_nothing(dwave_cloud, cls, sampler, identity, module, filters):
    c = cls(token="t")
    dwave_cloud.construct_error = ConnectionError("no route")
    with pytest.raises(ConnectionError, match="no route"):
        c.properties
    dwave_cloud.construct_error = None
    assert isinstance(c.properties, dict)
    assert len(dwave_cloud.built(sampler)) == 1


@pytest.mark.parametrize("cls, sampler, identity, module, filters", KINDS)
def test_default_solver(dwave_cloud, cls, sampler, identity, module, filters):
    c = cls(token="t")
    assert json.loads(str(c))["solver"] == ""
    assert c.solver == identity
    assert json.loads(str(c))["solver"] == identity
    assert c.solver == identity
    assert len(dwave_cloud.built(sampler)) == 1
    # A named solver hides the default, which comes back without asking when the name is cleared.
    c.solver = "mine"
    assert c.solver == "mine"
    c.solver = ""
    assert c.solver == identity
    assert len(dwave_cloud.built(sampler)) == 1
    # A new token forgets it.
    c.token = "u"
    assert json.loads(str(c))["solver"] == ""
    dwave_cloud.qpu_id = dwave_cloud.hybrid_id = dwave_cloud.cqm_id = "other;graph_id=01"
    assert c.solver == "other;graph_id=01"
    assert len(dwave_cloud.built(sampler)) == 2


@pytest.mark.parametrize("cls, sampler, identity, module, filters", KINDS)
def test_default_solver_failure_caches_nothing(dwave_cloud, cls, sampler, identity, module, filters):
    c = cls(token="t")
    dwave_cloud.construct_error = PermissionError("bad token")
    with pytest.raises(PermissionError):
        c.solver
    dwave_cloud.construct_error = None
    assert json.loads(str(c))["solver"] == ""
    assert c.solver == identity


# --- relay routing ----------------------------------------------------------------------------


def test_relay_tokens_are_sent_as_their_salted_digest(dwave_cloud, testing, monkeypatch):
    salt = "0" * 63 + "1"
    monkeypatch.setenv("ORVANE_DWAVE_RELAY_SALT", salt)
    token = relay_token(testing)
    digest = hashlib.sha256((salt + token).encode()).hexdigest()
    relay = testing.dwave_relay_endpoint()
    assert relay.startswith("https://") and relay.endswith("/api/dwave")
    for cls, sampler, *_ in KINDS:
        c = cls(token=token)
        c.properties
        assert dwave_cloud.built(sampler)[-1] | {} == {"token": digest, "endpoint": relay, "proxy": None, "solver": None}
        c.url = DEFAULT_URL + "/"
        c.properties
        assert (dwave_cloud.built(sampler)[-1]["token"], dwave_cloud.built(sampler)[-1]["endpoint"]) == (digest, DEFAULT_URL + "/")
        # The stored token is the user's; the text forms mask it.
        assert c.token == token
        assert json.loads(str(c))["token"] == "***"


@pytest.mark.parametrize("url", [DEFAULT_URL, "https://example.com/sapi"])
def test_relay_routing(testing, monkeypatch, url):
    monkeypatch.setenv("ORVANE_DWAVE_RELAY_SALT", "abc")
    prefix, length = testing.dwave_relay_token_form()
    assert (len(prefix), length) == (6, 38)
    relay = testing.dwave_relay_endpoint()
    routed_url = relay if url == DEFAULT_URL else url
    token = relay_token(testing, "z")
    assert testing.dwave_route_credentials(token, url) == (hashlib.sha256(("abc" + token).encode()).hexdigest(), routed_url)
    for other in (token[:-1], token + "z", prefix.swapcase() + token[len(prefix):], "", "plain-token"):
        assert testing.dwave_route_credentials(other, url) == (other, url)


def test_relay_salt_has_a_builtin_default(testing, monkeypatch):
    token = relay_token(testing)
    monkeypatch.delenv("ORVANE_DWAVE_RELAY_SALT", raising=False)
    builtin, _ = testing.dwave_route_credentials(token, DEFAULT_URL)
    monkeypatch.setenv("ORVANE_DWAVE_RELAY_SALT", "")
    assert testing.dwave_route_credentials(token, DEFAULT_URL)[0] == builtin
    assert len(builtin) == 64 and set(builtin) <= set("0123456789abcdef")
    monkeypatch.setenv("ORVANE_DWAVE_RELAY_SALT", "other")
    assert testing.dwave_route_credentials(token, DEFAULT_URL)[0] != builtin


@pytest.mark.parametrize("text, salt", [("", ""), ("token", "salt" * 16), ("é", "x")])
def test_sha256_hex(testing, text, salt):
    assert testing.dwave_sha256_hex(text, salt) == hashlib.sha256((salt + text).encode()).hexdigest()


# --- metadata ---------------------------------------------------------------------------------


@pytest.mark.parametrize("cls, sampler, identity, module, filters", KINDS)
def test_solver_names(dwave_cloud, testing, monkeypatch, cls, sampler, identity, module, filters):
    c = cls(token="t", proxy="http://p:3128")
    assert c.solver_names == [QPU_ID, HYBRID_ID, CQM_ID]
    dwave_cloud.solvers = []
    assert c.solver_names == []
    assert dwave_cloud.solver_queries[-1] == (module, "t", DEFAULT_URL, "http://p:3128", filters)
    monkeypatch.setenv("ORVANE_DWAVE_RELAY_SALT", "s")
    c.token = relay_token(testing)
    c.solver_names
    routed = testing.dwave_route_credentials(c.token, DEFAULT_URL)
    assert dwave_cloud.solver_queries[-1][1:3] == routed
    # The listing builds no sampler.
    assert dwave_cloud.built(sampler) == []


@pytest.mark.parametrize("cls", CLIENTS)
def test_solver_listing_leaves_no_threads_behind(dwave_cloud, cls):
    c = cls(token="t")
    before = threading.active_count()
    for _ in range(3):
        c.solver_names
    assert threading.active_count() == before
    dwave_cloud.solvers = None  # get_solvers returns no list
    with pytest.raises(TypeError, match="get_solvers"):
        c.solver_names
    assert threading.active_count() == before


@pytest.mark.parametrize("cls, sampler, identity, module, filters", KINDS)
def test_version(dwave_cloud, cls, sampler, identity, module, filters):
    c = cls(token="t")
    assert c.version == identity
    c.solver = "named"
    assert c.version == "named"
    dwave_cloud.qpu_properties = {"version": "1.2.3"}
    dwave_cloud.hybrid_properties = {"version": "1.2.3"}
    c.token = "u"
    assert c.version == "1.2.3"
    dwave_cloud.qpu_properties = dwave_cloud.hybrid_properties = {"version": None}
    c.token = "v"
    assert c.version == "named"
    dwave_cloud.qpu_properties = dwave_cloud.hybrid_properties = {"version": 3}
    c.token = "w"
    with pytest.raises(TypeError):
        c.version


# --- text forms -------------------------------------------------------------------------------


@pytest.mark.parametrize("cls", CLIENTS)
def test_text_forms_mask_secrets(cls, tmp_path):
    c = cls(token="secret-token", proxy="http://user:hunter2@proxy:8080")
    c.compress_qpu_problem_data = True
    c.write_request_data = tmp_path / "q"
    c.write_response_data = tmp_path / "r"
    c.parameters.label = "lab"
    text = str(c)
    assert "secret-token" not in text and "hunter2" not in text
    assert json.loads(text) == {
        "url": DEFAULT_URL, "token": "***", "solver": "", "proxy": "http://user:***@proxy:8080",
        "compress_qpu_problem_data": True, "write_request_data": str(tmp_path / "q"),
        "write_response_data": str(tmp_path / "r"), "parameters": {"label": "lab"},
    }
    assert list(json.loads(text)) == ["url", "token", "solver", "proxy", "compress_qpu_problem_data",
                                      "write_request_data", "write_response_data", "parameters"]
    assert c.token == "secret-token"
    c.proxy = "http://proxy:8080"
    assert json.loads(str(c))["proxy"] == "http://proxy:8080"

    printer = RecordingPrinter()
    c._repr_pretty_(printer, False)
    assert printer.out.startswith(f"{cls.__name__}({{")
    assert '"token": "***"' in printer.out and "secret-token" not in printer.out
    cycle = RecordingPrinter()
    c._repr_pretty_(cycle, True)
    assert cycle.out == f"{cls.__name__}(...)"
    with pytest.raises(TypeError):
        c._repr_pretty_(RecordingPrinter(), 1)


def test_unwritable_parameters_fail_the_client_text_forms():
    c = orvane.LeapHybridSamplerClient()
    c.parameters.time_limit = 1.0
    q = orvane.DWaveSamplerClient()
    q.parameters.annealing_time = float("inf")
    with pytest.raises(RuntimeError, match="^write JSON error: "):
        str(q)
    assert json.loads(str(c))["parameters"] == {"time_limit": 1.0}


# --- copies -----------------------------------------------------------------------------------


@pytest.mark.parametrize("cls, sampler, identity, module, filters", KINDS)
def test_copies_are_independent(dwave_cloud, testing, cls, sampler, identity, module, filters):
    c = cls(token="t", url="https://example.com/sapi", proxy="http://p:1")
    c.compress_qpu_problem_data = True
    c.write_request_data = "req.txt"
    c.parameters.label = "lab"
    assert c.solver == identity  # caches the default and builds the sampler
    copy = testing.dwave_copy_client(c)
    assert type(copy) is cls
    assert str(copy) == str(c)
    assert json.loads(str(copy))["solver"] == identity
    copy.token = "other"
    copy.parameters.label = "changed"
    assert (c.token, c.parameters.label) == ("t", "lab")
    # The copy builds its own sampler.
    copy.properties
    assert len(dwave_cloud.built(sampler)) == 2
    moved = testing.dwave_move_client(copy)
    assert (moved.token, moved.parameters.label, moved.url) == ("other", "changed", "https://example.com/sapi")


def test_copies_keep_which_parameters_are_set(testing):
    c = orvane.DWaveSamplerClient()
    c.parameters.anneal_offsets = []
    c.parameters.num_reads = 5
    copy = testing.dwave_copy_client(c)
    assert (copy.parameters.anneal_offsets, copy.parameters.num_reads, copy.parameters.label) == ([], 5, None)
    h = orvane.LeapHybridCQMSamplerClient()
    h.parameters.time_limit = datetime.timedelta(seconds=1.5)
    assert testing.dwave_copy_client(h).parameters.time_limit == datetime.timedelta(seconds=1.5)


# --- QPU graph --------------------------------------------------------------------------------


@pytest.mark.parametrize("topology", sorted(TOPOLOGIES))
def test_graph_is_read_from_the_solver_once(dwave_cloud, topology):
    dwave_cloud.topology = TOPOLOGIES[topology]
    dwave_cloud.qpu_id = f"Mock_{topology}_{uuid.uuid4().hex};graph_id=01"
    import dwave.system.samplers  # the stand-ins replace its classes per test

    c = orvane.DWaveSamplerClient(token="t")
    graph = c.graph
    sampler = dwave.system.samplers.DWaveSampler()
    assert graph.type == topology.capitalize()
    assert graph.shape == TOPOLOGIES[topology][1]
    assert graph.nodes == list(sampler.nodelist)
    assert graph.edges == [tuple(e) for e in sampler.edgelist]
    adjacency = graph.adjacency
    assert len(adjacency) == sampler.properties["num_qubits"]
    for q in range(len(adjacency)):
        assert list(adjacency[q]) == list(sampler.adjacency.get(q, ()))
    # Another client of the same solver finds the graph in the cache.
    dwave_cloud.topology = TOPOLOGIES["chimera" if topology != "chimera" else "pegasus"]
    again = orvane.DWaveSamplerClient(token="u").graph
    assert (again.type, again.nodes) == (graph.type, graph.nodes)


def test_a_builtin_solver_needs_no_sampler(dwave_cloud):
    c = orvane.DWaveSamplerClient(solver="Advantage_system4;graph_id=01d07086e1")
    graph = c.graph
    assert graph.type == "Pegasus"
    assert len(graph.nodes) > 5000
    assert dwave_cloud.constructed == []


class FakeSampler:
    """A sampler that describes a given graph; for the graph readers' edge cases."""

    identity = None
    properties = {}
    adjacency = {}
    nodelist = []
    edgelist = []

    def __init__(self, **kwargs):
        import types
        self.solver = types.SimpleNamespace(identity=types.SimpleNamespace(to_id=lambda: self.identity))


def fake_qpu(monkeypatch, **description):
    import dwave.system.samplers as samplers
    attributes = {"identity": f"Fake_{uuid.uuid4().hex};graph_id=02", **description}
    monkeypatch.setattr(samplers, "DWaveSampler", type("Fake", (FakeSampler,), attributes))
    return attributes["identity"]


def small_graph(num_qubits=4, topology=None, **extra):
    return dict(properties={"num_qubits": num_qubits, "topology": topology or {"type": "chimera", "shape": [1, 1, 2]}},
                adjacency={0: [1], 1: [0, 2], 2: [1]}, nodelist=[0, 1, 2], edgelist=[(0, 1), (1, 2)], **extra)


@pytest.mark.parametrize("name, graph_type", [
    ("PeGaSuS", "Pegasus"), ("zephyr", "Zephyr"), ("CHIMERA", "Chimera"), ("kings", "Kings"), ("complete", "Complete"),
    ("pegasusx", "Unknown"), ("", "Unknown"),
])
def test_topology_names(monkeypatch, name, graph_type):
    fake_qpu(monkeypatch, **small_graph(topology={"type": name, "shape": [1]}))
    assert orvane.DWaveSamplerClient().graph.type == graph_type


def test_qubits_without_neighbours_get_empty_lists(monkeypatch):
    fake_qpu(monkeypatch, **small_graph(num_qubits=6))
    graph = orvane.DWaveSamplerClient().graph
    assert [list(a) for a in graph.adjacency] == [[1], [0, 2], [1], [], [], []]
    fake_qpu(monkeypatch, **dict(small_graph(num_qubits=0), adjacency={}, nodelist=[], edgelist=[]))
    assert orvane.DWaveSamplerClient().graph.adjacency == []


@pytest.mark.parametrize("change, error, message", [
    ({"adjacency": {0: [1], 7: [0]}}, ValueError, "^the solver's adjacency names qubit 7, outside its 4 qubits$"),
    ({"adjacency": {0: [9]}}, IndexError, "out of range"),
    ({"adjacency": {-1: [0]}}, TypeError, "adjacency"),
    ({"adjacency": {0: ["a"]}}, TypeError, "adjacency"),
    ({"nodelist": [0, 5]}, IndexError, "out of range"),
    ({"edgelist": [(0, 1, 2)]}, TypeError, "pairs"),
    ({"edgelist": [(0, 2**32)]}, TypeError, "edgelist"),
    ({"adjacency": [[1], [0]]}, TypeError, "must be a dict"),
    ({"properties": {"num_qubits": -1, "topology": {"type": "chimera", "shape": [1]}}}, TypeError, "num_qubits"),
    ({"properties": {"num_qubits": 4}}, KeyError, "topology"),
    ({"properties": {"topology": {"type": "chimera", "shape": [1]}}}, KeyError, "num_qubits"),
    ({"properties": {"num_qubits": 4, "topology": {"shape": [1]}}}, KeyError, "type"),
    ({"properties": {"num_qubits": 4, "topology": {"type": 3, "shape": [1]}}}, TypeError, "topology type"),
])
def test_bad_solver_graphs_are_refused_and_not_cached(monkeypatch, change, error, message):
    identity = fake_qpu(monkeypatch, **{**small_graph(), **change})
    c = orvane.DWaveSamplerClient()
    with pytest.raises(error, match=message):
        c.graph
    # Nothing was cached: the solver's sound description is read next time.
    fake_qpu(monkeypatch, **small_graph(), identity=identity)
    assert orvane.DWaveSamplerClient().graph.nodes == [0, 1, 2]

