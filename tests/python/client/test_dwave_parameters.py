"""The parameter records of the D-Wave clients: the sixteen QPU sampling parameters with the answer
mode, and the `label` and `time_limit` of the two Leap hybrid clients; their conversions from and
to Python values and their JSON text forms."""

import datetime
import json
import math

import pytest

import orvane
from support.printer import RecordingPrinter

QPU = orvane.DWaveSamplerClient.Parameters
AnswerMode = orvane.DWaveSamplerClient.AnswerMode
LEAP = [orvane.LeapHybridSamplerClient.Parameters, orvane.LeapHybridCQMSamplerClient.Parameters]

# (name, value set, value read back, JSON value)
QPU_VALUES = [
    ("anneal_offsets", [0.5, -1], [0.5, -1.0], [0.5, -1.0]),
    ("anneal_schedule", [(0, 0), [20.0, 1]], [(0.0, 0.0), (20.0, 1.0)], [[0.0, 0.0], [20.0, 1.0]]),
    ("annealing_time", 20.5, 20.5, 20.5),
    ("answer_mode", "raw", AnswerMode.raw, "raw"),
    ("auto_scale", False, False, False),
    ("fast_anneal", True, True, True),
    ("flux_biases", (1.5,), [1.5], [1.5]),
    ("flux_drift_compensation", True, True, True),
    ("h_gain_schedule", [(0.0, 1.0)], [(0.0, 1.0)], [[0.0, 1.0]]),
    ("initial_state", {3: 1, 1: -1}, {1: -1, 3: 1}, {"1": -1, "3": 1}),
    ("label", "problem é", "problem é", "problem é"),
    ("num_reads", 100, 100, 100),
    ("programming_thermalization", 1000, 1000.0, 1000.0),
    ("readout_thermalization", 0.25, 0.25, 0.25),
    ("reduce_intersample_correlation", False, False, False),
    ("reinitialize_state", True, True, True),
]


def test_new_records_hold_nothing():
    p = QPU()
    assert str(p) == "{}"
    assert repr(p) == "DWaveSamplerClient.Parameters({})"
    assert all(getattr(p, name) is None for name, *_ in QPU_VALUES)
    for cls in LEAP:
        q = cls()
        assert (q.label, q.time_limit, str(q)) == (None, None, "{}")
    assert repr(orvane.LeapHybridSamplerClient.Parameters()) == "LeapHybridSamplerClient.Parameters({})"
    assert repr(orvane.LeapHybridCQMSamplerClient.Parameters()) == "LeapHybridCQMSamplerClient.Parameters({})"


@pytest.mark.parametrize("name, given, read, written", QPU_VALUES)
def test_each_qpu_parameter_reads_back_and_writes_its_json(name, given, read, written):
    p = QPU()
    setattr(p, name, given)
    assert getattr(p, name) == read
    assert type(getattr(p, name)) is type(read)
    assert json.loads(str(p)) == {name: written}
    setattr(p, name, None)
    assert getattr(p, name) is None
    assert str(p) == "{}"


def test_members_are_written_in_alphabetical_order_without_whitespace():
    p = QPU()
    for name, given, _, _ in reversed(QPU_VALUES):
        setattr(p, name, given)
    text = str(p)
    assert list(json.loads(text)) == sorted(name for name, *_ in QPU_VALUES)
    assert " " not in text.replace("problem é", "")
    p = QPU()
    p.num_reads = 100
    p.answer_mode = "raw"
    assert str(p) == '{"answer_mode":"raw","num_reads":100}'


@pytest.mark.parametrize("given, microseconds", [
    (datetime.timedelta(days=1), 8.64e10),
    (datetime.timedelta(microseconds=20), 20.0),
    (datetime.timedelta(seconds=-1, microseconds=5), -999995.0),
    (datetime.timedelta.min, float(-86399999913600 * 10**6)),
    (20.5, 20.5),
    (3, 3.0),
])
@pytest.mark.parametrize("name", ["annealing_time", "programming_thermalization", "readout_thermalization"])
def test_times_are_microseconds(name, given, microseconds):
    p = QPU()
    setattr(p, name, given)
    assert getattr(p, name) == microseconds


def test_time_properties_carry_their_help():
    doc = QPU.annealing_time.__doc__
    assert doc.startswith("The value in microseconds. Fractional values are preserved.")


def test_answer_mode_names():
    p = QPU()
    p.answer_mode = "RAW"
    assert p.answer_mode is AnswerMode.raw
    p.answer_mode = AnswerMode.histogram
    assert p.answer_mode is AnswerMode.histogram
    with pytest.raises(ValueError, match="^conversion from string raw  to enum type DWaveSamplerClientAnswerMode failed$"):
        p.answer_mode = "raw "
    assert p.answer_mode is AnswerMode.histogram
    assert (str(AnswerMode.raw), repr(AnswerMode.raw)) == ("raw", "DWaveSamplerClientAnswerMode.raw")
    assert (AnswerMode.histogram.value, AnswerMode.raw.value) == (0, 1)


@pytest.mark.parametrize("name, refused", [
    ("auto_scale", 1),
    ("auto_scale", "yes"),
    ("num_reads", 2**31),
    ("num_reads", 1.5),
    ("initial_state", {1: 2**31}),
    ("initial_state", [(1, 1)]),
    ("anneal_offsets", "12"),
    ("anneal_offsets", [1.0, "x"]),
    ("anneal_schedule", [(0.0, 1.0, 2.0)]),
    ("anneal_schedule", [0.0, 1.0]),
    ("annealing_time", "20"),
    ("label", 5),
    ("answer_mode", 2),
])
def test_values_of_the_wrong_form_are_refused_and_change_nothing(name, refused):
    p = QPU()
    kept = dict(QPU_VALUES_BY_NAME)[name]
    setattr(p, name, kept)
    before = str(p)
    with pytest.raises(TypeError):
        setattr(p, name, refused)
    assert str(p) == before


QPU_VALUES_BY_NAME = [(name, given) for name, given, _, _ in QPU_VALUES]


def test_empty_sequences_are_set_values():
    p = QPU()
    p.anneal_offsets = []
    assert p.anneal_offsets == []
    assert str(p) == '{"anneal_offsets":[]}'


def test_reads_are_copies():
    p = QPU()
    p.flux_biases = [1.0]
    p.flux_biases.append(2.0)
    p.initial_state = {0: 1}
    p.initial_state[5] = 1
    assert (p.flux_biases, p.initial_state) == ([1.0], {0: 1})


def test_a_value_without_json_form_fails_the_text_forms():
    p = QPU()
    p.annealing_time = math.nan
    assert math.isnan(p.annealing_time)
    with pytest.raises(RuntimeError, match="^write JSON error: "):
        str(p)


def test_pretty_form():
    p = QPU()
    p.num_reads = 10
    printer = RecordingPrinter()
    p._repr_pretty_(printer, False)
    assert printer.out.startswith("DWaveSamplerClient.Parameters({")
    assert '"num_reads": 10' in printer.out
    cycle = RecordingPrinter()
    p._repr_pretty_(cycle, True)
    assert cycle.out == "DWaveSamplerClient.Parameters(...)"


# --- Leap hybrid parameters -------------------------------------------------------------------


@pytest.mark.parametrize("cls", LEAP)
@pytest.mark.parametrize("given, read, stored", [
    (10, datetime.timedelta(seconds=10), 10.0),
    (5.0, datetime.timedelta(seconds=5), 5.0),
    # Each part is truncated from the stored seconds, so a microsecond may be lost on the way back.
    (datetime.timedelta(minutes=2, microseconds=1), datetime.timedelta(seconds=120), 120.000001),
    (2.3, datetime.timedelta(seconds=2, microseconds=299999), 2.3),
    (1.5, datetime.timedelta(seconds=1, microseconds=500000), 1.5),
    (-1.5, datetime.timedelta(seconds=-1.5), -1.5),
    (0, datetime.timedelta(0), 0.0),
    (datetime.timedelta(days=-10**8), datetime.timedelta(days=-10**8), -8.64e12),
])
def test_time_limit_is_seconds_read_as_timedelta(cls, given, read, stored):
    p = cls()
    p.time_limit = given
    assert p.time_limit == read
    assert json.loads(str(p)) == {"time_limit": stored}


@pytest.mark.parametrize("cls", LEAP)
@pytest.mark.parametrize("refused, error, message", [
    (math.nan, ValueError, "^time_limit must be a number of seconds, not NaN$"),
    (math.inf, OverflowError, "^time_limit inf s is out of the range of datetime.timedelta$"),
    (-math.inf, OverflowError, "out of the range"),
    (1e14, OverflowError, "out of the range"),
    (-86399999913600.5, OverflowError, "out of the range"),
    ("5", TypeError, None),
    ([5], TypeError, None),
])
def test_time_limit_out_of_range_keeps_the_old_value(cls, refused, error, message):
    p = cls()
    p.time_limit = 7
    with pytest.raises(error, match=message):
        p.time_limit = refused
    assert p.time_limit == datetime.timedelta(seconds=7)
    assert str(p) == '{"time_limit":7.0}'


@pytest.mark.parametrize("cls", LEAP)
def test_label(cls):
    p = cls()
    p.label = ""
    assert p.label == ""
    assert str(p) == '{"label":""}'
    p.label = "run"
    p.time_limit = 5
    assert str(p) == '{"label":"run","time_limit":5.0}'
    with pytest.raises(TypeError):
        p.label = 5
    assert p.label == "run"
    p.label = None
    assert (p.label, str(p)) == (None, '{"time_limit":5.0}')
    p.time_limit = None
    assert (p.time_limit, str(p)) == (None, "{}")


def test_time_limit_setter_carries_its_help():
    setter = orvane.LeapHybridSamplerClient.Parameters.time_limit.fset
    assert setter.__doc__.startswith("time_limit(self, value: float | datetime.timedelta | None, /) -> None")
    assert "A value in seconds, or a `datetime.timedelta`." in setter.__doc__
