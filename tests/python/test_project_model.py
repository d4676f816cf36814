"""Record behaviour that the shared tables cannot express: copies, identity, Python-only values."""
import json
import re
from pathlib import Path

import pytest

from orvs_app.blocks.enable import ensure_logic_enable_input
from orvs_app.models import limits
from orvs_app.models.project import (
    Link,
    ModelError,
    Node,
    Project,
    migrate_legacy_node,
    project_from_json_text,
    project_to_json_text,
    WriteLimitError,
    json_value_count,
)

SAMPLE = {
    "version": "1.0",
    "name": "Станция",
    "nodes": [
        {"id": "a", "block_type": "logic", "title": "Насос", "x": 1.5, "y": -2.0,
         "params": {"k": [1, {"z": None}]}, "inputs": ["enable", "in_1"], "outputs": ["out_1"],
         "log_inputs": {"in_1": True}, "input_types": {"enable": "Int"}, "sheet_name": "Лист 2",
         "library_source_id": "Custom_Code", "locked": True},
        {"id": "b", "block_type": "init"},
    ],
    "links": [{"id": "l", "source_node_id": "b", "target_node_id": "a", "target_port": "in_1"}],
    "meta": {"sheet_names": ["List_1", "Лист 2"], "canvas_annotations_v1": {"rects": []}},
}


def test_round_trip_keeps_every_field():
    project = Project.from_dict(SAMPLE)
    again = Project.from_dict(project.to_dict())
    assert again == project
    assert project_from_json_text(project_to_json_text(project)) == project
    text = project_to_json_text(project)
    assert "Станция" in text and text.startswith('{\n  "version": "1.0",\n  "name"')


def test_to_dict_is_a_deep_copy_and_meta_is_taken_directly():
    data = json.loads(json.dumps(SAMPLE))
    project = Project.from_dict(data)
    assert project.meta is data["meta"]
    out = project.to_dict()
    out["nodes"][0]["params"]["k"][1]["z"] = "changed"
    out["meta"]["sheet_names"].append("x")
    out["nodes"][0]["inputs"].append("in_9")
    assert project.nodes[0].params["k"][1]["z"] is None
    assert project.meta["sheet_names"] == ["List_1", "Лист 2"]
    assert project.nodes[0].inputs == ["enable", "in_1"]


def test_migration_returns_the_same_node_when_nothing_applies():
    node = Node(id="a", params={"time_hold_ms": 1}, code="'time_hold'")
    assert migrate_legacy_node(node) is node
    old = Node(id="a", params={"time_hold(ms)": 1})
    migrated = migrate_legacy_node(old)
    assert migrated is not old and old.params == {"time_hold(ms)": 1}


def test_enable_rule_returns_a_copy_and_leaves_the_node_alone():
    node = Node(id="a", inputs=["in_1"], store_in_db=["enable"])
    result = ensure_logic_enable_input(node)
    assert result.inputs == ["enable", "in_1"] and result.store_in_db == []
    assert node.inputs == ["in_1"] and node.store_in_db == ["enable"] and node.input_types == {}


def _deep(levels):
    value = {}
    for _ in range(levels):
        value = {"d": value}
    return value


@pytest.mark.parametrize(
    "data, key",
    [
        ({"nodes": [{"title": "x"}]}, "id"),
        ({"links": [{"id": "l", "source_node_id": "a"}]}, "target_node_id"),
        ({"nodes": [{"id": "a", "inputs": "in_1"}]}, "inputs"),
        ({"nodes": [{"id": "a", "log_outputs": []}]}, "log_outputs"),
        ({"nodes": None}, "nodes"),
        ({"meta": "x"}, "meta"),
        ({"nodes": [{"id": "a", "x": float("nan")}]}, "x"),
        ({"nodes": [{"id": "a", "params": {"p": float("inf")}}]}, "params"),
        ({"nodes": [{"id": "a", "params": {"p": (1, 2)}}]}, "params"),
        ({"nodes": [{"id": "a", "params": {1: "x"}}]}, "params"),
        ({"nodes": [{"id": "a", "params": {"p": 10 ** 400}}]}, "params"),
        ({"nodes": [{"id": "a", "x": 10 ** 400}]}, "x"),
        ({"nodes": [{"id": "a", "params": _deep(50000)}]}, "params"),
        ({"meta": _deep(50000)}, "meta"),
        ({"nodes": [{"id": "a\ud800"}]}, "id"),
    ],
)
def test_refused_records_name_the_key(data, key):
    with pytest.raises(ModelError) as raised:
        Project.from_dict(data)
    assert raised.value.key == key
    assert repr(key) in str(raised.value)


def _nested(levels):
    value = {}
    for _ in range(levels - 1):
        value = {"a": value}
    return value


def _with_node(**changes):
    node = Node(id="n1", title="Насос", **changes)
    return Project(nodes=[node])


@pytest.fixture
def small_limits(monkeypatch):
    # The same rules with small figures, so that the cases stay quick.
    for name, value in (("MEMBER_MAX_BYTES", 200000), ("MAX_NODES", 3), ("MAX_LINKS", 3),
                        ("MAX_ANNOTATIONS", 3), ("MAX_META_KEYS", 3), ("JSON_MAX_VALUES", 1000),
                        ("META_MAX_VALUES", 40)):
        monkeypatch.setattr(limits, name, value)


@pytest.mark.parametrize("project, key, said", [
    (_with_node(params={"gain": float("nan")}), "params", "not finite"),
    (_with_node(params={"limits": [1.0, float("-inf")]}), "params", "not finite"),
    (_with_node(params={"tree": _nested(200)}), "params", "nested too deeply"),
    (_with_node(x=float("inf")), "x", "not finite"),
    (_with_node(code="a" * 200001), None, "bytes"),
    (Project(nodes=[Node(id=str(i)) for i in range(4)]), "nodes", "nodes"),
    (Project(links=[Link(id=str(i), source_node_id="a", target_node_id="b") for i in range(4)]),
     "links", "links"),
    (Project(meta={limits.ANNOTATIONS_META_KEY: [{}] * 4}), "meta", "annotations"),
    (Project(meta={str(i): {} for i in range(4)}), "meta", "meta keys"),
    (Project(meta={"a": [[]] * 39}), "meta", "names and values"),
    (_with_node(params={"a": [0] * 1000}), None, "names and values"),
])
def test_writer_refuses_what_the_reader_refuses(small_limits, project, key, said):
    with pytest.raises(WriteLimitError) as refused:
        project_to_json_text(project)
    assert refused.value.key == key and said in str(refused.value)
    if key in ("params", "x"):
        assert "'Насос' (n1)" in str(refused.value)
    # The reader refuses the text the writer would have written.
    try:
        text = json.dumps(project.to_dict(), indent=2, ensure_ascii=False)
    except ValueError:
        return
    with pytest.raises(ModelError):
        project_from_json_text(text)


def test_the_deepest_and_largest_accepted_records_round_trip(small_limits):
    project = _with_node(params={"tree": _nested(199)})
    project.nodes += [Node(id="2"), Node(id="3")]
    project.meta = {"a": 1, limits.ANNOTATIONS_META_KEY: [{}] * 3, "b": [0] * 30}
    assert project_from_json_text(project_to_json_text(project)) == project
    # The meta above holds 40 names and values, its limit; now the whole document too.
    project.nodes[1].params = {"fill": [0] * (998 - json_value_count(project.to_dict()))}
    assert project_from_json_text(project_to_json_text(project)) == project


def test_both_languages_keep_one_table_of_limits():
    header = Path(__file__).resolve().parents[2] / "src" / "models" / "file_limits.hpp"
    text = header.read_text(encoding="utf-8")
    names = [name for name in dir(limits) if name.isupper()]
    assert len(names) == 13
    for name in names:
        value = getattr(limits, name)
        found = re.search(r"\b%s = ([^;]+);" % name, text)
        assert found, name
        stored = found.group(1).replace("'", "").replace("ull", "").strip('"')
        assert (eval(stored, vars(limits)) if isinstance(value, int) else stored) == value, name
