"""BaseClient with its type variables, and the reading of a custom client's response."""

import datetime
import typing

import numpy as np
import pytest

import orvane


def test_base_client_is_registered():
    assert orvane.BaseClient.__doc__ == "Base class of all clients in the Orvane SDK"
    with pytest.raises(TypeError):
        orvane.BaseClient()


def test_type_variables():
    assert isinstance(orvane._BaseClient, typing.TypeVar)
    assert orvane._BaseClient.__name__ == "_BaseClient" and orvane._BaseClient.__bound__ is orvane.BaseClient
    assert orvane._BaseClient_co.__covariant__ and orvane._BaseClient_co.__bound__ is orvane.BaseClient
    assert orvane._T.__name__ == "_T" and orvane._T.__bound__ is None


class Response:
    def __init__(self, solutions, response_time=datetime.timedelta(seconds=2), execution_time=0.5):
        self._solutions = solutions
        self._response_time = response_time
        self._execution_time = execution_time


class Outer:
    class Response(Response):
        pass


class Claiming:
    """A sequence that claims a length and answers 1.0 at every index."""

    def __init__(self, length):
        self.length = length

    def __len__(self):
        return self.length

    def __getitem__(self, index):
        return 1.0


class Raising:
    """A value that raises `error` when converted to float."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error


class RaisingSequence(Claiming):
    """A sequence of two items whose item or length raises `error`."""

    def __init__(self, error, where):
        super().__init__(2)
        self.error, self.where = error, where

    def __len__(self):
        if self.where == "len":
            raise self.error
        return 2

    def __getitem__(self, index):
        if self.where == "getitem":
            raise self.error
        return 1.0


@pytest.mark.parametrize("solutions, values, times", [
    ([([1.0, 0, 1], datetime.timedelta(milliseconds=3))], [[1.0, 0.0, 1.0]], [3.0]),
    ((([0, 1], 1.5), [[1, 1], 0.25]), [[0.0, 1.0], [1.0, 1.0]], [1500.0, 250.0]),
    ([], [], []),
])
def test_custom_response(testing, solutions, values, times):
    response = Response(solutions)
    got_values, got_times, response_ms, execution_ms, same = testing.read_custom_response(response)
    assert (got_values, got_times, response_ms, execution_ms) == (values, times, 2000.0, 500.0)
    assert same is response


ROW = [0.0, 1.0, 3.0, -2.0, 1.0]


@pytest.mark.parametrize("make_row", [
    lambda: np.array(ROW),
    lambda: np.array(ROW, dtype=np.float32),
    lambda: np.array(ROW, dtype=np.int8),
    lambda: np.array(ROW, dtype=np.int64),
    lambda: np.array(ROW, dtype=">f8"),  # not in the machine's byte order: read item by item
    lambda: np.array([ROW, ROW])[:, ::-1][0][::-1],  # a strided view
    lambda: np.array(ROW, dtype=object),
    lambda: tuple(ROW),
    lambda: [0, 1.0, np.float64(3.0), -2, True],
], ids=["float64", "float32", "int8", "int64", "big-endian", "strided", "object", "tuple", "mixed"])
def test_values_as_numpy_rows_or_sequences_read_as_their_floats(testing, make_row):
    got_values, _, _, _, _ = testing.read_custom_response(Response([(make_row(), 1.0)]))
    assert got_values == [ROW]


@pytest.mark.parametrize("dtype, values", [
    (np.bool_, [True, False, True]),
    (np.uint16, [0, 65535, 7]),
    (np.int32, [-(2**31), 2**31 - 1, 0]),
    (np.uint64, [2**64 - 1, 0, 2**53 + 1]),
])
def test_numpy_rows_give_what_float_gives_each_item(testing, dtype, values):
    row = np.array(values, dtype=dtype)
    got_values, _, _, _, _ = testing.read_custom_response(Response([(row, 1.0)]))
    assert got_values == [[float(item) for item in row]]


@pytest.mark.parametrize("row", [np.zeros((2, 2)), np.array(["a", "b"])], ids=["2-d", "text"])
def test_numpy_rows_that_are_no_numbers_are_of_the_wrong_form(testing, row):
    with pytest.raises(TypeError, match=r"^the return type of Response\._solutions\(\)"):
        testing.read_custom_response(Response([(row, 1.0)]))


@pytest.mark.parametrize("response, message", [
    (Response([([1.0], 2)]), "the return type of Response._solutions() must be list[tuple[list[float], datetime.timedelta]]"),
    (Response("solutions"), "the return type of Response._solutions() must be list[tuple[list[float], datetime.timedelta]]"),
    (Response([([1.0], 1.0, 2.0)]), "the return type of Response._solutions() must be list[tuple[list[float], datetime.timedelta]]"),
    (Response([(["a"], 1.0)]), "the return type of Response._solutions() must be list[tuple[list[float], datetime.timedelta]]"),
    (Response([], response_time=3), "the return type of Response._response_time() must be datetime.timedelta"),
    (Response([], execution_time=None), "the return type of Response._execution_time() must be datetime.timedelta"),
    (Outer.Response([], execution_time=1), "the return type of Outer.Response._execution_time() must be datetime.timedelta"),
    # Times that no timedelta holds.
    (Response([([1.0], float("nan"))]), "the return type of Response._solutions() must be list[tuple[list[float], datetime.timedelta]]"),
    (Response([([1.0], 1e300)]), "the return type of Response._solutions() must be list[tuple[list[float], datetime.timedelta]]"),
    (Response([([1.0], datetime.timedelta.max)]),
     "the return type of Response._solutions() must be list[tuple[list[float], datetime.timedelta]]"),
    (Response([], response_time=-1e17), "the return type of Response._response_time() must be datetime.timedelta"),
    (Response([], execution_time=float("inf")), "the return type of Response._execution_time() must be datetime.timedelta"),
    # A list of values longer than there are variable ids.
    (Response([(Claiming(10**18), 1.0)]),
     "the return type of Response._solutions() must be list[tuple[list[float], datetime.timedelta]]"),
])
def test_custom_response_of_the_wrong_form(testing, response, message):
    with pytest.raises(TypeError) as failure:
        testing.read_custom_response(response)
    assert str(failure.value) == message


def test_the_largest_times_that_pass(testing):
    just_below = datetime.timedelta(days=999999998, hours=23)
    _, times, response_ms, _, _ = testing.read_custom_response(Response([([1.0], just_below)], response_time=-just_below))
    assert times == [just_below / datetime.timedelta(milliseconds=1)] and response_ms == -times[0]


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("make", [
    lambda e: [([Raising(e("from __float__"))], 1.0)],
    lambda e: [(RaisingSequence(e("from __getitem__"), "getitem"), 1.0)],
    lambda e: [(RaisingSequence(e("from __len__"), "len"), 1.0)],
    lambda e: RaisingSequence(e("from the solutions"), "getitem"),
], ids=["float", "getitem", "len", "solutions"])
def test_what_is_no_exception_passes_unchanged(testing, error, make):
    """Only a value of the wrong form is a TypeError; Ctrl-C or an exit while reading is not."""
    with pytest.raises(error) as info:
        testing.read_custom_response(Response(make(error)))
    assert str(info.value).startswith("from ")


def test_an_exception_while_reading_a_value_is_its_wrong_form(testing):
    with pytest.raises(TypeError, match=r"^the return type of Response\._solutions\(\)"):
        testing.read_custom_response(Response([([Raising(ValueError("no number"))], 1.0)]))


def test_missing_protocol_attribute(testing):
    class NoTimes:
        _solutions = []

    with pytest.raises(AttributeError):
        testing.read_custom_response(NoTimes())
