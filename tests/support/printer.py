"""An IPython-style pretty printer for the tests of the `_repr_pretty_` hooks."""


class RecordingPrinter:
    """An IPython-style printer that records every call, and renders as if nothing fits on a
    line: each breakable becomes a new line indented by the open groups."""

    def __init__(self):
        self.calls = []
        self.out = ""
        self.indent = 0

    def text(self, s):
        self.calls.append(("text", s))
        self.out += s

    def breakable(self, sep=" "):
        self.calls.append(("breakable", sep))
        self.out += "\n" + " " * self.indent

    def group(self, indent=0, open="", close=""):
        self.calls.append(("group", indent, open, close))
        printer = self

        class Group:
            def __enter__(self):
                printer.calls.append(("enter",))
                printer.out += open
                printer.indent += indent

            def __exit__(self, *args):
                printer.calls.append(("exit",) + args)
                printer.indent -= indent
                printer.out += close

        return Group()

    def rendered(self):
        """The one-line text of the recorded calls: every breakable written as its separator."""
        out = []
        closers = []
        for call in self.calls:
            if call[0] in ("text", "breakable"):
                out.append(call[1])
            elif call[0] == "group":
                out.append(call[2])
                closers.append(call[3])
            elif call[0] == "exit":
                out.append(closers.pop())
        return "".join(out)


def pretty_text(obj, cycle=False):
    """What `obj._repr_pretty_` prints on a RecordingPrinter."""
    printer = RecordingPrinter()
    obj._repr_pretty_(printer, cycle)
    return printer.out


def assert_json_repr_pretty(obj, name):
    """The pretty form of a client record: its JSON laid out in `name({...})`, `name(...)` for a
    cycle, and a cycle flag that is not a bool refused. Returns the text."""
    text = pretty_text(obj)
    assert text.startswith(name + "({") and text.endswith("})")
    assert pretty_text(obj, True) == name + "(...)"
    try:
        obj._repr_pretty_(RecordingPrinter(), 1)
    except TypeError:
        pass
    else:
        raise AssertionError("a cycle flag of 1 was taken")
    return text
