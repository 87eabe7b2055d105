"""Support for the tests of the LP and QPLIB files: writing a text and loading it, and a model read
out as plain Python values keyed by variable names, so that two models over different
allocators (a model and the one read back from its file) compare equal when they mean the same."""

import warnings

import orvane


def load_text(tmp_path, text, kind="lp", name=None, **kwargs):
    """The (model, generator) that load_lp or load_qplib makes of `text` (str or bytes)."""
    path = tmp_path / (name or f"model.{kind}")
    if isinstance(text, str):
        text = text.encode()
    path.write_bytes(text)
    loader = orvane.load_lp if kind == "lp" else orvane.load_qplib
    return loader(path, **kwargs)


def error_of(tmp_path, text, kind="lp", name=None, **kwargs):
    """The RuntimeError text with which loading `text` fails."""
    try:
        load_text(tmp_path, text, kind, name, **kwargs)
    except RuntimeError as error:
        return str(error)
    raise AssertionError("the text loaded")


def names_of(poly):
    """The polynomial as {sorted tuple of variable names: coefficient}."""
    names = {v.id: v.name for v in poly.variables}
    return {tuple(sorted(names[i] for i in ids)): c for ids, c in poly.as_dict().items()}


def variable_table(generator, used_only=None):
    """{name: (type name, lower bound, upper bound)} of the generator's variables."""
    table = {}
    for v in generator.variables:
        if used_only is not None and v.name not in used_only:
            continue
        table[v.name] = (v.type.name, v.lower_bound, v.upper_bound)
    return table


def constraint_rows(model, testing=None):
    """Each constraint as (label, kind, left side by names, bound or (lower, upper)[, formulation])."""
    rows = []
    for c in model.constraints:
        left, kind, bound = c.conditional
        row = (c.label, kind, names_of(left), bound)
        if testing is not None:
            row += (testing.constraint_formulation(c),)
        rows.append(row)
    return rows



def saved_text(tmp_path, model, kind="lp", **kwargs):
    """The text that save_lp or save_qplib writes for the model."""
    path = tmp_path / f"saved.{kind}"
    (orvane.save_lp if kind == "lp" else orvane.save_qplib)(model, path, **kwargs)
    return path.read_text()


def qplib_text(kind="LCL", sense="minimize", n=2, m=1, quadratic=(), default_linear="0", linear=(), constant="0",
               constraint_quadratic=(), constraint_linear=(), infinity="1.0e+20", lower=("-1.0e+20", ()),
               upper=("1.0e+20", ()), variable_lower=("0", ()), variable_upper=("1.0e+20", ()), types=("0", ()),
               variable_names=(), constraint_names=(), name="test"):
    """A QPLIB text of the given sections, each entry a tuple of fields; the sections that the
    problem type `kind` leaves out are not written."""
    objective, variables, constraints = kind.upper()
    has_constraints = constraints not in "BN"
    lines = [name, kind, sense, str(n)]

    def block(entries):
        lines.append(str(len(entries)))
        lines.extend(" ".join(str(field) for field in entry) for entry in entries)

    def defaulted(default_and_entries):
        lines.append(str(default_and_entries[0]))
        block(default_and_entries[1])

    if has_constraints:
        lines.append(str(m))
    if objective != "L":
        block(quadratic)
    defaulted((default_linear, linear))
    lines.append(str(constant))
    if constraints in "CDQ":
        block(constraint_quadratic)
    if has_constraints:
        block(constraint_linear)
    lines.append(infinity)
    if has_constraints:
        defaulted(lower)
        defaulted(upper)
    if variables != "B":
        defaulted(variable_lower)
        defaulted(variable_upper)
    if variables in "GM":
        defaulted(types)
    defaulted(("0", ()))  # starting point
    if has_constraints:
        defaulted(("0", ()))  # constraint dual values
    defaulted(("0", ()))  # dual values of the variable bounds
    block(variable_names)
    block(constraint_names)
    return "\n".join(lines) + "\n"


def warning_texts(action):
    """The texts of the warnings that `action()` emits, in order."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        action()
    return [str(w.message) for w in caught]
