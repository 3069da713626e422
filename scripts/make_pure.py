"""Writes pure/normalize.py, the module's pure-Python form, from the plain
forms the tests compare the native module with (tests/oracles/).

Usage: python scripts/make_pure.py [--check]

The plain forms stay the one source: this joins the four files into one
module named like the extension, their imports gathered at the top (with the
native module's `compiler` global, which no plain form reads), so that every
function reads its globals (`pd`, `np`, `datetime`, `itertools`,
`namedtuple`, `mysql_dialetct`) from that one module, as the native functions
read theirs.  Each function keeps its lines as they are, so a statement sits
on the same line counted from its `def` in both files.  The wheels ship the
result beside the extension (pyproject.toml); where the extension for the
running interpreter is missing, the import system finds this instead.

--check: exit with 1, naming the file, when pure/normalize.py is not what
this would write (tests/test_pure.py runs the same check).
"""

import ast
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
ORACLES = ROOT / "tests" / "oracles"
TARGET = ROOT / "pure" / "normalize.py"

# The plain forms, in the order of the module's function table.
PARTS = ["symbols", "shaping", "sql", "calendar"]

# The module's functions, which the plain forms define among their helpers:
# those its stub declares.
STUB = ROOT / "typing" / "normalize.pyi"
FUNCTIONS = {node.name for node in ast.parse(STUB.read_text(encoding="utf-8")).body
             if isinstance(node, ast.FunctionDef)}

# Globals of the native module that no plain form imports.
EXTRA_IMPORTS = ["from sqlalchemy.sql import compiler"]

HEADER = '''\
"""brontelia.mod.tesvak.utils.normalize in plain Python: the same ten
functions as the native extension, which the import system takes instead of
this file wherever it is installed for the running interpreter.

Written by scripts/make_pure.py from the plain forms in tests/oracles/
({parts}): edit those and run it again.
"""
# ruff: noqa: E501
'''


def _docstrings(tree):
    """(name, docstring as written) of the module's functions with one."""
    for node in tree.body:
        if isinstance(node, ast.FunctionDef) and node.name in FUNCTIONS:
            doc = ast.get_docstring(node, clean=False)
            if doc is not None:
                yield node.name, doc


def _split(path):
    """(import statements, the rest of the lines, the public functions'
    docstrings) of one plain-form file: its module docstring, imports and
    `# ruff:` lines left out."""
    text = path.read_text(encoding="utf-8")
    tree = ast.parse(text)
    lines = text.splitlines()
    dropped = set()
    imports = []
    for index, node in enumerate(tree.body):
        is_doc = index == 0 and isinstance(node, ast.Expr) and isinstance(node.value, ast.Constant)
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            imports.append(ast.get_source_segment(text, node))
        elif not is_doc:
            continue
        dropped.update(range(node.lineno - 1, node.end_lineno))
    body = [line for i, line in enumerate(lines) if i not in dropped and not line.startswith("# ruff:")]
    while body and not body[0].strip():
        body.pop(0)
    defined = {node.name for node in tree.body if isinstance(node, ast.FunctionDef)}
    return imports, body, defined, list(_docstrings(tree))


def render():
    """The text of pure/normalize.py."""
    imports, sections, docs, defined = [], [], [], set()
    for part in PARTS:
        found, body, names, documented = _split(ORACLES / f"{part}.py")
        if names & defined:
            raise SystemExit(f"tests/oracles/{part}.py defines {sorted(names & defined)} again")
        defined |= names
        imports.extend(i for i in found if i not in imports)
        docs.extend(documented)
        sections.append(f"# --- {part} (tests/oracles/{part}.py) ---\n\n\n" + "\n".join(body).rstrip() + "\n")
    if FUNCTIONS - defined:
        raise SystemExit(f"no plain form of {sorted(FUNCTIONS - defined)}")
    imports.extend(i for i in EXTRA_IMPORTS if i not in imports)
    # The standard library first, then the libraries, as each file has them.
    def key(statement):
        return statement.split()[1], statement

    stdlib = sorted((i for i in imports if i.split()[1].split(".")[0] in sys.stdlib_module_names), key=key)
    others = sorted((i for i in imports if i not in stdlib), key=key)
    head = HEADER.format(parts=", ".join(f"{p}.py" for p in PARTS))
    # CPython 3.13 and later take the common indentation out of a docstring
    # as they compile it; the extension's __doc__ is the text as written.
    restored = "".join(f"{name}.__doc__ = {doc!r}\n" for name, doc in docs)
    tail = "\n\n# The docstrings as written (CPython 3.13 and later strip their indentation).\n" + restored
    return (head + "\n" + "\n".join(stdlib) + "\n\n" + "\n".join(others) + "\n\n\n" + "\n\n".join(sections)
            + tail)


def main(argv):
    text = render()
    if "--check" in argv:
        if not TARGET.is_file() or TARGET.read_text(encoding="utf-8") != text:
            print(f"{TARGET.relative_to(ROOT)} is out of date: run python scripts/make_pure.py", file=sys.stderr)
            return 1
        return 0
    TARGET.parent.mkdir(exist_ok=True)
    TARGET.write_text(text, encoding="utf-8")
    print(f"wrote {TARGET.relative_to(ROOT)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
