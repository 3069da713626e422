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


@pytest.fixture(scope="session")
def nz():
    import brontelia.mod.tesvak.utils.normalize as module

    return module
