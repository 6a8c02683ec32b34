"""Builds the velkio wheel: the pure Python package from bindings/python, the
modules CMake makes from the project's version and velkio.h (_version.py,
_contract.py), copies of the two shared libraries under velkio/_libs, the
streaming engine's compiled module (velkio._engine, from the engine's own
sources, on Python's stable ABI), which the package needs, and the compiled
single-sample call (velkio._speedups), which the package can do without (it
then calls the library through ctypes alone).

CMake configures the project in build-python/cmake (only the two libraries
are built), or uses the build tree VELKIO_CMAKE_BUILD_DIR names, built there
already (CI passes the default preset's). Everything setuptools writes goes
under build-python/, away from CMake's build trees.
"""

import os
import re
import shutil
import subprocess
import sys

from setuptools import Distribution, Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.build_py import build_py

ROOT = os.path.dirname(os.path.abspath(__file__))
PACKAGE_DIR = os.path.join("bindings", "python")
BUILD_BASE = "build-python"
LIBRARIES = ("velkio", "velkio-sim")


def project_version():
    """The version in project() of CMakeLists.txt, the one CMake gives the
    libraries and _version.py."""
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as lists:
        match = re.search(r"project\(velkio VERSION ([0-9.]+)", lists.read())
    if match is None:
        raise RuntimeError("CMakeLists.txt names no project version")
    return match.group(1)


def run(command):
    print(" ".join(command), flush=True)
    subprocess.run(command, check=True)


def cmake_tree():
    """The CMake build tree with the two libraries and the generated modules
    built."""
    given = os.environ.get("VELKIO_CMAKE_BUILD_DIR")
    tree = os.path.abspath(given) if given else os.path.join(ROOT, BUILD_BASE, "cmake")
    if not given:
        configure = ["cmake", "-S", ROOT, "-B", tree, "-DCMAKE_BUILD_TYPE=Release",
                     "-DVELKIO_BUILD_TESTS=OFF", "-DVELKIO_BUILD_BENCHMARKS=OFF"]
        if shutil.which("ninja") and not os.path.exists(os.path.join(tree, "CMakeCache.txt")):
            configure += ["-G", "Ninja"]
        run(configure)
    run(["cmake", "--build", tree, "--target", *LIBRARIES, "--parallel",
         os.environ.get("VELKIO_BUILD_JOBS", "2")])
    return tree


class BuildPy(build_py):
    """The package's modules, then what CMake makes for it."""

    def run(self):
        super().run()
        tree = cmake_tree()
        generated = os.path.join(tree, PACKAGE_DIR, "velkio")
        package = os.path.join(self.build_lib, "velkio")
        for module in ("_version.py", "_contract.py"):
            self.copy_file(os.path.join(generated, module), os.path.join(package, module))
        with open(os.path.join(tree, PACKAGE_DIR, "wheel-libraries.txt")) as listing:
            built = [line.rstrip("\n").rsplit(" ", 1) for line in listing if line.strip()]
        libs = os.path.join(package, "_libs")
        self.mkpath(libs)
        for library, soname in built:
            # The file itself under its SONAME (libvelkio.so.1), not a link.
            self.copy_file(os.path.realpath(library), os.path.join(libs, soname))


ENGINE_SOURCES = [f"{PACKAGE_DIR}/velkio/_engine.cpp", "src/engine/pacer_model.cpp",
                  "src/engine/stream.cpp", "src/engine/stream_pacing.cpp"]


class OptionalBuildExt(build_ext):
    """The compiled single-sample call where a C compiler and Python's headers
    are at hand; without them the package calls the library through ctypes.
    The engine's module is needed: a failure to build it fails the build."""

    def run(self):
        try:
            super().run()
        except Exception as error:  # noqa: BLE001 - any failure leaves the pure package
            if not os.path.exists(self.get_ext_fullpath("velkio._engine")):
                raise
            print(f"velkio: not building velkio._speedups ({error}); the single-sample call "
                  "goes through ctypes", file=sys.stderr)

    def build_extension(self, ext):
        if ext.name == "velkio._engine":
            super().build_extension(ext)
            return
        try:
            super().build_extension(ext)
        except Exception as error:  # noqa: BLE001
            print(f"velkio: not building {ext.name} ({error}); the single-sample call goes "
                  "through ctypes", file=sys.stderr)


class BinaryDistribution(Distribution):
    """A wheel for one platform, whether or not the compiled call was built:
    the libraries it carries are machine code of this platform."""

    def has_ext_modules(self):
        return True


os.makedirs(os.path.join(ROOT, BUILD_BASE), exist_ok=True)
setup(
    distclass=BinaryDistribution,
    version=project_version(),
    packages=["velkio"],
    package_dir={"": PACKAGE_DIR},
    package_data={"velkio": ["py.typed"]},
    exclude_package_data={"velkio": ["*.c", "*.cpp", "*.in"]},
    ext_modules=[Extension("velkio._engine", ENGINE_SOURCES, include_dirs=["src", "include"],
                           define_macros=[("Py_LIMITED_API", "0x03090000")],
                           py_limited_api=True, libraries=["stdc++"],
                           extra_compile_args=["-std=c++20", "-O2", "-fvisibility=hidden"]),
                 Extension("velkio._speedups", [f"{PACKAGE_DIR}/velkio/_speedups.c"],
                           extra_compile_args=["-O2"])],
    cmdclass={"build_py": BuildPy, "build_ext": OptionalBuildExt},
    options={"build": {"build_base": BUILD_BASE}, "egg_info": {"egg_base": BUILD_BASE}},
    zip_safe=False,
)
