"""The jobs benchmark runs through and prints its tables; its figures are judged by reading them, not here."""

import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
# A figure, or the reason a job could not run.
MEASURED = r"(\d+\.\d+|not available: .+)"


def test_quick_jobs_benchmark_prints_every_table():
    result = subprocess.run([sys.executable, str(ROOT / "bench" / "run.py"), "--jobs", "--quick"],
                            capture_output=True, text=True, timeout=600, cwd=ROOT)
    assert result.returncode == 0, result.stderr
    assert "Traceback" not in result.stderr
    out = result.stdout
    assert re.search(r"^  python -c 'import pelagrin_kit'\s+" + MEASURED, out, re.M), out
    assert re.search(r"^  interpreter \+ imports \+ preparation: \d+\.\d+ s|preparation: not available", out, re.M), out
    assert re.search(r"^\s+1000\s+" + MEASURED, out, re.M), out
    for table in ("spill ensemble", "default ensemble"):
        section = out.split(table, 1)[1]
        for workers in (1, 2):
            assert re.search(rf"^\s+threads\s+{workers}\s+" + MEASURED, section, re.M), section
        # Beside the speedup and its target, what the machine offers two threads.
        assert re.search(r"^\s+threads\s+2(\s+~?\d+\.\d+){5}\s+(met|MISSED)$", section, re.M), section
    targets = out.split("\ntargets\n", 1)[1]
    assert len(re.findall(r"-> (met|MISSED|not measured)$", targets, re.M)) == 6, targets


def test_quick_alone_is_refused():
    result = subprocess.run([sys.executable, str(ROOT / "bench" / "run.py"), "--quick"],
                            capture_output=True, text=True, timeout=60, cwd=ROOT)
    assert result.returncode == 2
    assert result.stderr.strip().splitlines()[-1].endswith("--quick goes with --jobs")
