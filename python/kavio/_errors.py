"""The exceptions of the kavio package. Their messages are the ones
``kavio-sim`` prints after its name."""

from __future__ import annotations


class Error(Exception):
    """Base of every error of the kavio package."""


class BadInput(Error, ValueError):
    """An image, media set, key, address or argument the board cannot take."""


class SymbolError(Error, LookupError):
    """The image has no symbol of that name."""


class BoardStopped(Error):
    """The board stopped on its own during a run.

    ``reason`` is one of "fault", "fatal error", "empty handler slot" and
    "reset vector"; ``time`` the virtual time of the stop in seconds.
    """

    def __init__(self, message: str, reason: str = "", time: float = 0.0) -> None:
        super().__init__(message)
        self.reason = reason
        self.time = time


class Fault(BoardStopped):
    """The board halted: an access it cannot serve, a jump through an empty
    handler slot or to the reset vector. The message names the fault, the
    instruction and the mode."""


class FatalError(BoardStopped):
    """The firmware reported a fatal error on its console and is flashing
    the display."""


for _error in (Error, BadInput, SymbolError, BoardStopped, Fault, FatalError):
    _error.__module__ = "kavio"  # as users name them
