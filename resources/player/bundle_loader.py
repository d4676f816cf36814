# Serves the package orvs_app from the sources carried above, one module per source file, each
# in its own namespace under the file name "<orvs_app/...>" that tracebacks show.
import importlib.abc
import importlib.util
import linecache
import os
import sys


class _OrvsBundleImporter(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    def __init__(self, sources, packages):
        self._sources = sources
        self._packages = frozenset(packages)

    def _file_name(self, name):
        path = name.replace(".", "/")
        return "<" + (path + "/__init__.py" if name in self._packages else path + ".py") + ">"

    def find_spec(self, fullname, path=None, target=None):
        if fullname not in self._sources:
            return None
        return importlib.util.spec_from_loader(
            fullname, self, origin=self._file_name(fullname),
            is_package=fullname in self._packages)

    def create_module(self, found):
        return None  # the default module

    def exec_module(self, module):
        name = module.__name__
        source = self._sources[name]
        file_name = self._file_name(name)
        module.__file__ = file_name
        linecache.cache[file_name] = (len(source), None, source.splitlines(True), file_name)
        exec(compile(source, file_name, "exec", dont_inherit=True), module.__dict__)

    def get_source(self, fullname):
        return self._sources.get(fullname)


sys.meta_path.insert(0, _OrvsBundleImporter(_ORVS_ENGINE_SOURCES, _ORVS_ENGINE_PACKAGES))

from orvs_app.core.runtime import GraphRuntime, RuntimeStopped  # noqa: E402
from orvs_app.core.runtime_file_log import (  # noqa: E402
    resolve_log_dir,
    setup_runtime_file_logging,
    wrap_runtime_logger,
)
from orvs_app.io import register_block_code_modules  # noqa: E402
from orvs_app.models.project import Project  # noqa: E402

globals().update(register_block_code_modules())
# Block code, the state file and the servers' clients share the descriptors.
orvs_net.raise_descriptor_limit()
# The SSH connection block checks host keys against the player's own file beside the script.
orvs_net.set_known_hosts_path(
    os.path.join(os.path.dirname(os.path.realpath(sys.argv[0])), "orvs_known_hosts"))
