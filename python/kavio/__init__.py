"""Kavio's simulated S3CEV40 board, driven from Python.

>>> import kavio
>>> board = kavio.Board()                  # the player image, the default media
>>> board.run_until(console="Kavio")
<Stop.CONSOLE: 'console'>
>>> board.tap("1"); board.run(0.5)         # open the Music screen
>>> board.screen()[30:46, 100:204]         # grey levels of its title

The board is the one ``kavio-sim`` and the C++ tests run: the real ARM image
on the emulated CPU with models of the chip's and the board's devices, in
virtual time. The pytest plugin (``kavio.pytest_plugin``) gives tests the
``board`` and ``player`` fixtures.
"""

from ._errors import BadInput, BoardStopped, Error, FatalError, Fault, SymbolError
from ._kavio import Access, Asset, Report, State
from .board import DEFAULT_MEDIA, PLAYER, Board, ConsoleLine, Stop, load_media_set

__all__ = [
    "Access",
    "Asset",
    "BadInput",
    "Board",
    "BoardStopped",
    "ConsoleLine",
    "DEFAULT_MEDIA",
    "Error",
    "Fault",
    "FatalError",
    "PLAYER",
    "Report",
    "State",
    "Stop",
    "SymbolError",
    "load_media_set",
]
