"""The request bodies of ToshibaSQBM2Client: the HDF5 files of the Qubo and Qplib solvers (read
back with h5py: every dataset, its storage filters and its "format" attribute) and the QPLIB text
of the Qplib and Pubo solvers, with the constant term that no body carries."""

import functools
import io
import math

import h5py
import numpy as np
import pytest

import orvane
from support.mock_https import Reply

F32 = np.float32


def read_h5(body):
    """{dataset path: (values, dtype, chunks, compression, compression level, shuffle, attributes)}."""
    out = {}
    with h5py.File(io.BytesIO(body), "r") as f:
        def visit(name, obj):
            if isinstance(obj, h5py.Dataset):
                out[name] = (obj[()], obj.dtype, obj.chunks, obj.compression, obj.compression_opts, obj.shuffle,
                             dict(obj.attrs))
        f.visititems(visit)
    return out


def values(datasets):
    return {name: d[0].tolist() for name, d in datasets.items()}


def client_of(solver="Qubo", objective_format="Auto", compression=True):
    client = orvane.ToshibaSQBM2Client()
    client.solver = solver
    client.objective_format = objective_format
    client.compression = compression
    return client


@pytest.fixture
def q(gen):
    return gen.array("Binary", 4)


def request(testing, client, objective, constraints=(), model_checked=False):
    return testing.toshiba_request(client, objective, orvane.ConstraintList(list(constraints)), model_checked)


# --- the single-polynomial file (Qubo) ---------------------------------------------------------------

@pytest.mark.parametrize("objective_format, expected", [
    ("Sparse", {"qubo/data": [2.0, 3.0], "qubo/indptr": [0, 0, 2], "qubo/indices": [0, 1]}),
    ("Dense", {"qubo/data": [[0.0, 0.0], [2.0, 3.0]]}),
    ("Auto", {"qubo/data": [[0.0, 0.0], [2.0, 3.0]]}),
])
def test_one_polynomial(testing, q, objective_format, expected):
    body, path, constant = request(testing, client_of(objective_format=objective_format), 2 * q[0] * q[1] + 3 * q[1] + 5)
    datasets = read_h5(body)
    assert values(datasets) == expected
    assert path == "/solver/qubo" and constant == 5
    assert body.startswith(b"\x89HDF\r\n\x1a\n")


def test_dataset_types_storage_and_attributes(testing, q):
    body, _, _ = request(testing, client_of(objective_format="Sparse"), 2 * q[0] * q[1] + 3 * q[1] - q[2])
    datasets = read_h5(body)
    assert set(datasets) == {"qubo/data", "qubo/indptr", "qubo/indices"}
    data, dtype, chunks, compression, level, shuffle, attributes = datasets["qubo/data"]
    assert dtype == np.dtype("<f4") and chunks == (3,) and compression == "gzip" and level == 1 and shuffle
    assert attributes == {"format": "csr"}
    with h5py.File(io.BytesIO(body), "r") as f:
        attribute_type = f["qubo/data"].attrs.get_id("format").get_type()
        assert attribute_type.is_variable_str() and attribute_type.get_cset() == h5py.h5t.CSET_UTF8
        assert f["qubo/data"].attrs.get_id("format").shape == ()
    for name in ("qubo/indptr", "qubo/indices"):
        assert datasets[name][1] == np.dtype("<u4") and datasets[name][6] == {}
    assert datasets["qubo/indptr"][2] == (4,)
    assert values(datasets) == {"qubo/data": [2.0, 3.0, -1.0], "qubo/indptr": [0, 0, 2, 3], "qubo/indices": [0, 1, 2]}


def test_without_compression_datasets_are_contiguous(testing, q):
    for objective_format in ("Sparse", "Dense"):
        body, _, _ = request(testing, client_of(objective_format=objective_format, compression=False), q[0] * q[1] + q[1])
        for name, (_, _, chunks, compression, _, shuffle, _) in read_h5(body).items():
            assert (chunks, compression, shuffle) == (None, None, False), name


def test_dense_dataset_is_one_chunk(testing, q):
    body, _, _ = request(testing, client_of(objective_format="Dense"), q[0] * q[3] + q[1])
    data, dtype, chunks, *_ = read_h5(body)["qubo/data"]
    assert chunks == (4, 4) and data.shape == (4, 4) and data[3, 0] == 1 and data[1, 1] == 1


def test_values_are_single_precision(testing, q):
    body, _, _ = request(testing, client_of(objective_format="Sparse"), 0.1 * q[0] + 1 / 3 * q[0] * q[1])
    assert read_h5(body)["qubo/data"][0].tolist() == [F32(0.1), F32(1 / 3)]


def random_objective(gen, form, seed=3):
    """(polynomial, {(row, column): value}, constant) of a random binary quadratic objective large
    enough to be written on several threads (and deflated in several pieces), as a term map or in
    the sparse form (which holds no constant)."""
    rng = np.random.default_rng(seed)
    if form == "sparse form":
        x = gen.array("Binary", 700)
        matrix = np.triu(rng.uniform(-1, 1, (700, 700)) * (rng.random((700, 700)) < 0.6))
        poly = x @ matrix @ x
        assert orvane._testing.has_sparse_form(poly)
        rows, cols = np.nonzero(matrix.T)
        return poly, dict(zip(zip(rows.tolist(), cols.tolist()), matrix.T[rows, cols].tolist())), 0.0
    n, m = 60000, 300000
    x = gen.array("Binary", n)
    i, j, c = rng.integers(0, n, m), rng.integers(0, n, m), rng.uniform(-1, 1, m)
    poly = (x.take(i.tolist()) * x.take(j.tolist()) * c).sum() + 2.5
    expected = {}
    for a, b, v in zip(np.maximum(i, j).tolist(), np.minimum(i, j).tolist(), c.tolist()):
        expected[(a, b)] = expected.get((a, b), 0.0) + v
    return poly, expected, 2.5


@functools.cache
def large_objective(form):
    """random_objective in a generator of its own, made once per form: the requests only read it."""
    return random_objective(orvane.VariableGenerator(), form)


def csr_of(expected, n, factor):
    """The CSR arrays of {(row, column): value}, rows and columns ascending, float32 values."""
    # In numpy's arrays: the objectives of the large cases have some 3*10^5 entries.
    keys = np.array(list(expected), dtype=np.int64).reshape(-1, 2)
    values = np.fromiter(expected.values(), float, len(expected))
    keys, values = keys[values != 0], values[values != 0]
    order = np.lexsort((keys[:, 1], keys[:, 0]))
    rows, cols = keys[order, 0], keys[order, 1]
    indptr = np.searchsorted(rows, np.arange(n + 1)).tolist()
    return (values[order].astype(F32) * F32(factor)).tolist(), cols.tolist(), indptr


@pytest.mark.filterwarnings("ignore:it is recommended to use the qubo solver")
@pytest.mark.parametrize("form", ["term map", "sparse form"])
@pytest.mark.parametrize("solver, compression, factor", [("Qubo", False, 1), ("Qubo", True, 1), ("Qplib", False, 2)])
def test_large_objectives_against_an_oracle(testing, form, solver, compression, factor):
    poly, expected, expected_constant = large_objective(form)
    n = 1 + max(r for r, _ in expected)
    body, _, constant = request(testing, client_of(solver, "Sparse", compression), poly, model_checked=True)
    datasets = read_h5(body)
    data, indices, indptr = csr_of(expected, n, factor)
    assert datasets["qubo/indptr"][0].tolist() == indptr and datasets["qubo/indices"][0].tolist() == indices
    assert np.allclose(datasets["qubo/data"][0], data, rtol=1e-6) and constant == expected_constant
    assert (datasets["qubo/data"][2] is not None) == compression  # chunked exactly when compressed


def test_qubo_with_constraints_sends_objective_and_weighted_penalties(testing, q):
    objective = q[0] * q[1] + q[2]
    constraint = orvane.equal_to(q[0] + q[1], 1)
    body_one, _, _ = request(testing, client_of(objective_format="Sparse"), objective, [constraint])
    constraint.weight = 3
    body_three, _, _ = request(testing, client_of(objective_format="Sparse"), objective, [constraint])
    one, three = read_h5(body_one), read_h5(body_three)
    # (q0 + q1 - 1)^2 = -q0 - q1 + 2 q0 q1 + 1, weighted, plus the objective.
    assert one["qubo/data"][0].tolist() == [-1.0, 3.0, -1.0, 1.0]
    assert three["qubo/data"][0].tolist() == [-3.0, 7.0, -3.0, 1.0]


def test_validated_writes_a_polynomial_without_variables(testing, gen):
    body, _, constant = request(testing, client_of(objective_format="Sparse"), gen.array("Binary", 1)[0] * 0 + 4, model_checked=True)
    assert values(read_h5(body)) == {"qubo/data": [], "qubo/indptr": [0], "qubo/indices": []}
    assert constant == 4
    # An empty dataset stays contiguous also with compression on.
    assert read_h5(body)["qubo/data"][2] is None


@pytest.mark.parametrize("objective, error, message", [
    (lambda q, s: q[0] * 0 + 3, ValueError,
     "No variable appears in the objective function or in the constraints. Give ToshibaSQBM2Client a model that has a "
     "variable with a coefficient that is not 0"),
    (lambda q, s: q[0] * q[1] * q[2], ValueError,
     "the degree of the objective polynomial is too high to solve. A binary quadratic polynomial or binary matrix is required."),
    (lambda q, s: s[0] * q[1], ValueError,
     "the degree of the objective polynomial is too high to solve. A binary quadratic polynomial or binary matrix is required."),
])
def test_checks_of_the_single_polynomial(testing, gen, objective, error, message):
    q, s = gen.array("Binary", 3), gen.array("Ising", 1)
    with pytest.raises(error) as raised:
        request(testing, client_of(), objective(q, s))
    assert str(raised.value) == message


def test_a_dense_objective_over_the_size_limit_goes_sparse(testing, gen):
    x = gen.array("Binary", 23171)
    with pytest.warns(Warning, match="because the dense format exceeds the size that the solver accepts"):
        body, _, _ = request(testing, client_of(objective_format="Dense", compression=False), x[0] * x[23170])
    assert read_h5(body)["qubo/data"][0].tolist() == [1.0]


# --- the constrained file (Qplib) -----------------------------------------------------------------

def test_constrained_file_without_constraints(testing, q):
    client = client_of("Qplib", "Sparse")
    with pytest.warns(Warning, match="^it is recommended to use the qubo solver instead of qplib for input without constraints$"):
        body, path, constant = request(testing, client, 2 * q[0] * q[1] + 3 * q[1] + 5)
    assert path == "/solver/qplib" and constant == 5
    datasets = read_h5(body)
    assert values(datasets) == {
        "qubo/data": [4.0, 6.0], "qubo/indptr": [0, 0, 2], "qubo/indices": [0, 1],
        "linear/data": [0.0, 0.0],
        "constraints/coeff/data": [], "constraints/coeff/indptr": [0], "constraints/coeff/indices": [],
        "constraints/lower/data": [], "constraints/upper/data": []}
    # The constrained file is never compressed.
    assert all(d[2] is None and d[3] is None for d in datasets.values())
    assert {name: d[6] for name, d in datasets.items() if name.endswith("/data")} == {
        "qubo/data": {"format": "csr"}, "linear/data": {"format": "dense"}, "constraints/coeff/data": {"format": "csr"},
        "constraints/lower/data": {"format": "dense"}, "constraints/upper/data": {"format": "dense"}}


def test_constraint_rows_and_bounds(testing, q):
    constraints = [orvane.less_equal(q[0] + q[1], 1), orvane.equal_to(q[0] + q[1] + 2, 3),
                   orvane.greater_equal(2 * q[3] - q[2], -1), orvane.clamp(q[1] + 3 * q[2], (1, 2))]
    body, _, _ = request(testing, client_of("Qplib", "Sparse"), q[0] * q[1], constraints)
    v = values(read_h5(body))
    assert v["constraints/coeff/data"] == [1, 1, 1, 1, -1, 2, 1, 3]
    assert v["constraints/coeff/indices"] == [0, 1, 0, 1, 2, 3, 1, 2]
    assert v["constraints/coeff/indptr"] == [0, 2, 4, 6, 8]
    assert v["constraints/lower/data"] == [-math.inf, 1, -1, 1]
    assert v["constraints/upper/data"] == [1, 1, math.inf, 2]
    # A variable that occurs only in a constraint widens the matrix; its rows stay empty.
    assert v["qubo/indptr"] == [0, 0, 1, 1, 1] and v["linear/data"] == [0, 0, 0, 0]


@pytest.mark.parametrize("left, relation, bound, lower, upper", [
    # Rows of whole values keep a whole margin: x0 < 1 means x0 <= 0.
    (lambda q: q[0], "LT", 1, -math.inf, 0.0),
    (lambda q: q[0] + q[1], "GT", 0, 1.0, math.inf),
    (lambda q: q[0] + 2 * q[1] + 0.5, "LT", 2, -math.inf, 1.0),
    # Other rows keep the smallest margin that single precision can hold.
    (lambda q: 0.5 * q[0], "LT", 1, -math.inf, float(np.nextafter(F32(1), F32(0)))),
    (lambda q: 0.5 * q[0], "GT", 0.25, float(np.nextafter(F32(0.25), F32(1))), math.inf),
])
def test_strict_relations_keep_a_margin(testing, q, left, relation, bound, lower, upper):
    constraint = testing.make_constraint(left(q), relation, bound)
    body, _, _ = request(testing, client_of("Qplib", "Sparse"), q[0] * q[1], [constraint])
    v = values(read_h5(body))
    assert (v["constraints/lower/data"], v["constraints/upper/data"]) == ([lower], [upper])


def test_non_linear_constraints_become_penalties(testing, q):
    constraint = orvane.equal_to(q[0] * q[1], 1)
    body, _, constant = request(testing, client_of("Qplib", "Sparse"), q[2], [constraint])
    v = values(read_h5(body))
    assert v["constraints/coeff/indptr"] == [0]
    # Objective plus penalty, doubled: (q0 q1 - 1)^2 = -q0 q1 + 1 over binaries.
    assert v["qubo/data"] == [-2.0, 2.0] and v["qubo/indices"] == [0, 2] and constant == 1


def test_an_objective_without_variables_gets_an_auxiliary_variable(testing, q):
    constraint = orvane.less_equal(q[0] + q[1], 1)
    with pytest.warns(Warning, match="because the objective function holds no variable"):
        body, _, constant = request(testing, client_of("Qplib", "Dense"), q[0] * 0 + 7, [constraint])
    v = values(read_h5(body))
    assert v["qubo/data"] == [1.0] and v["qubo/indices"] == [2] and v["qubo/indptr"] == [0, 0, 0, 1]
    assert v["linear/data"] == [0, 0, 0] and constant == 7


def test_constrained_dense_objective(testing, q):
    body, _, _ = request(testing, client_of("Qplib", "Dense"), q[0] * q[1] + q[1] + 2, [orvane.less_equal(q[0] + q[1], 1)])
    v = values(read_h5(body))
    assert v["qubo/data"] == [[0.0, 0.0], [2.0, 2.0]]


def test_checks_of_the_constrained_file(testing, gen, q):
    client = client_of("Qplib")
    trivial = orvane.less_equal(q[0] + q[1], 5)  # always satisfied
    with pytest.raises(ValueError, match="^No variable appears"):
        request(testing, client, q[0] * 0, [trivial])
    with pytest.raises(ValueError, match="^the degree of the penalty polynomial is too high to solve$"):
        request(testing, client, q[0], [orvane.equal_to(q[0] * q[1] * q[2], 1)])
    other = orvane.VariableGenerator().array("Binary", 2)
    with pytest.raises(ValueError, match="different variable allocator"):
        request(testing, client, q[0], [orvane.less_equal(other[0] + other[1], 1)])
    bad = orvane.ToshibaSQBM2Client()
    testing.toshiba_set_solver_value(bad, 7)
    with pytest.raises(ValueError, match="^Invalid solver type set$"):
        request(testing, bad, q[0] * q[1])


# --- the QPLIB text -----------------------------------------------------------------------------

def text_of(testing, client, objective, constraints=()):
    body, path, constant = request(testing, client, objective, constraints)
    return body.decode().split("\n"), path, constant


@pytest.fixture
def real_service(mock_https):
    """A client whose service is above version 2.0.0, so real variables go as QPLIB text."""
    mock_https.reply("GET", "/version", Reply(json={"version": "2.0.1"}))
    client = orvane.ToshibaSQBM2Client(url=mock_https.url)
    client.solver = "Qplib"
    return client


def test_pubo_text(testing, q, orvane_log):
    client = client_of("Pubo")
    lines, path, constant = text_of(testing, client, q[0] * q[1] * q[2] - 2 * q[0] * q[1] * q[2] * q[3] + 4)
    assert lines == ["QPLIB_", "QBB", "minimize", "4 # number of variables",
                     "0 # default value for linear coefficients in objective",
                     "1 # number of quadratic terms in objective", "1 1 0",
                     "2 # number of pubo terms in objective", "3 2 1 6", "4 3 2 1 -48",
                     "0 # number of non-default linear coefficients in objective", ""]
    assert path == "/solver/pubo" and constant == 4
    assert orvane_log(30) == ["Cannot send requests with no quadratic terms in the QPLIB format; an auxiliary "
                              "zero-coefficient quadratic term added"]


def test_pubo_without_higher_terms_and_constraints_as_penalties(testing, q, orvane_log):
    client = client_of("Pubo", "Dense")
    with pytest.warns(Warning, match="^the objective function is sent in a sparse format because the pubo solver has no dense format.$"):
        lines, _, constant = text_of(testing, client, q[0] * q[1], [orvane.equal_to(q[0] + q[1], 1)])
    assert "1 1 1 1 0" in lines and "# number of constraints" not in "\n".join(lines)
    assert orvane_log(30)[-1].startswith("Cannot send requests with no PUBO terms")
    assert constant == 1  # the penalty's constant


def test_qplib_text_with_real_variables(testing, gen, real_service):
    b = gen.array("Binary", 1)
    x = gen.array("Real", 1, bounds=(0, 10))
    with pytest.warns(Warning, match="qubo solver instead of qplib"):
        lines, path, _ = text_of(testing, real_service, b[0] * x[0] + x[0])
    assert lines == ["QPLIB_", "QGB", "minimize", "2 # number of variables", "0 # number of constraints",
                     "0 # default value for linear coefficients in objective", "0 # default variable type",
                     "1.797693134862316e+308 # default variable upper bound value",
                     "-1.797693134862316e+308 # default variable lower bound value",
                     "1 # number of quadratic terms in objective", "2 1 2",
                     "1 # number of non-default linear coefficients in objective", "2 1",
                     "2 # number of non-default variable upper bounds", "1 1", "2 10",
                     "2 # number of non-default variable lower bounds", "1 0", "2 0",
                     "1 # number of non-default variable types", "1 1", ""]
    assert path == "/solver/qplib"


def test_qplib_text_with_rows(testing, gen, real_service):
    x = gen.array("Real", 2, bounds=(-1, 1))
    b = gen.array("Binary", 2)
    constraints = [orvane.less_equal(x[0] + 2 * x[1] + 1, 3), testing.make_constraint(b[0], "GT", 0.5),
                   orvane.equal_to(b[0] * b[1], 0)]
    lines, _, constant = text_of(testing, real_service, 3 * x[0] * x[1] - x[0] + 2, constraints)
    text = "\n".join(lines)
    assert lines[1] == "QGL" and "2 # number of constraints" in text
    assert "-1.797693134862316e+308 # default left-hand-side value\n1.797693134862316e+308 # default right-hand-side value" in text
    assert "3 # number of linear terms in all constraints\n1 1 1\n1 2 2\n2 3 1\n" in text
    assert "2 # number of non-default left-hand-sides\n1 -1.797693134862316e+308\n2 0.5000000001\n" in text
    assert "2 # number of non-default right-hand-sides\n1 2\n2 1.797693134862316e+308\n" in text
    assert constant == 2


@pytest.mark.parametrize("objective, constraints, message", [
    (lambda b, x, s: b[0] * 0 + 1, [], "No variable appears in the objective function"),
    (lambda b, x, s: b[0] * b[1] * x[0], [], "the degree of the penalty polynomial is too high to solve; A quadratic "
                                             "polynomial is required in qplib solver API"),
    (lambda b, x, s: s[0] * x[0], [], "the degree of the penalty polynomial is too high to solve; A quadratic"),
    (lambda b, x, s: orvane.VariableGenerator().array("Real", 1)[0], [], r"The number of variables must be in \[2, 10,000,000\]"),
])
def test_checks_of_the_qplib_text(testing, gen, real_service, objective, constraints, message):
    b, s = gen.array("Binary", 2), gen.array("Ising", 1)
    x = gen.array("Real", 1)
    with pytest.raises(ValueError, match=message), pytest.warns(Warning):
        request(testing, real_service, objective(b, x, s), constraints)


def test_pubo_degree_limit(testing, gen):
    b = gen.array("Binary", 5)
    with pytest.raises(ValueError, match="A quartic polynomial is required in pubo solver API$"):
        request(testing, client_of("Pubo"), b[0] * b[1] * b[2] * b[3] * b[4])
    lines, _, _ = text_of(testing, client_of("Pubo"), b[0] * b[4] * b[1])
    assert lines[3] == "5 # number of variables"  # unused indices below the largest count too


def test_qplib_mode_text_line_by_line(testing, q):
    text, constant = testing.toshiba_qplib_text(3 * q[0] * q[1] - q[0] + 2, orvane.less_equal(q[0] + q[1], 1), False)
    assert text.split("\n") == [
        "QPLIB_", "QBL", "minimize", "2 # number of variables", "1 # number of constraints",
        "-1.797693134862316e+308 # default left-hand-side value", "1.797693134862316e+308 # default right-hand-side value",
        "0 # default value for linear coefficients in objective", "1 # number of quadratic terms in objective", "2 1 6",
        "1 # number of non-default linear coefficients in objective", "1 -1",
        "2 # number of linear terms in all constraints", "1 1 1", "1 2 1",
        "1 # number of non-default left-hand-sides", "1 -1.797693134862316e+308",
        "1 # number of non-default right-hand-sides", "1 1", ""]
    assert constant == 2


@pytest.mark.parametrize("coefficient, text", [(6, "6"), (0.1, "0.1"), (1 / 3, "0.3333333333333333"), (0.00001, "1e-05"),
                                               (1e15, "1000000000000000"), (1e20, "1e+20")])
def test_qplib_number_format(testing, q, coefficient, text):
    body, _ = testing.toshiba_qplib_text(coefficient * q[1] + q[0] * q[1], orvane.ConstraintList(), False)
    assert f"2 {text}\n" in body


@pytest.mark.parametrize("relation, bound, line", [
    # The side keeps its margin in 16 digits also where 1e-10 is below the last digit.
    ("GT", 0.5, "1 0.5000000001"),
    ("GT", 1000000.5, "1 1000000.500000001"),
    ("LT", 1000000.5, "1 1000000.499999999"),
    ("LT", -123456789.25, "1 -123456789.2500001"),
    ("GT", 1e20, "1 1.000000000000001e+20"),
])
def test_strict_sides_stay_beyond_their_bound_in_the_text(testing, gen, relation, bound, line):
    r = gen.array("Real", 2, bounds=(-1e30, 1e30))
    lines, _ = testing.toshiba_qplib_text(r[0] * r[1], testing.make_constraint(r[0], relation, bound), False)
    lines = lines.split("\n")
    side = lines.index(f"1 # number of non-default {'left' if relation == 'GT' else 'right'}-hand-sides") + 1
    assert lines[side] == line
    shown = float(line.split()[1])
    assert (shown > bound) if relation == "GT" else (shown < bound)


@pytest.mark.parametrize("pubo", [False, True])
def test_large_text_against_a_python_writer(testing, gen, pubo):
    """Term lines written on several threads come out in the polynomial's own term order."""
    rng = np.random.default_rng(5)
    n, m = 3000, 30000
    x = gen.array("Binary", n)
    ids = [rng.integers(0, n, m).tolist() for _ in range(4)]
    poly = (x.take(ids[0]) * x.take(ids[1]) * rng.uniform(-1, 1, m)).sum() + (x * rng.uniform(-1, 1, n)).sum()
    if pubo:  # terms of three and of four variables, mixed in the term order
        cubic = x.take(ids[0]) * x.take(ids[2]) * x.take(ids[3])
        quartic = x.take(ids[1]) * x.take(ids[2]) * x.take(ids[3]) * x.take(ids[0][::-1])
        poly += ((cubic + quartic) * rng.uniform(-1, 1, m)).sum()
    text, _ = testing.toshiba_qplib_text(poly, orvane.ConstraintList(), pubo)
    by_degree = {1: [], 2: [], 3: [], 4: []}
    for variables, c in poly:
        ids_ = sorted(v.id + 1 for v in variables)
        factor = {1: 1, 2: 2, 3: 6, 4: 24}[len(ids_)]
        by_degree[len(ids_)].append(" ".join(map(str, ids_[::-1] if len(ids_) > 1 else ids_)) + " %.16g" % (factor * c))
    lines = text.split("\n")
    start = lines.index(f"{len(by_degree[2])} # number of quadratic terms in objective") + 1
    assert lines[start:start + len(by_degree[2])] == by_degree[2]
    if pubo:
        higher = by_degree[3] + by_degree[4]
        start = lines.index(f"{len(higher)} # number of pubo terms in objective") + 1
        assert lines[start:start + len(higher)] == higher
    start = lines.index(f"{len(by_degree[1])} # number of non-default linear coefficients in objective") + 1
    assert lines[start:start + len(by_degree[1])] == by_degree[1]


def test_always_satisfied_constraints_are_left_out_but_count_their_variables(testing, gen):
    q = gen.array("Binary", 3)
    body, _ = testing.toshiba_qplib_text(q[0] * q[1], orvane.less_equal(q[0] + q[2], 2), False)
    assert body.split("\n")[1:5] == ["QBB", "minimize", "3 # number of variables", "0 # number of constraints"]


def test_an_ising_variable_in_a_constraint_of_a_real_model_is_refused(testing, gen):
    x, s = gen.array("Real", 2), gen.array("Ising", 1)
    with pytest.raises(ValueError, match="^Toshiba SQBM\\+ Qplib format can handle binary and continuous \\(real\\) variables only$"):
        testing.toshiba_qplib_text(x[0] * x[1], orvane.less_equal(x[0] + s[0], 1), False)
