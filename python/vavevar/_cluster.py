# The dask.distributed side of vavevar.batch and vavevar.dask: Dask's modules, imported here
# alone with a message that says what to install, and the client that a call runs on.
import contextlib
import os

try:
    import dask
    import dask.array
    import distributed
except ImportError as exc:  # raised again with what to install
    raise ImportError(f"vavevar.batch and vavevar.dask need Dask's distributed scheduler: "
                      f"{exc}. Install it: apt-get install python3-dask python3-distributed "
                      f"(Debian), or pip install 'dask[array,distributed]'") from exc

__all__ = ["dask", "distributed", "connect"]


def _local_cluster(workers):
    if workers is not None and (isinstance(workers, bool) or not isinstance(workers, int)
                                or workers < 1):
        raise ValueError(f"workers must be a whole number of at least 1, not {workers!r}")
    # One thread a worker: the codecs release the GIL, but a worker's reading and packing of
    # pages do not, so processes make the parallelism.
    return distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                    dashboard_address=None)


def _client(stack, client, workers):
    """The client that connect() gives, the ones it makes entered into the stack."""
    if isinstance(client, distributed.Client):
        return client
    if isinstance(client, (str, os.PathLike)):
        target = os.fspath(client)
        keywords = {"scheduler_file": target} if os.path.isfile(target) else {"address": target}
        return stack.enter_context(distributed.Client(set_as_default=False, **keywords))
    if client is not None:
        raise TypeError(f"client must be a distributed.Client, a scheduler address or a "
                        f"scheduler file, or None, not {type(client).__name__}")
    try:
        return distributed.default_client()
    except ValueError:  # no current client: a local cluster is made for the call
        pass
    cluster = stack.enter_context(_local_cluster(workers))
    return stack.enter_context(distributed.Client(cluster, set_as_default=False))


@contextlib.contextmanager
def connect(client=None, workers=None):
    """The client to run on, current within the block (Dask's own calls find it): a
    distributed.Client as given; a scheduler's address ("tcp://...") or the path of a scheduler
    file, connected to for the block; None, the current client, or else a local cluster of
    worker processes (workers of them, Dask's count by default) made for the block and closed
    after it."""
    with contextlib.ExitStack() as stack:
        connected = _client(stack, client, workers)
        with connected.as_current():
            yield connected
