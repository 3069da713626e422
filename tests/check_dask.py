"""examples/dask_scale.py on a real local cluster of Dask's distributed
scheduler with process workers: the results equal those of plain pandas in
this process, the work was done in the workers, and nothing warns (a warning
here, such as Dask's about a large task graph, fails).  Run by the `dask`
session (requirements/dask.txt), not by the suite."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pandas as pd
import pytest

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
sys.path.insert(0, str(EXAMPLES))

import dask_scale  # noqa: E402
from dask.distributed import Client, LocalCluster  # noqa: E402

pytestmark = pytest.mark.filterwarnings("error")


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster, \
            Client(cluster) as client:
        yield client


@pytest.mark.parametrize("rows, partitions", [(1, 1), (5_000, 7), (20_000, 4)])
def test_same_results_as_in_process(client, nz, rows, partitions):
    frame = dask_scale.whole(rows, partitions, seed=rows)
    assert len(frame) == rows and frame.index.equals(pd.RangeIndex(rows))
    with_symbols, per_kind, pids = dask_scale.run(client, rows, partitions, seed=rows)

    assert with_symbols["symbol"].tolist() == [nz.normalize_symbol(code) for code in frame["code"]]
    # Dask keeps text in pandas' arrow-backed str dtype.
    pd.testing.assert_frame_equal(with_symbols[["code", "price", "volume"]], frame, check_dtype=False)
    local = dask_scale.turnover(frame).groupby("kind")["turnover"].sum().sort_index()
    pd.testing.assert_series_equal(per_kind, local, check_exact=False, rtol=1e-12)
    assert os.getpid() not in pids
    assert set(pids) <= set(client.run(os.getpid).values())


def test_the_functions_travel_by_name(client, nz):
    """What a task carries of a function is its name: the workers import the module."""
    import pickle

    assert len(pickle.dumps(nz.normalize_symbol)) < 100
    assert client.submit(nz.normalize_symbol, "600000.SH").result() == "SH_600000"
    assert client.submit(nz.get_wek_interval, "20230615", 1).result() == nz.get_wek_interval("20230615", 1)
    imported = client.run(lambda: "brontelia.mod.tesvak.utils.normalize" in sys.modules)
    assert len(imported) == 2 and any(imported.values())


def test_the_graph_holds_no_rows(client):
    """What the client sends is how to make the partitions: a graph of the
    same size for a thousand rows as for ten million."""
    import pickle

    import dask.dataframe as dd

    def graph_size(rows):
        make = dask_scale.functools.partial(dask_scale.part, rows=rows, partitions=4)
        ddf = dd.from_map(make, range(4), meta=dask_scale.part(0, 0, 1), enforce_metadata=False)
        return len(pickle.dumps(dict(ddf.__dask_graph__())))

    assert graph_size(10_000_000) < graph_size(1_000) + 100


def test_the_example_runs_as_the_readme_shows():
    # README: python examples/dask_scale.py --rows 1000000 --partitions 16 --workers 4
    proc = subprocess.run([sys.executable, str(EXAMPLES / "dask_scale.py"), "--rows", "1000000", "--partitions", "16",
                           "--workers", "4"], capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "symbol" in proc.stdout and "1000000 rows in 16 partitions" in proc.stdout
    # A Python warning ("...: UserWarning: Sending large graph ..."), not the
    # scheduler's log lines, which a loaded machine may add.
    assert not re.search(r"\b\w*Warning: ", proc.stderr), proc.stderr
