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


def failed_paths(out):
    """The paths below out that "Prendle failures.txt" lists, as the listing writes them."""
    listing = os.path.join(out, "Prendle failures.txt")
    if not os.path.exists(listing):
        return set()
    paths = set()
    for line in open(listing, encoding="utf-8"):
        path = line.split("\t", 1)[0]
        paths.add(os.path.relpath(path, out))
    return paths


def check_recover(label, run, out, deleted):
    """A recover that saved every live file: any failure is a deleted file (its clusters
    taken by a live one), which the exit code may count."""
    failed_here = failed_paths(out)
    check(label + " exit", run.returncode == 0 or (run.returncode == 1 and failed_here),
          run.stderr[-500:])
    check(label + " only deleted files fail", failed_here <= deleted,
          str(sorted(failed_here - deleted)[:5]))
