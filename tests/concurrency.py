"""Runs one call in several threads started together, as a monitoring service that explains in threads does."""
import threading

import numpy as np


def in_threads(call, count=6):
    """The results of `call()` in `count` threads released at once, in thread order; the first error is raised."""
    barrier = threading.Barrier(count)
    results, errors = [None] * count, []

    def run(k):
        barrier.wait()
        try:
            results[k] = call()
        except BaseException as error:  # noqa: BLE001 - handed back to the test's thread
            errors.append(error)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]
    return results


def plain(value):
    """`value` with NumPy arrays and scalars as lists and numbers (inside dicts, lists and tuples), so that whole
    results compare with ==."""
    if isinstance(value, dict):
        return {key: plain(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(item) for item in value]
    if isinstance(value, (np.ndarray, np.generic)):
        return plain(value.tolist())
    return value
