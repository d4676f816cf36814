"""Times the engine package saving and opening one project as an archive with the standard
library alone: Project.to_dict + json.dumps(indent=2, ensure_ascii=False) written with zipfile
(deflated) beside the manifest, and zipfile + json.loads + Project.from_dict read back. The
project comes as a JSON file on the command line; prints one JSON object of the best times in
milliseconds."""
import json
import os
import sys
import tempfile
import zipfile

from model_roundtrip import best_of
from orvs_app.models.project import Project


def main():
    path, repeat = sys.argv[1], int(sys.argv[2])
    with open(path, encoding="utf-8") as handle:
        project = Project.from_dict(json.load(handle))
    with tempfile.TemporaryDirectory() as folder:
        target = os.path.join(folder, "plant.lorv")

        def save():
            text = json.dumps(project.to_dict(), indent=2, ensure_ascii=False)
            with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as archive:
                archive.writestr("project.json", text)
                archive.writestr("manifest.json", json.dumps({"format": "orvs-lorv"}))

        def load():
            with zipfile.ZipFile(target) as archive:
                return Project.from_dict(json.loads(archive.read("project.json")))

        save_ms, _ = best_of(repeat, save)
        load_ms, loaded = best_of(repeat, load)
        print(json.dumps({"save_ms": save_ms, "load_ms": load_ms, "blocks": len(loaded.nodes)}))


if __name__ == "__main__":
    main()
