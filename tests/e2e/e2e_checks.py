"""What the end-to-end scripts share: a fresh work folder and a tally of checks that ends
with the "N passed, N failed" line and the exit code ctest reads."""
import os, shutil, sys

passed = failed = 0


def fresh_folder(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


def check(label, ok, detail=""):
    global passed, failed
    if ok:
        passed += 1
    else:
        failed += 1
        print(f"FAIL {label} {detail}")


def finish():
    print(f"{passed} passed, {failed} failed")
    sys.exit(1 if failed else 0)
