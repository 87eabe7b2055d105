"""The clients' JSON layer: reading answers into records with their error texts, writing bodies,
the term-list and dense forms of polynomials, and body copies into files."""

import json
import math
import random

import pytest

import orvane


@pytest.fixture
def js(testing):
    return testing


RESULT = {"solutions": [], "execution_time_ms": 0.0, "version": "", "num_gpus": 0, "num_flips": 0, "warnings": [],
          "location": None}


def result(**fields):
    return {**RESULT, **fields}


@pytest.mark.parametrize("text, expected", [
    ('{}', result()),
    ('{"solutions": []}', result()),
    ('{"version": "1.2.0", "extra": [1, {"a": null}], "solution": 5}', result(version="1.2.0")),
    ('{"version": "a", "version": "b"}', result(version="b")),
    ('{"execution_time_ms": 12, "num_gpus": -3, "num_flips": 18446744073709551615}',
     result(execution_time_ms=12.0, num_gpus=-3, num_flips=2**64 - 1)),
    ('{"warnings": ["w1", "w2"], "location": "/jobs/1"}', result(warnings=["w1", "w2"], location="/jobs/1")),
    ('{"location": null}', result()),
    ('{"solutions": [{"values": [-1, 1, 0], "status": "Feasible", "objective": -2.5, "time_stamp_ms": 3}, {}]}',
     result(solutions=[{"time_stamp_ms": 3.0, "objective": -2.5, "values": [-1, 1, 0], "status": 1},
                       {"time_stamp_ms": 0.0, "objective": 0.0, "values": [], "status": 0}])),
])
def test_read_record(js, text, expected):
    assert js.json_read_record(text) == expected


@pytest.mark.parametrize("text, message", [
    ('[]', "orvane::TestResult is not constructible from JSON"),
    ('{"solutions": [1]}', "orvane::TestSolution is not constructible from JSON"),
    ('{"solutions": {}}', "std::vector<orvane::TestSolution> is not constructible from JSON object"),
    ('{"warnings": "w"}', "std::vector<std::basic_string<char>> is not constructible from JSON string"),
    ('{"warnings": [1]}', "std::basic_string<char> is not constructible from JSON integer"),
    ('{"version": 1.5}', "std::basic_string<char> is not constructible from JSON number"),
    ('{"version": null}', "std::basic_string<char> is not constructible from JSON null"),
    ('{"version": true}', "std::basic_string<char> is not constructible from JSON bool"),
    ('{"execution_time_ms": "1"}', "double is not constructible from JSON string"),
    ('{"num_gpus": 1.0}', "int is not constructible from JSON number"),
    ('{"num_gpus": 2147483648}', "overflow detected: int is not constructible from JSON integer 2147483648"),
    ('{"num_flips": -1}', "overflow detected: unsigned long is not constructible from JSON integer -1"),
    ('{"solutions": [{"values": [200]}]}', "overflow detected: signed char is not constructible from JSON integer 200"),
    ('{"solutions": [{"values": 3}]}', "std::vector<signed char> is not constructible from JSON integer"),
    ('{"solutions": [{"status": "feasible"}]}', "JSON string, feasible, is not convertible to TestStatus"),
    ('{"solutions": [{"status": 1}]}', "std::basic_string_view<char> is not constructible from JSON integer"),
    ('{"location": 5}', "std::basic_string<char> is not constructible from JSON integer"),
])
def test_read_errors(js, text, message):
    with pytest.raises(RuntimeError) as failure:
        js.json_read_record(text)
    assert str(failure.value) == message


@pytest.mark.parametrize("text, message", [
    ('', "Read JSON error: The document is empty at line 1, column 1, pos 0"),
    ('{"a": 1,}', "Read JSON error: Missing a name for object member at line 1, column 9, pos 8"),
    ('{"a":\n  [1 2]}', "Read JSON error: Missing a comma or ']' after an array element at line 2, column 6, pos 11"),
    ('{} {}', "Read JSON error: The document root must not be followed by other values at line 1, column 4, pos 3"),
    ('[NaN]', "Read JSON error: Invalid value at line 1, column 2, pos 1"),
    ('{"a": 1} // note', "Read JSON error: The document root must not be followed by other values at line 1, column 10, pos 9"),
    # A NUL does not end the text: what follows the document is read as well.
    ('{"a":1}\x00{"b":2}', "Read JSON error: The document root must not be followed by other values at line 1, column 8, pos 7"),
    ('{"a":1} \n\x00', "Read JSON error: The document root must not be followed by other values at line 2, column 1, pos 9"),
    ('\x00{"a":1}', "Read JSON error: The document is empty at line 1, column 1, pos 0"),
    # A control byte in a string must be escaped; an invalid escape is another fault.
    ('{"a": "x\x01y"}', "Read JSON error: Unescaped control character in string at line 1, column 9, pos 8"),
    ('["\n"]', "Read JSON error: Unescaped control character in string at line 1, column 3, pos 2"),
    ('["a\x00b"]', "Read JSON error: Unescaped control character in string at line 1, column 4, pos 3"),
    ('["a\\qb"]', "Read JSON error: Invalid escape character in string at line 1, column 4, pos 3"),
    ('["abc', "Read JSON error: Missing a closing quotation mark in string at line 1, column 6, pos 5"),
    # An escape of half a surrogate pair decodes to no character: refused at the escape.
    ('"\\udc00"', "Read JSON error: The surrogate pair in string is invalid at line 1, column 2, pos 1"),
    ('{"a": "\\\\\\udfff"}', "Read JSON error: The surrogate pair in string is invalid at line 1, column 10, pos 9"),
    ('{"\\uDC00": 1}', "Read JSON error: The surrogate pair in string is invalid at line 1, column 3, pos 2"),
    ('["\\ud83d\\ude00", "é\\"\\udfff"]', "Read JSON error: The surrogate pair in string is invalid at line 1, column 22, pos 22"),
    ('["\\ud800x"]', "Read JSON error: The surrogate pair in string is invalid at line 1, column 3, pos 2"),
    # Nesting is refused beyond 512 levels, at the bracket or brace that goes deeper.
    ("[" * 513 + "]" * 513, "Read JSON error: Arrays and objects are nested deeper than 512 levels at line 1, column 513, pos 512"),
    ('{"a":' * 513 + "1" + "}" * 513,
     "Read JSON error: Arrays and objects are nested deeper than 512 levels at line 1, column 2561, pos 2560"),
    ('{"s": [], "x": ' + "[" * 150000, "Read JSON error: Arrays and objects are nested deeper than 512 levels at line 1, column 527, pos 526"),
])
def test_invalid_json(js, text, message):
    with pytest.raises(RuntimeError) as failure:
        js.json_read_record(text)
    assert str(failure.value) == message


@pytest.mark.parametrize("text, compact", [
    ("[" * 512 + "]" * 512, "[" * 512 + "]" * 512),
    ('{"a":' * 256 + "[" * 256 + "]" * 256 + "}" * 256, '{"a":' * 256 + "[" * 256 + "]" * 256 + "}" * 256),
    ('["\\ud83d\\ude00", "\\u00e9\\\\udc00", "\\u0000"]', '["😀","é\\\\udc00","\\u0000"]'),
])
def test_deep_nesting_and_surrogate_pairs_are_read(js, text, compact):
    assert js.json_read_compact(text) == compact


@pytest.mark.parametrize("text", ['[]', 'not json', '{"version": 5}', '{"solutions": [{"status": "optimal"}]}', '{}',
                                  '{"a": "\x01"}'])
def test_answer_reading_step_quotes_the_body(js, text):
    # The step also requires "version", so '{}' fails for the missing member.
    with pytest.raises(RuntimeError) as failure:
        js.json_read_response(text)
    assert str(failure.value) == "Failed to parse JSON response: " + text


def test_answer_reading_step_passes_a_good_answer(js):
    assert js.json_read_response('{"version": "2"}')["version"] == "2"


def test_missing_member(js):
    with pytest.raises(IndexError, match="^JSON object key not found: status$"):
        js.json_lookup('{"state": 1}', "status")
    assert js.json_lookup('{"status": 1, "status": [2.0]}', "status") == "[2.0]"


@pytest.mark.parametrize("value, compact", [
    ({}, "{}"),
    ([], "[]"),
    ({"a": 1, "b": -2, "c": 2.0, "d": 0.1, "e": 1e300, "f": None, "g": True}, '{"a":1,"b":-2,"c":2.0,"d":0.1,"e":1e+300,"f":null,"g":true}'),
    ({"s": 'quote " back \\ nl \n tab \t ctl \x01 é'}, '{"s":"quote \\" back \\\\ nl \\n tab \\t ctl \\u0001 é"}'),
    ([2**64 - 1, -2**63], "[18446744073709551615,-9223372036854775808]"),
])
def test_write_compact(js, value, compact):
    assert js.json_write(value) == compact
    assert json.loads(compact) == value


def test_write_pretty(js):
    assert js.json_write({"a": [1, {}], "b": {"c": []}}, pretty=True) == (
        '{\n    "a": [\n        1,\n        {}\n    ],\n    "b": {\n        "c": []\n    }\n}')


@pytest.mark.parametrize("x", [math.nan, math.inf, -math.inf])
def test_non_finite_reals_cannot_be_written(js, x):
    with pytest.raises(RuntimeError, match="^write JSON error: nan or inf number is not allowed$"):
        js.json_write([x])


def test_reals_read_back_exactly(js):
    rng = random.Random(7)
    values = [rng.uniform(-1e6, 1e6) for _ in range(500)] + [5e-324, 1.7976931348623157e308, -0.0, 1e16, 123456789.0]
    assert json.loads(js.json_write(values)) == values


# --- polynomials ---------------------------------------------------------------------------------

@pytest.fixture
def x():
    return orvane.VariableGenerator().array("Binary", 6)


def test_term_list_of_a_polynomial(js, x):
    text = js.poly_terms_json(3 + 2 * x[5])
    assert sorted(json.loads(text), key=len) == [[3.0], [2.0, 5]]
    # Coefficients are written as reals, indices as integers.
    assert "[3.0]" in text and "[2.0,5]" in text


def test_term_list_under_a_key(js, x):
    assert json.loads(js.write_poly_terms(orvane.Poly(), "expression")) == {"first": 1, "expression": []}
    written = json.loads(js.write_poly_terms(x[0] * x[3] - x[1] + 5, "sparse_objective"))
    assert sorted(written["sparse_objective"], key=len) == [[5.0], [-1.0, 1], [1.0, 0, 3]]


def test_large_term_list_matches_the_terms(js):
    gen = orvane.VariableGenerator()
    q = gen.array("Binary", 300)
    poly = orvane.Poly()
    rng = random.Random(3)
    expected = {}
    for _ in range(20000):
        i, j = sorted(rng.sample(range(300), 2))
        c = rng.randint(1, 9) / 4
        poly += c * q[i] * q[j]
        expected[(i, j)] = expected.get((i, j), 0) + c
    terms = json.loads(js.poly_terms_json(poly))
    assert {tuple(t[1:]): t[0] for t in terms} == pytest.approx(expected)


def test_dense_matrix(js, x):
    constant, values = js.fill_dense_matrix(3 + 2 * x[0] - x[0] * x[1] + 4 * x[1], 2)
    assert (constant, values) == (3.0, [2.0, -1.0, 4.0])


def test_dense_matrix_refuses_cubic_terms(js, x):
    with pytest.raises(ValueError, match="^the degree of the objective polynomial is too high to send as a dense matrix$"):
        js.fill_dense_matrix(x[0] * x[1] * x[2], 3)


# --- files ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("write", ["write_json_file", "write_text_file"])
def test_body_copies(js, tmp_path, write):
    path = tmp_path / "body.json"
    getattr(js, write)(path, '{"a": 1}')
    getattr(js, write)(path, '[]')
    assert path.read_bytes() == b"[]"


@pytest.mark.parametrize("write", ["write_json_file", "write_text_file"])
def test_body_copy_into_a_missing_directory(js, tmp_path, write):
    path = tmp_path / "missing" / "body.json"
    with pytest.raises(RuntimeError) as failure:
        getattr(js, write)(path, "{}")
    assert str(failure.value) == f"Failed to write file to {path}"
