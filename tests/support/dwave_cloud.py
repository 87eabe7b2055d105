"""Local stand-ins for everything of the D-Wave packages that would reach the cloud.

The fixture `dwave_cloud` (and `install`, in a child interpreter) replaces the three sampler
classes of `dwave.system.samplers` and the solver listing `get_solvers` of the cloud clients, and
nothing else: sample sets, quadratic and constrained models stay real `dimod` objects. The QPU sampler is dwave-system's mock sampler on a
small Pegasus, Zephyr or Chimera graph (its first sample is the exact ground state of problems of
up to 16 qubits); the hybrid samplers answer with dimod's exact solvers. Every construction and
sampling call is recorded, and a test can make them fail or rewrite the answers."""

import types

import pytest

# The D-Wave packages take seconds to import: the functions below import them when first called,
# so that only the test processes that run the tests of the fixture pay for them.

QPU_ID = "Advantage_mock1.1;graph_id=0123456789"
HYBRID_ID = "hybrid_binary_quadratic_model_version2"
CQM_ID = "hybrid_constrained_quadratic_model_version1"

TOPOLOGIES = {
    "pegasus": ("pegasus", [4]),
    "zephyr": ("zephyr", [2, 4]),
    "chimera": ("chimera", [4, 4, 4]),
}


class Cloud:
    """What the stand-ins do and what they were asked.

    `constructed`: (sampler class name, keyword arguments) per construction.
    `calls`: (sampler class name, method, problem, keyword arguments) per sampling call.
    `solver_queries`: (cloud module, token, endpoint, proxy, filters) per solver listing."""

    def __init__(self):
        self.topology = TOPOLOGIES["pegasus"]
        self.qpu_id = QPU_ID
        self.hybrid_id = HYBRID_ID
        self.cqm_id = CQM_ID
        self.qpu_properties = {}  # added to the mock sampler's properties
        self.hybrid_properties = {"category": "hybrid"}
        self.run_time = 250.0  # microseconds, reported by the hybrid solvers
        self.solvers = [QPU_ID, HYBRID_ID, CQM_ID]  # None: get_solvers returns None
        self.construct_error = None  # raised by every sampler constructor
        self.sample_error = None  # raised by every sampling call
        self.answer = None  # applied to every sample set before it is returned
        self.constructed = []
        self.calls = []
        self.solver_queries = []

    def built(self, name):
        """The keyword arguments of every construction of the named sampler class."""
        return [kwargs for built, kwargs in self.constructed if built == name]

    def calls_of(self, name):
        return [(method, problem, kwargs) for built, method, problem, kwargs in self.calls if built == name]

    def _construct(self, name, kwargs):
        if self.construct_error is not None:
            raise self.construct_error
        self.constructed.append((name, dict(kwargs)))

    def _sampled(self, name, method, problem, kwargs, sample_set):
        self.calls.append((name, method, problem, dict(kwargs)))
        if self.sample_error is not None:
            raise self.sample_error
        return self.answer(sample_set) if self.answer is not None else sample_set


def _solver(identity):
    from dwave.cloud.solver import SolverIdentity

    return types.SimpleNamespace(identity=SolverIdentity.from_id(identity))


def _samplers(cloud):
    import dimod
    from dwave.system.testing import MockDWaveSampler

    class QpuSampler(MockDWaveSampler):
        def __init__(self, **kwargs):
            cloud._construct("DWaveSampler", kwargs)
            topology_type, shape = cloud.topology
            super().__init__(topology_type=topology_type, topology_shape=shape)
            self.properties.update(cloud.qpu_properties)
            self.solver = _solver(cloud.qpu_id)

        def _mocked(self, kwargs):
            # The mock sampler judges only these; the recorded call keeps them all.
            return {k: v for k, v in kwargs.items() if k in ("num_reads", "answer_mode")}

        def sample_qubo(self, Q, **kwargs):
            return cloud._sampled("DWaveSampler", "sample_qubo", Q, kwargs, super().sample_qubo(Q, **self._mocked(kwargs)))

        def sample_ising(self, h, J, **kwargs):
            answer = super().sample_ising(h, J, **self._mocked(kwargs))
            return cloud._sampled("DWaveSampler", "sample_ising", (h, J), kwargs, answer)

    class HybridSampler:
        def __init__(self, **kwargs):
            cloud._construct("LeapHybridSampler", kwargs)
            self.solver = _solver(cloud.hybrid_id)
            self.properties = dict(cloud.hybrid_properties)

        def _timed(self, sample_set):
            sample_set.info["run_time"] = cloud.run_time
            return sample_set

        def sample_qubo(self, Q, **kwargs):
            answer = self._timed(dimod.ExactSolver().sample_qubo(Q))
            return cloud._sampled("LeapHybridSampler", "sample_qubo", Q, kwargs, answer)

        def sample_ising(self, h, J, **kwargs):
            answer = self._timed(dimod.ExactSolver().sample_ising(h, J))
            return cloud._sampled("LeapHybridSampler", "sample_ising", (h, J), kwargs, answer)

    class CqmSampler:
        def __init__(self, **kwargs):
            cloud._construct("LeapHybridCQMSampler", kwargs)
            self.solver = _solver(cloud.cqm_id)
            self.properties = dict(cloud.hybrid_properties)

        def sample_cqm(self, cqm, **kwargs):
            answer = dimod.ExactCQMSolver().sample_cqm(cqm)
            answer.info["run_time"] = cloud.run_time
            return cloud._sampled("LeapHybridCQMSampler", "sample_cqm", cqm, kwargs, answer)

    return QpuSampler, HybridSampler, CqmSampler


def install(setattr_=setattr):
    """Puts the stand-ins in place with `setattr_` (a monkeypatch's, or the plain one in a child
    interpreter) and returns their Cloud."""
    import dwave.cloud.client.base
    import dwave.system.samplers

    cloud = Cloud()
    qpu, hybrid, cqm = _samplers(cloud)
    setattr_(dwave.system.samplers, "DWaveSampler", qpu)
    setattr_(dwave.system.samplers, "LeapHybridSampler", hybrid)
    setattr_(dwave.system.samplers, "LeapHybridCQMSampler", cqm)

    def get_solvers(client, refresh=False, order_by="avg_load", **filters):
        config = client.config
        cloud.solver_queries.append((type(client).__module__, config.token, config.endpoint, config.proxy, filters))
        if cloud.solvers is None:
            return None
        return [_solver(identity) for identity in cloud.solvers]

    setattr_(dwave.cloud.client.base.Client, "get_solvers", get_solvers)
    return cloud


@pytest.fixture
def dwave_cloud(monkeypatch):
    return install(monkeypatch.setattr)
