"""Loading the libraries, and the ctypes declarations against the headers."""

import ctypes
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import velkio
from velkio import _capi
from velkio import bench as bench_module
from conftest import hardware_library

INCLUDE_DIR = pathlib.Path(
    os.environ.get("VELKIO_TEST_INCLUDE_DIR", pathlib.Path(__file__).parents[3] / "include"))


def test_load_checks_its_arguments(tmp_path):
    with pytest.raises(ValueError):
        velkio.load("simulated")
    with pytest.raises(OSError, match="cannot load"):
        velkio.load("sim", tmp_path / "libnothing.so")
    hardware = hardware_library()
    with pytest.raises(OSError, match="not the simulated library"):
        velkio.load("sim", hardware.path)


def test_path_beats_environment(monkeypatch, sim):
    monkeypatch.setenv("VELKIO_SIM_LIBRARY", "/nonexistent/libvelkio-sim.so.1")
    with pytest.raises(OSError, match="/nonexistent/"):
        velkio.load("sim")
    assert velkio.load("sim", sim.path).simulated


def test_a_process_with_more_privilege_than_its_user_takes_no_library_from_it(tmp_path):
    """In a set-group-ID copy of the interpreter (AT_SECURE), neither variable
    names the library; in the interpreter itself, both do."""
    if os.geteuid() != 0:
        pytest.skip("only root can make a set-group-ID program of another group")
    interpreter = tmp_path / "python3"
    shutil.copy(os.path.realpath(sys.executable), interpreter)
    os.chown(interpreter, -1, 65534)
    os.chmod(interpreter, 0o2755)
    child = (
        "from velkio import _locate\n"
        "print(_locate._secure_execution())\n"
        "for backend, variable, soname in [('sim', 'VELKIO_SIM_LIBRARY', 'libvelkio-sim.so.1'),\n"
        "                                  ('hw', 'VELKIO_LIBRARY', 'libvelkio.so.1')]:\n"
        "    try:\n"
        "        print(_locate.find(backend, variable, soname)[1])\n"
        "    except OSError as error:\n"
        "        print(error)\n")
    environment = dict(os.environ, PYTHONHOME=sys.base_prefix, PYTHONPATH=os.pathsep.join(sys.path),
                       VELKIO_SIM_LIBRARY="/nonexistent/sim.so", VELKIO_LIBRARY="/nonexistent/hw.so")

    def run(program):
        return subprocess.run([str(program), "-c", child], env=environment, check=True,
                              capture_output=True, text=True).stdout.splitlines()

    plain = run(sys.executable)
    assert plain[0] == "False" and "/nonexistent/sim.so" in plain[1] and "/nonexistent/hw.so" in plain[2]
    secure = run(interpreter)
    if secure[0] != "True":
        pytest.skip("set-group-ID programs do not run so here (a nosuid mount)")
    assert not any("/nonexistent" in line for line in secure), secure


def test_libraries_come_from_the_expected_directory(sim):
    """Under ctest, VELKIO_TEST_LIBRARY_DIR names the directory the library
    must come from: the build tree, an installation found by SONAME, or the
    installed wheel's velkio/_libs."""
    expected = os.environ.get("VELKIO_TEST_LIBRARY_DIR")
    if expected is None:
        pytest.skip("VELKIO_TEST_LIBRARY_DIR is not set")
    maps = pathlib.Path("/proc/self/maps").read_text().split("\n")
    # The build tree's file bears the full version; a wheel's copy its SONAME.
    mapped = {pathlib.Path(line.split()[-1]).parent.resolve()
              for line in maps if re.search(r"/libvelkio-sim\.so\.[0-9.]+$", line)}
    assert mapped == {pathlib.Path(expected).resolve()}


C_TYPES = {
    "void": None,
    "int": ctypes.c_int,
    "unsigned": ctypes.c_uint,
    "size_t": ctypes.c_size_t,
    "uint8_t": ctypes.c_uint8,
    "int16_t": ctypes.c_int16,
    "uint16_t": ctypes.c_uint16,
    "int32_t": ctypes.c_int32,
    "uint32_t": ctypes.c_uint32,
    "uint64_t": ctypes.c_uint64,
    "double": ctypes.c_double,
    "enum velk_sim_op": ctypes.c_int,
    "velk_sim_event": bench_module._Event,
    "velk_sim_signal": bench_module._Signal,
    "velk_sim_counter": bench_module._Counter,
    "velk_sim_config": bench_module._Config,
    "velk_sim_analog": bench_module._Analog,
    "velk_sim_holder_info": bench_module._HolderInfo,
}


def c_type(declaration):
    """The ctypes type of a C declaration such as "const uint16_t *values"."""
    text = re.sub(r"\bconst\b", "", declaration).strip()
    pointer = "*" in text
    text = re.sub(r"\s*\*\s*\w*$|\s+\w+$", "", text.replace("*", " * ")).strip()
    if text == "void" and not declaration.strip() == "void" and pointer:
        raise AssertionError(f"void pointer in {declaration}")
    if text == "char" and pointer:
        return ctypes.c_char_p  # a C string
    base = C_TYPES[text] if text in C_TYPES else C_TYPES[text.rsplit(" ", 1)[0]]
    return ctypes.POINTER(base) if pointer else base


def header_functions(header, pattern):
    text = re.sub(r"/\*.*?\*/", "", (INCLUDE_DIR / header).read_text(), flags=re.S)
    functions = {}
    for result, name, arguments in re.findall(
            r"^([\w ]+?)\s+(" + pattern + r")\(([^)]*)\);", text, flags=re.M):
        argument_list = [a for a in arguments.split(",") if a.strip() not in ("", "void")]
        functions[name] = (c_type(result), [c_type(a) for a in argument_list])
    return functions


def test_every_function_of_velkio_h_is_declared_as_the_header_says():
    functions = header_functions("velkio.h", r"\w+Velk")
    assert len(functions) == 20
    assert _capi.FUNCTIONS == functions


def test_every_function_of_velkio_sim_h_is_declared_as_the_header_says():
    assert bench_module._FUNCTIONS == header_functions("velkio_sim.h", r"velk_sim_\w+")


@pytest.mark.parametrize("struct", ["velk_sim_event", "velk_sim_signal", "velk_sim_counter"])
def test_bench_structures_match_the_header(struct):
    text = re.sub(r"/\*.*?\*/", "", (INCLUDE_DIR / "velkio_sim.h").read_text(), flags=re.S)
    body = re.search(r"typedef struct " + struct + r" \{(.*?)\} " + struct + ";", text, re.S)
    fields = [tuple(f.split()) for f in body.group(1).split(";") if f.strip()]
    assert [(name, C_TYPES[kind]) for kind, name in fields] == C_TYPES[struct]._fields_


def test_every_library_function_has_its_declaration(sim):
    sim.bench  # a bench declares its functions as it is made: here, whatever ran before
    for name, (restype, argtypes) in {**_capi.FUNCTIONS, **bench_module._FUNCTIONS}.items():
        function = getattr(sim._cdll, name)
        assert (function.restype, function.argtypes) == (restype, argtypes), name
