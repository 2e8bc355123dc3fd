# Test support: a real local dask.distributed cluster of worker processes (not threads), made
# once for a test class and closed after it; its client is the current one meanwhile.
import distributed

from support import TempDirCase


class ClusterCase(TempDirCase):
    WORKERS = 4

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.cluster = distributed.LocalCluster(n_workers=cls.WORKERS, threads_per_worker=1,
                                               processes=True, dashboard_address=None)
        cls.client = distributed.Client(cls.cluster)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.cluster.close()
        super().tearDownClass()
