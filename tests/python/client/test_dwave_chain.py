"""The D-Wave clients' part of a solve, run from a model through the test hook as the solve chain
runs it: the model converted for the client, the QPU client's objective embedded once into the
solver's graph and every sample unembedded through the chains, the hybrid clients' answers read
over the intermediate variables, and everything mapped back to the user's variables. The answers
come from the local stand-ins (exact solvers, and the mock QPU's exact ground state), so the best
mapped solution must be the brute-force optimum."""

import itertools
import math
import random
import uuid

import dimod
import pytest

import orvane
from support.brute_force import minimize
from support.dwave_cloud import TOPOLOGIES, dwave_cloud  # noqa: F401  (fixture)
from support.polys import value_at

QPU_ACCESS_MS = 8.55028  # what the mock QPU reports, in milliseconds


@pytest.fixture
def qpu(dwave_cloud):
    """A QPU client whose solver identifier is new, so that its graph is read from the sampler."""
    dwave_cloud.qpu_id = f"Mock_{uuid.uuid4().hex};graph_id=01"
    return orvane.DWaveSamplerClient(token="t")


def binary_model(seed):
    rng = random.Random(seed)
    x = orvane.VariableGenerator().array("Binary", 4)
    objective = sum(round(rng.uniform(-2, 2), 2) * x[i] * x[j] for i, j in itertools.combinations(range(4), 2))
    objective += sum(round(rng.uniform(-1, 1), 2) * x[i] for i in range(4)) + 1.5
    return orvane.Model(objective), list(x)


def ising_model(seed):
    rng = random.Random(seed)
    s = orvane.VariableGenerator().array("Ising", 4)
    objective = sum(round(rng.uniform(-2, 2), 2) * s[i] * s[(i + 1) % 4] for i in range(4)) + 0.5 * s[0]
    return orvane.Model(objective), list(s)


def one_hot_model(seed):
    x = orvane.VariableGenerator().array("Binary", 3)
    objective = 3 * x[0] + 1 * x[1] + 2 * x[2] - x[0] * x[2]
    return orvane.Model(objective, orvane.one_hot(x[0] + x[1] + x[2]) * 10), list(x)


def best_mapped(solve, model, variables):
    """The least value of the model's unconstrained objective over the solve's mapped solutions."""
    values = [{v.id: sample[v] for v in variables} for sample in solve["values"]]
    assert all(len(v) == len(variables) for v in values)
    return min(value_at(model.to_unconstrained_poly(), v) for v in values)


@pytest.mark.parametrize("topology", sorted(TOPOLOGIES))
@pytest.mark.parametrize("make, seed", [(binary_model, 0), (binary_model, 1), (ising_model, 2), (one_hot_model, 0)])
@pytest.mark.parametrize("method", [orvane.EmbeddingMethod.Default, orvane.EmbeddingMethod.Minor])
def test_qpu_solutions_map_back_to_the_optimum(testing, dwave_cloud, qpu, topology, make, seed, method):
    dwave_cloud.topology = TOPOLOGIES[topology]
    model, variables = make(seed)
    best, _ = minimize(model.to_unconstrained_poly(), variables)
    out = testing.dwave_solve(model, qpu, embedding_method=method, chain_strength=4.0)
    (solve,) = out["solves"]
    assert best_mapped(solve, model, variables) == pytest.approx(best)
    assert isinstance(solve["result"], dimod.SampleSet)
    assert solve["execution_time"] == pytest.approx(QPU_ACCESS_MS)
    assert solve["time_stamps"] == [pytest.approx(QPU_ACCESS_MS)] * len(solve["values"])
    assert solve["response_time"] >= 0.0
    qubits = out["physical_poly"].as_dict()
    physical_count = 1 + max(max(ids) for ids in qubits if ids)
    for row, fraction in zip(solve["physical"], solve["chain_break_fractions"]):
        assert len(row) >= physical_count
        assert 0.0 <= fraction <= 1.0
    # The sampler received the embedded polynomial over qubit labels of the graph.
    graph = qpu.graph
    (method_name, problem, _), = dwave_cloud.calls_of("DWaveSampler")
    labels = set(itertools.chain.from_iterable(problem)) if method_name == "sample_qubo" else set(problem[0])
    assert labels <= set(graph.nodes)
    chains = [list(c) for c in out["chains"]]
    assert len(chains) == len(variables)
    assert len(set(itertools.chain.from_iterable(chains))) == sum(map(len, chains))


def test_one_embedding_serves_every_solve(testing, dwave_cloud, qpu):
    model, variables = binary_model(3)
    out = testing.dwave_solve(model, qpu, num_solves=3, chain_strength=4.0)
    assert len(out["solves"]) == 3
    assert len(dwave_cloud.calls_of("DWaveSampler")) == 3
    assert len(dwave_cloud.built("DWaveSampler")) == 1
    problems = [problem for _, problem, _ in dwave_cloud.calls_of("DWaveSampler")]
    assert problems[0] == problems[1] == problems[2]
    best, _ = minimize(model.to_unconstrained_poly(), variables)
    for solve in out["solves"]:
        assert best_mapped(solve, model, variables) == pytest.approx(best)


def test_qpu_parameters_reach_every_sample_call(testing, dwave_cloud, qpu):
    qpu.parameters.num_reads = 7
    qpu.parameters.answer_mode = "raw"
    model, _ = binary_model(4)
    out = testing.dwave_solve(model, qpu, chain_strength=4.0)
    (_, _, kwargs), = dwave_cloud.calls_of("DWaveSampler")
    assert kwargs == {"answer_mode": "raw", "num_reads": 7}
    (solve,) = out["solves"]
    assert len(solve["values"]) == len(solve["result"]) == 7


@pytest.mark.parametrize("client_class", [orvane.DWaveSamplerClient, orvane.LeapHybridSamplerClient,
                                          orvane.LeapHybridCQMSamplerClient])
def test_trivial_models_are_not_sent(testing, dwave_cloud, client_class, caplog):
    x = orvane.VariableGenerator().array("Binary", 2)
    model = orvane.Model(orvane.Poly(3) + 0 * x[0])
    client = client_class(token="t")
    out = testing.dwave_solve(model, client, num_solves=2)
    assert out["trivial"]
    assert len(out["solves"]) == 2
    for solve in out["solves"]:
        assert solve["result"] is None
        assert (solve["response_time"], solve["execution_time"], solve["time_stamps"]) == (0.0, 0.0, [0.0])
        (values,) = solve["values"]
        assert len(values) == 0
    assert dwave_cloud.calls == []


@pytest.mark.parametrize("client_class, sampler", [(orvane.DWaveSamplerClient, "DWaveSampler"),
                                                   (orvane.LeapHybridSamplerClient, "LeapHybridSampler"),
                                                   (orvane.LeapHybridCQMSamplerClient, "LeapHybridCQMSampler")])
def test_dry_runs_write_the_request_of_every_solve(testing, dwave_cloud, client_class, sampler, tmp_path):
    dwave_cloud.qpu_id = f"Mock_{uuid.uuid4().hex};graph_id=01"
    model, _ = one_hot_model(0)
    client = client_class(token="t")
    client.write_request_data = tmp_path / "request.txt"
    out = testing.dwave_solve(model, client, num_solves=2, dry_run=True)
    assert out["solves"] == []
    assert dwave_cloud.calls == []
    assert (tmp_path / "request.txt").read_text()
    # Only the QPU client needs its sampler, for the solver's graph.
    assert len(dwave_cloud.built(sampler)) == (1 if sampler == "DWaveSampler" else 0)


def integer_model():
    gen = orvane.VariableGenerator()
    x = gen.array("Binary", 2)
    n = gen.scalar("Integer", bounds=(0, 3))
    objective = (n - 2) * (n - 2) + x[0] * n - 2 * x[1] + x[0] * x[1]
    return objective, list(x), n


def test_hybrid_solutions_map_back_to_the_optimum(testing, dwave_cloud):
    objective, x, n = integer_model()
    model = orvane.Model(objective)
    best, _ = minimize(objective, [*x, n])
    out = testing.dwave_solve(model, orvane.LeapHybridSamplerClient(token="t"))
    (solve,) = out["solves"]
    mapped = [{v.id: s[v] for v in [*x, n]} for s in solve["values"]]
    assert min(value_at(objective, a) for a in mapped) == pytest.approx(best)
    assert solve["execution_time"] == 0.25
    assert solve["time_stamps"] == [0.25] * len(mapped)
    # The unconstrained objective went over binary variables, the integer encoded in them.
    (method, qubo, _), = dwave_cloud.calls_of("LeapHybridSampler")
    assert method == "sample_qubo" and len({i for pair in qubo for i in pair}) >= 4


def test_cqm_solutions_map_back_to_the_feasible_optimum(testing, dwave_cloud):
    objective, x, n = integer_model()
    constraints = orvane.ConstraintList([orvane.less_equal(n + x[0], 2), orvane.equal_to(x[0] + x[1], 1)])
    model = orvane.Model(objective, constraints)

    def feasible(a):
        return a[n.id] + a[x[0].id] <= 2 and a[x[0].id] + a[x[1].id] == 1

    best, _ = minimize(objective, [*x, n], constraints)
    out = testing.dwave_solve(model, orvane.LeapHybridCQMSamplerClient(token="t"), num_solves=2)
    assert len(dwave_cloud.calls_of("LeapHybridCQMSampler")) == 2
    for solve in out["solves"]:
        mapped = [{v.id: s[v] for v in [*x, n]} for s in solve["values"]]
        assert min(value_at(objective, a) for a in mapped if feasible(a)) == pytest.approx(best)
        assert len(mapped) == len(solve["result"])
    # The integer variable went natively, with its bounds, and both constraints as constraints.
    (_, cqm, _), _ = dwave_cloud.calls_of("LeapHybridCQMSampler")
    assert len(cqm.constraints) == 2
    assert dimod.INTEGER in {cqm.vartype(v) for v in cqm.variables}


def test_labels_outside_the_problem_are_refused(testing, dwave_cloud, qpu):
    model, _ = binary_model(5)
    dwave_cloud.answer = lambda answer: answer.relabel_variables({answer.variables[0]: 10**6}, inplace=False)
    with pytest.raises(RuntimeError, match="^the sampler answered with variable label 1000000, which is outside"):
        testing.dwave_solve(model, qpu, chain_strength=4.0)


def test_labels_missing_from_an_answer_give_no_value(testing, dwave_cloud):
    objective, x, n = integer_model()
    model = orvane.Model(objective)
    # An answer that lacks the first variable of the request.
    dwave_cloud.answer = lambda answer: dimod.SampleSet.from_samples(
        (answer.record.sample[:, 1:], list(answer.variables)[1:]), answer.vartype, energy=answer.record.energy,
        info=answer.info)
    out = testing.dwave_solve(model, orvane.LeapHybridSamplerClient(token="t"))
    (solve,) = out["solves"]
    assert all(len(values) < 3 for values in solve["values"])


def test_sampler_errors_end_the_case(testing, dwave_cloud):
    objective, _, _ = integer_model()
    dwave_cloud.sample_error = ConnectionResetError("solver unreachable")
    with pytest.raises(ConnectionResetError):
        testing.dwave_solve(orvane.Model(objective), orvane.LeapHybridSamplerClient(token="t"), num_solves=3)
    assert len(dwave_cloud.calls) == 1
