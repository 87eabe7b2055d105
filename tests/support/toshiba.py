"""The Toshiba SQBM+ service on the mock HTTPS service: its paths and answers, and the decoding of
an HDF5 request body back into the polynomial it holds (for brute-force answers)."""

import io
import itertools

import h5py
import numpy as np

from support.mock_https import Reply

VERSION = "/version"
HEALTH = "/healthcheck"


def solver_path(kind="qubo"):
    return f"/solver/{kind}"


def answer_of(result, value=0.0, others=(), time=0.5, **more):
    """An answer whose own run has `result`, with further runs given as (result, value) pairs."""
    answer = {"id": "job-1", "time": time, "wait": 0.25, "message": "ok", "value": value, "result": list(result),
              "param": {"steps": 10}, "count": 1, "runs": 1 + len(others),
              "others": [{"value": v, "result": list(r), "param": {}, "count": 1} for r, v in others]}
    answer.update(more)
    return answer


def script(mock, *answers, kind="qubo", version=None):
    """The health answer, the answers of the solve requests in order, and (when given) the version."""
    mock.reply("GET", HEALTH, Reply(json={}))
    if version is not None:
        mock.reply("GET", VERSION, Reply(json={"version": version}))
    mock.reply("POST", solver_path(kind), *[a if isinstance(a, Reply) else Reply(json=a) for a in answers])


def qubo_of(body):
    """{(i,): c, (i, j): c} of the "/qubo" group of an HDF5 body, dense or CSR, as it lies there."""
    terms = {}
    with h5py.File(io.BytesIO(body), "r") as f:
        group = f["qubo"]
        data = group["data"][()]
        if group["data"].attrs["format"] == "dense":
            rows = [(r, c, data[r, c]) for r in range(data.shape[0]) for c in range(data.shape[1]) if data[r, c] != 0]
        else:
            indptr, indices = group["indptr"][()], group["indices"][()]
            rows = [(r, int(indices[k]), data[k]) for r in range(len(indptr) - 1) for k in range(indptr[r], indptr[r + 1])]
    for r, c, v in rows:
        terms[(r,) if r == c else (c, r)] = float(v)
    return terms


def brute_force_qubo(terms):
    """(least value, a minimising assignment as a list of 0/1 by index) of a QUBO's terms."""
    n = 1 + max((i for key in terms for i in key), default=-1)
    best = None
    for point in itertools.product((0, 1), repeat=n):
        value = sum(c * np.prod([point[i] for i in key]) for key, c in terms.items())
        if best is None or value < best[0]:
            best = (value, list(point))
    return best
