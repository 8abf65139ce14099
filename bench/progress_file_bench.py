"""Python peer of progress_file_bench: saves the progress file it is given
with json.dump(..., ensure_ascii=False) through "<path>.tmp", fsync and an
atomic rename. Prints the median seconds per save and per bare json.dump."""
import json
import os
import sys
import time

path, rounds = sys.argv[1], int(sys.argv[2])
with open(path, encoding="utf-8") as f:
    state = json.load(f)


def save():
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(state, f, ensure_ascii=False)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def dump_only():
    with open(os.devnull, "w", encoding="utf-8") as f:
        json.dump(state, f, ensure_ascii=False)


def median(work):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    times.sort()
    return times[len(times) // 2]


print(median(save), median(dump_only))
