"""pd_to_namedtuple against itertuples on frames as pandas makes them, with the
collector on and off, and get_mon_interval after a time-zone and a locale change.

    python benchmarks/frames_and_zones.py

Both forms are timed in turns in one process, best of 7, each call starting
from a collected heap so that neither pays for collections the other made due.
Prints one line a case.
"""
import gc, sys, time, os, locale, datetime, timeit
import numpy as np, pandas as pd
import brontelia.mod.tesvak.utils.normalize as nz
n = 100_000
def numeric():
    return pd.DataFrame({c: (np.arange(n) * (k + 1)).astype('f8' if k % 2 else 'i8') for k, c in enumerate('abcdef')})
num = numeric()
objl = numeric(); objl.columns = pd.Index(list(objl.columns), dtype=object)
def mixed():
    return pd.DataFrame({
    'symbol': [f'SH_{600000 + k % 500}' for k in range(n)],
    'trade_time': pd.date_range('2023-06-15 09:30', periods=n, freq='s'),
    'open': np.linspace(10.0, 20.0, n), 'close': np.linspace(10.5, 20.5, n),
    'volume': np.arange(n, dtype=np.int64) * 100, 'count': np.arange(n, dtype=np.int64) % 97})
mix = mixed()
cases = {'6 numeric, default labels': num, '6 numeric, object labels': objl, 'mixed, as made': mix}
if pd.__version__ >= '3':
    # the same frame with the python storage of pandas 3's str dtype
    mixpy = mixed(); mixpy['symbol'] = mixpy['symbol'].astype(pd.StringDtype('python', na_value=np.nan))
    mixpy.columns = pd.Index(list(mixpy.columns), dtype=pd.StringDtype('python', na_value=np.nan))
    cases['mixed, python str storage'] = mixpy
print(f"CPython {sys.version.split()[0]}, pandas {pd.__version__}, labels {num.columns.dtype}, text {mix['symbol'].dtype}")
for gcon in (True, False):
    (gc.enable if gcon else gc.disable)()
    for name, df in cases.items():
        a = b = 1e9
        for _ in range(7):
            # Each form starts from a collected heap: neither pays for the
            # collections the other's garbage made due.
            gc.collect(); t = time.perf_counter(); nz.pd_to_namedtuple(df, 'Row'); a = min(a, time.perf_counter() - t)
            gc.collect(); t = time.perf_counter(); list(df.itertuples(index=False, name='Row')); b = min(b, time.perf_counter() - t)
        print(f"  gc {'on ' if gcon else 'off'} {name:28s} module {a*1e3:6.1f} ms  itertuples {b*1e3:6.1f} ms  {b/a:4.1f}x")
gc.enable()
def t():
    return min(timeit.repeat(lambda: nz.get_mon_interval('20240315', 120), number=2000, repeat=7)) / 2000 * 1e6
before = t()
os.environ['TZ'] = 'America/New_York'; time.tzset(); datetime.datetime.strptime('20240101', '%Y%m%d')
after_tz = t()
locale.setlocale(locale.LC_TIME, 'C.UTF-8'); datetime.datetime.strptime('20240101', '%Y%m%d')
after_loc = t()
print(f"  get_mon_interval('20240315', 120): {before:.2f} us; after tzset {after_tz:.2f} us; after setlocale {after_loc:.2f} us")
