"""`solve` through the three D-Wave clients, with the cloud replaced by the local stand-ins: the
best solution is the brute-force optimum, the client result is the sampler's sample set, and the
QPU client's result carries its graph embedding."""

import itertools
import uuid

import dimod
import pytest

import orvane
from support.brute_force import minimize
from support.dwave_cloud import TOPOLOGIES, dwave_cloud  # noqa: F401  (fixture)
from support.polys import value_at

pytestmark = pytest.mark.skipif(not hasattr(orvane, "solve"), reason="the solve driver is not part of this build")


def binary_model():
    x = orvane.VariableGenerator().array("Binary", 4)
    objective = x[0] * x[1] - 2 * x[1] * x[2] + 0.5 * x[2] * x[3] - x[0] + 0.25 * x[3] + 1
    return orvane.Model(objective, orvane.one_hot(x[0] + x[1] + x[2]) * 10), list(x)


@pytest.mark.parametrize("topology", sorted(TOPOLOGIES))
def test_qpu(dwave_cloud, topology):
    dwave_cloud.topology = TOPOLOGIES[topology]
    dwave_cloud.qpu_id = f"Mock_{uuid.uuid4().hex};graph_id=01"
    model, variables = binary_model()
    best, argmins = minimize(model.to_unconstrained_poly(), variables)
    client = orvane.DWaveSamplerClient(token="t")
    result = orvane.solve(model, client, chain_strength=4.0, num_solves=2)
    assert result.best.objective == pytest.approx(value_at(model.objective, argmins[0]))
    assert {v.id: result.best.values[v] for v in variables} in argmins
    assert isinstance(result.client_result, dimod.SampleSet)
    assert len(dwave_cloud.calls_of("DWaveSampler")) == 2
    embedding = result.embedding
    chains = [list(c) for c in embedding.chains]
    assert len(chains) == len(variables)
    assert embedding.num_variables == sum(map(len, chains))
    assert set(itertools.chain.from_iterable(chains)) <= set(client.graph.nodes)


def test_hybrid(dwave_cloud):
    model, variables = binary_model()
    best, argmins = minimize(model.to_unconstrained_poly(), variables)
    result = orvane.solve(model, orvane.LeapHybridSamplerClient(token="t"))
    assert {v.id: result.best.values[v] for v in variables} in argmins
    assert isinstance(result.client_result, dimod.SampleSet)
    assert result.embedding is None


def test_cqm(dwave_cloud):
    gen = orvane.VariableGenerator()
    x = gen.array("Binary", 2)
    n = gen.scalar("Integer", bounds=(0, 3))
    objective = (n - 2) * (n - 2) + x[0] * n - 2 * x[1]
    model = orvane.Model(objective, orvane.ConstraintList([orvane.less_equal(n + x[0], 2), orvane.equal_to(x[0] + x[1], 1)]))
    feasible = [a for a in ({x[0].id: b0, x[1].id: b1, n.id: k} for b0 in (0, 1) for b1 in (0, 1) for k in range(4))
                if a[n.id] + a[x[0].id] <= 2 and a[x[0].id] + a[x[1].id] == 1]
    best = min(value_at(objective, a) for a in feasible)
    result = orvane.solve(model, orvane.LeapHybridCQMSamplerClient(token="t"))
    assert result.best.feasible
    assert result.best.objective == pytest.approx(best)
    (_, cqm, _), = dwave_cloud.calls_of("LeapHybridCQMSampler")
    assert len(cqm.constraints) == 2


@pytest.mark.parametrize("client_class", [orvane.DWaveSamplerClient, orvane.LeapHybridSamplerClient,
                                          orvane.LeapHybridCQMSamplerClient])
def test_dry_run_samples_nothing(dwave_cloud, client_class, tmp_path):
    dwave_cloud.qpu_id = f"Mock_{uuid.uuid4().hex};graph_id=01"
    model, _ = binary_model()
    client = client_class(token="t")
    client.write_request_data = tmp_path / "request.txt"
    orvane.solve(model, client, dry_run=True, num_solves=2)
    assert dwave_cloud.calls == []
    assert (tmp_path / "request.txt").read_text()
