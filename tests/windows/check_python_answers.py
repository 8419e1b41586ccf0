"""Asks Debian's python every call recorded in tests/windows/python_answers again and compares its
answer with the recorded one. The Windows build's tests replay those answers (its programs under
Wine never get the Unix python's output), so this is the Windows build's own guard against a
recording that python no longer agrees with; the Linux build asks python live in the tests
themselves.

    check_python_answers.py FOLDER
"""
import json
import os
import subprocess
import sys
from pathlib import Path


def main():
    folder = Path(sys.argv[1])
    files = sorted(folder.glob("*.json"))
    if not files:
        print(f"no recorded answers in {folder}", file=sys.stderr)
        return 1
    env = dict(os.environ, PYTHONIOENCODING="utf-8")
    stale = 0
    calls = 0
    for file in files:
        for index, call in enumerate(json.loads(file.read_text(encoding="utf-8"))):
            calls += 1
            run = subprocess.run([sys.executable, "-c", call["code"], *call["args"]], env=env,
                                 capture_output=True)
            out = run.stdout.decode("utf-8")
            if run.returncode != 0 or out != call["out"]:
                stale += 1
                print(f"{file.name} call {index}: python answers otherwise (status {run.returncode})\n"
                      f"{run.stderr.decode('utf-8', 'replace')}", file=sys.stderr)
    print(f"{calls} recorded python calls in {len(files)} files, {stale} answered otherwise")
    return 1 if stale else 0


if __name__ == "__main__":
    sys.exit(main())
