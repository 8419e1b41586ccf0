#!/usr/bin/env python3
"""Runs the page tests in headless Chromium and ends with "N passed, N failed".

    python3 tests/page/run_page_tests.py [--program build/kelmar-sorter] [-k PATTERN]

Each test class runs against its own `kelmar-sorter --demo` in a fresh temporary folder.

Screenshots go to $KELMAR_PAGE_ARTIFACTS or build/page-artifacts/.
"""

import argparse
import os
import sys
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent


def ensure_debian_python():
    """selenium comes from Debian's python3-selenium; re-run under /usr/bin/python3 when the
    python3 on the search path is another one."""
    try:
        import selenium  # noqa: F401
    except ImportError:
        debian = "/usr/bin/python3"
        if os.path.realpath(sys.executable) != os.path.realpath(debian) and os.path.exists(debian):
            os.execv(debian, [debian, str(Path(__file__).resolve())] + sys.argv[1:])
        raise


def main():
    ensure_debian_python()
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", default="", help="the kelmar-sorter program under test (default build/kelmar-sorter)")
    ap.add_argument("-k", dest="pattern", action="append", default=None, help="only tests matching this pattern")
    args = ap.parse_args()
    if args.program:
        os.environ["KELMAR_PAGE_PROGRAM"] = str(Path(args.program).resolve())
    sys.path.insert(0, str(HERE))
    loader = unittest.TestLoader()
    if args.pattern:
        loader.testNamePatterns = [f"*{p}*" for p in args.pattern]
    suite = loader.loadTestsFromName("test_page")
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    failed = len(result.failures) + len(result.errors)
    passed = result.testsRun - failed - len(result.skipped)
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 and result.testsRun > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
