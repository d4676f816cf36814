"""Module boundary roles, module instances and the runtime id map of expanded projects."""
from orvs_app.blocks.types import BLOCK_TYPE_MODULE, normalize_block_type
from orvs_app.models.text import text_form

MODULE_ROLE_INPUTS = "module_inputs"
MODULE_ROLE_OUTPUTS = "module_outputs"
MODULE_ROLE_PARAMS = "module_params"
MODULE_ROLES = (MODULE_ROLE_INPUTS, MODULE_ROLE_OUTPUTS, MODULE_ROLE_PARAMS)
MODULE_RUNTIME_MAP_META_KEY = "_module_runtime_map"


class ModuleStore:
    """Read side of the module store; this base finds nothing."""

    def list_saved_module_names(self):
        return []

    def name_exists_in_module_store(self, name):
        return False

    def find_morv_path(self, name):
        return None

    def load_module_project(self, name):
        return None

    def load_module_facade(self, name):
        return None


class EmptyModuleStore(ModuleStore):
    """The store a device player uses: it holds no modules."""


EMPTY_MODULE_STORE = EmptyModuleStore()


def _store(store):
    return EMPTY_MODULE_STORE if store is None else store


def _param_text(node, key):
    value = node.params.get(key) if isinstance(node.params, dict) else None
    return "" if value is None else text_form(value)


def module_role(node):
    role = _param_text(node, "module_role").strip().lower()
    if role in MODULE_ROLES:
        return role
    source = (node.library_source_id or "").strip().casefold()
    if source in MODULE_ROLES:
        return source
    return None


def is_module_boundary_node(node):
    return module_role(node) is not None


def is_module_inputs_node(node):
    return module_role(node) == MODULE_ROLE_INPUTS


def is_module_outputs_node(node):
    return module_role(node) == MODULE_ROLE_OUTPUTS


def is_module_params_node(node):
    return module_role(node) == MODULE_ROLE_PARAMS


def module_inputs_uses_output_spacer(node):
    return is_module_inputs_node(node)


def editor_hidden_module_param_keys(node):
    return {"module_role"} if is_module_boundary_node(node) else set()


def resolve_module_name(node, store=None):
    name = _param_text(node, "module_name").strip()
    if name:
        return name
    source = (node.library_source_id or "").strip()
    if source and _store(store).name_exists_in_module_store(source):
        return source
    return ""


def is_module_instance_node(node, store=None):
    if normalize_block_type(node.block_type) == BLOCK_TYPE_MODULE:
        return True
    store = _store(store)
    name = resolve_module_name(node, store)
    return bool(name) and store.name_exists_in_module_store(name)


def module_skips_logic_enable(node, store=None):
    if is_module_instance_node(node, store):
        return False
    return module_role(node) in (MODULE_ROLE_OUTPUTS, MODULE_ROLE_PARAMS)


def _text_map(value):
    if not isinstance(value, dict):
        return {}
    return {text_form(key): text_form(item) for key, item in value.items()}


def module_runtime_map_from_meta(meta):
    runtime_map = meta.get(MODULE_RUNTIME_MAP_META_KEY) if isinstance(meta, dict) else None
    if not isinstance(runtime_map, dict) or not runtime_map:
        return {}, {}
    return _text_map(runtime_map.get("inputs")), _text_map(runtime_map.get("outputs"))


def resolve_module_runtime_node_id(node_id, meta, as_output=False):
    text = "" if node_id is None else text_form(node_id)
    key = text.strip()
    if not key:
        return node_id
    inputs, outputs = module_runtime_map_from_meta(meta)
    return (outputs if as_output else inputs).get(key, key)
