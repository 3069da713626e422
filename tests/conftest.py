import os
import sys

import pytest
from hypothesis import HealthCheck, settings

sys.path.insert(0, os.path.dirname(__file__))

settings.register_profile(
    "repeatable",
    derandomize=True,
    database=None,
    deadline=None,
    max_examples=300,
    suppress_health_check=[HealthCheck.too_slow],
)
settings.load_profile("repeatable")

SANITIZED = os.environ.get("NORMALIZE_SANITIZED") == "1"


def pytest_configure(config):
    # sqlalchemy 1.3 itself calls datetime.utcfromtimestamp() when imported,
    # which CPython 3.12 and later deprecate: not the module's doing nor the tests'.
    config.addinivalue_line(
        "filterwarnings", "ignore:datetime.datetime.utcfromtimestamp:DeprecationWarning:sqlalchemy"
    )


@pytest.fixture(scope="session")
def nz():
    import brontelia.mod.tesvak.utils.normalize as module

    return module
