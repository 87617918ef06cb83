"""pytest plugin of the kavio package: the ``board`` and ``player`` fixtures.

Installed with the package, pytest loads it by itself (entry point
``kavio``); otherwise name it: ``pytest -p kavio.pytest_plugin``.

- ``board``: a new board with the image and media of the command line
  (``--kavio-image``, ``--kavio-media``; default the player and its
  default media), at virtual time 0.
- ``player``: the player (``kavio.player.Player``) with the default media,
  booted to its main menu.
"""

from __future__ import annotations

import pytest

from .board import DEFAULT_MEDIA, PLAYER, Board
from .player import Player


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("kavio", "Kavio board simulator")
    group.addoption("--kavio-image", default=None, metavar="ELF",
                    help="firmware image the board fixture loads (default: the player)")
    group.addoption("--kavio-media", default=None, metavar="FOLDER",
                    help="media set folder the board fixture places, or 'none' (default: the default set)")


@pytest.fixture
def board(request: pytest.FixtureRequest) -> Board:
    """A new board with the image and media set of the command line."""
    image = request.config.getoption("--kavio-image") or PLAYER
    media = request.config.getoption("--kavio-media") or DEFAULT_MEDIA
    return Board(image, None if str(media).lower() == "none" else media)


@pytest.fixture
def player() -> Player:
    """The player with the default media, on its main menu."""
    p = Player()
    p.boot()
    return p
