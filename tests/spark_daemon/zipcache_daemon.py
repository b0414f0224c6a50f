"""The Python daemon of the suite's Spark sessions (conftest.py names it to every JVM it starts): Spark's own daemon,
with imports that do not compile or read the same zips over and over. Loaded only by the workers' interpreter, never
by the library.

- Spark puts pyspark.zip and py4j's zip in front of the workers' path, and an import from a zip is compiled from
  source in every worker (a zip holds no bytecode, and none is written for it): pyspark's modules took seconds of each
  daemon and worker. Where the interpreter has that same pyspark installed (the zip is a file of the installed
  package), the installed package, with its bytecode, goes first.
- Spark's worker calls importlib.invalidate_caches() before each task, and CPython 3.11's zip importers then read
  their archive's whole directory again, one read per importer (Spark's 15 MB core jar is on the path too, with an
  importer for each package folder looked into): 87 % of the Python workers' CPU in the fairness tests. Here a
  directory is read again only when its archive changed."""
import importlib.machinery
import os
import sys
import zipimport


def installed_pyspark_first():
    installed = importlib.machinery.PathFinder.find_spec(
        "pyspark", [entry for entry in sys.path if not entry.endswith((".zip", ".jar"))])
    if installed is None or installed.submodule_search_locations is None:
        return
    package = list(installed.submodule_search_locations)[0] + os.sep
    archives = [entry for entry in sys.path if entry.endswith(".zip") and entry.startswith(package)]
    sys.path[:] = [entry for entry in sys.path if entry not in archives] + archives


read_again = zipimport.zipimporter.invalidate_caches
# archive -> (size, modification time) when its directory was last read.
read_as = {}


def invalidate_caches(self):
    try:
        state = os.stat(self.archive)
        seen = (state.st_size, state.st_mtime_ns)
    except OSError:
        seen = None
    if seen is not None and read_as.get(self.archive) == seen and self.archive in zipimport._zip_directory_cache:
        self._files = zipimport._zip_directory_cache[self.archive]
        return
    read_again(self)
    read_as[self.archive] = seen


if __name__ == "__main__":
    installed_pyspark_first()
    zipimport.zipimporter.invalidate_caches = invalidate_caches
    from pyspark import daemon

    daemon.manager()
