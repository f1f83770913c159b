"""Checks what a source distribution holds: what the build needs, and no build products.

    python scripts/check_sdist.py dist/pelagrin-VERSION.tar.gz
"""

import re
import sys
import tarfile

NEEDED = ("pyproject.toml", "CMakeLists.txt", "README.md", "LICENSE", "src/pywrap/pywrap.cpp", "src/pelagrin_kit/__init__.py")
# Build trees, environments, caches, pictures of demo runs and compiled objects.
UNWANTED = re.compile(r"(^|/)(build|dist|out|\.venv|__pycache__|\.pytest_cache|\.hypothesis|\.mypy_cache)(/|$)"
                      r"|\.(so|o|a|pyc|whl)$|\.egg-info(/|$)")


def main(path: str) -> int:
    with tarfile.open(path) as sdist:
        names = [name.split("/", 1)[1] for name in sdist.getnames() if "/" in name]
    missing = [name for name in NEEDED if name not in names]
    unwanted = sorted(name for name in names if UNWANTED.search(name))
    for name in missing:
        print(f"sdist: missing {name}", file=sys.stderr)
    for name in unwanted:
        print(f"sdist: should not hold {name}", file=sys.stderr)
    if missing or unwanted:
        return 1
    print(f"sdist: {len(names)} files, nothing missing, no build products")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
