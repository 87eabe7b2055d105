"""Finishes the type stub that nanobind's generator writes from the module (module/CMakeLists.txt):
it turns the signatures the module shows into what type checkers read from them.

The signatures name bare generic classes (`list`, `ndarray`, `PolyArray`, `Result`), defaults of None
on parameters that do not say they take None, invariant `dict` parameters that the functions only
read, returns whose type depends on a value (an einsum's subscripts, a reduction's axis, the number
of integer indices) and the enumeration names in their canonical spelling only, although the run
time reads them without regard to case. The rewrites below apply to the signature lines of the stub
(never to its docstrings), each rule to the entries its qualified name matches.

Usage: python finish_stub.py GENERATED_STUB OUTPUT_STUB
"""

import re
import sys

# Bare generic classes, parameterised: the checkers otherwise take their arguments as unknown.
BARE_GENERICS = [
    (r"(?<![\w.])list\b(?![\[(])", "list[Any]"),
    (r"(?<![\w.])tuple\b(?![\[(])", "tuple[Any, ...]"),
    (r"(?<![\w.])dict\b(?![\[(])", "dict[Any, Any]"),
    (r"\bnumpy\.ndarray\b(?!\[)", "NDArray[Any]"),
    (r"\bnumpy\.typing\.NDArray\b(?!\[)", "NDArray[Any]"),
    (r"(?<![\w.])NDArray\b(?!\[)", "NDArray[Any]"),
    (r"\bos\.PathLike\b(?!\[)", "os.PathLike[str]"),
    (r"(?<![\w.])PolyArray\b(?![\[.])", "PolyArray[Dim]"),
    (r"(?<![\w.])PolyArray\.Iterator\b(?!\[)", "PolyArray.Iterator[Dim]"),
    (r"(?<![\w.])Result\b(?![\[.])", "Result[Any]"),
    (r"(?<![\w.])Iterable\b(?!\[)", "Iterable[Any]"),
]

# Returns whose type depends on a value. The practice of typeshed: a union with Any where one type
# is the usual one (a scalar einsum; an element picked by integers), Any where none is.
VALUE_DEPENDENT = "Poly | PolyArray[Dim]"
VALUE_DEPENDENT_RETURNS = {
    "einsum": "Poly | Any",
    "matmul": "Any",
    "dot": "Any",
    "PolyArray.__matmul__": "Any",
    "PolyArray.__rmatmul__": "Any",
    "PolyArray.sum": "PolyArray[Dim] | Any",
    "sum": "PolyArray[Dim] | Any",
    "PolyArray.Iterator.__next__": "Poly | Any",
}

# A dry run's result is a result of its client as well.
REPLACEMENTS = {
    "solve": [("client: BaseClient | CustomClientProtocol, *, dry_run: Literal[True]",
               "client: _BaseClient, *, dry_run: Literal[True]"),
              ("-> Result[Any]:", "-> Result[_BaseClient]:")],
}

# Overloads put before an entry's own signature (which becomes the last overload), made from its
# finished signature, one a line.
PARALLEL_CLIENTS = "client: BaseClient | CustomClientProtocol | Sequence[BaseClient | CustomClientProtocol],"
OVERLOADS_BEFORE = {
    # An index of integers only picks an element when there is one per axis, which the type of an
    # array does not tell. A tuple of integers usually names every axis: the element, or Any. A
    # single integer picks a row of a matrix as often as an element of a vector: Any, so that
    # neither `x[3] + 1` nor `q[t].sum()` is refused.
    "PolyArray.__getitem__": lambda signature: ("def __getitem__(self, arg: tuple[int, ...]) -> Poly | Any: ...\n"
                                                "def __getitem__(self, arg: int) -> Any: ..."),
    # One client for every model: each result is a result of that client.
    "parallel_solve": lambda signature: signature.replace(PARALLEL_CLIENTS, "client: _BaseClient,").replace(
        "-> list[Result[Any] | None]:", "-> list[Result[_BaseClient] | None]: ..."),
}

# Enumeration names: the run time compares them without regard to case; the stub admits the
# canonical and the lower-case spelling.
LITERAL = re.compile(r"Literal\[((?:'[A-Za-z0-9_]+'(?:, )?)+)\]")

# Read-only mappings that the functions take: Mapping instead of dict, with str keys and values
# for the enumeration names (a dict built beforehand has str keys and values). Mapping's key type
# is invariant, so each kind of key is a Mapping of its own.
DEGREE_TABLE = (r"dict\[Literal\['Binary', 'Ising', 'Integer', 'Real'\] \| VariableType, "
                r"Literal\['Zero', 'Linear', 'Quadratic', 'Cubic', 'Quartic', 'HighOrder'\] \| Degree \| int\]")
DEGREE_MAPPING = ("Mapping[str, str | Degree | int] | Mapping[VariableType, str | Degree | int] | "
                  "Mapping[str | VariableType, str | Degree | int]")

# Result properties whose type depends on the client of the result: each becomes a descriptor
# whose overloads name, per client class, what the property gives. Both give None where the result
# holds nothing (a dry run, a trivial model); a custom client's result is the object its `solve`
# returned. The module's own client classes and what they give are checked by the typing test.
CLIENT_RESULTS = {
    "VelkorClient": "VelkorClient.Result", "KestraneClient": "KestraneClient.Result",
    "DWaveSamplerClient": "dimod.sampleset.SampleSet", "LeapHybridSamplerClient": "dimod.sampleset.SampleSet",
    "LeapHybridCQMSamplerClient": "dimod.sampleset.SampleSet", "FujitsuDA4Client": "FujitsuDA4Client.Result",
    "ToshibaSQBM2Client": "ToshibaSQBM2Client.Result", "GurobiClient": "GurobiClient.Result",
    "HitachiClient": "HitachiClient.Result",
}
EMBEDDING_CLIENTS = ("DWaveSamplerClient", "HitachiClient")


def descriptor(name, per_client, otherwise):
    """The lines of a descriptor class `name` that gives per_client[client] for a Result[client],
    `otherwise` for any other result, and the property object itself through the class."""
    lines = [f"class {name}:"]
    overloads = [("None", "property")] + [(f"Result[{client}]", given) for client, given in per_client.items()]
    for instance, given in overloads + [("Result[Any]", otherwise)]:
        lines += ["    @overload",
                  f"    def __get__(self, instance: {instance}, owner: type[Any] | None = None) -> {given}: ..."]
    return lines


DESCRIPTOR_PROPERTIES = {
    "Result.embedding": descriptor(
        "_EmbeddingDescriptor",
        {client: "Result.GraphConversion | None" if client in EMBEDDING_CLIENTS else "None"
         for client in CLIENT_RESULTS},
        "Result.GraphConversion | None") + ["", "embedding: ClassVar[_EmbeddingDescriptor]"],
    "Result.client_result": descriptor(
        "_ClientResultDescriptor", {client: given + " | None" for client, given in CLIENT_RESULTS.items()},
        "Any") + ["", "client_result: ClassVar[_ClientResultDescriptor]"],
}


def lower_case_names(match):
    names = re.findall(r"'([A-Za-z0-9_]+)'", match[1])
    names += [name.lower() for name in names if name.lower() not in names]
    return "Literal[" + ", ".join(f"'{name}'" for name in names) + "]"


def finish_signature(line, qualname, applied):
    """The rewritten signature line of the entry `qualname`; the names of the rules of single
    entries that it applies are added to `applied`."""
    head, sep, rest = line.partition("(")
    if not sep:  # an attribute: name: type = value
        name, colon, annotation = line.partition(": ")
        for pattern, replacement in BARE_GENERICS:
            annotation = re.sub(pattern, replacement, annotation)
        return name + colon + annotation
    for pattern, replacement in BARE_GENERICS:
        rest = re.sub(pattern, replacement, rest)
    # A default of None on a parameter that does not say it takes None.
    rest = re.sub(r": ([\w.\[\], ]+?) = None\b", lambda m: m[0] if "None" in m[1] else f": {m[1]} | None = None", rest)
    rest = re.sub(r"\bNone \| None\b", "None", rest)
    rest, count = re.subn(DEGREE_TABLE, DEGREE_MAPPING, rest)
    if count:
        applied.add("degree table")
    rest = LITERAL.sub(lower_case_names, rest)
    for old, new in REPLACEMENTS.get(qualname, []):
        if old in rest:
            rest = rest.replace(old, new)
            applied.add(old)
    returns = VALUE_DEPENDENT_RETURNS.get(qualname)
    if returns and re.search(rf"-> {re.escape(VALUE_DEPENDENT)}:( \.\.\.)?$", rest):
        rest = rest.replace("-> " + VALUE_DEPENDENT, "-> " + returns)
        applied.add(qualname)
    return head + sep + rest


def finish(text):
    """The finished stub; fails when a rule of single entries finds nothing to rewrite (the module's
    signatures changed under it)."""
    applied = set()
    out = []
    scopes = []  # (indent, class name) of the classes around the current line
    in_docstring = False
    pending_decorators = []
    dedent_docstring = False
    for line in text.split("\n"):
        stripped = line.strip()
        indent = len(line) - len(line.lstrip())
        if dedent_docstring and (in_docstring or stripped.startswith('"""')):
            line = line[4:]  # the docstring of an attribute stands at the attribute's indentation
        if in_docstring:
            out.append(line)
            in_docstring = stripped.count('"""') % 2 == 0
            dedent_docstring = dedent_docstring and in_docstring
            continue
        if stripped.startswith(('"""', 'r"""')):
            out.append(line)
            in_docstring = stripped.count('"""') == 1
            dedent_docstring = dedent_docstring and in_docstring
            continue
        if not stripped or stripped.startswith("#"):
            out.append(line)
            continue
        while scopes and scopes[-1][0] >= indent:
            scopes.pop()
        found = re.match(r"(?:class|def) (\w+)|(\w+): ", stripped)
        if stripped.startswith("@"):
            pending_decorators.append(line)
            continue
        name = found and (found[1] or found[2])
        qualname = ".".join([scope for _, scope in scopes] + [name]) if name else ""
        if stripped.startswith("class "):
            out.extend(pending_decorators)
            pending_decorators = []
            out.append(line)
            scopes.append((indent, name))
            continue
        if qualname in DESCRIPTOR_PROPERTIES and "@property" in "".join(pending_decorators):
            # The property's getter becomes a descriptor that knows the client; its docstring follows.
            pending_decorators = []
            applied.add(qualname)
            out.extend(" " * indent + descriptor_line if descriptor_line else ""
                       for descriptor_line in DESCRIPTOR_PROPERTIES[qualname])
            dedent_docstring = True
            continue
        if stripped.startswith("def ") or found:
            signature = finish_signature(stripped, qualname, applied)
            if qualname in OVERLOADS_BEFORE and not pending_decorators:
                overloads = OVERLOADS_BEFORE[qualname](signature).split("\n")
                if all(o.endswith(": ...") and o != signature for o in overloads):
                    for overload in overloads:
                        out.extend([" " * indent + "@overload", " " * indent + overload, ""])
                    pending_decorators = [" " * indent + "@overload"]
                    applied.add(qualname)
            line = " " * indent + signature
        out.extend(pending_decorators)
        pending_decorators = []
        out.append(line)
    rules = {"degree table", *VALUE_DEPENDENT_RETURNS, *OVERLOADS_BEFORE, *DESCRIPTOR_PROPERTIES}
    rules.update(old for replacements in REPLACEMENTS.values() for old, _ in replacements)
    if rules - applied:
        raise SystemExit(f"finish_stub.py: no entry of the stub to rewrite for {sorted(rules - applied)}")
    text = "\n".join(out)
    # The names the rewrites use, imported with the generator's own imports from typing.
    imported = re.search(r"^from typing import \(\n(.*?)\n\)", text, re.M | re.S)
    names = sorted(set(re.findall(r"\w+", imported[1])) | {"Any", "ClassVar", "overload"})
    return text[:imported.start(1)] + ",\n".join("    " + name for name in names) + text[imported.end(1):]


def main(generated, output):
    with open(generated, encoding="utf-8") as file:
        text = file.read()
    with open(output, "w", encoding="utf-8") as file:
        file.write(finish(text))


if __name__ == "__main__":
    main(*sys.argv[1:])
