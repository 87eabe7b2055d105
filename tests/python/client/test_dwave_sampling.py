"""The QPU and hybrid clients' own `solve`: the checks of the objective, the QUBO and Ising
dictionaries sent to the sampler, the keyword arguments of the parameters, the request and
response files, the constant added to the energies, and the reading of sample sets (labels,
shapes and times) that the solve chain does with every answer."""

import datetime
import math
import types
import warnings

import dimod
import numpy as np
import pytest

import orvane
from support.dwave_cloud import TOPOLOGIES, dwave_cloud  # noqa: F401  (fixture)

QUADRATIC = [(orvane.DWaveSamplerClient, "DWaveSampler", "DWaveSamplerClient",
              "the degree of the objective polynomial is too high to solve. A binary quadratic polynomial is required."),
             (orvane.LeapHybridSamplerClient, "LeapHybridSampler", "LeapHybridSamplerClient",
              "unsupported variable type is detected. The binary quadratic polynomial is required.")]
MIXED = "polynomials that contain both binary and Ising variables is not allowed"


@pytest.fixture
def gen(gen, dwave_cloud):
    # Direct solves send variable ids as qubit labels: on Zephyr(2, 4) qubits 0, 1 and 2 are
    # coupled with each other.
    dwave_cloud.topology = TOPOLOGIES["zephyr"]
    return gen


def last_call(cloud, sampler):
    *_, call = cloud.calls_of(sampler)
    return call


@pytest.mark.parametrize("cls, sampler, name, degree_text", QUADRATIC)
def test_qubo_problem(dwave_cloud, gen, cls, sampler, name, degree_text, tmp_path):
    x = gen.array("Binary", 2)
    objective = 2 * x[0] * x[1] - x[1] + 3
    seen = {}

    def keep(sample_set):
        seen["object"] = sample_set
        seen["energies"] = sample_set.record.energy.copy()
        return sample_set

    dwave_cloud.answer = keep
    c = cls(token="t")
    c.write_request_data = tmp_path / "request.txt"
    answer = c.solve(objective)
    assert answer is seen["object"]
    method, qubo, kwargs = last_call(dwave_cloud, sampler)
    assert (method, kwargs) == ("sample_qubo", {})
    assert qubo == {(0, 1): 2.0, (1, 1): -1.0}
    assert (tmp_path / "request.txt").read_text() == repr(qubo)
    # The same objective gives the same entries in the same order.
    c.solve(objective)
    assert list(last_call(dwave_cloud, sampler)[1].items()) == list(qubo.items())
    # The constant is added to every energy of the answer.
    np.testing.assert_allclose(answer.record.energy, seen["energies"] + 3.0)


@pytest.mark.parametrize("cls, sampler, name, degree_text", QUADRATIC)
def test_ising_problem(dwave_cloud, gen, cls, sampler, name, degree_text, tmp_path):
    s = gen.array("Ising", 2)
    c = cls(token="t")
    c.write_request_data = tmp_path / "request.txt"
    c.solve(s[0] * s[1] + 0.5 * s[0])
    method, (h, J), kwargs = last_call(dwave_cloud, sampler)
    assert (method, h, J, kwargs) == ("sample_ising", {0: 0.5}, {(0, 1): 1.0}, {})
    assert (tmp_path / "request.txt").read_text() == "{'h': {0: 0.5}, 'J': {(0, 1): 1.0}}"
    c.solve(s[0] * s[1])
    _, (h, J), _ = last_call(dwave_cloud, sampler)
    assert (h, J) == ({}, {(0, 1): 1.0})
    assert (tmp_path / "request.txt").read_text() == "{'h': {}, 'J': {(0, 1): 1.0}}"


@pytest.mark.parametrize("cls, sampler, name, degree_text", QUADRATIC)
def test_objective_checks(dwave_cloud, gen, cls, sampler, name, degree_text, tmp_path):
    x = gen.array("Binary", 3)
    s = gen.array("Ising", 2)
    n = gen.scalar("Integer", bounds=(0, 3))
    c = cls(token="t")
    c.write_request_data = tmp_path / "request.txt"
    cases = [
        (orvane.Poly(), f"^{name} cannot treat a polynomial with no variables$"),
        (orvane.Poly(3), f"^{name} cannot treat a polynomial with no variables$"),
        (x[0] * x[1] * x[2], f"^{degree_text}$"),
        (n + x[0], f"^{degree_text}$"),
        (x[0] + s[1], f"^{MIXED}$"),
    ]
    for objective, message in cases:
        for dry_run in (False, True):
            with pytest.raises(ValueError, match=message):
                c.solve(objective, dry_run)
    assert dwave_cloud.constructed == []
    assert not (tmp_path / "request.txt").exists()
    # Two terms, one of them constant, pass.
    assert c.solve(x[0] + 1, dry_run=True) is None


@pytest.mark.parametrize("cls, sampler, name, degree_text", QUADRATIC)
def test_dry_run(dwave_cloud, gen, cls, sampler, name, degree_text, tmp_path):
    x = gen.array("Binary", 2)
    c = cls(token="t")
    assert c.solve(x[0] * x[1], True) is None
    c.write_request_data = ""
    assert c.solve(x[0] * x[1], dry_run=True) is None
    c.write_request_data = tmp_path / "request.txt"
    assert c.solve(objective=x[0] * x[1], dry_run=True) is None
    assert (tmp_path / "request.txt").read_text() == "{(0, 1): 1.0}"
    assert dwave_cloud.constructed == []
    for flag in (0, 1, None, "True"):
        with pytest.raises(TypeError):
            c.solve(x[0] * x[1], dry_run=flag)
    c.write_request_data = tmp_path / "missing" / "request.txt"
    with pytest.raises(RuntimeError, match="^Failed to write file to .*missing/request.txt"):
        c.solve(x[0] * x[1], dry_run=True)


@pytest.mark.parametrize("cls, takes_matrix", [(orvane.DWaveSamplerClient, False),
                                                (orvane.LeapHybridSamplerClient, True)])
def test_matrix_objective(dwave_cloud, gen, cls, takes_matrix, tmp_path):
    # The QPU client takes a Poly only; the hybrid one also a Matrix, sent as its polynomial. The
    # shown signatures name what each takes.
    shown = "Poly | Matrix" if takes_matrix else "Poly"
    assert cls.solve.__doc__.splitlines()[:2] == [
        f"solve(self, objective: {shown}, dry_run: typing.Literal[False] = False) -> dimod.sampleset.SampleSet",
        f"solve(self, objective: {shown}, dry_run: typing.Literal[True]) -> None"]
    m = gen.matrix("Binary", 2)
    m.quadratic = np.array([[0.0, 1.0], [0.0, 0.0]])
    c = cls(token="t")
    c.write_request_data = tmp_path / "request.txt"
    if takes_matrix:
        assert c.solve(m, dry_run=True) is None
        assert (tmp_path / "request.txt").read_text() == "{(0, 1): 1.0}"
        return
    for call in (lambda: c.solve(m), lambda: c.solve(m, dry_run=True), lambda: c.solve(objective=m, dry_run=False)):
        with pytest.raises(TypeError, match=r"^solve\(\): incompatible function arguments"):
            call()
    assert not (tmp_path / "request.txt").exists()
    assert dwave_cloud.constructed == []


@pytest.mark.parametrize("cls, sampler, name, degree_text", QUADRATIC)
def test_response_file(dwave_cloud, gen, cls, sampler, name, degree_text, tmp_path):
    x = gen.array("Binary", 2)
    c = cls(token="t")
    c.write_request_data = tmp_path / "request.txt"
    c.write_response_data = tmp_path / "response.txt"
    answer = c.solve(x[0] - x[1] + 2)
    # Written before the constant is added to the energies.
    written = (tmp_path / "response.txt").read_text()
    assert written.startswith("SampleSet(")
    answer.record.energy -= 2.0
    assert written == repr(answer)

    # A sampler error leaves the request written and the response file as it was.
    (tmp_path / "response.txt").write_text("earlier")
    (tmp_path / "request.txt").unlink()
    dwave_cloud.sample_error = RuntimeError("solver went away")
    with pytest.raises(RuntimeError, match="solver went away"):
        c.solve(x[0] - x[1])
    assert (tmp_path / "request.txt").exists()
    assert (tmp_path / "response.txt").read_text() == "earlier"


@pytest.mark.parametrize("cls, sampler, name, degree_text", QUADRATIC)
def test_an_unwritable_response_file_keeps_the_answer(dwave_cloud, gen, cls, sampler, name, degree_text, tmp_path):
    x = gen.array("Binary", 2)
    c = cls(token="t")
    c.write_response_data = tmp_path / "missing" / "response.txt"
    with pytest.warns(Warning, match="^Failed to write file to .*missing/response.txt; the solver's answer is kept"):
        answer = c.solve(x[0] - x[1])
    assert isinstance(answer, dimod.SampleSet)


def test_qpu_keyword_arguments(dwave_cloud, gen):
    x = gen.array("Binary", 2)
    c = orvane.DWaveSamplerClient(token="t")
    p = c.parameters
    p.num_reads = 100
    p.answer_mode = "raw"
    c.solve(x[0] * x[1])
    _, _, kwargs = last_call(dwave_cloud, "DWaveSampler")
    assert list(kwargs.items()) == [("answer_mode", "raw"), ("num_reads", 100)]
    p.initial_state = {3: 1, 1: -1}
    p.annealing_time = datetime.timedelta(microseconds=20)
    p.anneal_schedule = [(0, 0), (20, 1)]
    p.flux_biases = []
    p.label = "mine"
    p.auto_scale = False
    c.solve(x[0] * x[1])
    _, _, kwargs = last_call(dwave_cloud, "DWaveSampler")
    assert list(kwargs) == ["anneal_schedule", "annealing_time", "answer_mode", "auto_scale", "flux_biases",
                            "initial_state", "label", "num_reads"]
    assert kwargs["initial_state"] == {1: -1, 3: 1} and list(kwargs["initial_state"]) == [1, 3]
    assert kwargs["annealing_time"] == 20.0 and type(kwargs["annealing_time"]) is float
    assert kwargs["anneal_schedule"] == [(0.0, 0.0), (20.0, 1.0)]
    assert (kwargs["flux_biases"], kwargs["label"], kwargs["auto_scale"]) == ([], "mine", False)


def test_hybrid_keyword_arguments(dwave_cloud, gen):
    x = gen.array("Binary", 2)
    c = orvane.LeapHybridSamplerClient(token="t")
    c.solve(x[0] * x[1])
    assert last_call(dwave_cloud, "LeapHybridSampler")[2] == {}
    c.parameters.time_limit = datetime.timedelta(seconds=1.5)
    c.solve(x[0] * x[1])
    assert last_call(dwave_cloud, "LeapHybridSampler")[2] == {"time_limit": 1.5}
    c.parameters.label = "lab"
    c.solve(x[0] * x[1])
    assert list(last_call(dwave_cloud, "LeapHybridSampler")[2].items()) == [("label", "lab"), ("time_limit", 1.5)]


def test_hybrid_matrix_objective(dwave_cloud, gen):
    gen.array("Binary", 3)
    matrix = gen.matrix("Binary", 2)
    matrix.quadratic = np.array([[0.0, 2.0], [0.0, 0.0]])
    matrix.linear = np.array([1.0, 0.0])
    c = orvane.LeapHybridSamplerClient(token="t")
    with pytest.warns(Warning, match="^the first variable id in the matrix is not 0, which may cause an inefficiency "
                                     "in the solver.$") as caught:
        c.solve(matrix)
    assert len(caught) == 1
    _, qubo, _ = last_call(dwave_cloud, "LeapHybridSampler")
    assert dict(qubo) == {(3, 3): 1.0, (3, 4): 2.0}
    with pytest.warns(Warning) as caught:
        c.solve(matrix, True)
    assert len(caught) == 1
    plain = orvane.VariableGenerator().matrix("Binary", 2)
    plain.linear = np.array([1.0, 1.0])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        c.solve(plain)


def test_every_solve_shares_the_sampler(dwave_cloud, gen):
    x = gen.array("Binary", 2)
    c = orvane.DWaveSamplerClient(token="t")
    c.solve(x[0] * x[1])
    c.solve(x[0] + x[1])
    assert len(dwave_cloud.built("DWaveSampler")) == 1
    c.token = "u"
    c.solve(x[0] + x[1])
    assert [b["token"] for b in dwave_cloud.built("DWaveSampler")] == ["t", "u"]


# --- reading sample sets ----------------------------------------------------------------------


def sample_set(rows, labels, **info):
    result = dimod.SampleSet.from_samples((np.array(rows, dtype=np.int8).reshape(len(rows), len(labels)), labels),
                                          dimod.BINARY, energy=[0.0] * len(rows))
    result.info.update(info)
    return result


def test_rows_are_indexed_by_label(testing):
    rows = testing.dwave_read_samples(sample_set([[1, 0], [0, 1], [1, 1]], [4, 1]), 6)
    assert len(rows) == 3
    nan = math.nan
    for row, (a, b) in zip(rows, [(1, 0), (0, 1), (1, 1)]):
        np.testing.assert_array_equal(row, [nan, b, nan, nan, a, nan])
    assert testing.dwave_read_samples(sample_set([], [0, 1]), 2) == []
    (row,) = testing.dwave_read_samples(sample_set([[]], []), 3)
    assert np.isnan(row).all()


@pytest.mark.parametrize("labels", [[0, 6], [-1, 0], ["a", 0]])
def test_labels_outside_the_request_are_refused(testing, labels):
    with pytest.raises(RuntimeError, match="^the sampler answered with variable label .*, which is outside the 6 "
                                           "variables of the request$"):
        testing.dwave_read_samples(sample_set([[0, 1]], labels) if labels[0] != "a" else
                                   dimod.SampleSet.from_samples(([[0, 1]], labels), dimod.BINARY, energy=[0.0]), 6)


class Answer:
    """A sample set as a broken sampler might return it."""

    def __init__(self, length, variables, array):
        self.length, self.variables = length, variables
        self.record = types.SimpleNamespace(sample=np.asarray(array))

    def __len__(self):
        return self.length


@pytest.mark.parametrize("answer", [
    Answer(3, [0, 1], [[0, 1], [1, 0]]),
    Answer(1, [0, 1, 2], [[0, 1]]),
    Answer(1, [0, 1], [0]),
    Answer(1, [0], np.zeros((0, 1, 1))),
])
def test_sample_arrays_too_small_are_refused(testing, answer):
    with pytest.raises(RuntimeError, match="^the sampler answered with a sample array of shape .*, which cannot hold"):
        testing.dwave_read_samples(answer, 4)


def test_sample_arrays_of_other_dimensions(testing):
    (row,) = testing.dwave_read_samples(Answer(1, [2, 0], [5.0, 6.0]), 3)
    np.testing.assert_array_equal(row, [6.0, math.nan, 5.0])
    (row,) = testing.dwave_read_samples(Answer(1, [1], np.full((1, 1, 1), 7.0)), 2)
    np.testing.assert_array_equal(row, [math.nan, 7.0])
    # Strided and non-contiguous arrays are read through their strides.
    (first, second) = testing.dwave_read_samples(Answer(2, [0, 1], np.arange(8.0).reshape(2, 4)[:, ::2]), 2)
    np.testing.assert_array_equal(first, [0.0, 2.0])
    np.testing.assert_array_equal(second, [4.0, 6.0])


def test_times(testing):
    answer = sample_set([[0]], [0], timing={"qpu_access_time": 15000.5}, run_time=250)
    assert testing.dwave_read_qpu_access_time(answer) == pytest.approx(15.0005)
    assert testing.dwave_read_run_time(answer) == 0.25
    with pytest.raises(KeyError):
        testing.dwave_read_run_time(sample_set([[0]], [0]))
    with pytest.raises(KeyError):
        testing.dwave_read_qpu_access_time(sample_set([[0]], [0], timing={}))
    with pytest.raises(RuntimeError):
        testing.dwave_read_run_time(sample_set([[0]], [0], run_time="soon"))
