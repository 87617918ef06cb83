"""The Board class of the kavio package and what goes with it."""

from __future__ import annotations

import enum
import os
import tempfile
from pathlib import Path
from typing import NamedTuple, Optional, Union

from . import _kavio

_DATA = Path(__file__).resolve().parent / "data"

#: The player image built with the package (``kavio.elf``).
PLAYER: Path = _DATA / "kavio.elf"
#: The default media set built with the package (a media set folder).
DEFAULT_MEDIA: Path = _DATA / "media"

PathLike = Union[str, "os.PathLike[str]"]
Key = Union[str, int]


class Stop(str, enum.Enum):
    """Why a run ended (the board stopping on a fault raises instead)."""

    TIME = "time"                    #: the run's time was reached
    CONSOLE = "console"              #: the console showed the text
    SYMBOL = "symbol"                #: the CPU reached the symbol's code
    MAIN_RETURNED = "main returned"  #: the image's main returned


class ConsoleLine(NamedTuple):
    """A line of console output and when it arrived (virtual seconds)."""

    text: str     #: without its line end
    start: float  #: its first character finished arriving
    end: float    #: its last character (the line end, if any) finished arriving


def load_media_set(folder: PathLike = DEFAULT_MEDIA) -> dict[str, _kavio.Asset]:
    """The assets of a media set folder by name (``"SONG1"``, ``"PINIA"``...),
    checked as a board checks them; raises BadInput naming what is wrong."""
    return _kavio.load_media_set(os.fspath(folder))


class Board(_kavio.Board):
    """One simulated S3CEV40 board with a firmware image entered at ``main``.

    ``image`` is an ARM ELF file (default: the player). ``media`` is a media
    set folder placed in SDRAM before the run (default: the default set) or
    None for no media. ``cycles_per_instruction`` 0 (the default) times the
    CPU by the ARM7TDMI's cycle counts and the board's memory timing, as
    ``kavio-sim`` does; 1 to 16 is the flat model of ``kavio-sim --cpi``.
    The board starts at virtual time 0 and moves only
    while a run method (``run``, ``run_until``, ``tap``, ``call``) is going;
    the GIL is released meanwhile, so boards in other threads run at the
    same time. Bad images, media sets and arguments raise ``BadInput``; a
    board that stops on its own raises ``Fault`` or ``FatalError``; both
    carry the messages ``kavio-sim`` prints. ``strict_alignment`` stops the
    board with a fault at an unaligned access, as ``kavio-sim --strict-align``
    does, instead of doing it as the ARM7TDMI does. ``sdram_garbage`` powers
    SDRAM up holding a fixed pseudo-random pattern and loads only what the
    image file holds, as a debugger's load does on a real board
    (``kavio-sim --sdram-garbage``).
    """

    def __init__(
        self,
        image: PathLike = PLAYER,
        media: Optional[PathLike] = DEFAULT_MEDIA,
        *,
        cycles_per_instruction: int = 0,
        idle_skip: bool = True,
        stop_on_fatal: bool = True,
        strict_alignment: bool = False,
        sdram_garbage: bool = False,
    ) -> None:
        super().__init__(
            os.fspath(image),
            None if media is None else os.fspath(media),
            cycles_per_instruction,
            idle_skip,
            stop_on_fatal,
            strict_alignment,
            sdram_garbage,
        )

    def __repr__(self) -> str:
        return f"<kavio.Board at {self.time:.6f} s>"

    # ---- running ----

    def run(self, seconds: float) -> Stop:
        """Runs for ``seconds`` of virtual time. Returns ``Stop.TIME``, or
        ``Stop.MAIN_RETURNED`` if the image's main returned first."""
        return Stop(super().run(seconds))

    def run_until(
        self,
        console: Optional[str] = None,
        time: Optional[float] = None,
        symbol: Optional[str] = None,
        *,
        limit: float = 60.0,
    ) -> Stop:
        """Runs until the first of:

        - ``console``: the console shows this text in output that arrives
          during the call (looked at every millisecond of virtual time);
        - ``time``: the virtual time reaches this many seconds since power-on;
        - ``symbol``: the CPU is about to execute the code at this symbol
          (called again at the same place, it runs on to the next arrival).

        Without ``time`` it gives up after ``limit`` seconds of virtual time.
        Returns why it stopped: ``Stop.CONSOLE``, ``Stop.SYMBOL``,
        ``Stop.TIME`` (also when it gave up) or ``Stop.MAIN_RETURNED``.
        """
        return Stop(super().run_until(console, time, symbol, limit))

    def tap(self, key: Key, hold: float = 0.15) -> Stop:
        """Presses ``key`` ('0'-'9', 'A'-'F', or scan code 0-15) now and
        releases it ``hold`` seconds later, running the board through the
        hold. Unknown keys raise BadInput: ``unknown key 'G' (keys are 0-9
        and A-F)``."""
        return Stop(super().tap(key, hold))

    def type_at(self, time: float, text: Union[str, bytes]) -> None:
        """Types ``text`` (Latin-1 str, or bytes) on the console at the
        virtual time ``time`` (seconds since power-on; at once when it has
        passed), the bytes one after another at the line's pace, whatever
        the board is doing then, as a key script's ``type`` does."""
        super().type_at(time, text)

    def call(self, function: Union[str, int], *args: int, timeout: float = 120.0) -> int:
        """Calls a firmware function by name (or address) with up to four
        integer arguments, as the firmware would call it, and returns its
        result (r0). Raises SymbolError for an unknown name, Fault if the
        board faults, Error if it does not return within ``timeout`` virtual
        seconds. The CPU then waits in the monitor's idle loop: what ran
        before (``main``) does not go on; take a ``snapshot()`` before the
        call and ``restore()`` it to go on from there."""
        return super().call(function, list(args), timeout)

    # ---- save states ----

    def snapshot(self) -> _kavio.State:
        """The whole board as it is now (CPU, memory, every device with its
        scheduled events, the keypad's and the console's inputs to come,
        virtual time), kept in memory; taking it changes nothing on the
        board. Memory the board has not changed since the last snapshot is
        shared with it, so many snapshots of a run cost little."""
        return super().snapshot()

    def restore(self, state: _kavio.State) -> None:
        """Puts the board back as it was at ``state``: running on gives what
        the run from there gave. What the board has told since (console,
        audio, the register trace) is cut back to that moment. A state of
        another image, other media or another configuration raises
        ``BadInput`` and changes nothing."""
        super().restore(state)

    def save_state(self, path: PathLike) -> None:
        """Writes the board as it is now into the save-state file ``path`` (a
        versioned file, written under a temporary name and renamed into
        place, replacing what was there). Raises ``OSError`` when it cannot
        be written."""
        super().save_state(os.fspath(path))

    def load_state(self, path: PathLike) -> None:
        """Puts the board back as the save-state file ``path`` holds it (see
        ``restore``). A missing, damaged or foreign file, or a state of
        another image, other media or another configuration, raises
        ``BadInput`` naming the file and the problem, and changes nothing."""
        super().load_state(os.fspath(path))

    # ---- console ----

    def console_lines(self) -> list[ConsoleLine]:
        """The console split into lines (at "\\n", a "\\r" before it dropped),
        each with the times its first and last characters arrived. A last line
        still without its line end is included."""
        text = self.console
        times = self.console_times
        lines: list[ConsoleLine] = []
        start = 0
        while start < len(text):
            end = text.find("\n", start)
            last = len(text) - 1 if end < 0 else end
            line = text[start:last + 1].rstrip("\n")
            if line.endswith("\r"):
                line = line[:-1]
            lines.append(ConsoleLine(line, float(times[start]), float(times[last])))
            start = last + 1
        return lines

    # ---- screen and audio ----

    def screenshot(self, path: Optional[PathLike] = None) -> Optional[bytes]:
        """The panel as seen (8-bit grey, white 255) as a PNG: written to
        ``path``, or returned as bytes when no path is given."""
        if path is not None:
            self._screenshot(os.fspath(path))
            return None
        with tempfile.TemporaryDirectory(prefix="kavio-") as d:
            p = Path(d) / "screen.png"
            self._screenshot(os.fspath(p))
            return p.read_bytes()

    # ---- memory ----

    def read32(self, address: int) -> int:
        """A little-endian word of ROM or SDRAM."""
        return int.from_bytes(self.read(address, 4), "little")

    def read16(self, address: int) -> int:
        """A little-endian halfword of ROM or SDRAM."""
        return int.from_bytes(self.read(address, 2), "little")

    def read8(self, address: int) -> int:
        """A byte of ROM or SDRAM."""
        return self.read(address, 1)[0]

    def write32(self, address: int, value: int) -> None:
        """Writes a little-endian word into SDRAM."""
        self.write(address, (value & 0xFFFFFFFF).to_bytes(4, "little"))

    def write16(self, address: int, value: int) -> None:
        """Writes a little-endian halfword into SDRAM."""
        self.write(address, (value & 0xFFFF).to_bytes(2, "little"))

    def write8(self, address: int, value: int) -> None:
        """Writes a byte into SDRAM."""
        self.write(address, bytes([value & 0xFF]))

    def read_string(self, address: int, limit: int = 256) -> str:
        """A NUL-terminated string of ROM or SDRAM (at most ``limit`` bytes)."""
        out = bytearray()
        while len(out) < limit:
            b = self.read8(address + len(out))
            if b == 0:
                break
            out.append(b)
        return out.decode("latin-1")


__all__ = ["Board", "ConsoleLine", "DEFAULT_MEDIA", "PLAYER", "Stop", "load_media_set"]
