#!/usr/bin/env python3
"""Feeds check_variants.py objects that define, outside the variant namespace, a GNU-unique object
(a static local of an inline function) or an indirect function, and objects that keep everything
inside it; the check must fail for the first and pass for the second.

usage: check_variants_test.py <c++ compiler> <nm>
"""
import os
import subprocess
import sys
import tempfile

compiler, nm = sys.argv[1], sys.argv[2]
check = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_variants.py")

SOURCES = {
    # Counter() is inlined away; only its static local remains, as a GNU-unique object.
    "unique": "inline int& Counter() { static int count; return count; }\n"
              "namespace ks::jobs::avx2 { int Use() { return ++Counter(); } }\n",
    "indirect": "extern \"C\" { static int plain() { return 1; }\n"
                "int (*resolve_chosen())() { return plain; } }\n"
                "extern \"C\" int chosen() __attribute__((ifunc(\"resolve_chosen\")));\n"
                "namespace ks::jobs::avx2 { int Use() { return chosen(); } }\n",
    "inside": "namespace ks::jobs::{variant} {{ inline int& Counter() {{ static int count; return count; }}\n"
              "int Use() {{ return ++Counter(); }} }}\n",
}


def compile_object(folder, name, text):
    source = os.path.join(folder, name + ".cpp")
    with open(source, "w") as f:
        f.write(text)
    obj = os.path.join(folder, name + ".o")
    subprocess.run([compiler, "-std=c++17", "-c", "-fPIC", "-O1", source, "-o", obj], check=True)
    return obj


def run_check(sse2, avx2):
    return subprocess.run([sys.executable, check, nm, sse2, "--", avx2], capture_output=True, text=True)


failures = []
with tempfile.TemporaryDirectory() as folder:
    inside_sse2 = compile_object(folder, "inside_sse2", SOURCES["inside"].format(variant="x64_sse2"))
    inside_avx2 = compile_object(folder, "inside_avx2", SOURCES["inside"].format(variant="avx2"))
    if run_check(inside_sse2, inside_avx2).returncode != 0:
        failures.append("objects that keep to their namespaces were refused")
    for name in ("unique", "indirect"):
        stray = compile_object(folder, name, SOURCES[name])
        result = run_check(inside_sse2, stray)
        if result.returncode == 0:
            failures.append(f"a {name} symbol outside the namespace passed: "
                            + subprocess.run([nm, "--defined-only", stray], capture_output=True, text=True).stdout)
for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
