"""What every Python test of the tree shares."""
import pathlib

import pytest

_CHECKOUT = pathlib.Path(__file__).resolve().parents[2]
# the working folder of the Python tests, and the folder a run from the checkout uses
_WATCHED = (pathlib.Path(__file__).resolve().parent, _CHECKOUT)


def _state_files():
    return {path for folder in _WATCHED for path in folder.glob("*runtime_db.json")}


@pytest.fixture(autouse=True, scope="session")
def no_state_file_lands_in_the_checkout():
    """Runs write their state files into temporary folders only."""
    before = _state_files()
    yield
    left = _state_files() - before
    assert not left, "state files left in the checkout: %s" % sorted(map(str, left))
