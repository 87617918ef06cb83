"""What the board's devices show Python: panel, picture, audio, LEDs and
7-segment display, register trace, reports."""

import struct
import zlib

import numpy as np
import pytest

import kavio

SEGS = 0x02140000
I_ISPC = 0x01E00024
KEYPAD = 0x06000000


def png_grey(data):
    """Width, height and pixels of an 8-bit grey PNG (as the panel writes)."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert (depth, colour, interlace) == (8, 0, 0)
    raw = np.frombuffer(zlib.decompress(idat), np.uint8).reshape(height, width + 1)
    out = np.zeros((height, width), np.int32)
    prev = np.zeros(width, np.int32)
    for y in range(height):
        f, row = raw[y, 0], raw[y, 1:].astype(np.int32)
        if f == 0:
            cur = row
        elif f == 2:
            cur = (row + prev) & 0xFF
        else:  # sub, average, paeth: done pixel by pixel
            cur = np.zeros(width, np.int32)
            for x in range(width):
                a = cur[x - 1] if x else 0
                b, c = prev[x], prev[x - 1] if x else 0
                if f == 1:
                    p = a
                elif f == 3:
                    p = (a + b) // 2
                else:
                    pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                    p = a if pa <= pb and pa <= pc else b if pb <= pc else c
                cur[x] = (row[x] + p) & 0xFF
        out[y] = cur
        prev = cur
    return width, height, out


def test_screen_is_the_main_menu_in_levels(player):
    screen = player.screen()
    assert screen.shape == (240, 320) and screen.dtype == np.uint8
    assert screen.max() <= 15
    assert player.text_at(80, 50, "1. Music")
    # Under the status bar and away from the texts, the background picture.
    assert np.array_equal(screen[120:], player.picture("PINIA")[120:])


def test_screen_before_the_display_is_on_is_blank(board):
    assert not board.screen().any()


def test_screenshot_shows_what_the_panel_shows(player, tmp_path):
    png = player.screenshot()
    path = tmp_path / "menu.png"
    assert player.screenshot(path) is None
    assert path.read_bytes() == png
    width, height, pixels = png_grey(png)
    assert (width, height) == (320, 240)
    levels = player.screen()
    # Darker levels show darker; each level always as the same grey.
    for level in np.unique(levels):
        seen = np.unique(pixels[levels == level])
        assert len(seen) == 1
    assert pixels[levels == 0].min() > pixels[levels == 15].max()
    with pytest.raises(OSError, match="/no/such/dir"):
        player.screenshot("/no/such/dir/x.png")


def test_audio_of_a_song_in_frames(player):
    assert len(player.audio()) == 0
    player.key("1")  # Music
    player.key("1")  # Play All
    player.run(1.0)
    played, raw = player.audio(), player.audio(raw=True)
    assert played.dtype == np.int16 and played.shape[1] == 2
    assert player.audio_rate == pytest.approx(15625)
    assert len(raw) == len(played)
    assert len(played) / player.audio_rate == pytest.approx(player.time - player.audio_start, abs=0.01)
    # At the middle volume the codec plays the samples it gets quieter.
    loud = np.abs(raw).max()
    assert loud > 1000 and np.abs(played).max() < loud


def test_leds_and_digit(firmware_dir):
    board = kavio.Board(firmware_dir / "kavio-lib.elf", None)
    assert board.leds == (False, False)
    for pattern, digit in [(0xC0, "0"), (0xF9, "1"), (0xA4, "2"), (0x90, "9"), (0x88, "A"), (0x0E, "F"),
                           (0x8E, "F"), (0xFF, " "), (0x7F, " "), (0x70, None), (0xFE, None)]:
        board.io_write(SEGS, pattern, 1)
        assert board.segments == pattern
        assert board.digit == digit, hex(pattern)
    board.call("leds_init")
    board.call("led_on", 1)
    board.call("led_on", 2)
    assert board.leds == (True, True)
    board.call("led_off", 1)
    assert board.leds == (False, True)


def test_register_trace_of_a_key_press(player):
    player.tracing = True
    player.key("5")
    trace = player.trace()
    assert player.tracing
    assert all(a.time <= b.time for a, b in zip(trace, trace[1:]))
    scans = [a for a in trace if a.device == "KEYPAD"]
    assert scans and all(not a.write and a.size == 1 and KEYPAD <= a.address < KEYPAD + 0x1000 for a in scans)
    acks = [a for a in trace if a.address == I_ISPC and a.write]
    assert acks and acks[-1].time > scans[-1].time
    assert player.describe(acks[-1].pc).startswith("isr_keypad")
    player.tracing = False
    player.clear_trace()
    player.key("5")
    assert player.trace() == []


def test_reports_tell_guest_errors(board):
    board.io_read(SEGS, 1)  # the latch is write-only
    reports = board.reports()
    assert reports and reports[-1].severity == "guest error"
    assert "write-only" in reports[-1].message and "write-only" in str(reports[-1])
