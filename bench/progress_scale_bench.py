"""Helpers of progress_scale_bench.sh.

  copies SOURCE COUNT FOLDER   COUNT copies of SOURCE, each with its own bytes
                               appended after the JPEG's end (so its own id),
                               1,000 to a subfolder
  bytes STRACE_LOG FOLDER      bytes the traced writes put into files under
                               FOLDER
  rates TIMED_LOG              photos per second over the first and the last
                               10% of a run, from its progress lines, each
                               prefixed with the seconds it was seen at
  redundant DB                 uploads beyond one per photo, from the service's
                               record versions
  check DB STATE               every record of the service is recorded as
                               synced in the progress file, and nothing else
"""
import json
import os
import re
import sqlite3
import sys


def copies(source, count, folder):
    with open(source, "rb") as f:
        jpeg = f.read()
    for i in range(int(count)):
        sub = os.path.join(folder, "d%03d" % (i // 1000))
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, "p%06d.jpg" % i), "wb") as f:
            f.write(jpeg + b"\0" * (i + 1))


def written_bytes(log, folder):
    folder = os.path.realpath(folder) + "/"
    call = re.compile(r'^\d+\s+(?:write|pwrite64|writev)\(\d+<([^>]*)>.*\)\s+=\s+(\d+)')
    total = 0
    with open(log, encoding="utf-8", errors="replace") as f:
        for line in f:
            match = call.match(line)
            if match and match.group(1).startswith(folder):
                total += int(match.group(2))
    print(total)


def rates(log):
    progress = re.compile(r'^(\d+\.\d+)\s+(\d+)/(\d+)\s')
    points = []
    with open(log, encoding="utf-8") as f:
        for line in f:
            match = progress.match(line)
            if match:
                points.append((float(match.group(1)), int(match.group(2)), int(match.group(3))))
    total = points[-1][2]

    def at(done):  # the first progress line at or past `done`
        return next(p for p in points if p[1] >= done)

    def rate(a, b):
        return (b[1] - a[1]) / (b[0] - a[0])

    first = rate(points[0], at(total // 10))
    last = rate(at(total - total // 10), points[-1])
    print("%.1f %.1f %.3f" % (first, last, last / first))


def redundant(db):
    with sqlite3.connect(db) as c:
        count, versions = c.execute("SELECT count(*), sum(version) FROM photo_cards").fetchone()
    print(count, versions - count)


def check(db, state):
    with sqlite3.connect(db) as c:
        ids = {bytes(r[0]).decode() if not isinstance(r[0], str) else r[0]
               for r in c.execute("SELECT local_id FROM photo_cards")}
    with open(state, encoding="utf-8") as f:
        items = json.load(f)["items"]
    synced = {k for k, v in items.items() if v.get("ok") is True}
    print("records %d, synced items %d, records not recorded %d, recorded not in the service %d"
          % (len(ids), len(synced), len(ids - synced), len(synced - ids)))


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    {"copies": copies, "bytes": written_bytes, "rates": rates, "redundant": redundant,
     "check": check}[command](*args)
