"""The Kavio player as a person uses it: keys pressed as a finger presses
them, and what the panel shows compared with the media and the font."""

from __future__ import annotations

import numpy as np

from .board import DEFAULT_MEDIA, PLAYER, Board, Key, PathLike, load_media_set

WHITE, BLACK = 0, 15
HEADER = 118  # bytes in front of a picture's pixels
WIDTH, HEIGHT = 320, 240


def picture_levels(data: bytes) -> np.ndarray:
    """The panel levels (240x320) a picture asset shows as: its rows are
    stored bottom first, two pixels a byte, and level 15 - v shows for v."""
    pixels = np.frombuffer(data, np.uint8, WIDTH * HEIGHT // 2, HEADER).reshape(HEIGHT, WIDTH // 2)
    rows = np.empty((HEIGHT, WIDTH), np.uint8)
    rows[:, 0::2] = pixels >> 4
    rows[:, 1::2] = pixels & 0xF
    return 15 - rows[::-1]


class Player(Board):
    """A board with the player image and a media set (default: the default
    set), with the helpers a test of the player needs."""

    def __init__(self, image: PathLike = PLAYER, media: PathLike = DEFAULT_MEDIA, **options) -> None:
        super().__init__(image, media, **options)
        self.media = load_media_set(media)

    def boot(self) -> None:
        """Runs through the splash until the main menu is on the panel."""
        self.run_until(time=4.0)

    def key(self, key: Key, hold: float = 0.12, settle: float = 0.25) -> None:
        """A key press as a person makes it: held ``hold`` seconds, then the
        player is given ``settle`` seconds past its release debounce (0.1 s)
        to act on it."""
        self.tap(key, hold)
        self.run(0.1 + settle)

    def picture(self, name: str) -> np.ndarray:
        """The panel levels the media set's picture ``name`` shows as."""
        return picture_levels(self.media[name].data)

    def shows(self, name: str, top: int = 12) -> float:
        """The share of the panel below row ``top`` (under the status bar)
        that matches the picture ``name``."""
        return float(np.mean(self.screen()[top:] == self.picture(name)[top:]))

    def text_at(self, x: int, y: int, text: str, color: int = BLACK) -> bool:
        """Whether the 8x16 character cells from (x, y) show ``text`` in
        ``color`` on white, glyph by glyph from the image's font."""
        font = self.symbol("font")
        screen = self.screen()
        for i, ch in enumerate(text.encode("latin-1")):
            glyph = np.frombuffer(self.read(font + 16 * ch, 16), np.uint8)
            bits = np.unpackbits(glyph).reshape(16, 8)
            want = np.where(bits == 1, color, WHITE)
            cell = screen[y:y + 16, x + 8 * i:x + 8 * i + 8]
            if cell.shape != want.shape or not np.array_equal(cell, want):
                return False
        return True

    def song(self, number: int) -> np.ndarray:
        """The frames (88000 x 2, int16) of song 1, 2 or 3 of the media set."""
        return np.frombuffer(self.media[f"SONG{number}"].data, "<i2").reshape(-1, 2)
