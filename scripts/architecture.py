#!/usr/bin/env python3
"""Draws the products and their targets as docs/architecture.svg (and .dot).

Reads the build's CMake file API (the code model of a configured build tree), keeps the targets
that ship or that a product is made of (not tests, benchmarks or fuzz targets), groups them by
their top-level folder and draws the link dependencies between them with Graphviz's dot.

    python3 scripts/architecture.py [BUILD_DIR]     (default build/debug; needs `dot`)
"""
import json
import re
import pathlib
import shutil
import subprocess
import sys

root = pathlib.Path(__file__).resolve().parent.parent
build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else root / "build" / "debug").resolve()
query = build / ".cmake" / "api" / "v1" / "query" / "codemodel-v2"
query.parent.mkdir(parents=True, exist_ok=True)
query.touch()
subprocess.run(["cmake", str(build)], check=True, stdout=subprocess.DEVNULL)

reply = build / ".cmake" / "api" / "v1" / "reply"
index = json.loads(max(reply.glob("index-*.json")).read_text())
codemodel = next(o for o in index["objects"] if o["kind"] == "codemodel")
model = json.loads((reply / codemodel["jsonFile"]).read_text())

# The products, in the order their dependencies run (each only uses those before it).
products = [("lib", "lib/: the library"), ("layers", "layers/: the C++ and Java layers"),
            ("sim", "sim/: the virtual module"), ("apps/cli", "apps/cli: karvello"),
            ("apps/serve", "apps/serve: karvello serve")]


def product_of(source):
    for p, _ in sorted(products, key=lambda p: -len(p[0])):
        if source == p or source.startswith(p + "/"):
            return p
    return None


# Each target's folder and kind, from the code model (which leaves out interface libraries
# without sources: the header-only C++ layer is named here).
targets = {"karvello_reader": ("layers", "INTERFACE_LIBRARY")}
for t in model["configurations"][0]["targets"]:
    data = json.loads((reply / t["jsonFile"]).read_text())
    product = product_of(data["paths"]["source"])
    if product is not None and data["type"] != "UTILITY":
        targets[data["name"]] = (product, data["type"])

# The direct link dependencies, from CMake's own graph.
graph = build / "architecture" / "targets.dot"
graph.parent.mkdir(exist_ok=True)
subprocess.run(["cmake", f"--graphviz={graph}", str(build)], check=True, stdout=subprocess.DEVNULL)
names, edges = {}, set()
for line in graph.read_text().splitlines():
    m = re.match(r'\s*"(node\d+)" \[ label = "([^"\\]+)', line)
    if m:
        names[m.group(1)] = m.group(2)
    m = re.match(r'\s*"(node\d+)" -> "(node\d+)"', line)
    if m:
        edges.add((m.group(1), m.group(2)))
edges = {(names[a], names[b]) for a, b in edges
         if names.get(a) in targets and names.get(b) in targets}

shape = {"SHARED_LIBRARY": "box3d", "EXECUTABLE": "oval", "INTERFACE_LIBRARY": "note"}
lines = ["digraph karvello {", '  rankdir=BT; node [fontname="sans", fontsize=10, shape=box];',
         '  edge [color="#555555"]; compound=true;']
for i, (product, label) in enumerate(products):
    lines.append(f'  subgraph cluster_{i} {{ label="{label}"; fontname="sans"; style=rounded;')
    for name, (p, kind) in sorted(targets.items()):
        if p == product:
            lines.append(f'    "{name}" [shape={shape.get(kind, "box")}];')
    lines.append("  }")
for a, b in sorted(edges):
    lines.append(f'  "{a}" -> "{b}";')
lines.append("}")
dot = "\n".join(lines) + "\n"

out = root / "docs" / "architecture"
out.with_suffix(".dot").write_text(dot)
if shutil.which("dot") is None:
    sys.exit("architecture: Graphviz's dot is not installed (apt-get install graphviz); "
             "docs/architecture.dot is written, the picture is not")
# tred keeps an edge only where no longer path already says it.
reduced = subprocess.run(["tred"], input=dot, text=True, capture_output=True, check=True).stdout
out.with_suffix(".dot").write_text(reduced)
subprocess.run(["dot", "-Tsvg", "-o", str(out.with_suffix(".svg"))], input=reduced, text=True,
               check=True)
print(f"architecture: wrote {out.with_suffix('.svg').relative_to(root)}")
