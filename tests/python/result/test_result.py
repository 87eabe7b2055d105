"""The Python face of results: the class surface, the list behaviour of a Result and its views
(indexing, iteration, the best solution, sorting and filtering with the conversion lists following),
the per-solve split, the conversion records and the intermediate mapping, the graph conversion,
the client result and the durations, and the text and pretty forms."""

import datetime
import gc
import re
import types

import numpy as np
import pytest

import orvane
from orvane import Model, Result, VariableGenerator, solve
from support.graphs import kings
from support.printer import RecordingPrinter
from support.solvers import ExhaustiveClient, Response, ScriptedClient


def one_hot():
    gen = VariableGenerator()
    q = gen.array("Binary", 3)
    return q, Model(q[0] + 2 * q[1] - q[2], orvane.one_hot(q))


@pytest.fixture
def q_and_result():
    q, model = one_hot()
    return q, solve(model, ExhaustiveClient(), filter_solution=False, num_solves=2)


@pytest.fixture
def result(q_and_result):
    return q_and_result[1]


def scripted(solutions, **options):
    """A result of one solve of the one-hot model whose answer is `solutions` (values, ms)."""
    q, model = one_hot()
    response = Response([(values, datetime.timedelta(milliseconds=ms)) for values, ms in solutions],
                        response_time=datetime.timedelta(milliseconds=1.5), execution_time=0.25)
    return solve(model, ScriptedClient(response), **options)


# --- class surface --------------------------------------------------------------------------------

@pytest.mark.parametrize("cls, qualname, doc", [
    (Result, "Result", "Container of optimization solutions and conversion/runtime metadata."),
    (Result.Solution, "Result.Solution", "Single solution entry in :class:`~orvane.Result`."),
    (Result.SolutionList, "Result.SolutionList", "List-like view of solutions."),
    (Result.ValuesList, "Result.ValuesList", "List-like view of value mappings for solutions."),
    (Result.SplitView, "Result.SplitView",
     "List-of-list-like view of solutions that splits solutions by independent solves."),
    (Result.ModelConversion, "Result.ModelConversion", "Model conversion details used during solving."),
    (Result.GraphConversion, "Result.GraphConversion", "Graph embedding conversion details used during solving."),
    (Result.ModelConversion.IntermediateMapping, "Result.ModelConversion.IntermediateMapping",
     "Mapping between original and intermediate variables during model conversion."),
    (Result.ModelConversion.IntermediateMapping.KeysView, "Result.ModelConversion.IntermediateMapping.KeysView",
     "View of keys in :class:`~orvane.Result.ModelConversion.IntermediateMapping`."),
    (Result.GraphConversion.ChainBreakFractions, "Result.GraphConversion.ChainBreakFractions",
     "List-like view of chain break fractions."),
])
def test_classes(cls, qualname, doc):
    assert cls.__qualname__ == qualname
    assert cls.__doc__ == doc
    with pytest.raises(TypeError):
        cls()


def test_result_is_generic_for_type_checkers_only():
    assert Result.__nb_signature__ == "class Result(typing.Generic[_BaseClient_co])"
    alias = Result[int]
    assert isinstance(alias, types.GenericAlias) and alias.__origin__ is Result and alias.__args__ == (int,)
    import typing
    assert typing.Generic not in Result.__mro__
    for descriptor in (Result._ClientResultDescriptor, Result._EmbeddingDescriptor):
        with pytest.raises(TypeError):
            descriptor()
        with pytest.raises(TypeError):
            descriptor.__get__(1, 2, 3)
    assert Result._ClientResultDescriptor.__qualname__ == "Result._ClientResultDescriptor"
    assert isinstance(Result.client_result, property) and isinstance(Result.embedding, property)


# The order of the client kinds that `solve` knows (kinds not built yet are left out).
KIND_ORDER = ["VelkorClient", "KestraneClient", "DWaveSamplerClient", "LeapHybridSamplerClient",
              "LeapHybridCQMSamplerClient", "FujitsuDA4Client", "ToshibaSQBM2Client", "GurobiClient", "HitachiClient"]
RECORD_TYPES = {kind: "dimod.sampleset.SampleSet"
                for kind in ("DWaveSamplerClient", "LeapHybridSamplerClient", "LeapHybridCQMSamplerClient")}


def test_typing_names_the_record_of_each_built_in_kind_in_kind_order():
    overloads = [line for line in Result._ClientResultDescriptor.__get__.__doc__.splitlines() if line.startswith("__get__(")]
    kinds = [re.search(r"instance: orvane\.Result\[orvane\.(\w+)\]", line) for line in overloads[:-1]]
    kinds = [m.group(1) for m in kinds]
    assert {"FujitsuDA4Client", "GurobiClient", "HitachiClient"} <= set(kinds)
    assert kinds == sorted(kinds, key=KIND_ORDER.index)
    # A D-Wave kind's client result is the sample set its sampler answered with.
    records = [RECORD_TYPES.get(kind, f"orvane.{kind}.Result") for kind in kinds]
    assert [line.split(" -> ")[1] for line in overloads[:-1]] == records
    assert overloads[-1] == "__get__(self, instance: typing.Any, owner: typing.Any) -> None"
    returned = Result.client_result.fget.__doc__.splitlines()[0].split(" -> ")[1]
    assert returned == " | ".join(list(dict.fromkeys(records)) + ["object", "None"])
    embedding = Result._EmbeddingDescriptor.__get__.__doc__.splitlines()[0]
    assert "orvane.Result[orvane.HitachiClient]" in embedding and embedding.endswith("-> orvane.Result.GraphConversion")


# --- a Result as a list ------------------------------------------------------------------------------

def test_indexing_and_iteration(result):
    n = len(result)
    assert n == 16 and bool(result)
    assert result[-1] is not None and result[-n].objective == result[0].objective
    assert result[n - 1].objective == result[-1].objective
    assert result.__getitem__(key=0).objective == -1.0
    for key in (n, -n - 1):
        with pytest.raises(IndexError, match="^list index out of range$"):
            result[key]
    for key in (0.0, "0", slice(0, 1)):
        with pytest.raises(TypeError):
            result[key]
    assert [s.objective for s in result] == [s.objective for s in result.solutions]
    it = iter(result)
    assert iter(it) is it
    assert next(it).objective == -1.0
    assert len(list(it)) == n - 1
    with pytest.raises(StopIteration):
        next(it)


def test_best():
    assert scripted([([0, 1, 0], 1), ([1, 0, 0], 2)], sort_solution=False).best.objective == 1.0
    with pytest.raises(RuntimeError, match="^result has no feasible solution$"):
        scripted([([1, 1, 0], 1)]).best
    with pytest.raises(RuntimeError, match="^result has no solution$"):
        scripted([]).best
    unfiltered = scripted([([1, 1, 0], 1), ([1, 1, 1], 2)], filter_solution=False, sort_solution=False)
    assert not unfiltered.best.feasible and unfiltered.best.objective == 2.0
    ties = scripted([([1, 0, 0], 1), ([1, 0, 0], 2)], sort_solution=False)
    assert ties.best.time == datetime.timedelta(milliseconds=1)


def test_filter_and_sort_keep_the_conversion_lists_aligned():
    r = scripted([([1, 1, 0], 1), ([0, 0, 1], 2), ([1, 1, 1], 3), ([1, 0, 0], 4)], sort_solution=False)
    values = r.intermediate.values_list
    assert len(r) == len(values) == 2 and len(r.solutions) == 2
    r.filter_solution = False
    assert len(r) == len(values) == 4
    r.sort()
    assert [s.objective for s in r] == [-1.0, 1.0, 2.0, 3.0]
    for solution, intermediate in zip(r, values):
        assert [solution.values[k] for k in solution.values] == list(intermediate.values())
    r.filter_solution = True
    assert len(r) == len(values) == 2
    r.filter_solution = True
    for bad in (1, 0, None, "yes"):
        with pytest.raises(TypeError):
            r.filter_solution = bad
    with pytest.raises(AttributeError):
        del r.filter_solution
    with pytest.raises(AttributeError):
        r.num_solves = 3


def test_a_solution_taken_before_a_sort_keeps_its_solution():
    r = scripted([([1, 0, 0], 1), ([0, 0, 1], 2)], sort_solution=False)
    first = r[0]
    it = iter(r)
    r.sort()
    assert first.objective == 1.0 and r[0].objective == -1.0
    assert [s.objective for s in it] == [-1.0, 1.0]


def test_solution_properties():
    r = scripted([([0, 0, 1], 1.5)])
    s = r.best
    assert s.feasible is True and s.objective == -1.0
    assert s.time == datetime.timedelta(microseconds=1500)
    assert isinstance(s.values, orvane.Values)
    for name in ("values", "feasible", "objective", "time"):
        with pytest.raises(AttributeError):
            setattr(s, name, 1)


def test_durations():
    r = scripted([([0, 0, 1], 1)])
    assert r.execution_time == datetime.timedelta(milliseconds=250)
    assert r.response_time == datetime.timedelta(microseconds=1500)
    assert r.total_time > datetime.timedelta(0)
    q, model = one_hot()
    many = solve(model, ScriptedClient(Response([], execution_time=0.25)), num_solves=3)
    assert many.execution_time == datetime.timedelta(milliseconds=750)


# --- split view -------------------------------------------------------------------------------------

def test_split_view(q_and_result):
    q, r = q_and_result
    split = r.split
    assert r.split is not split
    assert len(split) == r.num_solves == 2 and bool(split)
    assert isinstance(split[-1], Result) and split[-1].num_solves == 1
    with pytest.raises(IndexError, match="^list index out of range$"):
        split[2]
    first = next(split)
    second = next(split)
    with pytest.raises(StopIteration):
        next(split)
    assert len(list(split)) == 2
    assert len(first) == len(second) == 8
    assert first.total_time == first.split[0].total_time
    first.filter_solution = True
    assert len(first) == 3 and len(r) == 16
    assert repr(split) == "Result.SplitView([" + repr(split[0]) + ", " + repr(split[1]) + "])"
    assert str(split) == "[" + str(split[0]) + ", " + str(split[1]) + "]"


def test_split_of_an_unreferenced_result_iterates_to_the_end():
    q, model = one_hot()
    assert [len(each) for each in solve(model, ExhaustiveClient(), num_solves=3).split] == [3, 3, 3]
    gc.collect()


# --- conversion records ------------------------------------------------------------------------------

def test_model_conversion(q_and_result):
    q, r = q_and_result
    conversion = r.intermediate
    assert isinstance(conversion.model, Model)
    assert conversion.num_variables == 3
    assert len(conversion.values_list) == len(r)
    assert repr(conversion).startswith('ModelConversion({"model": Model({')
    assert str(conversion).startswith('ModelConversion({"model": minimize:')
    assert '"mapping": IntermediateMapping({Poly(q_0): Poly(q_0), ' in repr(conversion)
    assert repr(conversion).endswith('"num_variables": 3})')
    with pytest.raises(AttributeError):
        conversion.num_variables = 1


def test_intermediate_mapping_of_an_encoded_integer():
    gen = VariableGenerator()
    n = gen.scalar("Integer", bounds=(0, 3), name="n")
    b = gen.scalar("Binary", name="b")
    r = solve(Model(n + b), ExhaustiveClient(), integer_encoding_method="Binary")
    mapping = r.intermediate.mapping
    assert len(mapping) == 2 and bool(mapping)
    assert n in mapping and b in mapping and (1 in mapping) is False
    assert "x" not in mapping and 2 * n not in mapping
    image = mapping[n]
    assert image.degree() == 1 and len(image) == 2
    with pytest.raises(KeyError, match="2 n"):
        mapping[2 * n]
    with pytest.raises(KeyError):
        mapping[VariableGenerator().scalar("Binary")]
    with pytest.raises(TypeError):
        mapping[1]
    keys = mapping.keys()
    assert [str(k) for k in keys] == ["n", "b"]
    assert len(keys) == 2 and n in keys and "n" not in keys
    assert [str(v) for v in mapping.values()] == [str(image), str(mapping[b])]
    assert [(str(k), str(v)) for k, v in mapping.items()] == [("n", str(image)), ("b", str(mapping[b]))]
    it = iter(mapping)
    assert str(next(it)) == "n"
    # list() starts a new view; the cursor of `it` stays where it is.
    assert len(it) == 2 and len(list(it)) == 2
    assert str(next(it)) == "b"
    with pytest.raises(StopIteration):
        next(it)
    assert repr(mapping) == f"IntermediateMapping({{Poly(n): {image!r}, Poly(b): {mapping[b]!r}}})"
    assert repr(mapping.keys()) == "IntermediateMapping.KeysView([Poly(n), Poly(b)])"
    assert str(mapping.items()) == f"[(n, {image}), (b, {mapping[b]})]"


# --- graph conversion -------------------------------------------------------------------------------

@pytest.fixture
def embedded():
    q, model = one_hot()

    def sampler(poly):
        return [[0.0] * 16, [1.0] * 16, [float(k % 2) for k in range(16)]]

    return orvane._testing.solve_embedded(model, sampler, kings(4, 4), num_solves=2, filter_solution=False,
                                          embedding_method="Clique")


def test_graph_conversion(embedded):
    conversion = embedded.embedding
    assert isinstance(conversion, Result.GraphConversion)
    chains = conversion.chains
    assert conversion.chains is not chains and len(chains) == 3
    assert all(c.dtype == np.uint32 and c.ndim == 1 for c in chains)
    with pytest.raises(ValueError):
        chains[0][0] = 7
    assert conversion.num_variables == sum(len(c) for c in chains)
    assert conversion.src_graph == [(0, 1), (0, 2), (1, 1), (1, 2), (2, 2)]
    assert conversion.src_graph is not conversion.src_graph
    assert conversion.dst_graph.type == "Kings"
    assert len(conversion.values_list) == len(conversion.chain_break_fractions) == len(embedded) == 6
    assert all(0.0 <= f <= 1.0 for f in conversion.chain_break_fractions)
    embedded.filter_solution = True
    assert len(conversion.values_list) == len(conversion.chain_break_fractions) == len(embedded)
    text = repr(conversion)
    assert text.startswith('GraphConversion({"src_graph": [(0, 1), ') and '"values_list":\n' + " " * 17 in text
    assert str(conversion).startswith('{"src_graph": [(0, 1), ')
    text = pretty(conversion).rendered()
    assert text.startswith('GraphConversion({"src_graph": {(0, 1), (0, 2), ')
    assert text.endswith(f'"num_variables": {conversion.num_variables}}})')
    assert pretty(conversion, True).out == "GraphConversion(...)"
    fractions = conversion.chain_break_fractions
    assert pretty(fractions).rendered() == "ChainBreakFractions([" + ", ".join(str(f) for f in fractions) + "])"
    assert repr(fractions) == "ChainBreakFractions([" + ", ".join(f"{f:g}" for f in fractions) + "])"


def test_chain_arrays_keep_the_result_alive(embedded):
    chains = embedded.embedding.chains
    expected = [list(c) for c in chains]
    del embedded
    gc.collect()
    assert [list(c) for c in chains] == expected


def test_embedding_is_none_without_a_graph(result):
    assert result.embedding is None


def test_chain_break_fractions_text():
    fractions_type = Result.GraphConversion.ChainBreakFractions
    assert fractions_type.__getitem__.__doc__.split("\n")[2] == "Return the element at the index."


# --- text and pretty forms -----------------------------------------------------------------------

def test_solution_text():
    s = scripted([([0, 0, 1], 2)]).best
    assert repr(s) == ('Solution({"values": Values({Poly(q_0): 0, Poly(q_1): 0, Poly(q_2): 1}), "feasible": true, '
                       '"objective": -1, "time": datetime.timedelta(microseconds=2000)})')
    assert str(s) == '{"values": {q_0: 0, q_1: 0, q_2: 1}, "feasible": true, "objective": -1, "time": 0:00:00.002000}'


def pretty(obj, cycle=False):
    printer = RecordingPrinter()
    obj._repr_pretty_(printer, cycle)
    return printer


@pytest.mark.parametrize("name, part", [
    ("Solution", lambda r: r.best),
    ("Values", lambda r: r.best.values),
    ("SolutionList", lambda r: r.solutions),
    ("ValuesList", lambda r: r.intermediate.values_list),
    ("ModelConversion", lambda r: r.intermediate),
    ("IntermediateMapping", lambda r: r.intermediate.mapping),
])
def test_pretty_forms_read_as_the_repr(name, part):
    obj = part(scripted([([0, 0, 1], 2), ([1, 0, 0], 3)]))
    assert pretty(obj).rendered() == repr(obj)
    assert pretty(obj, True).out == f"{name}(...)"
    with pytest.raises(TypeError):
        obj._repr_pretty_(RecordingPrinter(), 1)


def test_list_texts():
    r = scripted([([0, 0, 1], 2), ([1, 0, 0], 3)])
    assert repr(r.solutions) == f"SolutionList([{r[0]!r}, {r[1]!r}])"
    assert str(r.solutions) == f"[{r[0]}, {r[1]}]"
    values = r.intermediate.values_list
    assert repr(values) == f"ValuesList([{values[0]!r}, {values[1]!r}])"
    assert str(values) == f"[{values[0]}, {values[1]}]"
    empty = scripted([])
    assert repr(empty.solutions) == "SolutionList([])" and str(empty.solutions) == "[]"


def test_result_text():
    r = scripted([([0, 0, 1], 2)])
    text = repr(r)
    keys = re.findall(r'"(\w+)": ', text[len("Result({"):])
    top = [k for k in keys if k in {"best", "solutions", "filter_solution", "num_solves", "intermediate", "embedding",
                                    "client_result", "total_time", "execution_time", "response_time"}]
    assert top[0] == "best" and top[-3:] == ["total_time", "execution_time", "response_time"]
    assert text.startswith('Result({"best": Solution(') and '"filter_solution": True, "num_solves": 1' in text
    assert '"embedding": None, "client_result": <support.solvers.Response object' in text
    assert str(r).startswith('{"best": {"values": ')
    empty = scripted([])
    assert repr(empty).startswith('Result({"solutions": SolutionList([]), ')


def test_result_pretty_form():
    r = scripted([([0, 0, 1], 2)])
    text = pretty(r).rendered()
    assert text.startswith('Result({"best": Solution({"values": Values({')
    assert '"filter_solution": True, "num_solves": 1, "intermediate": ModelConversion({' in text
    assert '"embedding": None, "client_result": <support.solvers.Response' in text
    assert re.search(r'"response_time": datetime\.timedelta\(microseconds=1500\),\}\)$', text)
    assert pretty(r, True).out == "Result(...)"
    with pytest.raises(TypeError):
        r._repr_pretty_(RecordingPrinter(), 1)


def test_list_views_keep_their_source_alive():
    r = scripted([([0, 0, 1], 2), ([1, 0, 0], 3)])
    solutions = r.solutions
    it = iter(solutions)
    values_it = iter(r.intermediate.values_list)
    first = r.intermediate.values_list[0]
    del r
    gc.collect()
    assert [s.objective for s in it] == [-1.0, 1.0]
    assert len(list(values_it)) == 2 and len(first) == 3
    assert solutions[1].objective == 1.0
