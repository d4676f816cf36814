"""The graph one run executes: the expanded project's nodes and links with the indexes the run
reads them by, the per-node state records, and the run's log lines."""
from __future__ import annotations

from orvs_app.blocks.enable import ensure_logic_enable_input
from orvs_app.blocks.module_boundary import resolve_module_runtime_node_id
from orvs_app.core.log_category import LogCategory
from orvs_app.core.runtime_log_i18n import log_text

_NO_LINKS = ()


class RunGraph:
    """The nodes and links of one run, built once at its start.

    `nodes` maps a node id to its node, `links_by_id` every link by id (commented ones too);
    `incoming` and `outgoing` map (node id, port) to the non-commented links into or out of that
    port in project order, and `incoming_count` every node id to the number of its incoming
    links. `node_states` maps a node id to its per-node state record (`node_state` makes one).
    Log lines leave through `logger` (message, category); keyed ones in `log_language`.
    """

    def __init__(self, project, logger, log_language, node_states):
        project.nodes[:] = [ensure_logic_enable_input(node) for node in project.nodes]
        self.project = project
        self.logger = logger
        self.log_language = log_language
        self.node_states = node_states
        self.nodes = {node.id: node for node in project.nodes}
        self.links_by_id = {}
        self.incoming = {}
        self.outgoing = {}
        self.incoming_count = {node.id: 0 for node in project.nodes}
        # equal fixed facts of the run's nodes (port tuples and sets), each kept once
        self.shared_facts = {}

    def index_links(self):
        """Indexes the project's links; a commented link is known by its id only."""
        for link in self.project.links:
            self.links_by_id[link.id] = link
            if link.commented:
                continue
            self.incoming.setdefault((link.target_node_id, link.target_port), []).append(link)
            self.outgoing.setdefault((link.source_node_id, link.source_port), []).append(link)
            self.incoming_count[link.target_node_id] = (
                self.incoming_count.get(link.target_node_id, 0) + 1)

    def node(self, node_id):
        """The run's node with the id, None when there is none."""
        return self.nodes.get(node_id)

    def link(self, link_id):
        """The link with the id (commented links too), None when there is none."""
        return self.links_by_id.get(link_id)

    def incoming_links(self, target_node_id, port):
        """The non-commented links into the port, in project order."""
        return self.incoming.get((target_node_id, port), _NO_LINKS)

    def outgoing_links(self, source_node_id, port):
        """The non-commented links out of the port, in project order."""
        return self.outgoing.get((source_node_id, port), _NO_LINKS)

    def node_state(self, node_id):
        """The node's state record, made empty when the node has none yet."""
        state = self.node_states.get(node_id)
        if state is None:
            state = self.node_states[node_id] = {}
        return state

    def resolve(self, node_id, as_output=False):
        """The runtime id of a canvas id: a module instance's id names its cloned input block
        (its output block `as_output`); other ids stay as they are."""
        if not isinstance(node_id, str):
            return node_id
        return resolve_module_runtime_node_id(node_id, self.project.meta, as_output=as_output)

    def block_name(self, node_id):
        """The node's title, else the id itself."""
        node = self.nodes.get(node_id)
        if node is not None and node.title:
            return node.title
        return node_id

    def log_i18n(self, key, category=LogCategory.SYSTEM, **values):
        self.logger(log_text(self.log_language, key, **values), category)
