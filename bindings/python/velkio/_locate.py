"""Where load() finds a library when no path is given: the environment
variable, the copy installed with the package, the SONAME.

The hardware library drives ports with root's power, so its copy in the
package is taken only where nobody but root could have put it there: the file
and every directory from / down to it belong to root, only root (or root's
group) may write them and none is a symbolic link. The file is opened, and
then loaded through that descriptor (/proc/self/fd/N), so a path renamed or
replaced after the check changes nothing.
"""

from __future__ import annotations

import ctypes
import os
import stat

# The copies a wheel carries, beside this module.
LIBS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_libs")

_AT_SECURE = 23

# The descriptors libraries were loaded through, by file (see find).
_loaded_through: dict[tuple[int, int], int] = {}


def open_library(backend: str, path: str) -> ctypes.CDLL:
    try:
        return ctypes.CDLL(path, use_errno=True)
    except OSError as error:
        raise OSError(f"cannot load the velkio {backend} library {path}: {error}") from error


def _secure_execution() -> bool:
    """Whether this process runs with more privilege than its user (the
    kernel's AT_SECURE: set-user-ID, set-group-ID, file capabilities)."""
    try:
        getauxval = ctypes.CDLL(None).getauxval
    except AttributeError:
        return False
    getauxval.argtypes = [ctypes.c_ulong]
    getauxval.restype = ctypes.c_ulong
    return getauxval(_AT_SECURE) != 0


def _writable_by_others(info: os.stat_result) -> bool:
    others = info.st_mode & stat.S_IWOTH
    group = info.st_mode & stat.S_IWGRP and info.st_gid != 0
    return bool(others or group)


def open_trusted(path: str) -> int:
    """A descriptor of path, opened one component at a time from / without
    following links, every directory and the file root's and writable by
    root alone; OSError (PermissionError for a rule broken) naming the
    component otherwise."""
    parts = [part for part in os.path.abspath(path).split("/") if part]
    directory = os.open("/", os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        where = "/"
        for index, part in enumerate(parts):
            info = os.fstat(directory)
            if info.st_uid != 0 or _writable_by_others(info):
                raise PermissionError(f"{where} is not root's alone to change")
            last = index == len(parts) - 1
            flags = os.O_NOFOLLOW | os.O_CLOEXEC | (os.O_RDONLY if last else os.O_PATH | os.O_DIRECTORY)
            where = os.path.join(where, part)
            try:
                opened = os.open(part, flags, dir_fd=directory)
            except OSError as error:
                raise OSError(error.errno, f"{where}: {os.strerror(error.errno)} "
                                           "(a symbolic link is never followed)") from None
            os.close(directory)
            directory = opened
        info = os.fstat(directory)
        if not stat.S_ISREG(info.st_mode) or info.st_uid != 0 or _writable_by_others(info):
            raise PermissionError(f"{where} is not a regular file of root's that only root may write")
        opened, directory = directory, -1
        return opened
    finally:
        if directory >= 0:
            os.close(directory)


def find(backend: str, variable: str, soname: str) -> tuple[ctypes.CDLL, str]:
    """The library of backend without a path given, and the path it was
    loaded from: see load()."""
    # Either library runs with the process's privilege: in a process that
    # has more than its user, neither comes from the user's environment.
    named = os.environ.get(variable)
    if named and not _secure_execution():
        return open_library(backend, named), named
    copy = os.path.join(LIBS_DIR, soname)
    passed_over = ""
    if os.path.exists(copy):
        if backend == "sim":
            return open_library(backend, copy), copy
        try:
            descriptor = open_trusted(copy)
        except OSError as error:
            passed_over = f" (the package's copy is not used for the board itself: {error})"
        else:
            # The loader knows a library by the name it was loaded under: the
            # descriptor stays open for the life of the process, so that its
            # number never names another file to a later load; the same file
            # loaded again goes through the descriptor kept for it.
            info = os.fstat(descriptor)
            kept = _loaded_through.setdefault((info.st_dev, info.st_ino), descriptor)
            if kept != descriptor:
                os.close(descriptor)
            try:
                return open_library(backend, f"/proc/self/fd/{kept}"), copy
            except OSError:
                if kept == descriptor:
                    del _loaded_through[(info.st_dev, info.st_ino)]
                    os.close(descriptor)
                raise
    try:
        return ctypes.CDLL(soname, use_errno=True), soname
    except OSError as error:
        raise OSError(f"cannot load the velkio {backend} library {soname}: {error}"
                      f"{passed_over}") from error
