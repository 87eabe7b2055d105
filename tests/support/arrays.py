"""Operands of the array tests: numeric arrays of every accepted element type with small exact
values, and arrays as numpy object arrays of Poly objects and Python numbers, on which numpy
computes the oracle with the scalar operators."""

import numpy as np

from orvane import PolyArray

DTYPES = ["int64", "int32", "int16", "int8", "uint64", "uint32", "uint16", "uint8", "bool", "float64", "float32"]


def numbers(shape, dtype, seed=0):
    """Small values that every element type holds exactly (halves for the float types)."""
    rng = np.random.default_rng(seed)
    if dtype == "bool":
        return np.asarray(rng.random(shape) < 0.5)
    if dtype.startswith("uint"):
        return np.asarray(rng.integers(0, 6, shape)).astype(dtype)
    if dtype.startswith("int"):
        return np.asarray(rng.integers(-3, 4, shape)).astype(dtype)
    return np.asarray(rng.integers(-6, 7, shape) / 2).astype(dtype)


def objects(x):
    """A PolyArray (its elements as Poly objects) or a numeric array (Python numbers) as a numpy
    object array of the same shape."""
    if not isinstance(x, PolyArray):
        return np.asarray(x).astype(object)
    result = np.empty(x.shape, dtype=object)
    for index in np.ndindex(*x.shape):
        result[index] = x[index] if index else x.to_list()
    return result
