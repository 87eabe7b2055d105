"""`solve` end to end through custom clients: the answers mapped back onto the user's variables
and judged against brute force on the original model, dry runs, repeated solves and their
failure accounting, the custom-client protocol and its errors, the argument forms, trivial
models, the evaluation of polynomials and constraints at a solution's values, keep-alive, and
results independent of the thread count."""

import datetime
import gc
import logging
import math
import random

import numpy as np
import pytest

import orvane
from orvane import IntegerEncodingMethod, Model, Poly, VariableGenerator, solve
from support.models import evaluate_rows
from support.brute_force import brute_force, minimize
from support.results import by_id, same_with_one_thread_and_all
from support.solvers import QUBO, ExhaustiveClient, Response, ScriptedClient

TRIVIAL = ("The given model is trivial and cannot be handled by the solver. All of the solutions will be the "
           "default value and client_result will be None.")
ALLOCATOR_MESSAGE = "arithmetic operation between polynomials with different variable allocator is invalid"


def one_hot_model():
    gen = VariableGenerator()
    q = gen.array("Binary", 3)
    return q, Model(q[0] + 2 * q[1] - q[2], orvane.one_hot(q))


def row_of(values, n):
    """The values of variables 0 to n - 1 as a numpy row (NaN for no value)."""
    return np.array([[x for x in (values.get(i, math.nan) for i in range(n))]])


def random_model(rng, n):
    gen = VariableGenerator()
    q = gen.array("Binary", n)
    objective = sum((rng.uniform(-3, 3) * q[i] * q[j] for i in range(n) for j in range(i, n)), Poly(0.0))
    constraints = [orvane.one_hot(q[: n // 2 + 1]), orvane.less_equal(q[1] + q[2] + q[n - 1], rng.choice([1, 2]))]
    if rng.random() < 0.5:
        constraints.append(orvane.greater_equal(q[0] + q[n - 1], 1))
    return Model(objective, orvane.ConstraintList(constraints))


# --- answers against brute force ----------------------------------------------------------------

@pytest.mark.parametrize("seed", range(8))
def test_best_equals_brute_force(seed):
    rng = random.Random(seed)
    model = random_model(rng, rng.randint(3, 6))
    result = solve(model, ExhaustiveClient())
    expected, _ = minimize(model.objective, constraints=model.constraints)
    assert result.best.feasible
    assert result.best.objective == pytest.approx(expected, abs=1e-9)


@pytest.mark.parametrize("seed", range(4))
def test_every_solution_is_judged_on_the_original_model(seed):
    rng = random.Random(100 + seed)
    model = random_model(rng, 4)
    result = solve(model, ExhaustiveClient(), filter_solution=False)
    rows, objective, feasible = brute_force(model.objective, constraints=model.constraints)
    assert len(result) == len(rows)  # no auxiliary variable: one solution per assignment
    seen = set()
    for solution in result:
        row = row_of(by_id(solution.values), rows.shape[1])
        (index,) = np.nonzero((rows == row).all(axis=1))[0]
        seen.add(int(index))
        assert solution.objective == pytest.approx(objective[index])
        assert solution.feasible == bool(feasible[index])
    assert seen == set(range(len(rows)))


def test_integer_variables_are_decoded_from_their_bits():
    gen = VariableGenerator()
    n = gen.array("Integer", 2, bounds=(0, 3))
    model = Model((n[0] - 2) ** 2 + n[1] * n[0] - 3 * n[1], orvane.less_equal(n[0] + n[1], 4))
    result = solve(model, ExhaustiveClient(), integer_encoding_method="Binary")
    assert result.best.objective == pytest.approx(minimize(model.objective, constraints=model.constraints)[0])
    for solution in result:
        assert all(float(x).is_integer() and 0 <= x <= 3 for x in solution.values.values())
        assert solution.objective == pytest.approx(model.objective.evaluate(solution.values))


def test_infeasible_solutions_are_flagged_sorted_last_and_filtered():
    q, model = one_hot_model()
    everything = solve(model, ExhaustiveClient(), filter_solution=False)
    flags = [s.feasible for s in everything]
    assert flags == sorted(flags, reverse=True) and not all(flags)
    feasible = [s.objective for s in everything if s.feasible]
    assert feasible == sorted(feasible) == [-1.0, 1.0, 2.0]
    filtered = solve(model, ExhaustiveClient())
    assert [s.objective for s in filtered] == [-1.0, 1.0, 2.0]
    assert filtered.best.values[q[2]] == 1.0


def test_unsorted_results_keep_the_solvers_order_until_sorted():
    q, model = one_hot_model()
    result = solve(model, ExhaustiveClient(), sort_solution=False, filter_solution=False)
    # The exhaustive client answers in enumeration order, stamping the k-th at k ms.
    assert [s.time for s in result] == [datetime.timedelta(milliseconds=k) for k in range(8)]
    result.sort()
    assert [s.feasible for s in result][:3] == [True] * 3
    assert result[0].objective == -1.0


# --- dry runs and repeated solves -------------------------------------------------------------------

def test_dry_run_calls_the_client_with_true_and_keeps_nothing():
    q, model = one_hot_model()
    client = ExhaustiveClient()
    result = solve(model, client, dry_run=True, num_solves=3)
    assert [call[2] for call in client.calls] == [True, True, True]
    assert str(client.calls[0][0]) == "q_0 + 2 q_1 - q_2"
    assert isinstance(client.calls[0][1], orvane.ConstraintList) and len(client.calls[0][1]) == 1
    assert result.num_solves == 3 and len(result) == 0
    assert result.client_result is None
    assert result.execution_time == result.response_time == datetime.timedelta(0)
    assert len(result.split) == 3 and len(result.intermediate.values_list) == 0


@pytest.mark.parametrize("dry_run", [1, 0, None, "yes"])
def test_dry_run_must_be_a_bool_object(dry_run):
    q, model = one_hot_model()
    with pytest.raises(TypeError):
        solve(model, ExhaustiveClient(), dry_run=dry_run)


def test_num_solves(orvane_log):
    q, model = one_hot_model()
    client = ExhaustiveClient()
    none = solve(model, client, num_solves=0)
    assert none.num_solves == 0 and len(none) == 0 and client.calls == []
    assert isinstance(none.total_time, datetime.timedelta)
    three = solve(model, client, num_solves=3)
    assert three.num_solves == 3 and len(client.calls) == 3
    assert len(three) == 9 and len(three.split) == 3
    assert orvane_log(logging.ERROR) == []


@pytest.mark.parametrize("num_solves, error", [(-1, ValueError), (2.0, TypeError), (2**63, TypeError), (None, TypeError),
                                              ("3", TypeError)])
def test_bad_num_solves(num_solves, error):
    q, model = one_hot_model()
    with pytest.raises(error) as failure:
        solve(model, ExhaustiveClient(), num_solves=num_solves)
    if error is ValueError:
        assert str(failure.value) == "num_solves must be greater than or equal to 0"


GOOD = Response([([1.0, 0.0, 0.0], 0.5)])
WRONG = Response([([1.0, 0.0, 0.0], 2)])  # an int time
WRONG_MESSAGE = "the return type of Response._solutions() must be list[tuple[list[float], datetime.timedelta]]"


def test_some_failed_solves_are_logged_and_skipped(orvane_log):
    q, model = one_hot_model()
    result = solve(model, ScriptedClient(GOOD, WRONG, GOOD), num_solves=3)
    assert result.num_solves == 2
    assert orvane_log(logging.ERROR) == [f"solve 1: RuntimeError: {WRONG_MESSAGE}",
                                                   "1 cases out of 3 solves failed"]


def test_all_failed_solves(orvane_log):
    q, model = one_hot_model()
    with pytest.raises(RuntimeError, match="^all solves failed$"):
        solve(model, ScriptedClient(WRONG), num_solves=3)
    assert len(orvane_log(logging.ERROR)) == 3
    # A single solve lets its own error through, and nothing is logged.
    orvane_log.clear()
    with pytest.raises(TypeError) as failure:
        solve(model, ScriptedClient(WRONG))
    assert str(failure.value) == WRONG_MESSAGE
    assert orvane_log(logging.ERROR) == []


@pytest.mark.parametrize("response, message", [
    (Response([], response_time=3), "the return type of Response._response_time() must be datetime.timedelta"),
    (Response([], execution_time=1), "the return type of Response._execution_time() must be datetime.timedelta"),
    (Response("solutions"), WRONG_MESSAGE),
    (None, "the return type of NoneType._solutions() must be list[tuple[list[float], datetime.timedelta]]"),
])
def test_responses_of_the_wrong_form(response, message):
    q, model = one_hot_model()
    if response is None:
        with pytest.raises(AttributeError):
            solve(model, ScriptedClient(None))
        return
    with pytest.raises(TypeError) as failure:
        solve(model, ScriptedClient(response))
    assert str(failure.value) == message


def test_python_errors_of_a_client_end_the_call_at_once():
    q, model = one_hot_model()
    client = ScriptedClient(ValueError("no licence"), GOOD)
    with pytest.raises(ValueError, match="no licence"):
        solve(model, client, num_solves=3)
    assert len(client.calls) == 1
    with pytest.raises(ValueError):
        solve(model, ScriptedClient(ValueError("x")), dry_run=True, num_solves=2)


class Uncountable:
    """A value whose conversion to float raises `error`."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_while_reading_a_response_ends_the_call_unchanged(orvane_log, error):
    q, model = one_hot_model()
    client = ScriptedClient(Response([([Uncountable(error("stop")), 0.0, 0.0], 0.5)]), GOOD)
    with pytest.raises(error, match="^stop$"):
        solve(model, client, num_solves=3)
    assert len(client.calls) == 1 and orvane_log(logging.ERROR) == []


@pytest.mark.parametrize("time", [float("nan"), 1e300, datetime.timedelta.max])
def test_solution_times_that_no_timedelta_holds_fail_the_solve(orvane_log, time):
    q, model = one_hot_model()
    with pytest.raises(TypeError) as failure:
        solve(model, ScriptedClient(Response([([1.0, 0.0, 0.0], time)])))
    assert str(failure.value) == WRONG_MESSAGE
    result = solve(model, ScriptedClient(Response([([1.0, 0.0, 0.0], time)]), GOOD), num_solves=2)
    assert result.num_solves == 1 and orvane_log(logging.ERROR)[0] == f"solve 0: RuntimeError: {WRONG_MESSAGE}"
    assert result[0].time == datetime.timedelta(seconds=0.5) and repr(result)
    assert result.response_time == datetime.timedelta(milliseconds=2)


@pytest.mark.parametrize("infinity", [math.inf, -math.inf])
def test_an_infinite_value_is_no_value_and_its_solution_never_feasible(infinity):
    """Before, the objective took the infinity: -inf, feasible, and so the best solution."""
    q = VariableGenerator().array("Binary", 3)
    model = Model(q[0] + 2 * q[1] - q[2])
    client = ScriptedClient(Response([([1.0, 0.0, 0.0], 0.1), ([0.0, 0.0, infinity], 0.2)]))
    result = solve(model, client)
    assert len(result) == 1 and result.best.objective == 1.0
    result.filter_solution = False
    (infinite,) = [s for s in result if not s.feasible]
    assert q[2] not in infinite.values and by_id(infinite.values) == {0: 0.0, 1: 0.0}
    assert infinite.objective == 0.0  # q[2] without a value
    assert result.best.objective == 1.0


class Outer:
    class Client:
        acceptable_degrees = "QUBO"

        def solve(self, *args):
            raise AssertionError("not reached")


@pytest.mark.parametrize("client, error, message", [
    (Outer.Client(), TypeError, "the return type of Outer.Client.Degrees() must be orvane.AcceptableDegrees"),
    (object(), AttributeError, None),
])
def test_acceptable_degrees_of_a_custom_client(client, error, message):
    q, model = one_hot_model()
    with pytest.raises(error) as failure:
        solve(model, client)
    if message:
        assert str(failure.value) == message


def test_value_lists_of_another_length():
    q, model = one_hot_model()
    with pytest.warns(Warning, match=r"^the length of values array in response too large; expected length is "
                                         r"<= 3, actual 4$"):
        long = solve(model, ScriptedClient(Response([([0.0, 0.0, 1.0, 7.0], 0.1)])))
    assert by_id(long.best.values) == {0: 0.0, 1: 0.0, 2: 1.0}
    short = solve(model, ScriptedClient(Response([([1.0], 0.1)])), filter_solution=False)
    assert q[0] in short[0].values and q[1] not in short[0].values
    with pytest.raises(KeyError):
        short[0].values[q[2]]


# --- argument forms ---------------------------------------------------------------------------------

def test_model_forms():
    gen = VariableGenerator()
    q = gen.array("Binary", 2)
    client = ExhaustiveClient()
    assert solve(q[0] - q[1], client).best.objective == -1.0
    matrix = gen.matrix("Binary", 2)
    matrix.linear = np.array([1.0, -1.0])
    assert len(solve(matrix, client, filter_solution=False)) == 4
    only = solve(orvane.equal_to(q[0] + q[1], 1), client)
    assert only.best.objective == 0.0 and len(only) == 2
    both = solve(orvane.ConstraintList([orvane.equal_to(q[0], 1), orvane.equal_to(q[1], 0)]), client)
    assert len(both) == 1 and by_id(both.best.values) == {0: 1.0, 1: 0.0}

    class MyModel(Model):
        pass

    assert solve(MyModel(q[0] + q[1]), client).best.objective == 0.0
    for bad in (q.to_list()[0].as_variable(), 3, [q[0]], None):
        with pytest.raises(TypeError):
            solve(bad, client)


def test_option_names_and_members():
    q, model = one_hot_model()
    client = ExhaustiveClient()
    for value in ("binary", "BINARY", IntegerEncodingMethod.Binary, 3):
        solve(model, client, integer_encoding_method=value)
    solve(model, client, quadratization_method="substitute", embedding_method="MINOR",
          embedding_timeout=datetime.timedelta(seconds=1.5), chain_strength=2, substitution_multiplier=2)
    solve(model, client, embedding_timeout=2)
    with pytest.raises(ValueError, match="^conversion from string Bianry to enum type IntegerEncodingMethod failed$"):
        solve(model, client, integer_encoding_method="Bianry")
    with pytest.raises(ValueError, match="^conversion from string Major to enum type EmbeddingMethod failed$"):
        solve(model, client, embedding_method="Major")
    for keyword, value in [("integer_encoding_method", 7), ("filter_solution", 1), ("sort_solution", None),
                           ("embedding_timeout", "1"), ("chain_strength", None)]:
        with pytest.raises(TypeError):
            solve(model, client, **{keyword: value})
    with pytest.raises(TypeError):
        solve(model, client, False)
    with pytest.raises(TypeError):
        solve(model, None)
    assert solve(model=model, client=client).best.objective == -1.0


def test_models_over_two_generators_are_refused():
    q = VariableGenerator().array("Binary", 2)
    r = VariableGenerator().array("Binary", 2)
    client = ExhaustiveClient()
    with pytest.raises(ValueError, match=f"^{ALLOCATOR_MESSAGE}$"):
        solve(Model(q[0], orvane.equal_to(r[0] + r[1], 1)), client)
    assert client.calls == []


def test_trivial_models_call_no_client(orvane_log):
    gen = VariableGenerator()
    x = gen.scalar("Binary")
    client = ExhaustiveClient()
    result = solve(Model(Poly(3.0), orvane.less_equal(x, 5)), client, num_solves=2)
    assert client.calls == []
    assert orvane_log(logging.WARNING) == [TRIVIAL, TRIVIAL]
    assert result.num_solves == 2 and len(result) == 2
    assert result.best.objective == 3.0 and len(result.best.values) == 0
    assert result.client_result is None
    # x <= 0.5 is not certainly satisfied: the client is called.
    solve(Model(Poly(3.0), orvane.less_equal(x, 0.5)), client)
    assert len(client.calls) == 1


def test_variables_that_no_solution_reaches_have_no_value():
    gen = VariableGenerator()
    q = gen.array("Binary", 10)
    result = solve(q[0] + q[1] - q[2], ExhaustiveClient())
    values = result.best.values
    assert len(values) == 3 and q[5] not in values
    assert result.intermediate.num_variables == 3


# --- what results are used for ----------------------------------------------------------------------

def test_evaluation_at_a_solutions_values():
    gen = VariableGenerator()
    q = gen.array("Binary", 3)
    constraint = orvane.equal_to(q[0] + q[1] + q[2], 1)
    result = solve(Model(q[0] + 2 * q[1] - q[2], constraint), ExhaustiveClient(), filter_solution=False)
    for solution in result:
        values = solution.values
        assert (q[0] + 2 * q[1] - q[2]).evaluate(values) == solution.objective
        with pytest.warns(DeprecationWarning):
            assert (q[0] + 2 * q[1] - q[2]).decode(values) == solution.objective
        assert constraint.is_satisfied(values) == solution.feasible
        np.testing.assert_array_equal(q.evaluate(values), [values[q[k]] for k in range(3)])
    other = VariableGenerator().scalar("Binary")
    with pytest.raises(ValueError, match=ALLOCATOR_MESSAGE):
        other.evaluate(result.best.values)


def test_to_intermediate_model_returns_the_mapping():
    q, model = one_hot_model()
    intermediate, mapping = model.to_intermediate_model(QUBO)
    assert isinstance(mapping, orvane.Result.ModelConversion.IntermediateMapping)
    assert len(mapping) == 3 and q[1] in mapping
    assert str(mapping[q[1]]) == "q_1"


def test_results_outlive_their_model_and_client():
    q, model = one_hot_model()
    result = solve(model, ExhaustiveClient())
    best = result.best
    values = best.values
    keys = iter(values)
    mapping = result.intermediate.mapping
    split = result.split
    del model, q
    gc.collect()
    assert best.objective == -1.0
    assert len(list(keys)) == 3
    assert len(mapping) == 3
    del result
    gc.collect()
    assert values[next(iter(values))] in (0.0, 1.0)
    assert len(split) == 1 and split[0].best.objective == -1.0
    assert len(list(solve(one_hot_model()[1], ExhaustiveClient()).split)) == 1


def test_client_result_is_the_response_of_the_last_solve():
    q, model = one_hot_model()
    responses = [Response([([1.0, 0.0, 0.0], 0.1)]) for _ in range(3)]
    result = solve(model, ScriptedClient(*responses), num_solves=3)
    assert result.client_result is responses[2]
    assert result.split[0].client_result is responses[0]


def one_hot_groups(count):
    """Binary x of `count` (groups of 5 one-hot), a random linear and neighbour objective, and its
    coefficients."""
    rng = np.random.default_rng(count)
    linear, pair = rng.uniform(-1, 1, count), rng.uniform(-1, 1, count - 1)
    x = VariableGenerator().array("Binary", count)
    objective = (x * linear).sum() + (x[:-1] * x[1:] * pair).sum()
    return x, Model(objective, orvane.one_hot(x.reshape((count // 5, 5)), axis=1)), linear, pair


CONSTRAINED = orvane.AcceptableDegrees({"Binary": "Quadratic"}, {"Binary": "Linear"})


@pytest.mark.parametrize("form", ["lists", "numpy", "int8"])
def test_many_samples_are_judged_on_the_original_model(form):
    """Enough samples that their results are built on several threads: objective, feasibility,
    values and times of each, in the client's order, against numpy."""
    count, rows = 40, 400
    x, model, linear, pair = one_hot_groups(count)
    rng = np.random.default_rng(7)
    samples = np.zeros((rows, count))
    hot = rng.integers(0, 5, size=(rows, count // 5)) + 5 * np.arange(count // 5)
    samples[np.arange(rows)[:, None], hot] = 1.0
    samples[::4, hot[::4, 0]] = 0.0  # a quarter infeasible
    if form == "lists":
        answer = [list(row) for row in samples]
    else:
        answer = list(samples.astype(np.int8 if form == "int8" else float))
    client = ScriptedClient(Response([(row, 0.5 * k) for k, row in enumerate(answer)]),
                            acceptable_degrees=CONSTRAINED)
    result = solve(model, client, filter_solution=False, sort_solution=False)
    expected_objective = samples @ linear + (samples[:, :-1] * samples[:, 1:]) @ pair
    expected_feasible = (samples.reshape(rows, count // 5, 5).sum(axis=2) == 1).all(axis=1)
    assert len(result) == rows
    for k, solution in enumerate(result):
        assert solution.objective == pytest.approx(expected_objective[k], abs=1e-12)
        assert solution.feasible == expected_feasible[k]
        assert solution.time == datetime.timedelta(milliseconds=500 * k)
        assert (x.evaluate(solution.values) == samples[k]).all()


def test_missing_infinite_and_out_of_domain_values_among_many_samples():
    """A missing value takes the variable's default, an infinite one is none and makes its sample
    infeasible, and a value outside the domain is used with one warning per evaluation, in the
    order of the samples, as with few samples."""
    count, rows = 40, 300
    x, model, linear, pair = one_hot_groups(count)
    samples = np.zeros((rows, count))
    samples[:, ::5] = 1.0
    answer = [list(row) for row in samples]
    answer[10][1] = math.nan
    answer[20][0] = math.inf
    answer[30][3], answer[50][7] = 2.0, -1.0
    client = ScriptedClient(Response([(row, 0.0) for row in answer]), acceptable_degrees=CONSTRAINED)
    with pytest.warns(Warning) as caught:
        result = solve(model, client, filter_solution=False, sort_solution=False)
    texts = [str(w.message) for w in caught if "out of bounds" in str(w.message)]
    # The objective and then the constraint over the variable: one warning each, solution 30 first.
    assert texts == ["Substituting variable q_3 with 2 is out of bounds."] * 2 + \
                    ["Substituting variable q_7 with -1 is out of bounds."] * 2
    used = samples.copy()
    used[10, 1], used[20, 0], used[30, 3], used[50, 7] = 0.0, 0.0, 2.0, -1.0
    expected = used @ linear + (used[:, :-1] * used[:, 1:]) @ pair
    assert [s.objective for s in result] == pytest.approx(list(expected), abs=1e-12)
    infeasible = {k for k, s in enumerate(result) if not s.feasible}
    assert infeasible == {20, 30, 50}
    assert x[1] not in result[10].values and x[0] not in result[20].values


def test_the_thread_count_does_not_change_the_results():
    same_with_one_thread_and_all(lambda: [solve(random_model(random.Random(seed), 5), ExhaustiveClient(), filter_solution=False,
                                                num_solves=2) for seed in range(4)])
