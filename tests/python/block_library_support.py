"""The shipped block library as the tests see it: its templates and nodes built from them."""
import json
import os
import pathlib

REPO = pathlib.Path(__file__).resolve().parents[2]
SHIPPED = REPO / "resources" / "block_lib"
FIXTURE = pathlib.Path(os.environ.get("ORVS_FIXTURES_DIR", REPO / "tests" / "fixtures")) / (
    "block_library.json")


def load_fixture():
    return json.loads(FIXTURE.read_text(encoding="utf-8"))


def load_templates():
    """Entry name -> (kind, template) of every shipped file."""
    entries = {}
    for kind in ("include", "network"):
        for path in sorted((SHIPPED / kind).glob("*.oblib")):
            document = json.loads(path.read_text(encoding="utf-8"))
            entries[document["name"]] = (kind, document["template"])
    return entries


TEMPLATES = load_templates()


def node_from_template(name, node_id="b", title=None, params=None):
    """A node as the canvas makes it from the entry: the template's fields, its own id and title."""
    template = TEMPLATES[name][1]
    data = {"id": node_id, "block_type": template["_block_type"], "title": title or name,
            "library_source_id": name}
    for key in ("inputs", "outputs", "alias_inputs", "alias_outputs", "log_inputs", "log_outputs",
                "input_types", "output_types", "store_in_db", "code"):
        data[key] = json.loads(json.dumps(template[key]))
    data["params"] = dict(template["params"])
    data["params"].update(params or {})
    return data
