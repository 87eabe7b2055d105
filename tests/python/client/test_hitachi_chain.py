"""The Hitachi client as a kind of `solve` and `parallel_solve`, against the mock HTTPS service: the
model converted to Ising variables, its objective embedded into the machine's King's graph, the
embedded polynomial sent once per solve, the returned spins mapped back through the chains to the
model's variables, the graph conversion of the result, and the accounting of failed solves."""

import datetime
import json
import logging
import math
import signal
import subprocess
import textwrap

import pytest

import orvane
from support.brute_force import minimize
from support.child_interpreter import interruptible_child
from support.mock_https import Reply
from support.polys import value_at
from support.results import by_id, same_with_one_thread_and_all

SPIN_OUTSIDE_GRID = "^one of the spin exceeded client limit; expected spin is 0 <= x < {s}, 0 <= y < {s}, actual x: {x} y: {y}$"


@pytest.fixture
def client(mock_https):
    return orvane.HitachiClient(token="t", url=mock_https.url)


def answer(*configurations, execution_time=2500000, **extra):
    return {"status": 0, "job_id": "job", "result": {"execution_time": execution_time, "spins": list(configurations), **extra}}


def plan(model, client, **options):
    """The dry run of the model: its embedding (chains, physical polynomial) and its intermediate
    mapping, with nothing sent."""
    return orvane.solve(model, client, dry_run=True, **options)


def chains_of(result):
    return [[int(node) for node in chain] for chain in result.embedding.chains]


def node_count(result):
    """The variables of the embedded polynomial: one past the largest node of a chain."""
    return max(max(chain) for chain in chains_of(result)) + 1


def intermediate_values(result, assignment):
    """The values of the intermediate (Ising) variables that give the user's variables the values
    of `assignment` (user variable id -> value); every user variable maps to a linear expression
    in one intermediate variable."""
    values = {}
    for key, image in result.intermediate.mapping.items():
        terms = image.as_dict()
        (linear,) = [ids for ids in terms if ids]
        (variable,) = linear
        values[variable] = (assignment[key.id] - terms.get((), 0.0)) / terms[linear]
    return values


def configuration(chains, values, side=512):
    """Spins that give every node of chain k the value of intermediate variable k."""
    return [[node % side, node // side, int(values[k])] for k, chain in enumerate(chains) for node in chain]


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


def best_and_worst(model, variables, dry):
    """Spin configurations of the unconstrained optimum and of its worst assignment, with both."""
    _, argmins = minimize(model.to_unconstrained_poly(), variables)
    _, argmaxes = minimize(-model.to_unconstrained_poly(), variables)
    chains = chains_of(dry)
    spins = [configuration(chains, intermediate_values(dry, a)) for a in (argmins[0], argmaxes[0])]
    return spins, argmins[0], argmaxes[0]


@pytest.mark.parametrize("make", [ising_model, one_hot_model])
def test_spins_map_back_to_the_brute_force_optimum(mock_https, client, make):
    model, variables = make()
    dry = plan(model, client)
    assert mock_https.requests() == []
    (best_spins, worst_spins), argmin, argmax = best_and_worst(model, variables, dry)
    mock_https.reply("POST", "/solve", Reply(json=answer(best_spins, worst_spins)))

    result = orvane.solve(model, client, sort_solution=False, filter_solution=False)
    first, second = result
    assert {v.id: first.values[v] for v in variables} == argmin
    assert {v.id: second.values[v] for v in variables} == argmax
    assert list(result.embedding.chain_break_fractions) == [0.0, 0.0]
    assert [s.time for s in result] == [datetime.timedelta(microseconds=2500)] * 2
    assert result.execution_time == datetime.timedelta(microseconds=2500)
    assert isinstance(result.client_result, orvane.HitachiClient.Result)
    assert result.client_result.job_id == "job"
    assert result.client_result is not result.client_result
    # The best solution is the optimum of the user's model, judged on it.
    assert orvane.solve(model, client).best.objective == pytest.approx(minimize(model.objective, constraints=model.constraints)[0])
    # The request carries the embedded polynomial, coefficient by coefficient, on its grid cells.
    request = mock_https.requests()[0]
    body = request.json()
    assert sorted(map(tuple, body["model"])) == cells(result.embedding.poly)
    assert (body["type"], body["outputs"], body["parameters"]) == (4, {}, {})


def test_physical_samples_place_spins_on_their_cells(mock_https, client):
    model, _ = ising_model()
    dry = plan(model, client)
    # Only the first chain's first node is given, twice: the later spin wins.
    node = chains_of(dry)[0][0]
    mock_https.reply("POST", "/solve", Reply(json=answer([[node % 512, node // 512, 1], [node % 512, node // 512, -1]])))
    result = orvane.solve(model, client)
    (physical,) = result.embedding.values_list
    assert by_id(physical) == {node: -1.0}
    assert len(result.embedding.chains) == 4


def test_graph_conversion_views(mock_https, client):
    model, _ = one_hot_model()
    dry = plan(model, client, embedding_method="Clique")
    chains = chains_of(dry)
    every = {k: 1 for k in range(len(chains))}
    one_hot = intermediate_values(dry, {0: 0, 1: 1, 2: 0})
    mock_https.reply("POST", "/solve", Reply(json=answer(configuration(chains, every), configuration(chains, one_hot))))
    result = orvane.solve(model, client, num_solves=2, filter_solution=False, sort_solution=False,
                          embedding_method="Clique")
    conversion = result.embedding
    assert isinstance(conversion, orvane.Result.GraphConversion)
    assert chains_of(result) == chains
    assert conversion.num_variables == sum(len(c) for c in chains)
    assert conversion.dst_graph.type == "Kings"
    # The logical graph is that of the intermediate model's objective (linear terms as loops).
    intermediate = result.intermediate.model.to_unconstrained_poly()
    assert sorted(conversion.src_graph) == sorted({(min(k), max(k)) for k in intermediate.as_dict() if k})
    assert sorted(map(tuple, conversion.poly.as_dict())) == sorted(map(tuple, dry.embedding.poly.as_dict()))
    # Two solutions per solve, each with its physical values and no broken chain.
    assert len(conversion.values_list) == len(conversion.chain_break_fractions) == len(result) == 4
    assert list(conversion.chain_break_fractions) == [0.0] * 4
    for solution, physical, spins in zip(result, conversion.values_list, [every, one_hot] * 2):
        # The user's values are the images of the chains' spins, every chain node has its spin.
        assert by_id(solution.values) == {key.id: value_at(image, spins) for key, image in result.intermediate.mapping.items()}
        assert by_id(physical) == {node: float(spins[k]) for k, chain in enumerate(chains) for node in chain}
    # The views follow the filtering of the result: only the one-hot solutions are feasible.
    result.filter_solution = True
    assert len(conversion.values_list) == len(conversion.chain_break_fractions) == len(result) == 2
    assert all(by_id(solution.values) == {0: 0.0, 1: 1.0, 2: 0.0} for solution in result)
    assert all(by_id(physical) == by_id(conversion.values_list[0]) for physical in conversion.values_list)


def test_dry_run_graph_conversion_is_empty(mock_https, client):
    model, _ = ising_model()
    dry = plan(model, client, num_solves=2)
    assert dry.num_solves == 2 and len(dry) == 0
    assert len(dry.embedding.chains) == 4
    assert list(dry.embedding.values_list) == [] and list(dry.embedding.chain_break_fractions) == []
    assert dry.client_result is None


def test_broken_chain(mock_https, client):
    s = orvane.VariableGenerator().array("Ising", 5)
    model = orvane.Model(sum(s[i] * s[j] for i in range(5) for j in range(i + 1, 5)))
    chains = chains_of(plan(model, client))
    long = next(k for k, c in enumerate(chains) if len(c) >= 2)
    spins = configuration(chains, {k: 1 for k in range(len(chains))})
    broken = chains[long][0]
    spins = [spin if (spin[0], spin[1]) != (broken % 512, broken // 512) else [spin[0], spin[1], -1] for spin in spins]
    mock_https.reply("POST", "/solve", Reply(json=answer(spins)))
    result = orvane.solve(model, client)
    assert list(result.embedding.chain_break_fractions) == [pytest.approx(1 / len(chains))]


def test_answer_without_configurations(mock_https, client):
    model, _ = ising_model()
    mock_https.reply("POST", "/solve", Reply(json={}))
    result = orvane.solve(model, client)
    assert result.num_solves == 1 and len(result) == 0
    assert list(result.embedding.values_list) == []
    assert result.client_result.status == 0 and result.client_result.job_id == ""


def test_several_solves_send_the_same_polynomial(mock_https, client):
    model, _ = ising_model()
    mock_https.reply("POST", "/solve", Reply(json=answer(), delay=0.2))
    result = orvane.solve(model, client, num_solves=3)
    assert result.num_solves == 3
    assert all(datetime.timedelta(milliseconds=200) <= each.response_time < datetime.timedelta(seconds=5)
               for each in result.split)
    bodies = [r.body for r in mock_https.requests()]
    assert len(bodies) == 3 and bodies[0] == bodies[1] == bodies[2]


def test_zero_solves_still_embed(mock_https, client, orvane_log):
    model, _ = ising_model()
    result = orvane.solve(model, client, num_solves=0)
    assert result.num_solves == 0 and len(result.embedding.chains) == 4
    assert mock_https.requests() == [] and orvane_log() == []
    s = orvane.VariableGenerator().array("Ising", 600)
    with pytest.raises(RuntimeError, match="^clique embedding failed"):
        orvane.solve(orvane.Model(sum(s)), client, num_solves=0, embedding_method=orvane.EmbeddingMethod.Clique)


def test_trivial_model_sends_nothing(mock_https, client, orvane_log):
    x = orvane.VariableGenerator().scalar("Binary")
    result = orvane.solve(orvane.Model(x * 0 + 3), client, num_solves=2)
    assert mock_https.requests() == []
    assert orvane_log(min_level=logging.WARNING) == ["The given model is trivial and cannot be handled by the solver. All of the solutions "
                                    "will be the default value and client_result will be None."] * 2
    assert result.client_result is None
    assert result.num_solves == 2 and len(result) == 2
    for solution, physical in zip(result, result.embedding.values_list):
        assert by_id(solution.values) == {} and by_id(physical) == {}
        assert solution.time == datetime.timedelta(0)
    assert list(result.embedding.chain_break_fractions) == [0.0, 0.0]


def test_dry_run_writes_the_request(mock_https, client, tmp_path):
    model, _ = ising_model()
    client.write_request_data = tmp_path / "request.json"
    result = plan(model, client, num_solves=3)
    assert result.num_solves == 3 and result.client_result is None
    assert mock_https.requests() == []
    body = json.loads((tmp_path / "request.json").read_text())
    assert sorted(map(tuple, body["model"])) == cells(result.embedding.poly)


@pytest.mark.parametrize("spins, message", [
    ([[512, 3, 1]], SPIN_OUTSIDE_GRID.format(s=512, x=512, y=3)),
    ([[0, 600, 1]], SPIN_OUTSIDE_GRID.format(s=512, x=0, y=600)),
    ([[511, 511, 1]], r"^converted index is out of range;expected range : 0<= index < {n}, actual 262143$"),
    ("too many", r"^the length of spin array in response too large; expected length is <= {n}, actual {count}$"),
])
def test_spins_outside_the_embedding_end_the_call(mock_https, client, orvane_log, spins, message):
    model, _ = ising_model()
    n = node_count(plan(model, client))
    if spins == "too many":
        spins = [[0, 0, 1]] * (n + 1)
    mock_https.reply("POST", "/solve", Reply(json=answer([[0, 0, 1]], spins)))
    with pytest.raises(RuntimeError, match=message.format(n=n, count=n + 1)):
        orvane.solve(model, client, num_solves=3)
    # Every solve was made; reading the answers ended the call, which counts no failed solve.
    assert len(mock_https.requests()) == 3
    assert orvane_log(min_level=logging.ERROR) == []


def test_type_5_grid(mock_https, client):
    client.parameters.type = 5
    model, variables = ising_model()
    _, argmins = minimize(model.to_unconstrained_poly(), variables)
    with pytest.warns(Warning):
        dry = plan(model, client)
    spins = configuration(chains_of(dry), intermediate_values(dry, argmins[0]), side=384)
    mock_https.reply("POST", "/solve", Reply(json=answer(spins)))
    with pytest.warns(Warning, match="^Coefficient must be an integer for type 5. The coefficient will be rounded up.$"):
        result = orvane.solve(model, client)
    assert {v.id: result.best.values[v] for v in variables} == argmins[0]
    body = mock_https.requests()[0].json()
    assert body["type"] == 5
    assert sorted(map(tuple, body["model"])) == cells(result.embedding.poly, side=384, integral=True)
    assert all(-7 <= c <= 7 for *_, c in body["model"])


@pytest.mark.parametrize("reply, message", [
    (Reply(status=500), "500: Internal Server Error"),
    (Reply(json={"status": 3, "message": "no"}), "HitachiClient API error\nstatus: 3\nreason: no"),
    (Reply(body="[1]"), "Failed to parse JSON response: [1]"),
])
def test_service_errors_of_a_single_solve_reach_the_caller(mock_https, client, orvane_log, reply, message):
    model, _ = ising_model()
    mock_https.reply("POST", "/solve", reply)
    with pytest.raises(RuntimeError) as failure:
        orvane.solve(model, client)
    assert str(failure.value) == message
    assert orvane_log(min_level=logging.ERROR) == []


def test_a_failed_solve_among_several_is_logged_and_skipped(mock_https, client, orvane_log):
    model, _ = ising_model()
    mock_https.reply("POST", "/solve", Reply(json=answer(execution_time=1000000)), Reply(status=500),
                     Reply(json=answer(execution_time=3000000)))
    result = orvane.solve(model, client, num_solves=3)
    assert orvane_log(min_level=logging.ERROR) == ["solve 1: RuntimeError: 500: Internal Server Error", "1 cases out of 3 solves failed"]
    assert result.num_solves == 2 and len(mock_https.requests()) == 3
    assert result.execution_time == datetime.timedelta(milliseconds=4)


def test_when_every_solve_fails_the_call_fails(mock_https, client, orvane_log):
    model, _ = ising_model()
    mock_https.reply("POST", "/solve", Reply(status=500))
    with pytest.raises(RuntimeError, match="^all solves failed$"):
        orvane.solve(model, client, num_solves=3)
    assert orvane_log(min_level=logging.ERROR) == [f"solve {i}: RuntimeError: 500: Internal Server Error" for i in range(3)]


def test_parallel_cases_and_their_failures(mock_https, client, orvane_log):
    model, variables = ising_model()
    (best_spins, _), argmin, _ = best_and_worst(model, variables, plan(model, client))
    mock_https.reply("POST", "/solve", Reply(json=answer(best_spins)), Reply(status=500), Reply(json=answer(best_spins)))
    first, second = orvane.parallel_solve([model, model], client, num_solves=[1, 2], concurrency=1)
    assert {v.id: first.best.values[v] for v in variables} == argmin
    assert second.num_solves == 1 and isinstance(second.client_result, orvane.HitachiClient.Result)
    assert orvane_log(min_level=logging.ERROR) == ["solve 0: RuntimeError: 500: Internal Server Error",
                                  "parallel 1: 1 cases out of 2 tries failed"]


def test_parallel_results_do_not_depend_on_the_thread_count(mock_https, client, restore_threads):
    model, variables = ising_model()
    (best_spins, worst_spins), _, _ = best_and_worst(model, variables, plan(model, client))
    mock_https.reply("POST", "/solve", Reply(json=answer(best_spins, worst_spins)))

    single = same_with_one_thread_and_all(
        lambda: orvane.parallel_solve([model] * 3, client, num_solves=2, filter_solution=False))
    assert single[0] == single[2] and len(single[0]) == 4


CHILD = textwrap.dedent("""
    import sys
    import orvane
    s = orvane.VariableGenerator().array("Ising", 2)
    client = orvane.HitachiClient(token="t", url=sys.argv[1])
    print("ready", flush=True)
    try:
        orvane.solve(orvane.Model(s[0] * s[1]), client, num_solves=3)
        print("returned", flush=True)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)
""")


def test_ctrl_c_ends_every_solve(mock_https):
    mock_https.reply("POST", "/solve", Reply(json=answer(), delay=30))
    with interruptible_child(CHILD, mock_https.url, env=mock_https.environment(), stderr=subprocess.PIPE) as child:
        assert child.stdout.readline().strip() == "ready"
        # Inside the first request (a real wait: the Ctrl-C comes from outside).
        mock_https.wait_for_requests("POST", "/solve")
        child.send_signal(signal.SIGINT)
        assert child.stdout.readline().strip() == "KeyboardInterrupt"
        assert child.wait(timeout=10) == 0
        # Not logged as a failed solve, and no second request.
        assert "RuntimeError" not in child.stderr.read()
    assert len(mock_https.requests("POST")) == 1


def test_unknown_machine_types_are_refused_when_reading_spins(testing):
    unknown = testing.hitachi_read_answer(json.dumps(answer([[0, 0, 1]])), 7)
    with pytest.raises(ValueError, match="^type 7 is not supported.$"):
        testing.hitachi_physical_samples(unknown, 3)
