"""Fails unless the module exports exactly what the public header declares (and the
interpreter's entry), with no C++ symbol among them."""
import re
import subprocess
import sys

LINKER_NAMES = {"_init", "_fini", "_edata", "_end", "__bss_start"}


def declared(header_path):
    names = {"PyInit_kivopylib"}
    with open(header_path) as header:
        for line in header:
            if line.startswith("KIVO_API "):
                match = re.search(r"([A-Za-z_][A-Za-z0-9_]*)\s*[(;\[]", line)
                if match:
                    names.add(match.group(1))
    return names


def exported(module_path):
    out = subprocess.run(["nm", "-D", "--defined-only", module_path], check=True,
                         capture_output=True, text=True).stdout
    return {line.split()[-1] for line in out.splitlines() if line.strip()} - LINKER_NAMES


def main():
    module_path, header_path = sys.argv[1], sys.argv[2]
    want, have = declared(header_path), exported(module_path)
    extra, missing = sorted(have - want), sorted(want - have)
    for name in extra:
        print(f"exported but not declared: {name}")
    for name in missing:
        print(f"declared but not exported: {name}")
    print(f"{len(have)} exported names checked")
    return 1 if extra or missing else 0


if __name__ == "__main__":
    sys.exit(main())
