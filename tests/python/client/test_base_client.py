"""BaseClient with its type variables, and the reading of a custom client's response."""

import datetime
import typing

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


@pytest.mark.parametrize("response, message", [
    (Response([([1.0], 2)]), "the return type of Response._solutions() must be list[tuple[list[float], datetime.timedelta]]"),
    (Response("solutions"), "the return type of Response._solutions() must be list[tuple[list[float], datetime.timedelta]]"),
    (Response([([1.0], 1.0, 2.0)]), "the return type of Response._solutions() must be list[tuple[list[float], datetime.timedelta]]"),
    (Response([(["a"], 1.0)]), "the return type of Response._solutions() must be list[tuple[list[float], datetime.timedelta]]"),
    (Response([], response_time=3), "the return type of Response._response_time() must be datetime.timedelta"),
    (Response([], execution_time=None), "the return type of Response._execution_time() must be datetime.timedelta"),
    (Outer.Response([], execution_time=1), "the return type of Outer.Response._execution_time() must be datetime.timedelta"),
])
def test_custom_response_of_the_wrong_form(testing, response, message):
    with pytest.raises(TypeError) as failure:
        testing.read_custom_response(response)
    assert str(failure.value) == message


def test_missing_protocol_attribute(testing):
    class NoTimes:
        _solutions = []

    with pytest.raises(AttributeError):
        testing.read_custom_response(NoTimes())
