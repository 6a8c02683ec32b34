#!/usr/bin/env python3
"""Fails when the tool's test files hold a test class that has no ctest test.

Usage: check_registered.py [FILE:CLASS ...]

The arguments are the classes CMake found, each with the file it found it in.
unittest's loader loads every test_*.py beside this script; each class of
which it finds a test must be among them, and each of them must be such a
class, so that a class the configure step did not see cannot go unrun.
"""
import glob
import importlib
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def loaded_classes(path, loader):
    """The names of the classes path defines that hold a test, as the loader sees them."""
    name = os.path.splitext(os.path.basename(path))[0]
    module = importlib.import_module(name)
    found = set()

    def walk(suite):
        for item in suite:
            if isinstance(item, unittest.TestSuite):
                walk(item)
            elif type(item).__module__ == name:  # not one imported from elsewhere
                found.add(type(item).__name__)
            else:  # a module the loader could not load has a failed test in its place
                found.add("%s (%s)" % (type(item).__name__, item.id()))
    walk(loader.loadTestsFromModule(module))
    return found


def main():
    sys.path.insert(0, HERE)
    registered = set()
    for argument in sys.argv[1:]:
        path, _, case = argument.rpartition(":")
        registered.add((os.path.basename(path), case))
    loader = unittest.TestLoader()
    found = set()
    for path in sorted(glob.glob(os.path.join(HERE, "test_*.py"))):
        found |= {(os.path.basename(path), case) for case in loaded_classes(path, loader)}
    problems = []
    for path, case in sorted(found - registered):
        problems.append("%s: the test class %s has no ctest test: CMake takes a line "
                        "'class %s(...Case...):' and runs again once the file changes."
                        % (path, case, case))
    for path, case in sorted(registered - found):
        problems.append("%s: %s has a ctest test but no tests of its own (a base class "
                        "needs a name ending in Case)." % (path, case))
    for problem in problems:
        print(problem, file=sys.stderr)
    if not problems:
        print("%d test classes, each with its ctest test" % len(found))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
