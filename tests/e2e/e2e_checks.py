"""What the end-to-end scripts share: a fresh work folder, a tally of checks that ends
with the "N passed, N failed" line and the exit code ctest reads, list's times as ticks and
a file's SHA-256."""
import calendar, hashlib, os, shutil, sys, time

passed = failed = 0


def fresh_folder(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


def ticks(iso):
    """An ISO time of list as 100 ns ticks since 1970 (the precision list prints)."""
    if iso is None:
        return None
    whole, _, fraction = iso.rstrip("Z").partition(".")
    seconds = calendar.timegm(time.strptime(whole, "%Y-%m-%dT%H:%M:%S"))
    return seconds * 10**7 + int((fraction + "0000000")[:7])


def truth_ticks(ns):
    """A kernel time in nanoseconds as list's 100 ns ticks."""
    return ns // 100


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            digest.update(chunk)
    return digest.hexdigest()


def check_listed(label, mine, e):
    """A listed entry against the kernel's truth: kind, size, and its times where known."""
    check("kind " + label, (mine["kind"] == "dir") == (e["type"] == "d"), mine["kind"])
    if e["type"] != "d":
        check("size " + label, mine["size"] == e["size"], f"{mine['size']} != {e['size']}")
    if "mtime" in e:
        for ours, theirs in (("modified", "mtime"), ("accessed", "atime"), ("created", "btime")):
            check(f"{ours} {label}", ticks(mine[ours]) == truth_ticks(e[theirs]),
                  f"{mine[ours]} vs {e[theirs]}")


def check_saved(label, target, e):
    """A recovered file against the kernel's truth: there, its times, then its bytes (reading
    it may move its access time)."""
    exists = os.path.isfile(target)
    check("saved " + label, exists)
    if not exists:
        return
    st = os.stat(target)
    if "mtime" in e:
        check("saved modified " + label, st.st_mtime_ns // 100 == truth_ticks(e["mtime"]),
              f"{st.st_mtime_ns} vs {e['mtime']}")
        check("saved accessed " + label, st.st_atime_ns // 100 == truth_ticks(e["atime"]),
              f"{st.st_atime_ns} vs {e['atime']}")
    check("content " + label, sha256_of(target) == e["sha256"])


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
