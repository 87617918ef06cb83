"""What the package's tests need from the build tree: the firmware images
beside the player (the library image, the misbehaving ones) and kavio-sim,
whose messages the exceptions must repeat."""

import os
from pathlib import Path

import pytest


def _from_env(name: str) -> Path:
    value = os.environ.get(name)
    if not value:
        pytest.skip(f"{name} is not set (the build's test run sets it)")
    return Path(value)


@pytest.fixture(scope="session")
def firmware_dir() -> Path:
    return _from_env("KAVIO_FIRMWARE_DIR")


@pytest.fixture(scope="session")
def kavio_sim() -> Path:
    return _from_env("KAVIO_SIM")
