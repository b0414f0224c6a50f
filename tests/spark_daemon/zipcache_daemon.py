"""The Python daemon of the suite's Spark sessions (conftest.py names it to every JVM it starts): Spark's own daemon,
with the zip importers' caches read again only when their archive changed.

Spark's worker calls importlib.invalidate_caches() before each task, and CPython 3.11's zip importers then read their
archive's whole directory again, one read per importer: Spark puts pyspark.zip, py4j's zip and its 15 MB core jar on
the workers' path, with an importer for each package folder looked into. That was 70 % of the Python workers' CPU in
the fairness tests (Python 3.12 reads it again only when it is next needed). Loaded only by the workers' interpreter,
never by the library."""
import os
import zipimport

from pyspark import daemon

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
    zipimport.zipimporter.invalidate_caches = invalidate_caches
    daemon.manager()
