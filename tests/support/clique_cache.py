"""One clique cache shared by the test processes: minorminer's busclique keeps the cliques of each
graph in files under one data folder, read and rewritten on every clique embedding. It writes
each file through one fixed temporary name (`.lru~` beside `.lru`) and renames it after its
interprocess lock is released, so two processes that fetch from one cache at once can rename each
other's file, and the later rename fails with FileNotFoundError. `serialise_clique_cache()` makes
every fetch of the processes that call it hold a file lock of the cache's folder until its renames
are done; it is installed when minorminer.busclique is first imported, so that a process that
embeds nothing does not import the D-Wave packages."""

import fcntl
import functools
import importlib.abc
import os
import sys
import threading

MODULE = "minorminer.busclique"

# The lock file in each of busclique's cache folders (its own `.lock` is taken inside the fetch).
LOCK_NAME = ".fetch.lock"


def _locked_fetch(fetch):
    @functools.wraps(fetch)
    def fetch_under_lock(self, dirname, *args, **kwargs):
        folder = os.path.join(self.cache_rootdir(), dirname)
        os.makedirs(folder, exist_ok=True)
        # flock is held by the open file, so the threads of one process wait for each other too.
        with open(os.path.join(folder, LOCK_NAME), "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            return fetch(self, dirname, *args, **kwargs)
    return fetch_under_lock


def _lock_fetches(module):
    cache = module.busgraph_cache
    if not hasattr(cache._fetch_cache, "__wrapped__"):
        cache._fetch_cache = _locked_fetch(cache._fetch_cache)


class _LockingLoader(importlib.abc.Loader):
    """busclique's own loader, which locks the module's fetches once it has run the module."""

    def __init__(self, loader):
        self._loader = loader

    def create_module(self, spec):
        return self._loader.create_module(spec)

    def exec_module(self, module):
        self._loader.exec_module(module)
        _lock_fetches(module)


class _BuscliqueFinder(importlib.abc.MetaPathFinder):
    """Finds busclique through the other finders and hands it out with a _LockingLoader."""

    def find_spec(self, fullname, path, target=None):
        if fullname != MODULE:
            return None
        for finder in sys.meta_path:
            if finder is self or not hasattr(finder, "find_spec"):
                continue
            spec = finder.find_spec(fullname, path, target)
            if spec is not None:
                if spec.loader is not None:
                    spec.loader = _LockingLoader(spec.loader)
                return spec
        return None


_finder = _BuscliqueFinder()
_install = threading.Lock()


def serialise_clique_cache():
    """Makes every fetch from busclique's clique cache in this process hold the cache folder's file
    lock, now if busclique is imported, else once it is."""
    with _install:
        module = sys.modules.get(MODULE)
        if module is not None:
            _lock_fetches(module)
        elif _finder not in sys.meta_path:
            sys.meta_path.insert(0, _finder)
