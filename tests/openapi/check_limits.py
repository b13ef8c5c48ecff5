#!/usr/bin/python3
"""Checks the length limits of docs/openapi.yaml against the column-size table.

The table comes from the program given as the first argument, which prints
what the service checks input against (database::columnLimits). A schema
names the column its text is stored in with `x-column: table.column`; it
must then carry that column's size as `maxLength`. A `maxLength` without an
`x-column`, an `x-column` of no known column, and a column that no schema
names all fail, so the document and the table cannot drift apart.
"""
import os
import subprocess
import sys

import yaml

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def main():
    if len(sys.argv) != 2:
        print("usage: check_limits.py PRINT_COLUMN_LIMITS", file=sys.stderr)
        return 2
    out = subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True).stdout
    limits = {name: int(size) for name, size in (line.split() for line in out.splitlines())}
    doc = yaml.safe_load(open(os.path.join(ROOT, "docs", "openapi.yaml"), encoding="utf-8"))

    failures = []
    named = set()

    def visit(node, where):
        if isinstance(node, list):
            for i, item in enumerate(node):
                visit(item, f"{where}/{i}")
            return
        if not isinstance(node, dict):
            return
        column = node.get("x-column")
        if column is not None or "maxLength" in node:
            if column is None:
                failures.append(f"{where}: maxLength {node['maxLength']} without x-column")
            elif column not in limits:
                failures.append(f"{where}: x-column {column} is not in the column-size table")
            else:
                named.add(column)
                if node.get("maxLength") != limits[column]:
                    failures.append(f"{where}: maxLength {node.get('maxLength')}, but {column} holds {limits[column]}")
        for key, value in node.items():
            visit(value, f"{where}/{key}")

    visit(doc, "#")
    for column in sorted(set(limits) - named):
        failures.append(f"{column} ({limits[column]} characters) is named by no schema (x-column)")
    for f in failures:
        print("FAIL: " + f, file=sys.stderr)
    if failures:
        return 1
    print(f"{len(limits)} column limits match docs/openapi.yaml")
    return 0


if __name__ == "__main__":
    sys.exit(main())
