"""The Digital Annealer client's answer records: reading them from the service's JSON (with the
exact error texts), the job status, and their Python views and text forms."""

import datetime
import json

import pytest

import orvane
from support.printer import RecordingPrinter

JobStatus = orvane.FujitsuDA4Client.JobStatus


@pytest.fixture
def fj(testing):
    return testing


def solution_list(**fields):
    return {"qubo_solution": {**fields}}


# --- job status ----------------------------------------------------------------------------------

@pytest.mark.parametrize("text, status", [
    ('{"status": "Done"}', JobStatus.Done),
    ('{"status": "Running"}', JobStatus.Running),
    ('{"status": "Waiting"}', JobStatus.Waiting),
    ('{"status": "Canceled"}', JobStatus.Canceled),
    ('{"status": "Error"}', JobStatus.Error),
    ('{"status": "Deleted"}', JobStatus.Deleted),
    ('{}', JobStatus.Done),
])
def test_read_job_status(fj, text, status):
    assert fj.fujitsu_read_job_status(text) == status


@pytest.mark.parametrize("status, message", [
    ('"done"', "JSON string, done, is not convertible to FujitsuDA4ClientJobStatusEnum"),
    ('"Done "', "JSON string, Done , is not convertible to FujitsuDA4ClientJobStatusEnum"),
    ('"Cancelled"', "JSON string, Cancelled, is not convertible to FujitsuDA4ClientJobStatusEnum"),
    ('3', "std::basic_string_view<char> is not constructible from JSON integer"),
    ('null', "std::basic_string_view<char> is not constructible from JSON null"),
    ('1.5', "std::basic_string_view<char> is not constructible from JSON number"),
    ('true', "std::basic_string_view<char> is not constructible from JSON bool"),
    ('[]', "std::basic_string_view<char> is not constructible from JSON array"),
])
def test_read_job_status_refused(fj, status, message):
    with pytest.raises(RuntimeError) as failure:
        fj.fujitsu_read_job_status('{"status": %s}' % status)
    assert str(failure.value) == message


@pytest.mark.parametrize("value, name", [(0, "Done"), (3, "Canceled"), (5, "Deleted"), (7, ""), (-1, "")])
def test_job_status_json_text(fj, value, name):
    assert fj.fujitsu_job_status_json(value) == name


def test_job_status_enum():
    assert [(m.name, m.value) for m in JobStatus] == [
        ("Done", 0), ("Running", 1), ("Waiting", 2), ("Canceled", 3), ("Error", 4), ("Deleted", 5)]
    assert JobStatus(3) is JobStatus.Canceled
    assert str(JobStatus.Canceled) == "Canceled"
    assert repr(JobStatus.Canceled) == "FujitsuDA4ClientJobStatusEnum.Canceled"


# --- result bodies -------------------------------------------------------------------------------

def as_dict(result):
    return json.loads(str(result))


def test_read_result_defaults(fj):
    result = fj.fujitsu_read_result('{"qubo_solution": {}}')
    assert as_dict(result) == {
        "qubo_solution": {"progress": [], "result_status": False, "solutions": [],
                          "timing": {"solve_time": 0.0, "total_elapsed_time": 0.0}},
        "status": "Done", "message": ""}


@pytest.mark.parametrize("text, status, message", [
    # Keys match exactly; a repeated member replaces the earlier one.
    ('{"Status": "Error", "statuses": "Error", "message": "m"}', "Done", "m"),
    ('{"status": "Error", "status": "Running"}', "Running", ""),
    ('{"extra": [1, {"a": null}], "message": "a", "message": "b"}', "Done", "b"),
])
def test_read_result_members(fj, text, status, message):
    result = fj.fujitsu_read_result(text)
    assert (str(result.status), result.message) == (status, message)


@pytest.mark.parametrize("timing, solve_ms", [
    ({"solve_time": "1500", "total_elapsed_time": "2000.25"}, 1500.0),
    ({"solve_time": "12ms"}, 12.0),
    ({"solve_time": "abc"}, 0.0),
    ({"solve_time": ""}, 0.0),
    ({"solve_time": "1e3"}, 1000.0),
    ({"solve_time": "+5"}, 0.0),
    ({"solve_time": " 5"}, 0.0),
    ({"other": 5}, 0.0),
])
def test_read_timing(fj, timing, solve_ms):
    result = fj.fujitsu_read_result(json.dumps(solution_list(timing=timing)))
    assert as_dict(result)["qubo_solution"]["timing"]["solve_time"] == solve_ms


def test_read_timing_both_fields(fj):
    result = fj.fujitsu_read_result(json.dumps(solution_list(timing={"solve_time": "1500", "total_elapsed_time": "2000.25"})))
    timing = result.qubo_solution.timing
    assert timing.solve_time == datetime.timedelta(milliseconds=1500)
    assert timing.total_elapsed_time == datetime.timedelta(seconds=2, microseconds=250)


@pytest.mark.parametrize("timing, message", [
    ({"solve_time": 1500}, "bad optional access"),
    ({"total_elapsed_time": None}, "bad optional access"),
    (None, "FujitsuDA4ClientSolverTiming is not constructible from JSON"),
    ([], "FujitsuDA4ClientSolverTiming is not constructible from JSON"),
])
def test_read_timing_refused(fj, timing, message):
    with pytest.raises(RuntimeError) as failure:
        fj.fujitsu_read_result(json.dumps(solution_list(timing=timing)))
    assert str(failure.value) == message


def test_read_progress(fj):
    text = json.dumps(solution_list(progress=[{"energy": -3, "penalty_energy": 0, "time": 0.25}, 5, True,
                                              {"energy": -4294967296}]))
    progress = fj.fujitsu_read_result(text).qubo_solution.progress
    assert [(p.energy, p.penalty_energy, p.time) for p in progress] == [
        (-3.0, 0.0, datetime.timedelta(seconds=0.25)), (5.0, 0.0, datetime.timedelta(0)), (1.0, 0.0, datetime.timedelta(0)),
        (-4294967296.0, 0.0, datetime.timedelta(0))]


def test_read_configuration(fj):
    text = ('{"qubo_solution": {"solutions": [{"configuration": {"0": true, "1": false, "0": false, "2": null, "3": 1, '
            '"4": 0}, "frequency": 3, "energy": 1.5}]}}')
    (solution,) = fj.fujitsu_read_result(text).qubo_solution.solutions
    # The first of two members with one name counts.
    assert solution.configuration == {"0": True, "1": False, "2": False, "3": True, "4": False}
    assert (solution.frequency, solution.energy, solution.penalty_energy) == (3, 1.5, 0.0)


@pytest.mark.parametrize("text, message", [
    ('[]', "libvek::FujitsuDA4ClientQuboResponse is not constructible from JSON array"),
    ('"x"', "libvek::FujitsuDA4ClientQuboResponse is not constructible from JSON string"),
    ('5', "libvek::FujitsuDA4ClientQuboResponse is not constructible from JSON integer"),
    ('{"qubo_solution": null}', "libvek::FujitsuDA4ClientQuboSolutionList is not constructible from JSON null"),
    ('{"qubo_solution": 1.5}', "libvek::FujitsuDA4ClientQuboSolutionList is not constructible from JSON number"),
    ('{"qubo_solution": {"solutions": null}}',
     "std::vector<libvek::FujitsuDA4ClientQuboSolution> is not constructible from JSON null"),
    ('{"qubo_solution": {"solutions": {}}}',
     "std::vector<libvek::FujitsuDA4ClientQuboSolution> is not constructible from JSON object"),
    ('{"qubo_solution": {"progress": "x"}}', "std::vector<libvek::FujitsuDA4ClientProgress> is not constructible from JSON string"),
    ('{"qubo_solution": {"progress": [[]]}}', "libvek::FujitsuDA4ClientProgress is not constructible from JSON array"),
    ('{"qubo_solution": {"progress": ["x"]}}', "libvek::FujitsuDA4ClientProgress is not constructible from JSON string"),
    ('{"qubo_solution": {"progress": [null]}}', "libvek::FujitsuDA4ClientProgress is not constructible from JSON null"),
    ('{"qubo_solution": {"progress": [{"energy": "x"}]}}', "double is not constructible from JSON string"),
    ('{"qubo_solution": {"solutions": ["x"]}}', "libvek::FujitsuDA4ClientQuboSolution is not constructible from JSON string"),
    ('{"qubo_solution": {"solutions": [{"frequency": 3000000000}]}}',
     "overflow detected: int is not constructible from JSON integer 3000000000"),
    ('{"qubo_solution": {"solutions": [{"frequency": 1.5}]}}', "int is not constructible from JSON number"),
    ('{"qubo_solution": {"solutions": [{"configuration": {"0": 2}}]}}',
     "overflow detected: bool is not constructible from JSON integer 2"),
    ('{"qubo_solution": {"solutions": [{"configuration": {"0": "x"}}]}}', "bool is not constructible from JSON string"),
    ('{"qubo_solution": {"solutions": [{"configuration": null}]}}',
     "std::unordered_map<std::basic_string<char>, bool> is not constructible from JSON null"),
    ('{"qubo_solution": {"solutions": [{"configuration": []}]}}',
     "std::unordered_map<std::basic_string<char>, bool> is not constructible from JSON array"),
    ('{"qubo_solution": {"solutions": [{"configuration": "x"}]}}',
     "std::unordered_map<std::basic_string<char>, bool> is not constructible from JSON string"),
    ('{"qubo_solution": {"result_status": 2}}', "overflow detected: bool is not constructible from JSON integer 2"),
    ('{"message": 5}', "std::basic_string<char> is not constructible from JSON integer"),
    ('{"status": "Cancelled"}', "JSON string, Cancelled, is not convertible to FujitsuDA4ClientJobStatusEnum"),
])
def test_read_result_refused(fj, text, message):
    with pytest.raises(RuntimeError) as failure:
        fj.fujitsu_read_result(text)
    assert str(failure.value) == message


@pytest.mark.parametrize("text", ["", "{", '{"a": 1,}', "NaN"])
def test_read_result_not_json(fj, text):
    with pytest.raises(RuntimeError, match="^Read JSON error: "):
        fj.fujitsu_read_result(text)


# --- job ids and error bodies --------------------------------------------------------------------

@pytest.mark.parametrize("text, job_id", [
    ('{"job_id": "abc"}', "abc"),
    ('"abc"', "abc"),
    ('{}', ""),
    ('{"job_id": "a", "job_id": "b", "jobid": "c"}', "b"),
])
def test_read_job_id(fj, text, job_id):
    assert fj.fujitsu_read_job_id(text) == job_id


@pytest.mark.parametrize("text, fields", [
    ('{"error": {"code": 401, "title": "Unauthorized", "message": "bad key"}}', (401, "Unauthorized", "bad key")),
    ('{"error": 404}', (404, "", "")),
    ('{"error": 4294967297}', (1, "", "")),
    ('{"error": -1.9}', (-1, "", "")),
    ('{"error": true}', (1, "", "")),
    ('{}', (0, "", "")),
])
def test_read_common_error(fj, text, fields):
    error = fj.fujitsu_read_common_error(text)
    assert (error.code, error.title, error.message) == fields


@pytest.mark.parametrize("text, entries", [
    ('{"message": ["text"]}', [("text", "", "", "")]),
    ('{"message": [{"message": "m", "method": "POST", "time": "t", "detail": "d"}]}', [("m", "POST", "t", "d")]),
    ('{"message": []}', []),
    ('{}', []),
])
def test_read_message(fj, text, entries):
    assert fj.fujitsu_read_message(text) == entries


@pytest.mark.parametrize("reader, text, message", [
    ("job_status", '"Canceled"', "libvek::FujitsuDA4ClientJobStatus is not constructible from JSON string"),
    ("job_status", '[]', "libvek::FujitsuDA4ClientJobStatus is not constructible from JSON array"),
    ("job_id", '[]', "libvek::FujitsuDA4ClientJobID is not constructible from JSON array"),
    ("job_id", '5', "libvek::FujitsuDA4ClientJobID is not constructible from JSON integer"),
    ("job_id", '{"job_id": 5}', "std::basic_string<char> is not constructible from JSON integer"),
    ("common_error", '[]', "libvek::FujitsuDA4ClientCommonError is not constructible from JSON array"),
    ("common_error", '{"error": "x"}', "libvek::FujitsuDA4ClientCommonError::Error is not constructible from JSON string"),
    ("common_error", '{"error": {"code": 3000000000}}', "overflow detected: int is not constructible from JSON integer 3000000000"),
    ("message", '"x"', "libvek::FujitsuDA4ClientMessage is not constructible from JSON string"),
    ("message", '{"message": "x"}', "std::vector<libvek::FujitsuDA4ClientMessage::Messages> is not constructible from JSON string"),
    ("message", '{"message": [5]}', "libvek::FujitsuDA4ClientMessage::Messages is not constructible from JSON integer"),
    ("job_list", '{"job_status_list": null}', "std::vector<libvek::FujitsuDA4ClientJobStatusInfo> is not constructible from JSON null"),
    ("job_list", '[]', "libvek::FujitsuDA4ClientJobStatusList is not constructible from JSON array"),
    ("job_list", '{"job_status_list": [5]}', "libvek::FujitsuDA4ClientJobStatusInfo is not constructible from JSON integer"),
    ("job_list", '{"job_status_list": [{"job_status": "done"}]}',
     "JSON string, done, is not convertible to FujitsuDA4ClientJobStatusEnum"),
    ("job_list", '{"job_status_list": [{"start_time": 5}]}', "std::basic_string<char> is not constructible from JSON integer"),
])
def test_reader_refuses(fj, reader, text, message):
    with pytest.raises(RuntimeError) as failure:
        getattr(fj, "fujitsu_read_" + reader)(text)
    assert str(failure.value) == message


# --- job lists -----------------------------------------------------------------------------------

def test_read_job_list(fj):
    jobs = fj.fujitsu_read_job_list(
        '{"job_status_list": [{"job_id": "a", "job_status": "Running", "start_time": "2024-05-01T12:00:00+09:00"}, "b", {}]}')
    assert [(j.job_id, j.job_status, j.start_time.isoformat() if j.job_id == "a" else None) for j in jobs] == [
        ("a", JobStatus.Running, "2024-05-01T12:00:00+09:00"), ("b", JobStatus.Done, None), ("", JobStatus.Done, None)]
    assert [str(j) for j in jobs[1:]] == ['{"job_id":"b","job_status":"Done","start_time":""}',
                                          '{"job_id":"","job_status":"Done","start_time":""}']


@pytest.mark.parametrize("text", ['{"job_status_list": []}', '{}'])
def test_read_empty_job_list(fj, text):
    assert fj.fujitsu_read_job_list(text) == []


def test_start_time_read_on_every_access(fj):
    (job,) = fj.fujitsu_read_job_list('{"job_status_list": [{"job_id": "a", "start_time": "2024-05-01T12:00:00+09:00"}]}')
    start = job.start_time
    assert start == datetime.datetime(2024, 5, 1, 12, tzinfo=datetime.timezone(datetime.timedelta(hours=9)))
    assert start.utcoffset() == datetime.timedelta(hours=9)
    assert job.start_time is not start


def test_start_time_that_does_not_parse(fj):
    (job,) = fj.fujitsu_read_job_list('{"job_status_list": [{"job_id": "a", "start_time": "2024-05-01T12:00:00.5+09:00"}]}')
    with pytest.raises(ValueError):
        job.start_time
    assert str(job) == '{"job_id":"a","job_status":"Done","start_time":"2024-05-01T12:00:00.5+09:00"}'
    assert repr(job) == 'FujitsuDA4Client.JobStatusInfo({"job_id":"a","job_status":"Done","start_time":"2024-05-01T12:00:00.5+09:00"})'


# --- views and text forms ------------------------------------------------------------------------

@pytest.fixture
def result(fj):
    return fj.fujitsu_read_result(json.dumps({
        "qubo_solution": {
            "progress": [{"energy": -1.0, "penalty_energy": 0.0, "time": 2.3},
                         {"energy": -2.0, "penalty_energy": 0.5, "time": 86401.5}],
            "result_status": True,
            "solutions": [{"energy": -2.0, "penalty_energy": 0.5, "frequency": 5, "configuration": {"0": True}}],
            "timing": {"solve_time": "1.5", "total_elapsed_time": "20"},
        },
        "status": "Deleted", "message": "ok"}))


def test_record_classes():
    client = orvane.FujitsuDA4Client
    assert client.QuboResponse is client.Result
    assert orvane.FujitsuDA3cClient.Parameters is client.Parameters
    assert orvane.FujitsuDA3cClient.Result is client.Result
    assert client.Result.__doc__.startswith("Raw response that the solver returned.")
    for name in ("Progress", "QuboSolution", "SolverTiming", "QuboSolutionList", "Result", "CommonError", "JobStatusInfo",
                 "Parameters"):
        with pytest.raises(TypeError):
            getattr(client, name)()


def test_duration_views(result):
    progress = result.qubo_solution.progress
    # Each part is truncated, never rounded.
    assert progress[0].time == datetime.timedelta(seconds=2, microseconds=299999)
    assert progress[1].time == datetime.timedelta(days=1, seconds=1, microseconds=500000)
    assert result.qubo_solution.timing.solve_time == datetime.timedelta(microseconds=1500)


def test_views_keep_their_owner(result):
    solution_list = result.qubo_solution
    first, second = solution_list.progress, solution_list.progress
    assert first is not second
    assert first[0].energy == second[0].energy
    point = solution_list.progress[1]
    del solution_list, first, second
    result = None  # noqa: F841  (the view alone keeps the record)
    assert point.energy == -2.0


def test_result_views(result):
    assert result.status is JobStatus.Deleted
    assert result.message == "ok"
    assert result.qubo_solution.result_status is True
    (solution,) = result.qubo_solution.solutions
    assert (solution.energy, solution.penalty_energy, solution.frequency, solution.configuration) == (-2.0, 0.5, 5, {"0": True})
    configuration = solution.configuration
    configuration["1"] = False
    assert solution.configuration == {"0": True}


def test_text_forms(result):
    progress = result.qubo_solution.progress[0]
    assert str(progress) == '{"energy":-1.0,"penalty_energy":0.0,"time":2.3}'
    assert repr(progress) == 'FujitsuDA4Client.Progress({"energy":-1.0,"penalty_energy":0.0,"time":2.3})'
    timing = result.qubo_solution.timing
    assert str(timing) == '{"solve_time":1.5,"total_elapsed_time":20.0}'
    assert repr(timing) == 'FujitsuDA4Client.SolverTiming({"solve_time":1.5,"total_elapsed_time":20.0})'
    solution = result.qubo_solution.solutions[0]
    assert repr(solution) == ('FujitsuDA4Client.QuboSolution({"energy":-2.0,"penalty_energy":0.5,"frequency":5,'
                              '"configuration":{"0":true}})')
    # A Result shows its response only, with the status by name.
    assert as_dict(result) == {"qubo_solution": json.loads(str(result.qubo_solution)), "status": "Deleted", "message": "ok"}
    assert repr(result) == "FujitsuDA4Client.Result(" + str(result) + ")"
    assert repr(result.qubo_solution) == "FujitsuDA4Client.QuboSolutionList(" + str(result.qubo_solution) + ")"


def test_empty_lists_render(fj):
    solution_list = fj.fujitsu_read_result('{"qubo_solution": {}}').qubo_solution
    assert (solution_list.progress, solution_list.solutions) == ([], [])
    assert str(solution_list).startswith('{"progress":[],"result_status":false,"solutions":[],')


@pytest.mark.parametrize("name", ["token", "TOKEN", "ToKeN"])
def test_configuration_secret_names_masked(fj, name):
    (solution,) = fj.fujitsu_read_result(json.dumps(
        solution_list(solutions=[{"configuration": {name: True, "proxy": True}}]))).qubo_solution.solutions
    for text in (str(solution), repr(solution)):
        assert f'"{name}":"***"' in text and '"proxy":true' in text
    printer = RecordingPrinter()
    solution._repr_pretty_(printer, False)
    assert f'"{name}": "***"' in printer.rendered()
    assert solution.configuration[name] is True


def test_common_error_text_forms(fj):
    error = fj.fujitsu_read_common_error('{"error": {"code": 401, "title": "Unauthorized", "message": "bad key"}}')
    assert str(error) == '{"code":401,"title":"Unauthorized","message":"bad key"}'
    assert repr(error) == 'FujitsuDA4Client.CommonError({"error":{"code":401,"title":"Unauthorized","message":"bad key"}})'
    printer = RecordingPrinter()
    error._repr_pretty_(printer, True)
    assert printer.calls == [("text", "FujitsuDA4Client.CommonError(...)")]


def test_repr_pretty(result):
    progress = result.qubo_solution.progress[0]
    printer = RecordingPrinter()
    progress._repr_pretty_(printer, True)
    assert printer.calls == [("text", "FujitsuDA4Client.Progress(...)")]
    printer = RecordingPrinter()
    progress._repr_pretty_(printer, False)
    texts = [call[1] for call in printer.calls if call[0] == "text"]
    assert printer.calls[0] == ("group", 4, "FujitsuDA4Client.Progress({", "})")
    assert texts == ['"energy": -1.0,', '"penalty_energy": 0.0,', '"time": 2.3']
    with pytest.raises(TypeError):
        progress._repr_pretty_(printer, 1)
    # Nested objects keep the indentation left after the cut.
    printer = RecordingPrinter()
    result.qubo_solution._repr_pretty_(printer, False)
    texts = [call[1] for call in printer.calls if call[0] == "text"]
    assert texts[:3] == ['"progress": [', '    {', '        "energy": -1.0,']


def test_non_finite_duration(fj):
    timing = fj.fujitsu_read_result(json.dumps(solution_list(timing={"solve_time": "inf"}))).qubo_solution.timing
    with pytest.raises(OverflowError):
        timing.solve_time
    with pytest.raises(RuntimeError, match="^write JSON error: nan or inf number is not allowed$"):
        str(timing)
