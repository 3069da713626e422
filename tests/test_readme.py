"""The README's examples, run as the doctests they are written as: each
`python` block, in order, in one namespace, as a reader types them in; an
output that no longer matches the README's fails here."""

import doctest
import re
from pathlib import Path

from harness import MODULE

README = Path(__file__).resolve().parent.parent / "README.md"


def examples():
    """(first line, text) of each ```python block of the README."""
    text = README.read_text(encoding="utf-8")
    return [(text.count("\n", 0, m.start(1)), m.group(1))
            for m in re.finditer(r"^```python\n(.*?)^```", text, re.M | re.S)]


def run(blocks):
    """Runs the blocks' examples in order in one namespace (a later block uses
    the names of an earlier one): (examples, failures, report)."""
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=doctest.REPORT_NDIFF)
    globs, report = {}, []
    for line, text in blocks:
        test = parser.get_doctest(text, globs, f"README.md:{line + 1}", str(README), line)
        runner.run(test, out=report.append, clear_globs=False)
    return runner.tries, runner.failures, "".join(report)


def test_the_examples_give_the_output_shown(nz):
    tries, failures, report = run(examples())
    assert tries > 0 and failures == 0, report


def test_every_function_has_an_example(nz):
    parser = doctest.DocTestParser()
    called = {name for _, text in examples() for e in parser.get_examples(text)
              for name in re.findall(r"\bnz\.(\w+)\(", e.source)}
    functions = {name for name, fn in vars(nz).items() if type(fn) is type(len) and fn.__module__ == MODULE}
    assert functions <= called, sorted(functions - called)


def test_an_output_that_differs_fails(nz):
    blocks = examples()
    changed = [(line, text.replace("'2023-01-05'", "'20230105'")) for line, text in blocks]
    assert changed != blocks
    _, failures, report = run(changed)
    assert failures == 1 and "dt_replace_compile" in report
