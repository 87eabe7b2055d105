"""The maker's two services on the mock HTTPS service, Velkor (VelkorClient) and the older Kestrane
(KestraneClient), behind one interface, for the tests of what their clients share: the protocol of
the solve requests and jobs, and `solve` through either client."""

import warnings
from dataclasses import dataclass
from types import ModuleType
from typing import Callable

import orvane
from support import kestrane, velkor
from support.mock_https import Reply


@dataclass(frozen=True)
class Service:
    name: str
    client_class: type
    module: ModuleType         # support.velkor or support.kestrane: paths, answers and scripts
    go_async: Callable         # (client, run time in ms) -> None: a solve goes as a job of that run time
    go_sync: Callable          # (client) -> None: a solve goes as one request
    execution_ms: Callable     # an answer -> its execution time in ms

    @property
    def HEALTH(self):
        return self.module.HEALTH

    @property
    def SYNC(self):
        return self.module.SYNC

    @property
    def ASYNC(self):
        return self.module.ASYNC

    @property
    def JOB(self):
        return self.module.JOB

    @property
    def RESULT(self):
        return self.module.RESULT

    def client(self, mock, path="", token="secret"):
        """A client of the service at the mock's URL and `path`. The Velkor client sends sparse
        objectives, so that it never asks the service's version for the dense form."""
        client = self.client_class(token, mock.url + path)
        if self.client_class is orvane.VelkorClient:
            client.objective_format = "Sparse"
        return client

    def answer_of(self, rows, stamps=None):
        """A result with one solution per row of variable values."""
        return self.module.answer_of(rows, stamps)

    def script(self, mock, *answers, path=""):
        """The health answer and the answers of the synchronous solve requests, in order."""
        mock.reply("GET", path + self.HEALTH, self.module.health())
        mock.reply("POST", path + self.SYNC, *[a if isinstance(a, Reply) else Reply(json=a) for a in answers])

    def script_async(self, mock, *polls, submission=None):
        """The health answer, the job submission and the answers of the polls, in order."""
        self.module.script_async(mock, *polls, submission=submission)

    def posts(self, mock, path=""):
        """The synchronous solve requests received."""
        return mock.requests("POST", path + self.SYNC)


def _velkor_async(client, run_time_ms=1):
    client.parameters.time_limit_ms = run_time_ms
    client.async_threshold_ms = 0


def _velkor_sync(client):
    client.async_threshold_ms = None


def _kestrane_sync(client):
    client.async_threshold = None


VELKOR = Service("velkor", orvane.VelkorClient, velkor, _velkor_async, _velkor_sync,
                 lambda answer: answer["execution_time_ms"])
KESTRANE = Service("kestrane", orvane.KestraneClient, kestrane, kestrane.asynchronous, _kestrane_sync,
                   lambda answer: answer["execution_time"]["annealing_time"])
SERVICES = [VELKOR, KESTRANE]


def dry_runner(client, path):
    """Dry solves of `client` that write their request to `path`: returns run(*args), which gives
    the request text and the texts of the warnings."""
    client.write_request_data = path

    def run(*args):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            assert client.solve(*args, dry_run=True) is None
        return path.read_text(), [str(w.message) for w in caught]

    return run
