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
