"""Checks of settable attributes (client settings, parameters): a refused assignment raises and
leaves the attribute as it was."""

import pytest


def assert_refused(target, name, value, error, message=None):
    """Setting `name` of `target` to `value` raises `error` (with exactly `message`, when given)
    and the attribute keeps its value."""
    before = getattr(target, name)
    with pytest.raises(error) as info:
        setattr(target, name, value)
    if message:
        assert str(info.value) == message
    assert getattr(target, name) == before
