"""The module functions load_lp, save_lp, load_qplib and save_qplib: signatures and documentation,
the kinds of paths they take, files that cannot be read (missing, directories, FIFOs), the
formulation argument, and writes that replace a file only when they are complete."""

import os
import stat

import pytest

import orvane
from orvane import Model
from support.child_interpreter import child_outcome
from support.model_files import names_of

LP_TEXT = "Minimize\n obj: x + 2 y\nSubject To\n c: x + y >= 1\nEnd\n"

FORMULATION_PARAM = ("penalty_formulation: typing.Literal['Default', 'IntegerVariable', 'RealVariable', 'Relaxation', "
                     "'LinearRelaxation', 'QuadraticRelaxation'] | orvane.PenaltyFormulation = "
                     "PenaltyFormulation.Default")


@pytest.fixture
def lp_file(tmp_path):
    path = tmp_path / "model.lp"
    path.write_text(LP_TEXT)
    return path


@pytest.fixture
def qplib_file(tmp_path, gen):
    x = gen.array("Real", 2, name="x")
    path = tmp_path / "model.qplib"
    orvane.save_qplib(Model(x[0] + 2 * x[1], orvane.greater_equal(x[0] + x[1], 1, "c")), path)
    return path


@pytest.mark.parametrize("function, signature", [
    (orvane.load_lp, f"load_lp(filename: str | os.PathLike, {FORMULATION_PARAM}) -> "
                     "tuple[orvane.Model, orvane.VariableGenerator]"),
    (orvane.save_lp, "save_lp(model: orvane.Model, filename: str | os.PathLike, allow_constant: bool = True) -> None"),
    (orvane.load_qplib, f"load_qplib(filename: str | os.PathLike, {FORMULATION_PARAM}) -> "
                        "tuple[orvane.Model, orvane.VariableGenerator]"),
    (orvane.save_qplib, "save_qplib(model: orvane.Model, filename: str | os.PathLike) -> None"),
])
def test_signatures(function, signature):
    assert function.__doc__.split("\n")[0] == signature


@pytest.mark.parametrize("function, texts", [
    (orvane.load_lp, ["Load an LP file and construct a model.",
                      "The LP format follows a supported subset of the Gurobi LP format.",
                      "Path of the LP file to read.", "Penalty formulation used for inequality constraints.",
                      "Loaded model and its associated variable generator."]),
    (orvane.save_lp, ["Save a model to an LP file.", "Model to write.", "Output file path.",
                      "Whether to allow a constant term in the objective function.",
                      "RuntimeError: If the model is invalid for the LP format (e.g., contains degree 3 or higher, or "
                      "has invalid variable names / constraint labels)."]),
    (orvane.load_qplib, ["Load a QPLIB file and construct a model.",
                         "The QPLIB format follows a supported subset of the QPLIB specification.",
                         "Path of the QPLIB file to read."]),
    (orvane.save_qplib, ["Save a model to a QPLIB file.",
                         "RuntimeError: If the model is invalid for the QPLIB format (e.g., contains degree 3 or "
                         "higher, or has invalid variable names / constraint labels)."]),
])
def test_documentation(function, texts):
    for text in texts:
        assert text in function.__doc__


@pytest.mark.parametrize("as_path", [str, os.fsencode, lambda p: p])
def test_paths_as_str_bytes_and_path_objects(lp_file, qplib_file, as_path):
    model, gen = orvane.load_lp(as_path(lp_file))
    assert names_of(model.objective) == {("x",): 1.0, ("y",): 2.0}
    model, gen = orvane.load_qplib(filename=as_path(qplib_file))
    assert names_of(model.objective) == {("x_0",): 1.0, ("x_1",): 2.0}
    orvane.save_lp(model, as_path(lp_file))
    orvane.save_qplib(model=model, filename=as_path(qplib_file))


def test_symbolic_link_to_a_file(lp_file, tmp_path):
    link = tmp_path / "link.lp"
    link.symlink_to(lp_file)
    model, _ = orvane.load_lp(link)
    assert len(model.constraints) == 1
    # Saving through the link replaces the target's content and keeps the link.
    orvane.save_lp(Model(), link)
    assert link.is_symlink()
    assert lp_file.read_text().startswith("Minimize\n\nSubject To\n")


@pytest.mark.parametrize("load", [orvane.load_lp, orvane.load_qplib])
def test_unreadable_paths(tmp_path, load):
    missing = tmp_path / "missing.lp"
    with pytest.raises(RuntimeError) as error:
        load(missing)
    assert str(error.value) == f"Failed to open file {missing}"
    with pytest.raises(RuntimeError) as error:
        load(tmp_path)
    assert str(error.value) == f"Not a regular file {tmp_path}"


@pytest.mark.parametrize("load", ["load_lp", "load_qplib"])
def test_a_fifo_is_refused_without_blocking(tmp_path, load):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    # In a child interpreter under a time limit: opening a FIFO without a writer must not wait.
    assert child_outcome("import orvane", f"orvane.{load}({str(fifo)!r})", timeout=20) == (
        "RuntimeError", f"Not a regular file {fifo}")


def test_formulation_argument(lp_file, tmp_path, testing):
    for name in ["relaxation", "RELAXATION", "Relaxation", orvane.PenaltyFormulation.Relaxation]:
        model, _ = orvane.load_lp(lp_file, name)
        assert testing.constraint_formulation(model.constraints[0]) == "Relaxation"
    model, _ = orvane.load_lp(lp_file)
    assert testing.constraint_formulation(model.constraints[0]) == "Default"
    for load in [orvane.load_lp, orvane.load_qplib]:
        with pytest.raises(ValueError, match="^conversion from string Tight to enum type PenaltyFormulation failed$"):
            load(tmp_path / "does-not-exist", penalty_formulation="Tight")
        with pytest.raises(TypeError):
            load(lp_file, penalty_formulation=None)


def test_allow_constant_is_a_bool(tmp_path, gen):
    x = gen.scalar("Real", name="x")
    with pytest.raises(TypeError):
        orvane.save_lp(Model(x + 1), tmp_path / "m.lp", 1)
    orvane.save_lp(Model(x + 1), tmp_path / "m.lp")
    assert (tmp_path / "m.lp").read_text().split("\n")[1] == "1 x + 1 Constant"


@pytest.mark.parametrize("save", [orvane.save_lp, orvane.save_qplib])
def test_only_models_are_saved(tmp_path, gen, save):
    with pytest.raises(TypeError):
        save(gen.scalar("Real"), tmp_path / "m")


@pytest.mark.parametrize("save", [orvane.save_lp, orvane.save_qplib])
def test_saving_into_a_missing_directory(tmp_path, gen, save):
    x = gen.scalar("Real", name="x")
    path = tmp_path / "missing" / "m"
    with pytest.raises(RuntimeError) as error:
        save(Model(x), path)
    assert str(error.value) == f"Failed to open file {path}"
    # The checks run first.
    s = gen.scalar("Ising", name="s")
    with pytest.raises(RuntimeError, match="^Ising variable is contained in the given model$"):
        save(Model(s), path)


@pytest.mark.filterwarnings("ignore:estimating min and max value")
@pytest.mark.parametrize("save", [orvane.save_lp, orvane.save_qplib])
def test_refused_models_leave_the_file_unchanged(tmp_path, gen, save):
    s = gen.scalar("Ising", name="s")
    x = gen.array("Real", 3, name="x")
    path = tmp_path / "m"
    path.write_text("old content")
    refusals = [
        (Model(s), RuntimeError, "^Ising variable is contained in the given model$"),
        (Model(x[0] * x[1] * x[2]), RuntimeError, "^The degree of the polynomial should be less than 3$"),
        (Model(x[0], orvane.equal_to(x[0] * x[1] * x[2], 1)), RuntimeError,
         "^The degree of the polynomial should be less than 3$"),
        (Model(x[0], orvane.less_equal(x[0], float("inf"))), ValueError, "format validation failed. Give a finite"),
    ]
    for model, error, message in refusals:
        with pytest.raises(error, match=message):
            save(model, path)
    assert path.read_text() == "old content"


@pytest.mark.parametrize("save", [orvane.save_lp, orvane.save_qplib])
def test_replacing_keeps_the_mode_and_leaves_no_temporary(tmp_path, gen, save):
    path = tmp_path / "m"
    path.write_text("old")
    path.chmod(0o640)
    save(Model(gen.scalar("Real", name="x")), path)
    assert stat.S_IMODE(path.stat().st_mode) == 0o640
    assert path.read_text() != "old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m"]


@pytest.mark.parametrize("save", [orvane.save_lp, orvane.save_qplib])
def test_a_device_is_written_in_place(gen, save):
    save(Model(gen.scalar("Real", name="x")), "/dev/null")
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("save", [orvane.save_lp, orvane.save_qplib])
def test_a_failed_write_is_reported(gen, save):
    with pytest.raises(RuntimeError, match="^Failed to write file /dev/full$"):
        save(Model(gen.scalar("Real", name="x")), "/dev/full")


@pytest.mark.skipif(os.geteuid() == 0, reason="the superuser writes any file")
def test_a_read_only_file_is_not_replaced(tmp_path, gen):
    path = tmp_path / "m.lp"
    path.write_text("old")
    path.chmod(0o444)
    with pytest.raises(RuntimeError, match="^Failed to open file "):
        orvane.save_lp(Model(gen.scalar("Real", name="x")), path)
    assert path.read_text() == "old"


def test_every_load_makes_new_objects(lp_file):
    first, gen1 = orvane.load_lp(lp_file)
    second, gen2 = orvane.load_lp(lp_file)
    assert first is not second and gen1 is not gen2
    with pytest.raises(ValueError, match="different variable allocator"):
        first.objective + second.objective
    x = gen1.scalar("Real")
    assert x.variables[0].id == 2


def test_empty_and_unterminated_lp_files(tmp_path):
    path = tmp_path / "empty.lp"
    path.write_bytes(b"")
    with pytest.raises(RuntimeError) as error:
        orvane.load_lp(path)
    assert str(error.value) == f"{path}:?:?:\nthe file holds no section of the LP format"
    path.write_bytes(b"min\n x\nend")
    model, _ = orvane.load_lp(path)
    assert names_of(model.objective) == {("x",): 1.0}


def test_messages_keep_bytes_that_are_not_utf8(tmp_path):
    # Lines, names and paths of a file are quoted whole: a NUL byte stays, bytes that are not
    # UTF-8 come as backslash escapes.
    path = tmp_path / "bytes.lp"
    path.write_bytes(b"min\n x \xff\xfe + (\n")
    with pytest.raises(RuntimeError) as error:
        orvane.load_lp(path)
    assert str(error.value) == (f'{path}:2:4:\nunexpected token `Ident("\\xff\\xfe")`, expecting eof\n'
                                " x \\xff\\xfe + (\n   ^^")
    path.write_bytes(b"min\n x \0 +\n")
    with pytest.raises(RuntimeError) as error:
        orvane.load_lp(path)
    assert str(error.value) == f'{path}:2:4:\nunexpected token `Invalid("invalid character "\0"")`, expecting eof\n x \0 +\n   ^'
    path.write_bytes(b"name\nLCN\nminimize\n\xff1\n")
    with pytest.raises(RuntimeError) as error:
        orvane.load_qplib(path)
    assert str(error.value) == 'Cannot read a finite number from the line "\\xff1"'
    missing = os.fsencode(tmp_path) + b"/\xff.lp"
    with pytest.raises(RuntimeError) as error:
        orvane.load_lp(missing)
    assert str(error.value) == f"Failed to open file {tmp_path}/\\xff.lp"
