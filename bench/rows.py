#!/usr/bin/env python3
"""The rows of bench/run's table: each distinct program once, a build that
gives the same bytes as one before it sharing that row under both names,
the first build first.

Usage: bench/rows.py ROOT NAME=PATH...   (PATH relative to ROOT)
Prints one "minicase (NAMES)|ROOT/PATH UPPER.TXT" line a row.
"""
import hashlib
import os
import sys


def rows(root, builds):
    """`builds` is [(name, path)]; returns [(names, path)] in their order."""
    names_of, order = {}, []
    for name, path in builds:
        with open(os.path.join(root, path), "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        if digest in names_of:
            names_of[digest][0].append(name)
        else:
            names_of[digest] = ([name], path)
            order.append(digest)
    return [(", ".join(names_of[d][0]), names_of[d][1]) for d in order]


def main():
    root = sys.argv[1]
    builds = [argument.split("=", 1) for argument in sys.argv[2:]]
    for names, path in rows(root, builds):
        print("minicase (%s)|%s UPPER.TXT" % (names, os.path.join(root, path)))


if __name__ == "__main__":
    main()
