"""The package as pip installs it from a wheel (run against the installed copy
by scripts/check-wheel.sh, which sets VELKIO_TEST_INSTALLED to the virtual
environment), and the rule that keeps the hardware library's copy to files
only root could have put there."""

import os
import pathlib
import re
import shutil
import tempfile

import pytest

import velkio
from velkio import _library, _locate
from conftest import hardware_library

INSTALLED = os.environ.get("VELKIO_TEST_INSTALLED")
installed_only = pytest.mark.skipif(INSTALLED is None, reason="VELKIO_TEST_INSTALLED is not set")


@installed_only
def test_the_package_is_the_installed_one_with_everything_it_ships():
    package = pathlib.Path(velkio.__file__).resolve().parent
    assert pathlib.Path(INSTALLED).resolve() in package.parents
    assert (package / "py.typed").is_file()
    assert sorted(p.name for p in (package / "_libs").iterdir()) == [
        "libvelkio-sim.so.1", "libvelkio.so.1"]
    assert _library._speedups is not None, "the wheel lacks its compiled single-sample call"


@installed_only
def test_the_simulated_board_works_with_nothing_set():
    assert "VELKIO_SIM_LIBRARY" not in os.environ and "PYTHONPATH" not in os.environ
    with velkio.Board("sim") as board:
        assert pathlib.Path(board.library.path).parent == pathlib.Path(_locate.LIBS_DIR)
        assert board.read(15) == pytest.approx(3.5, abs=board.volts_per_code)
        assert type(board.library.ADChanVelk).__name__ == "Sampler"


def _trusted_temporary_directory():
    """A new directory of root's that only root may write, below directories
    the same: in the package's own directory where it is such, else in /run
    (a checkout under /tmp, as CI's may be, is not); None where neither is."""
    for parent in (os.path.dirname(velkio.__file__), "/run"):
        base = tempfile.mkdtemp(dir=parent)
        probe = os.path.join(base, "probe")
        pathlib.Path(probe).write_bytes(b"")
        try:
            os.close(_locate.open_trusted(probe))
            return base
        except OSError:
            os.unlink(probe)
            os.rmdir(base)
    return None


@pytest.fixture
def trusted_dir():
    if os.geteuid() != 0:
        pytest.skip("only root can make files of root's")
    base = _trusted_temporary_directory()
    if base is None:
        pytest.skip("neither the package's directory nor /run is root's alone")
    yield pathlib.Path(base)
    for path in sorted(pathlib.Path(base).rglob("*"), reverse=True):
        path.unlink() if not path.is_dir() or path.is_symlink() else path.rmdir()
    os.rmdir(base)


def test_a_trusted_file_is_opened_and_anything_else_refused(trusted_dir):
    library = trusted_dir / "libvelkio.so.1"
    library.write_bytes(b"ELF?")
    descriptor = _locate.open_trusted(str(library))
    try:
        assert os.read(descriptor, 4) == b"ELF?"
    finally:
        os.close(descriptor)

    (trusted_dir / "link.so").symlink_to(library)
    with pytest.raises(OSError, match="symbolic link is never followed"):
        _locate.open_trusted(str(trusted_dir / "link.so"))
    shared = trusted_dir / "shared"
    shared.mkdir()
    shared.chmod(0o777)
    (shared / "libvelkio.so.1").write_bytes(b"")
    with pytest.raises(PermissionError, match="shared is not root's alone"):
        _locate.open_trusted(str(shared / "libvelkio.so.1"))
    library.chmod(0o666)
    with pytest.raises(PermissionError, match="only root may write"):
        _locate.open_trusted(str(library))
    library.chmod(0o644)
    os.chown(library, 1, 1)
    with pytest.raises(PermissionError, match="of root's"):
        _locate.open_trusted(str(library))


def mapped_file(pattern):
    """The file of a loaded library whose path matches pattern."""
    return next(line.split()[-1] for line in pathlib.Path("/proc/self/maps").read_text().split("\n")
                if re.search(pattern, line))


def test_the_hardware_copy_in_a_trusted_directory_is_loaded_through_its_descriptor(
        trusted_dir, monkeypatch, sim):
    """The copy checked is the copy loaded: a file put in its place after the
    check (here the simulated library) is not."""
    hardware_library()
    copy = trusted_dir / "libvelkio-trusted.so.1"
    shutil.copyfile(mapped_file(r"/libvelkio\.so\.[0-9.]+$"), copy)
    swapped = trusted_dir / "swapped.so"
    shutil.copyfile(mapped_file(r"/libvelkio-sim\.so\.[0-9.]+$"), swapped)
    checked = _locate.open_trusted

    def check_then_swap(path):
        descriptor = checked(path)
        os.replace(swapped, path)
        return descriptor

    monkeypatch.setattr(_locate, "open_trusted", check_then_swap)
    monkeypatch.setattr(_locate, "LIBS_DIR", str(trusted_dir))
    monkeypatch.delenv("VELKIO_LIBRARY", raising=False)
    cdll, path = _locate.find("hw", "VELKIO_LIBRARY", copy.name)
    assert path == str(copy)
    assert hasattr(cdll, "ADChanVelk") and not hasattr(cdll, "velk_sim_reset")
    # The file now at the copy's path (the simulated library) is another
    # library: a descriptor number once used to load one never names another
    # file to the loader, which knows libraries by the name they came under.
    monkeypatch.setattr(_locate, "open_trusted", checked)
    swapped_in, _ = _locate.find("hw", "VELKIO_LIBRARY", copy.name)
    assert hasattr(swapped_in, "velk_sim_reset")
    # The same file again goes through the descriptor kept for it.
    kept = dict(_locate._loaded_through)
    again, _ = _locate.find("hw", "VELKIO_LIBRARY", copy.name)
    assert again._handle == swapped_in._handle
    assert _locate._loaded_through == kept


def test_the_hardware_copy_under_a_directory_anyone_may_write_is_passed_over(
        tmp_path, monkeypatch):
    os.chmod(tmp_path, 0o777)
    # A name no system has, so that the SONAME after it is not found either.
    copy = tmp_path / "libvelkio-nothing.so.1"
    copy.write_bytes(b"not a library")
    monkeypatch.setattr(_locate, "LIBS_DIR", str(tmp_path))
    monkeypatch.delenv("VELKIO_LIBRARY", raising=False)
    monkeypatch.delenv("VELKIO_SIM_LIBRARY", raising=False)
    with pytest.raises(OSError, match="package's copy is not used for the board itself"):
        _locate.find("hw", "VELKIO_LIBRARY", "libvelkio-nothing.so.1")
    # The simulated library's copy is taken from anywhere: here, not a library.
    with pytest.raises(OSError, match="cannot load the velkio sim library .*nothing"):
        _locate.find("sim", "VELKIO_SIM_LIBRARY", "libvelkio-nothing.so.1")
