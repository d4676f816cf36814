"""Times the engine package reading and writing one project file given on the command line:
json.loads + Project.from_dict, and Project.to_dict + json.dumps(indent=2, ensure_ascii=False).
Prints one JSON object with the best times in milliseconds and the written text's SHA-256, so
that the C++ benchmark can compare both the speed and the bytes."""
import hashlib
import json
import sys
import time

from orvs_app.models.project import Project


def best_of(repeat, function):
    best = None
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = function()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best * 1000.0, result


def main():
    path, repeat = sys.argv[1], int(sys.argv[2])
    with open(path, encoding="utf-8") as handle:
        text = handle.read()
    read_ms, project = best_of(repeat, lambda: Project.from_dict(json.loads(text)))
    write_ms, written = best_of(
        repeat, lambda: json.dumps(project.to_dict(), indent=2, ensure_ascii=False))
    print(json.dumps({
        "read_ms": read_ms,
        "write_ms": write_ms,
        "sha256": hashlib.sha256(written.encode("utf-8")).hexdigest(),
    }))


if __name__ == "__main__":
    main()
