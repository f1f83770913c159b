"""The README and docs/ say only what is true: every relative link leads somewhere, and every
command and Python snippet shown runs (with small parameters) or is marked as not run.

Marks, an HTML comment on the line right above a code block:
- ``<!-- docs-test: not run, REASON -->``: the block is not run (a long benchmark, a cluster).
- ``<!-- docs-test: output varies -->``: the block runs, but its output is not compared.
What a block shows as its output (an unlabelled block right after it, or the lines after each
``$ command``) must be what it prints, unless the command was run with smaller parameters; a
``$ command`` shown without output is only run (and must not fail with a traceback).
"""

from __future__ import annotations

import dataclasses
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).parents[1]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
# Folders a page's commands read; each page runs in a copy of them.
WORKSPACE = ("data", "tests/maps", "tests/files/grids", "examples")
# Option -> the largest value run; the documented value is used when smaller.
SMALL = {"--episodes": 4, "--steps": 100, "--fuel": 2000}
MARK = re.compile(r"<!--\s*docs-test:\s*(not run|output varies)\b.*-->")
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")


@dataclasses.dataclass
class Block:
    page: Path
    line: int  # of the opening fence, 1-based
    language: str
    text: str
    mark: str | None  # "not run", "output varies" or None
    output: str | None = None  # the unlabelled block right after it


def blocks(page: Path) -> list[Block]:
    lines = page.read_text().splitlines()
    found: list[Block] = []
    k = 0
    while k < len(lines):
        fence = re.match(r"^(```+)(\w*)\s*$", lines[k])
        if not fence:
            k += 1
            continue
        end = next(j for j in range(k + 1, len(lines)) if lines[j].startswith(fence[1]))
        mark = MARK.search(lines[k - 1]) if k else None
        block = Block(page, k + 1, fence[2], "\n".join(lines[k + 1 : end]) + "\n", mark[1] if mark else None)
        previous = found[-1] if found else None
        between = lines[previous_end + 1 : k] if previous else []
        if (previous and not block.language and previous.language in ("sh", "python") and previous.output is None
                and not any(line.strip() for line in between)):
            previous.output = block.text
        else:
            found.append(block)
        previous_end = end
        k = end + 1
    return found


def slug(heading: str) -> str:
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def anchors(page: Path) -> set[str]:
    return {slug(line.lstrip("#")) for line in page.read_text().splitlines() if line.startswith("#")}


@pytest.mark.parametrize("page", PAGES, ids=lambda page: page.name)
def test_relative_links_lead_somewhere(page):
    text = re.sub(r"```.*?```", "", page.read_text(), flags=re.S)
    broken = []
    for target in LINK.findall(text):
        if re.match(r"^[a-z]+:", target):
            continue
        path, _, anchor = target.partition("#")
        linked = (page.parent / path).resolve() if path else page
        if not linked.exists() or (anchor and linked.suffix == ".md" and anchor not in anchors(linked)):
            broken.append(target)
    assert not broken, f"{page.name}: broken links {broken}"


def shrunk(args: list[str]) -> tuple[list[str], bool]:
    """The arguments with SMALL's options capped; whether any was."""
    args, changed = list(args), False
    for k, arg in enumerate(args[:-1]):
        if arg in SMALL and args[k + 1].isdigit() and int(args[k + 1]) > SMALL[arg]:
            args[k + 1], changed = str(SMALL[arg]), True
    return args, changed


def command_of(line: str) -> list[str]:
    """The program to run for a command line of a page: pelagrin or python, nothing else."""
    words = shlex.split(line, comments=True)
    if words and words[0] == "pelagrin":
        return [sys.executable, "-m", "pelagrin_kit", *words[1:]]
    if words and Path(words[0]).name in ("python", "python3"):
        return [sys.executable, *words[1:]]
    raise AssertionError(f"{line!r} cannot be run by this test: mark its block '<!-- docs-test: not run, why -->'")


def run(command: list[str], cwd: Path) -> subprocess.CompletedProcess:
    return subprocess.run(command, capture_output=True, text=True, cwd=cwd, timeout=300)


def commands_of_sh(text: str) -> list[str]:
    joined = text.replace("\\\n", " ")
    return [line for line in joined.splitlines() if line.strip() and not line.lstrip().startswith("#")]


def console_steps(text: str) -> list[tuple[str, str]]:
    """(command, what it prints) for each ``$ command`` of a block."""
    steps: list[tuple[str, list[str]]] = []
    for line in text.splitlines():
        if line.startswith("$ "):
            steps.append((line[2:], []))
        elif steps:
            steps[-1][1].append(line)
    return [(command, "".join(f"{line}\n" for line in shown)) for command, shown in steps]


def without_usage(text: str) -> str:
    """argparse's usage lines (``usage: ...`` and its indented continuation) left out: pages show
    only the error line below them."""
    kept, in_usage = [], False
    for line in text.splitlines(keepends=True):
        in_usage = line.startswith("usage: ") or (in_usage and line.startswith(" "))
        if not in_usage:
            kept.append(line)
    return "".join(kept)


def check_block(block: Block, workspace: Path) -> None:
    where = f"{block.page.name}:{block.line}"
    if block.language == "python":
        result = run([sys.executable, "-c", block.text], workspace)
        assert result.returncode == 0, f"{where}: {result.stderr}"
        if block.output is not None and block.mark != "output varies":
            assert result.stdout == block.output, f"{where} prints\n{result.stdout}"
    elif block.language == "sh":
        outputs = []
        for line in commands_of_sh(block.text):
            args, changed = shrunk(command_of(line))
            result = run(args, workspace)
            assert result.returncode == 0, f"{where}: {line}\n{result.stderr}"
            outputs.append(None if changed else result.stdout)
        if block.output is not None and block.mark != "output varies" and None not in outputs:
            assert "".join(outputs) == block.output, f"{where} prints\n{''.join(outputs)}"
    elif not block.language and block.text.startswith("$ "):
        for line, shown in console_steps(block.text):
            args, changed = shrunk(command_of(line))
            result = run(args, workspace)
            assert "Traceback" not in result.stderr, f"{where}: {line}\n{result.stderr}"
            # A command shown without its output is only run.
            if shown and not changed and block.mark != "output varies":
                printed = result.stdout + without_usage(result.stderr)
                assert printed == shown, f"{where}: {line} prints\n{printed}"


@pytest.mark.parametrize("page", PAGES, ids=lambda page: page.name)
def test_commands_and_snippets_work(page, tmp_path):
    for folder in WORKSPACE:
        shutil.copytree(ROOT / folder, tmp_path / folder)
    for block in blocks(page):
        if block.mark != "not run":
            check_block(block, tmp_path)


def test_the_marks_and_blocks_are_read_as_meant(tmp_path):
    page = tmp_path / "page.md"
    page.write_text(
        "<!-- docs-test: not run, a cluster -->\n```sh\npelagrin ensemble x --scheduler y\n```\n\n"
        "```python\nprint(1)\n```\n```\n1\n```\n\n```\n$ pelagrin --version\npelagrin 0\n$ pelagrin x\n```\n"
    )
    found = blocks(page)
    assert [(block.language, block.mark, block.output) for block in found] == [
        ("sh", "not run", None), ("python", None, "1\n"), ("", None, None)]
    assert console_steps(found[2].text) == [("pelagrin --version", "pelagrin 0\n"), ("pelagrin x", "")]
    assert shrunk(["run", "--episodes", "1000", "--steps", "3"]) == (["run", "--episodes", "4", "--steps", "3"], True)
    assert without_usage("usage: pelagrin run [-h]\n       MAP\npelagrin run: error: x\n") == "pelagrin run: error: x\n"
    with pytest.raises(AssertionError, match="mark its block"):
        command_of("bash scripts/demo.sh")
