"""Validated client attributes, the masked JSON text forms of clients and the shared help texts,
on a test record that holds one attribute of every value type."""

import datetime
import pathlib

import pytest

from support.attributes import assert_refused


@pytest.fixture
def settings(testing):
    return testing.TestSettings()


@pytest.mark.parametrize("name, value, expected", [
    ("url", "https://other.example", "https://other.example"),
    ("token", "abc", "abc"),
    ("proxy", "http://proxy:3128", "http://proxy:3128"),
    ("proxy", None, None),
    ("compression", False, False),
    ("async_threshold_ms", 1500, datetime.timedelta(seconds=1, microseconds=500000)),
    ("async_threshold_ms", 0.25, datetime.timedelta(microseconds=250)),
    ("async_threshold_ms", datetime.timedelta(days=1), datetime.timedelta(days=1)),
    ("async_threshold_ms", -0.0, datetime.timedelta(0)),
    ("async_threshold_ms", None, None),
    ("num_gpus", 0, 0),
    ("num_gpus", 2**31 - 1, 2**31 - 1),
    ("num_gpus", None, None),
    ("flag", True, True),
    ("flag", None, None),
    ("write_request_data", "/tmp/request.json", pathlib.Path("/tmp/request.json")),
    ("write_request_data", b"/tmp/bytes.json", pathlib.Path("/tmp/bytes.json")),
    ("write_request_data", pathlib.Path("relative/r.json"), pathlib.Path("relative/r.json")),
    ("write_request_data", None, None),
])
def test_assignment_reads_back(settings, name, value, expected):
    setattr(settings, name, value)
    assert getattr(settings, name) == expected
    assert type(getattr(settings, name)) is type(expected)


@pytest.mark.parametrize("value", ["sparse", "SPARSE", "SpArSe", 2])
def test_enum_attribute_takes_names_and_values(testing, settings, value):
    settings.format = value
    assert settings.format == testing.TestFormat.Sparse


def test_enum_attribute_takes_members(testing, settings):
    settings.format = testing.TestFormat.Dense
    assert settings.format == testing.TestFormat.Dense


@pytest.mark.parametrize("name, value", [
    ("url", None), ("url", 1), ("token", b"bytes"), ("compression", 1), ("compression", None), ("compression", "yes"),
    ("async_threshold_ms", "10"), ("async_threshold_ms", True), ("num_gpus", 2**31), ("num_gpus", 1.0), ("num_gpus", False),
    ("flag", 0), ("write_request_data", 5), ("format", 7), ("format", 1.0),
])
def test_wrong_type_is_refused_and_changes_nothing(settings, name, value):
    assert_refused(settings, name, value, TypeError)


@pytest.mark.parametrize("name, value, message", [
    ("url", "", "url is empty"),
    ("async_threshold_ms", -1, "async_threshold_ms must be >= 0"),
    ("async_threshold_ms", datetime.timedelta(microseconds=-1), "async_threshold_ms must be >= 0"),
    ("num_gpus", -1, "num_gpus must be >= 0"),
    ("format", "sparsee", "conversion from string sparsee to enum type TestFormat failed"),
])
def test_refused_value_changes_nothing(settings, name, value, message):
    settings.num_gpus = 2
    settings.async_threshold_ms = 10
    assert_refused(settings, name, value, ValueError, message)


@pytest.mark.parametrize("name", ["url", "token", "proxy", "format"])
def test_text_without_a_utf8_form_is_refused_and_changes_nothing(settings, name):
    # A lone surrogate has no UTF-8 form: Python's own error, never a C++ cast failure.
    assert_refused(settings, name, "https://a\udc80b", UnicodeEncodeError)


def test_none_clears_a_validated_attribute(settings):
    settings.num_gpus = 3
    settings.num_gpus = None
    assert settings.num_gpus is None


def test_copy_validates_on_its_own(settings):
    settings.url = "https://first.example"
    copy = settings.copy()
    copy.url = "https://second.example"
    copy.num_gpus = 4
    assert (settings.url, settings.num_gpus) == ("https://first.example", None)
    with pytest.raises(ValueError, match="^url is empty$"):
        copy.url = ""
    assert copy.url == "https://second.example"


# --- text forms ------------------------------------------------------------------------------------

def test_text_forms_mask_secrets(settings):
    settings.token = "very-secret"
    settings.proxy = "http://puser:ppass@proxy:3128"
    settings.url = "https://uuser:upass@service.example/api"
    settings.num_gpus = 2
    text = ('{"url":"https://uuser:***@service.example/api","token":"***","proxy":"http://puser:***@proxy:3128",'
            '"compression":true,"parameters":{"num_gpus":2}}')
    assert str(settings) == text
    assert repr(settings) == f"TestSettings({text})"
    assert "secret" not in str(settings) and "pass" not in repr(settings)


def test_empty_token_shows_as_it_is(settings):
    assert '"token":""' in str(settings)
    assert '"proxy":null' in str(settings)


@pytest.mark.parametrize("value, shown", [
    ({"token": "x"}, {"token": "***"}),
    ({"Token": 5}, {"Token": "***"}),
    ({"TOKEN": {"a": 1}}, {"TOKEN": "***"}),
    ({"token": ""}, {"token": ""}),
    ({"token": None}, {"token": None}),
    ({"list": [{"token": "x"}, [[{"token": "y"}]], "token"]}, {"list": [{"token": "***"}, [[{"token": "***"}]], "token"]}),
    ({"proxy": "u:p@host"}, {"proxy": "u:***@host"}),
    ({"PROXY": "http://host:1"}, {"PROXY": "http://host:1"}),
    ({"proxy": None, "url": 3}, {"proxy": None, "url": 3}),
    ({"inner": {"url": "https://a:b@c"}}, {"inner": {"url": "https://a:***@c"}}),
])
def test_masking(testing, value, shown):
    import json
    assert json.loads(testing.json_mask(value)) == shown


class Printer:
    """Records the calls that IPython's pretty printer would get."""

    def __init__(self):
        self.calls = []

    def text(self, s):
        self.calls.append(("text", s))

    def breakable(self, sep=" "):
        self.calls.append(("breakable", sep))

    def group(self, indent, open_text, close_text):
        self.calls.append(("group", indent, open_text, close_text))
        printer = self

        class Group:
            def __enter__(self):
                printer.calls.append(("enter",))

            def __exit__(self, *args):
                printer.calls.append(("exit",) + args)

        return Group()


def test_repr_pretty_lays_out_member_lines(settings):
    settings.token = "t"
    printer = Printer()
    assert settings._repr_pretty_(printer, False) is None
    assert printer.calls == [
        ("group", 4, "TestSettings({", "})"), ("enter",), ("breakable", ""),
        ("text", '"url": "https://example.com",'), ("breakable", " "), ("text", '"token": "***",'),
        ("breakable", " "), ("text", '"proxy": null,'), ("breakable", " "), ("text", '"compression": true,'),
        ("breakable", " "), ("text", '"parameters": {}'), ("breakable", ""), ("exit", None, None, None),
    ]


def test_repr_pretty_on_a_cycle(settings):
    printer = Printer()
    settings._repr_pretty_(printer, True)
    assert printer.calls == [("text", "TestSettings(...)")]


@pytest.mark.parametrize("name, json_text, calls", [
    ("", "{}", [("group", 4, "{", "}"), ("enter",), ("breakable", ""), ("breakable", ""), ("exit", None, None, None)]),
    ("R", '{\n    "a": {\n        "b": 1\n    }\n}',
     [("group", 4, "R({", "})"), ("enter",), ("breakable", ""), ("text", '"a": {'), ("breakable", " "), ("text", '    "b": 1'),
      ("breakable", " "), ("text", "}"), ("breakable", ""), ("exit", None, None, None)]),
])
def test_repr_pretty_json(testing, name, json_text, calls):
    printer = Printer()
    testing.repr_pretty_json(printer, False, json_text, 4, name)
    assert printer.calls == calls


def test_repr_pretty_json_cycle_without_name(testing):
    printer = Printer()
    testing.repr_pretty_json(printer, True, "{}", 4, "")
    assert printer.calls == [("text", "...")]


# --- help texts --------------------------------------------------------------------------------------

def test_attribute_help(testing):
    doc = testing.TestSettings.token.__doc__
    assert doc.startswith("API token of the user.")
    assert "Its text never appears in the output of ``repr()``." in doc


def test_solve_help_lists_the_arguments_but_not_self(testing):
    doc = testing.TestSettings.solve.__doc__
    assert "Send the objective function and the constraints to the solver." in doc
    assert "objective (orvane.Poly): The objective function that the solver minimizes." in doc
    assert "dry_run (bool): When ``True``, ask the service to check the request, and return ``None``." in doc
    assert "self (" not in doc
