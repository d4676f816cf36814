"""What block code sees of one execution: its context `ctx` and the output map it writes."""
from __future__ import annotations

from orvs_app.core.log_category import LogCategory

_STACK_NOT_COPIED = object()
_dict_setitem = dict.__setitem__


def _no_value(_name):
    return None


class ChainStack:
    """A chain stack extended by one node id, sharing the stack it extends, so that handing a
    stack down a chain costs the same at every depth. It reads as the list it stands for
    (iteration, `in`, `len`, indexing, comparison, `+`); `list(stack)` gives that list.
    The stack below is a `ChainStack` or a list that no one changes."""

    __slots__ = ("_below", "_top")

    def __init__(self, below, top):
        self._below = below
        self._top = top

    @classmethod
    def extended(cls, stack, node_id):
        """`stack` with `node_id` on top; a list from elsewhere is copied first."""
        if type(stack) is not cls:
            stack = list(stack or ())
        return cls(stack, node_id)

    def _items(self):
        tops = []
        stack = self
        while type(stack) is ChainStack:
            tops.append(stack._top)
            stack = stack._below
        tops.reverse()
        return list(stack) + tops

    def __len__(self):
        length = 0
        stack = self
        while type(stack) is ChainStack:
            length += 1
            stack = stack._below
        return length + len(stack)

    def __iter__(self):
        return iter(self._items())

    def __contains__(self, node_id):
        stack = self
        while type(stack) is ChainStack:
            if stack._top == node_id:
                return True
            stack = stack._below
        return node_id in stack

    def __getitem__(self, index):
        return self._items()[index]

    def __add__(self, other):
        return self._items() + other

    def __radd__(self, other):
        return other + self._items()

    def __eq__(self, other):
        if isinstance(other, ChainStack):
            other = other._items()
        return self._items() == other

    __hash__ = None

    def __repr__(self):
        return repr(self._items())


class _TrackedOutputs(dict):
    """Output map that records which names block code wrote; the values it is made with are
    not recorded.

    A write records its name in `_touched`, the names written since the last drain; a drain
    moves them to `_drained` (None until the first drain), so that `_session_touched`, the
    names written since the map was made, is the two together."""

    # the records in slots of their own, read at every write; other attributes as usual
    __slots__ = ("_touched", "_drained", "__dict__")

    def __init__(self, *args, **kwargs):
        dict.__init__(self, *args, **kwargs)
        self._touched = {}
        self._drained = None

    @classmethod
    def of_stored(cls, names, stored):
        """The map of the outputs `names` prefilled with their `stored` values (none for a
        name without one)."""
        outputs = dict.__new__(cls)
        outputs._touched = {}
        outputs._drained = None
        get = stored.get if stored else _no_value
        for name in names:
            _dict_setitem(outputs, name, get(name))
        return outputs

    @property
    def _session_touched(self):
        """The names written since the map was made, in the order first written."""
        drained = self._drained
        if drained is None:
            return self._touched
        return {**drained, **self._touched}

    def _prefill(self, key, value):
        dict.__setitem__(self, key, value)

    def _restore(self, key, value):
        """Puts `value` back under `key` as though the key had not been written."""
        dict.__setitem__(self, key, value)
        self._touched.pop(key, None)
        if self._drained is not None:
            self._drained.pop(key, None)

    def __setitem__(self, key, value, _set=_dict_setitem):
        _set(self, key, value)
        self._touched[key] = None

    def update(self, *args, **kwargs):
        for key, value in dict(*args, **kwargs).items():
            self[key] = value

    def __ior__(self, other):
        self.update(other)
        return self

    def setdefault(self, key, default=None):
        if key not in self:
            self[key] = default
        return self[key]

    def drain_touched(self):
        touched = self._touched
        names = list(touched)
        if self._drained is None:
            self._drained = touched
        else:
            self._drained.update(touched)
        self._touched = {}
        return names

    def session_touches(self):
        return list(self._session_touched)


class RuntimeNodeContext:
    """What block code sees as `ctx` during one execution of its block. Its fields have slots
    of their own; block code may set attributes of its own as on any object."""

    __slots__ = ("node", "inputs", "outputs", "variables", "state", "logger", "test_mode", "step",
                 "chain_steps", "_runtime", "_chain_stack_source", "_chain_stack", "__dict__",
                 "__weakref__")

    def __init__(self, node, inputs, outputs, variables, state, logger, test_mode=False,
                 step=0, chain_steps=0, _runtime=None, chain_stack=None):
        self.node = node
        self.inputs = inputs
        self.outputs = outputs
        self.variables = variables
        self.state = state
        self.logger = logger
        self.test_mode = test_mode
        self.step = step
        self.chain_steps = chain_steps
        self._runtime = _runtime
        # the copy is made when the stack is first read; the engine never changes the list
        # it passes in
        self._chain_stack_source = chain_stack
        self._chain_stack = _STACK_NOT_COPIED

    @property
    def chain_stack(self):
        if self._chain_stack is _STACK_NOT_COPIED:
            self._chain_stack = list(self._chain_stack_source or [])
        return self._chain_stack

    @chain_stack.setter
    def chain_stack(self, value):
        self._chain_stack = value

    def _pushed_stack(self):
        """The stack that the outputs pushed by this execution travel with: the chain stack
        with the node's id on top."""
        stack = self._chain_stack
        if stack is _STACK_NOT_COPIED:
            stack = self._chain_stack_source
        return ChainStack.extended(stack, self.node.id)

    def log(self, message, category=None):
        # block code names a category by its text as often as by its member
        category = LogCategory.BLOCK_CODE if category is None else LogCategory.from_value(category)
        self.logger("[%s] %s" % (self.node.title, message), category)

    async def push_outputs(self):
        if self._runtime is None:
            return
        await self._runtime._flush_outputs_downstream(self)

    def peek_output_touches(self):
        if isinstance(self.outputs, _TrackedOutputs):
            return self.outputs.session_touches()
        return list(self.outputs)
