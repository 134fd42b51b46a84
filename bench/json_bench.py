#!/usr/bin/env python3
"""The anchor of bench/json_run: Python's json module on the files json_bench measures.

  json_bench.py time <file> [repeats]   best of `repeats` (3) runs of json.loads,
                                        json.dumps(obj, indent=2) and json.dumps(obj)
  json_bench.py peak <file>             reads and parses the file once (json.load), in a fresh
                                        process; prints the time of that parse and the peak
                                        resident memory of the process

Same output as json_bench: "<operation> <bytes> <seconds>" and "peak_rss_mb <MB>".
"""
import gc
import json
import os
import resource
import sys
import time


def best(repeats, operation):
    seconds = float("inf")
    result = None
    for _ in range(repeats):
        result = None
        gc.collect()
        start = time.perf_counter()
        result = operation()
        seconds = min(seconds, time.perf_counter() - start)
    return seconds, result


def main(argv):
    if len(argv) < 3 or argv[1] not in ("time", "peak"):
        print(__doc__, file=sys.stderr)
        return 2
    if argv[1] == "peak":
        with open(argv[2], encoding="utf-8") as f:
            size = os.fstat(f.fileno()).st_size
            text = f.read()  # what json.load(f) does first
        start = time.perf_counter()
        document = json.loads(text)
        seconds = time.perf_counter() - start
        # No copy of the text may be alive at the peak but the one the parse reads, as on the C++ side.
        print("first_parse %d %.6f" % (size, seconds))
        print("peak_rss_mb %.1f" % (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024))
        return 0 if document is not None else 1
    repeats = int(argv[3]) if len(argv) > 3 else 3
    with open(argv[2], encoding="utf-8") as f:
        text = f.read()
    size = len(text.encode("utf-8"))
    seconds, document = best(repeats, lambda: json.loads(text))
    print("parse_json %d %.6f" % (size, seconds))
    seconds, analysis = best(repeats, lambda: json.dumps(document, indent=2))
    print("dump_analysis %d %.6f" % (len(analysis), seconds))
    del analysis
    seconds, wire = best(repeats, lambda: json.dumps(document))
    print("dump_wire %d %.6f" % (len(wire), seconds))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
