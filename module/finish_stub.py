"""Finishes the type stub that nanobind's generator writes from the module (module/CMakeLists.txt):
it turns the signatures the module shows into what type checkers read from them.

The signatures name bare generic classes (`list`, `ndarray`, `PolyArray`, `Result`), defaults of None
on parameters that do not say they take None, invariant `dict` parameters that the functions only
read, returns whose type depends on a value (an einsum's subscripts, a reduction's axis, the number
of integer indices) and the enumeration names in their canonical spelling only, although the run
time reads them without regard to case. Numbers are typed `float`, which numpy's scalars are not to
a type checker, although the run time converts them; the client attributes that go through the
binding's own converters are typed `object`, with their type named in the docstring only. The
rewrites below apply to the signature lines of the stub (never to its docstrings), each rule to the
entries its qualified name matches.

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

# A number that a parameter takes: what the run time converts to a double, numpy's scalars among
# them (a numpy float64 is a float to the checkers, a float32 or an int64 is not).
REAL = "_Real"
REAL_ALIAS = [
    "# A number where a parameter takes one: a Python int or float, or a numpy scalar of a real type.",
    f"{REAL}: TypeAlias = float | numpy.floating[Any] | numpy.integer[Any] | numpy.bool",
]
FLOAT = re.compile(r"(?<![\w.'])float(?![\w\['])")

# Returns whose type depends on a value. The practice of typeshed: a union with Any where one type
# is the usual one (an element picked by integers), Any where none is (an einsum's subscripts decide
# between a polynomial and an array; an iterator steps through the elements of a vector and the rows
# of a matrix).
VALUE_DEPENDENT = "Poly | PolyArray[Dim]"
VALUE_DEPENDENT_RETURNS = {
    "einsum": "Any",
    "matmul": "Any",
    "dot": "Any",
    "PolyArray.__matmul__": "Any",
    "PolyArray.__rmatmul__": "Any",
    "PolyArray.sum": "PolyArray[Dim] | Any",
    "sum": "PolyArray[Dim] | Any",
    "PolyArray.Iterator.__next__": "Any",
}

# Rewrites of single entries, (old, new) in the finished signature. A dry run's result is a result
# of its client as well. A 0-dimensional array alone lists as its element. An index may be any
# integer of numpy's. The setters of a coefficient matrix convert an array of any real type. A list
# of constraints passes as a sequence of them. A domain wall over a vector is one constraint, as over
# the rows of a matrix it is a list. Gurobi's trace is typed in its docstring only.
READ_FLOAT64 = "Annotated[NDArray[numpy.float64], dict(writable=False)]"
READ_REAL = "Annotated[NDArray[numpy.floating[Any] | numpy.integer[Any] | numpy.bool], dict(writable=False)]"
REPLACEMENTS = {
    "solve": [("client: BaseClient | CustomClientProtocol, *, dry_run: Literal[True]",
               "client: _BaseClient, *, dry_run: Literal[True]"),
              ("-> Result[Any]:", "-> Result[_BaseClient]:")],
    "PolyArray.to_list": [("-> Poly | list[Any]:", "-> list[Any] | Any:")],
    "PolyArray.tolist": [("-> Poly | list[Any]:", "-> list[Any] | Any:")],
    "PolyArray.take": [("indices: int | list[int]", "indices: list[int]")],
    "PolyArray.__setitem__": [("EllipsisType | int | None, value", "EllipsisType | SupportsIndex | None, value")],
    "Matrix.quadratic": [(READ_FLOAT64, READ_REAL)],
    "Matrix.linear": [(READ_FLOAT64, READ_REAL)],
    "ConstraintList.extend": [("sequence: Sequence[Constraint]", "sequence: Sequence[Constraint] | ConstraintList")],
    "domain_wall": [("-> ConstraintList:", "-> Constraint | ConstraintList:")],
    "GurobiClient.Result.time_stamps": [("-> list[Any]:", "-> list[tuple[float, datetime.timedelta]]:")],
}

# Overloads put before an entry's own signature (which becomes the last overload), made from its
# finished signature, one a line.
PARALLEL_CLIENTS = "client: BaseClient | CustomClientProtocol | Sequence[BaseClient | CustomClientProtocol],"
OVERLOADS_BEFORE = {
    # An index of integers only picks an element when there is one per axis, which the type of an
    # array does not tell. A tuple of integers usually names every axis: the element, or Any. A
    # single integer picks a row of a matrix as often as an element of a vector: Any, so that
    # neither `x[3] + 1` nor `q[t].sum()` is refused.
    "PolyArray.__getitem__": lambda signature: (
        "def __getitem__(self, arg: tuple[SupportsIndex, ...]) -> Poly | Any: ...\n"
        "def __getitem__(self, arg: SupportsIndex) -> Any: ..."),
    # An integer taken from the flattened array is its element; taken along an axis, a slice of the
    # array, or the element of a vector.
    "PolyArray.take": lambda signature: ("def take(self, indices: int, axis: None = None) -> Poly: ...\n"
                                         "def take(self, indices: int, axis: int) -> PolyArray[Dim] | Any: ..."),
    # One client for every model: each result is a result of that client.
    "parallel_solve": lambda signature: signature.replace(PARALLEL_CLIENTS, "client: _BaseClient,").replace(
        "-> list[Result[Any] | None]:", "-> list[Result[_BaseClient] | None]: ..."),
}

# Enumeration names: the run time compares them without regard to case; the stub admits the
# canonical and the lower-case spelling where a parameter takes a name (a result gives the canonical
# one).
LITERAL = re.compile(r"Literal\[((?:'[A-Za-z0-9_]+'(?:, )?)+)\]")

# Mappings that the functions only read, by their items: a dict built beforehand with narrower keys
# or values (str keys and values for the enumeration names), and a dict display that mixes kinds of
# keys or values, both pass (a union of Mappings, whose key type is invariant, takes the first but
# leaves mypy no type for the second).
DEGREE_TABLE = (r"dict\[Literal\['Binary', 'Ising', 'Integer', 'Real'\] \| VariableType, "
                r"Literal\['Zero', 'Linear', 'Quadratic', 'Cubic', 'Quartic', 'HighOrder'\] \| Degree \| int\]")
DEGREE_ITEMS = "SupportsItems[str | VariableType, str | Degree | int]"
VARIABLE_MAPPING = re.compile(r"Mapping\[Poly, ([^\]]+)\] \| Mapping\[Variable, \1\]")

# Client attributes that the binding's converters read and write, typed `object`: the getter gives
# what its docstring names, and the setter takes what the converter of that type reads.
OBJECT_GETTER = re.compile(r"def (\w+)\(self\) -> object:$")
OBJECT_SETTER = re.compile(r"def (\w+)\(self, value: object \| None\) -> None:$")
SETTER_TYPES = {
    "str": "str",
    "int": "int",
    "str | None": "str | None",
    "bool": "bool",
    "bool | None": "bool | None",
    "int | None": "int | None",
    "float | None": "float | None",
    # Milliseconds or seconds as the attribute counts them, or a timedelta.
    "datetime.timedelta | None": "float | datetime.timedelta | None",
    "pathlib.Path | None": "str | os.PathLike[str] | None",
}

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

# The run time hashes every object of the module's classes by its identity, while a class of the
# stub that defines `__eq__` and no `__hash__` is unhashable to the checkers (a Poly could not key
# the dict of a substitution).
EQ = "def __eq__(self, arg: object, /) -> bool:"
HASH = "def __hash__(self) -> int: ..."

# What the rewrites name beyond the generator's imports.
IMPORTS = ["import pathlib", "from _typeshed import SupportsItems"]
# Modules that the signatures name by their full path. The generator imports a module by the path
# it finds importable when it runs: without dimod installed yet it writes `import dimod`, through
# which the checkers cannot see `dimod.sampleset`; the stub imports each by its full path whatever
# the build machine had.
FULL_PATH_IMPORTS = ["dimod.sampleset"]
TYPING_NAMES = {"Any", "ClassVar", "SupportsIndex", "TypeAlias", "overload"}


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
    rest, count = re.subn(DEGREE_TABLE, DEGREE_ITEMS, rest)
    if count:
        applied.add("degree table")
    rest, count = VARIABLE_MAPPING.subn(r"SupportsItems[Poly | Variable, \1]", rest)
    if count:
        applied.add("variable mapping")
    for old, new in REPLACEMENTS.get(qualname, []):
        if old in rest:
            rest = rest.replace(old, new)
            applied.add(old)
    returns = VALUE_DEPENDENT_RETURNS.get(qualname)
    if returns and re.search(rf"-> {re.escape(VALUE_DEPENDENT)}:( \.\.\.)?$", rest):
        rest = rest.replace("-> " + VALUE_DEPENDENT, "-> " + returns)
        applied.add(qualname)
    # What a parameter takes, not what a call returns: any spelling of a name, any real number.
    parameters, arrow, returned = rest.rpartition(") -> ")
    if arrow:
        parameters = LITERAL.sub(lower_case_names, parameters)
        rest = FLOAT.sub(REAL, parameters).replace(f"{REAL} | int", REAL) + arrow + returned
    return head + sep + rest


def scan(lines):
    """(kind, indent, qualified name) of each line of the stub: "doc" for the lines of a docstring,
    "blank" for empty lines and comments, "decorator", "class", or "entry" for any other line (a
    function, an attribute, an enumeration member), named with the classes around it."""
    scopes = []  # (indent, class name) of the classes around the current line
    in_docstring = False
    for line in lines:
        stripped = line.strip()
        indent = len(line) - len(line.lstrip())
        if in_docstring or stripped.startswith(('"""', 'r"""')):
            in_docstring = (stripped.count('"""') % 2 == 0) if in_docstring else (stripped.count('"""') == 1)
            yield "doc", indent, ""
            continue
        if not stripped or stripped.startswith("#"):
            yield "blank", indent, ""
            continue
        if stripped.startswith("@"):
            yield "decorator", indent, ""
            continue
        while scopes and scopes[-1][0] >= indent:
            scopes.pop()
        found = re.match(r"(?:class|def) (\w+)|(\w+)(?::| =) ", stripped)
        name = found and (found[1] or found[2])
        qualname = ".".join([scope for _, scope in scopes] + [name]) if name else ""
        if stripped.startswith("class "):
            scopes.append((indent, name))
            yield "class", indent, qualname
        else:
            yield "entry", indent, qualname


def classes_of(lines):
    """{qualified class name: (whether it is an enumeration, names defined in its body)}."""
    classes = {}
    for line, (kind, _, qualname) in zip(lines, scan(lines)):
        if kind == "class":
            classes[qualname] = ("(enum.Enum)" in line, [])
        if kind in ("class", "entry") and "." in qualname:
            classes.get(qualname.rpartition(".")[0], (False, []))[1].append(qualname.rpartition(".")[2])
    return classes


def named_type(text, qualname, classes):
    """The type that a docstring names, as the stub names it: without the module's prefix, and a
    class nested in the class of the entry `qualname` by its path from there."""
    def resolve(match):
        name = match[1]
        for scope in [qualname.split(".")[:depth] for depth in range(qualname.count("."), 0, -1)]:
            if ".".join(scope + [name]) in classes:
                return ".".join(scope + [name])
        if name not in classes:
            raise SystemExit(f"finish_stub.py: the docstring of {qualname} names an unknown class orvane.{name}")
        return name
    return re.sub(r"\borvane\.(\w+)", resolve, text)


def docstring_returns(lines, index):
    """The type that the "Returns:" section names in the docstring after the line `index`."""
    docstring = []
    for line in lines[index + 1:]:
        docstring.append(line.strip())
        if docstring[0].count('"""') == 2 or len(docstring) > 1 and line.rstrip().endswith('"""'):
            break
    found = re.search(r"^Returns:\n(.+?):(?: .*)?$", "\n".join(docstring), re.M)
    return found and found[1]


def typed_attribute(stripped, index, qualname, lines, classes):
    """The signature line of a client attribute typed `object`, with the type that its docstring
    names: the getter gives it, the setter takes what the converter of that type reads."""
    getter, setter = OBJECT_GETTER.match(stripped), OBJECT_SETTER.match(stripped)
    if not getter and not setter:
        return stripped
    named = docstring_returns(lines, index)
    if named is None:
        raise SystemExit(f"finish_stub.py: the docstring of {qualname} names no type")
    named = named_type(named, qualname, classes)
    if getter:
        return stripped.replace("-> object:", f"-> {named}:")
    if named in classes and classes[named][0]:  # an enumeration: a member, its name or its value
        names = ", ".join(f"'{member}'" for member in classes[named][1] if not member.startswith("_"))
        takes = f"Literal[{names}] | {named} | int"
    elif named in SETTER_TYPES:
        takes = SETTER_TYPES[named]
    else:
        raise SystemExit(f"finish_stub.py: no type for the setter of {qualname}, which gives {named}")
    return stripped.replace("value: object | None", f"value: {takes}")


def finish(text):
    """The finished stub; fails when a rule of single entries finds nothing to rewrite (the module's
    signatures changed under it)."""
    lines = text.split("\n")
    classes = classes_of(lines)
    applied = set()
    out = []
    pending_decorators = []
    dedent_docstring = False
    for index, (line, (kind, indent, qualname)) in enumerate(zip(lines, scan(lines))):
        stripped = line.strip()
        if kind == "doc":
            # The docstring of an attribute stands at the attribute's indentation.
            out.append(line[4:] if dedent_docstring else line)
            continue
        dedent_docstring = False
        if kind == "blank":
            out.append(line)
            continue
        if kind == "decorator":
            pending_decorators.append(line)
            continue
        if kind == "class":
            out.extend(pending_decorators)
            pending_decorators = []
            out.append(line)
            continue
        if qualname in DESCRIPTOR_PROPERTIES and "@property" in "".join(pending_decorators):
            # The property's getter becomes a descriptor that knows the client; its docstring follows.
            pending_decorators = []
            applied.add(qualname)
            out.extend(" " * indent + descriptor_line if descriptor_line else ""
                       for descriptor_line in DESCRIPTOR_PROPERTIES[qualname])
            dedent_docstring = True
            continue
        if stripped == EQ and "__hash__" not in classes[qualname.rpartition(".")[0]][1]:
            out.extend([" " * indent + HASH, ""])
            applied.add("hash")
        typed = typed_attribute(stripped, index, qualname, lines, classes)
        if typed != stripped:
            applied.add("typed attributes")
        signature = finish_signature(typed, qualname, applied)
        if qualname in OVERLOADS_BEFORE and not pending_decorators:
            overloads = OVERLOADS_BEFORE[qualname](signature).split("\n")
            if all(o.endswith(": ...") and o != signature for o in overloads):
                for overload in overloads:
                    out.extend([" " * indent + "@overload", " " * indent + overload, ""])
                pending_decorators = [" " * indent + "@overload"]
                applied.add(qualname)
        out.extend(pending_decorators)
        pending_decorators = []
        out.append(" " * indent + signature)
    rules = {"degree table", "variable mapping", "typed attributes", "hash", *VALUE_DEPENDENT_RETURNS,
             *OVERLOADS_BEFORE, *DESCRIPTOR_PROPERTIES}
    rules.update(old for replacements in REPLACEMENTS.values() for old, _ in replacements)
    if rules - applied:
        raise SystemExit(f"finish_stub.py: no entry of the stub to rewrite for {sorted(rules - applied)}")
    text = "\n".join(out)
    for module in FULL_PATH_IMPORTS:
        text, count = re.subn(rf"^import {re.escape(module.partition('.')[0])}(?:\.[\w.]+)?$",
                              f"import {module}", text, count=1, flags=re.M)
        if count != 1:
            raise SystemExit(f"finish_stub.py: the generated stub does not import {module}")
    # The names the rewrites use: from typing with the generator's own imports from there, the
    # others after the last of the imports that follow, and then the number type.
    imported = re.search(r"^from typing import \(\n(.*?)\n\)$", text, re.M | re.S)
    names = sorted(set(re.findall(r"\w+", imported[1])) | TYPING_NAMES)
    end = re.compile(r"(?:\n*(?:import|from) .*)*").match(text, imported.end()).end()
    return (text[:imported.start(1)] + ",\n".join("    " + name for name in names) + text[imported.end(1):end] +
            "".join("\n" + line for line in IMPORTS) + "\n\n" + "\n".join(REAL_ALIAS) + text[end:])


def main(generated, output):
    with open(generated, encoding="utf-8") as file:
        text = file.read()
    with open(output, "w", encoding="utf-8") as file:
        file.write(finish(text))


if __name__ == "__main__":
    main(*sys.argv[1:])
