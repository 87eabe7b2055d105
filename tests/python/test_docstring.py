"""Rendering of docstring records into Google-style __doc__ texts."""

import pydoc

import orvane


def test_set_num_threads_doc():
    doc = orvane.set_num_threads.__doc__
    lines = doc.split("\n")
    assert lines[0] == "set_num_threads(num_threads: int) -> None"
    assert lines[1] == ""
    assert lines[2] == "Set the maximum number of logical cores that Orvane uses."
    assert lines[3] == ""
    args = doc.index("\nArgs:\n")
    assert doc[args:].startswith("\nArgs:\n    num_threads (int): ")
    assert doc.endswith("0 restores the default.\n")
    assert "Returns:" not in doc


def test_set_printoptions_doc_in_help():
    text = pydoc.render_doc(orvane.set_printoptions, renderer=pydoc.plaintext)
    assert "Set print options for Orvane objects (Poly, PolyArray, ConstraintList)." in text
    assert "Args:" in text
    assert "full_print (bool): If True, every item is printed regardless of the thresholds. Defaults to ``None``." in text
    assert "constraintlist_latex_threshold (int):" in text


def test_set_seed_doc():
    assert orvane.set_seed.__doc__ == (
        "set_seed(seed: int) -> None\n\n"
        "Set the seed for random number generation.\n\n"
        "Sets the seed of the module's random number generation, which affects the randomized encoding "
        "methods. It does not affect the randomness of external solvers used through the clients.\n\n"
        "Args:\n    seed (int): The seed value to set.\n"
    )


def test_overloads_render_as_admonitions(testing):
    assert testing.overloaded.__doc__ == (
        "overloaded(first: int) -> int\n"
        "overloaded(x: float, y: float) -> int\n"
        "overloaded(text: str) -> str\n"
        "\nA B\n\n"
        ".. admonition:: Overload 1.\n\n"
        "    Args:\n        * first (int): first\n\n"
        "    Returns:\n        int:\n\n"
        ".. admonition:: Overload 2.\n\n"
        "    Args:\n        * x (float)\n        * y (float)\n\n"
        "    Returns:\n        int:\n\n"
        ".. admonition:: Overload 3.\n\n"
        "    Args:\n        * text (str): text\n\n"
        "    Returns:\n        str: the text\n"
        "\nNote:\n    B note\n"
    )


def test_leading_newline_of_summary_is_dropped(testing):
    assert testing.leading_newline.__doc__.split("\n")[2] == "Starts on the second line."


def test_empty_record_gives_no_documentation(testing):
    assert testing.undocumented.__doc__ == "undocumented(value: int) -> int\n\nArgs:\n    value (int)\n\nReturns:\n    int:\n"


def test_default_without_text(testing):
    assert "    value (int): Defaults to ``3``.\n" in testing.defaulted.__doc__


def test_optional_none_shows_as_literal(testing):
    doc = testing.optional_none.__doc__
    assert doc.startswith("optional_none(value: Literal[None] = None) -> None\n")
    assert "Optional[None]" not in doc


def test_full_record_sections(testing):
    assert testing.full.__doc__ == (
        "full(value: int) -> int\n\n"
        "Full record.\n\n"
        "Longer text.\n\n"
        "Args:\n    value (int): the value\n\n"
        "Returns:\n    int: twice the value\n\n    Details of the value.\n    Second line.\n\n"
        "Raises:\n    ValueError: when negative\n    TypeError:\n\n"
        "Note:\n    A note.\n\n"
        "Example:\n    >>> full(1)\n    2\n\n"
        "Trailing text.\n"
    )


def test_alias_keeps_only_args_returns_and_raises(testing):
    doc = testing.alias.__doc__
    assert "Full record." not in doc and "Longer text." not in doc and "Note:" not in doc
    assert "value (int): the value" in doc and "int: twice the value" in doc and "ValueError: when negative" in doc


def test_return_type_override(testing):
    assert testing.typed_return.__doc__.startswith("typed_return() -> orvane.PolyArray[Dim]\n")
    assert "    orvane.PolyArray[Dim]: a number\n" in testing.typed_return.__doc__


def test_constructor_without_arguments_is_left_out(testing):
    doc = testing.DocFixture.__init__.__doc__
    assert doc == (
        "__init__(self) -> None\n__init__(self, value: int) -> None\n\n"
        "Make a fixture.\n\nArgs:\n    value (int): the value\n"
    )


def test_method_with_only_self_has_no_args(testing):
    doc = testing.DocFixture.only_self.__doc__
    assert "Args:" not in doc
    assert testing.DocFixture(2).only_self.__doc__ == doc


def test_property_renders_without_signature(testing):
    assert testing.DocFixture.value.__doc__ == "The stored value.\n\nReturns:\n    int:\n"


def test_signature_introspection_carries_the_rendered_text():
    (sig, doc, defaults), = orvane.set_seed.__nb_signature__
    assert sig == "def set_seed(seed: int) -> None"
    assert doc.startswith("Set the seed for random number generation.")
    assert defaults is None
