"""The Hitachi client's part of a solve: the model converted to Ising variables, its objective
embedded into the machine's King's graph, the embedded polynomial sent once per solve, and the
returned spins mapped back through the chains to the model's variables (through the test hook
that runs these steps as the solve chain does)."""

import json
import math

import numpy as np
import pytest

import orvane
from support.brute_force import minimize
from support.mock_https import Reply


@pytest.fixture
def client(mock_https):
    return orvane.HitachiClient(token="t", url=mock_https.url)


def answer(*configurations, execution_time=2500000, **extra):
    return {"status": 0, "job_id": "job", "result": {"execution_time": execution_time, "spins": list(configurations), **extra}}


def intermediate_values(testing, model, client, assignment):
    """The values of the intermediate (Ising) variables that give the user's variables the values
    of `assignment` (user variable id -> value); every user variable maps to a linear expression
    in one intermediate variable."""
    _, entries = testing.convert_model(model, client.acceptable_degrees)
    values = {}
    for key, image in entries:
        terms = image.as_dict()
        (linear,) = [ids for ids in terms if ids]
        (variable,) = linear
        values[variable] = (assignment[key.id] - terms.get((), 0.0)) / terms[linear]
    return values


def configuration(chains, values, side=512):
    """Spins that give every node of chain k the value of intermediate variable k."""
    return [[int(node % side), int(node // side), int(values[k])] for k, chain in enumerate(chains) for node in chain]


def whole(c):
    """A coefficient as the integer machines take it: rounded to an integer within 1e-10, else
    away from zero."""
    if c <= math.floor(c) + 1e-10 or c + 1e-10 >= math.floor(c) + 1:
        return float(math.floor(c + 0.5) if c >= 0 else math.ceil(c - 0.5))
    return float(math.ceil(c) if c >= 0 else math.floor(c))


def cells(poly, side=512, integral=False):
    """The request's model entries of a physical polynomial, as sorted tuples."""
    entries = []
    for ids, c in poly.as_dict().items():
        if ids:
            first, last = min(ids), max(ids)
            entries.append((first % side, first // side, last % side, last // side, whole(c) if integral else c))
    return sorted(entries)


def ising_model():
    s = orvane.VariableGenerator().array("Ising", 4)
    objective = s[0] * s[1] - 2 * s[1] * s[2] + 0.5 * s[2] * s[3] - s[0] + 0.25 * s[3]
    return orvane.Model(objective), list(s)


def one_hot_model():
    x = orvane.VariableGenerator().array("Binary", 3)
    objective = 3 * x[0] + 1 * x[1] + 2 * x[2] - x[0] * x[2]
    return orvane.Model(objective, orvane.one_hot(x[0] + x[1] + x[2]) * 10), list(x)


@pytest.mark.parametrize("make", [ising_model, one_hot_model])
def test_spins_map_back_to_the_brute_force_optimum(testing, mock_https, client, make):
    model, variables = make()
    best, argmins = minimize(model.to_unconstrained_poly(), variables)
    plan = testing.hitachi_solve(model, client, dry_run=True)
    assert mock_https.requests() == []
    chains = [list(c) for c in plan["chains"]]
    _, argmaxes = minimize(-model.to_unconstrained_poly(), variables)
    best_spins, worst_spins = (configuration(chains, intermediate_values(testing, model, client, a)) for a in (argmins[0], argmaxes[0]))
    mock_https.reply("POST", "/solve", Reply(json=answer(best_spins, worst_spins)))

    out = testing.hitachi_solve(model, client)
    (solve,) = out["solves"]
    first, second = solve["values"]
    assert {v.id: first[v] for v in variables} == argmins[0]
    assert {v.id: second[v] for v in variables} == argmaxes[0]
    assert solve["chain_break_fractions"] == [0.0, 0.0]
    assert solve["time_stamps"] == [2.5, 2.5]
    assert solve["result"].job_id == "job"
    # The request carries the embedded polynomial, coefficient by coefficient, on its grid cells.
    (request,) = mock_https.requests()
    body = request.json()
    assert sorted(map(tuple, body["model"])) == cells(out["physical_poly"])
    assert (body["type"], body["outputs"], body["parameters"]) == (4, {}, {})


def test_physical_samples_place_spins_on_their_cells(testing, mock_https, client):
    model, _ = ising_model()
    plan = testing.hitachi_solve(model, client, dry_run=True)
    chains = [list(c) for c in plan["chains"]]
    node_count = plan["node_count"]
    assert node_count == max(max(c) for c in chains) + 1
    # Only the first chain's first node is given, twice: the later spin wins.
    node = int(chains[0][0])
    mock_https.reply("POST", "/solve", Reply(json=answer([[node % 512, node // 512, 1], [node % 512, node // 512, -1]])))
    (solve,) = testing.hitachi_solve(model, client)["solves"]
    (physical,) = solve["physical"]
    assert physical.shape == (node_count,)
    assert physical[node] == -1
    assert np.isnan(np.delete(physical, node)).all()


def test_broken_chain(testing, mock_https, client):
    s = orvane.VariableGenerator().array("Ising", 5)
    model = orvane.Model(sum(s[i] * s[j] for i in range(5) for j in range(i + 1, 5)))
    plan = testing.hitachi_solve(model, client, dry_run=True)
    chains = [list(c) for c in plan["chains"]]
    long = next(k for k, c in enumerate(chains) if len(c) >= 2)
    values = {k: 1 for k in range(len(chains))}
    spins = configuration(chains, values)
    broken = chains[long][0]
    spins = [spin if (spin[0], spin[1]) != (broken % 512, broken // 512) else [spin[0], spin[1], -1] for spin in spins]
    mock_https.reply("POST", "/solve", Reply(json=answer(spins)))
    (solve,) = testing.hitachi_solve(model, client)["solves"]
    assert solve["chain_break_fractions"] == [pytest.approx(1 / len(chains))]


def test_answer_without_configurations(testing, mock_https, client):
    model, _ = ising_model()
    mock_https.reply("POST", "/solve", Reply(json={}))
    (solve,) = testing.hitachi_solve(model, client)["solves"]
    assert solve["values"] == [] and solve["time_stamps"] == []
    assert solve["result"].status == 0 and solve["result"].job_id == ""


def test_several_solves_send_the_same_polynomial(testing, mock_https, client):
    model, _ = ising_model()
    mock_https.reply("POST", "/solve", Reply(json=answer(), delay=0.2))
    out = testing.hitachi_solve(model, client, num_solves=3)
    assert len(out["solves"]) == 3
    assert all(200 <= solve["response_time"] < 5000 for solve in out["solves"])
    bodies = [r.body for r in mock_https.requests()]
    assert len(bodies) == 3 and bodies[0] == bodies[1] == bodies[2]


def test_zero_solves_still_embed(testing, mock_https, client):
    model, _ = ising_model()
    out = testing.hitachi_solve(model, client, num_solves=0)
    assert out["solves"] == [] and len(out["chains"]) == 4
    assert mock_https.requests() == []
    s = orvane.VariableGenerator().array("Ising", 600)
    with pytest.raises(RuntimeError, match="^clique embedding failed"):
        testing.hitachi_solve(orvane.Model(sum(s)), client, num_solves=0, embedding_method=orvane.EmbeddingMethod.Clique)


def test_trivial_model_sends_nothing(testing, mock_https, client):
    gen = orvane.VariableGenerator()
    x = gen.scalar("Binary")
    out = testing.hitachi_solve(orvane.Model(x * 0 + 3), client, num_solves=2)
    assert out["trivial"]
    assert mock_https.requests() == []
    for solve in out["solves"]:
        assert solve["result"] is None
        (physical,) = solve["physical"]
        assert np.isnan(physical).all()
        assert solve["time_stamps"] == [0.0]


def test_dry_run_writes_the_request(testing, mock_https, client, tmp_path):
    model, _ = ising_model()
    client.write_request_data = tmp_path / "request.json"
    out = testing.hitachi_solve(model, client, num_solves=3, dry_run=True)
    assert out["solves"] == [None, None, None]
    assert mock_https.requests() == []
    body = json.loads((tmp_path / "request.json").read_text())
    assert sorted(map(tuple, body["model"])) == cells(out["physical_poly"])


@pytest.mark.parametrize("spins, message", [
    ([[512, 3, 1]], "^one of the spin exceeded client limit; expected spin is 0 <= x < 512, 0 <= y < 512, actual x: 512 y: 3$"),
    ([[0, 600, 1]], "^one of the spin exceeded client limit; expected spin is 0 <= x < 512, 0 <= y < 512, actual x: 0 y: 600$"),
    ([[511, 511, 1]], r"^converted index is out of range;expected range : 0<= index < {n}, actual 262143$"),
    ("too many", r"^the length of spin array in response too large; expected length is <= {n}, actual {count}$"),
])
def test_spins_outside_the_embedding(testing, mock_https, client, spins, message):
    model, _ = ising_model()
    n = testing.hitachi_solve(model, client, dry_run=True)["node_count"]
    if spins == "too many":
        spins = [[0, 0, 1]] * (n + 1)
    mock_https.reply("POST", "/solve", Reply(json=answer([[0, 0, 1]], spins)))
    with pytest.raises(RuntimeError, match=message.format(n=n, count=n + 1)):
        testing.hitachi_solve(model, client, num_solves=3)


def test_type_5_grid(testing, mock_https, client):
    client.parameters.type = 5
    model, variables = ising_model()
    best, argmins = minimize(model.to_unconstrained_poly(), variables)
    with pytest.warns(Warning):
        plan = testing.hitachi_solve(model, client, dry_run=True)
    chains = [list(c) for c in plan["chains"]]
    spins = configuration(chains, intermediate_values(testing, model, client, argmins[0]), side=384)
    mock_https.reply("POST", "/solve", Reply(json=answer(spins)))
    with pytest.warns(Warning, match="^Coefficient must be an integer for type 5. The coefficient will be rounded up.$"):
        out = testing.hitachi_solve(model, client)
    (values,) = out["solves"][0]["values"]
    assert {v.id: values[v] for v in variables} == argmins[0]
    body = mock_https.requests()[0].json()
    assert body["type"] == 5
    assert sorted(map(tuple, body["model"])) == cells(out["physical_poly"], side=384, integral=True)
    assert all(-7 <= c <= 7 for *_, c in body["model"])


@pytest.mark.parametrize("reply, message", [
    (Reply(status=500), "^500: Internal Server Error$"),
    (Reply(json={"status": 3, "message": "no"}), "^HitachiClient API error\nstatus: 3\nreason: no$"),
    (Reply(body="[1]"), r"^Failed to parse JSON response: \[1\]$"),
])
def test_service_errors_reach_the_chain(testing, mock_https, client, reply, message):
    model, _ = ising_model()
    mock_https.reply("POST", "/solve", reply)
    with pytest.raises(RuntimeError, match=message):
        testing.hitachi_solve(model, client)


def test_physical_samples_of_a_missing_answer(testing):
    (row,) = testing.hitachi_physical_samples(None, 3)
    assert np.isnan(row).all() and row.shape == (3,)
    unknown = testing.hitachi_read_answer(json.dumps(answer([[0, 0, 1]])), 7)
    with pytest.raises(ValueError, match="^type 7 is not supported.$"):
        testing.hitachi_physical_samples(unknown, 3)
