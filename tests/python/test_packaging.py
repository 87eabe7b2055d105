"""What a plain `pip install .` builds: the module alone, without its test hooks (`orvane._testing`)
or the C++ tests, which only the test command builds.

Building a wheel takes minutes, so the check stops where the build's content is decided: it reads
the settings that scikit-build-core takes from pyproject.toml for a plain install (no config
settings, no SKBUILD_* variables), configures the project with exactly those, and reads the targets,
their sources and definitions back through CMake's file API. That catches a test switch turned on in
pyproject.toml, an option whose default turns on, and hook sources or definitions wired into the
module unconditionally, in a few seconds.
"""

import json
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
TEST_SWITCHES = {"ORVANE_BUILD_TESTS": "ON", "ORVANE_BUILD_TEST_HOOKS": "ON"}


def plain_install_settings():
    """scikit-build-core's settings for `pip install .` in a clean environment."""
    # The build's packages take a second to import: only the test process that runs these does.
    from scikit_build_core.settings.skbuild_read_settings import SettingsReader

    return SettingsReader.from_file(ROOT / "pyproject.toml", {}, state="wheel", env={}).settings


def cmake_value(value):
    return value if isinstance(value, str) else ("TRUE" if value else "FALSE")


def configure(build_dir, defines, args=()):
    """Configures the project into build_dir; returns its targets, read through the file API."""
    import cmake
    import ninja

    query = build_dir / ".cmake" / "api" / "v1" / "query"
    query.mkdir(parents=True, exist_ok=True)
    (query / "codemodel-v2").touch()
    command = [str(Path(cmake.CMAKE_BIN_DIR) / "cmake"), "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja",
               f"-DCMAKE_MAKE_PROGRAM={Path(ninja.BIN_DIR) / 'ninja'}", f"-DPython_EXECUTABLE={sys.executable}",
               *(f"-D{name}={cmake_value(value)}" for name, value in defines.items()), *args]
    subprocess.run(command, check=True, capture_output=True, text=True)
    reply = build_dir / ".cmake" / "api" / "v1" / "reply"
    index = read_json(max(reply.glob("index-*.json")))
    codemodel = read_json(reply / index["reply"]["codemodel-v2"]["jsonFile"])
    return [read_json(reply / target["jsonFile"]) for target in codemodel["configurations"][0]["targets"]]


def read_json(path):
    return json.loads(path.read_text())


def machinery_in(targets):
    """The targets that build a test source or a hook source, or define the hooks' switch."""
    found = set()
    for target in targets:
        for source in target.get("sources", []):
            if source["path"].startswith(("tests/", "module/testing/")):
                found.add(target["name"])
        for group in target.get("compileGroups", []):
            if any(d["define"] == "ORVANE_TEST_HOOKS" for d in group.get("defines", [])):
                found.add(target["name"])
    return sorted(found)


def test_a_plain_install_builds_in_a_fresh_directory():
    # A fixed build directory would be the one the test command configured for its own build.
    assert plain_install_settings().build_dir == ""


def test_a_plain_install_builds_the_module_alone_even_in_a_test_build_directory(tmp_path):
    # The test command's configuration: the check sees its tests and hooks.
    tested = configure(tmp_path, TEST_SWITCHES, ["-DCMAKE_BUILD_TYPE=Release"])
    assert {"orvane", "orvane_test", "gurobi_standin"} <= set(machinery_in(tested))

    # A plain install into the same directory: the cached switches must not survive.
    settings = plain_install_settings()
    plain = configure(tmp_path, settings.cmake.define, [f"-DCMAKE_BUILD_TYPE={settings.cmake.build_type}",
                                                        *settings.cmake.args])
    assert "orvane" in {target["name"] for target in plain}
    assert machinery_in(plain) == []
