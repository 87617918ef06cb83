"""Save states from Python, in memory and in files: a board put back at a
moment goes on from there as it went the first time."""

import numpy as np
import pytest

import kavio

URXH0, UFSTAT0 = 0x01D00024, 0x01D00018


def seen(board):
    """What a run shows: where it is, the CPU, the panel, the console, the
    LEDs and the display."""
    return (board.picoseconds, board.instructions, board.reg("pc"), board.reg("cpsr"),
            board.screen().tobytes(), board.console, board.leds, board.segments)


def go_on(board):
    # The key pressed before the snapshot is let go, the Music menu opens.
    board.run(0.3)
    board.release("1")
    board.run(1.0)
    return seen(board)


def test_a_snapshot_and_a_saved_state_go_on_as_the_run_went(board, tmp_path):
    board.type_at(4.1, "kavio\r")  # console input still to come at the snapshot
    board.run(3.9)
    board.press("1")
    state = board.snapshot()
    assert state.time == pytest.approx(3.9, abs=1e-6)
    assert repr(state).startswith("<kavio.State at 3.9")
    board.save_state(tmp_path / "menu.state")
    first = go_on(board)
    sound = board.audio()

    board.restore(state)
    assert board.picoseconds == round(state.time * 1e12)
    assert go_on(board) == first
    assert np.array_equal(board.audio(), sound)

    fresh = kavio.Board()
    fresh.load_state(tmp_path / "menu.state")
    assert go_on(fresh) == first


def test_states_that_do_not_fit_are_refused_and_change_nothing(board, tmp_path):
    board.run(0.5)
    state = board.snapshot()
    (tmp_path / "notes.state").write_text("precious")
    bare = kavio.Board(media=None)
    bare.run(0.1)
    before = seen(bare)
    cases = [
        (lambda: bare.restore(state), "other media"),
        (lambda: bare.load_state(tmp_path / "missing.state"), "missing.state"),
        (lambda: bare.load_state(tmp_path / "notes.state"), "not a Kavio save state"),
        (lambda: bare.load_state(tmp_path), "is a folder, not a file"),
    ]
    for attempt, says in cases:
        with pytest.raises(kavio.BadInput, match=says):
            attempt()
        assert seen(bare) == before
    with pytest.raises(OSError, match="no-such-folder"):
        board.save_state(tmp_path / "no-such-folder" / "a.state")


def test_type_at_types_at_its_virtual_time(player):
    at = player.time + 0.1
    player.type_at(at, "hi")
    player.run(0.09)
    assert player.io_read(UFSTAT0) & 0xF == 0, "nothing before its time"
    player.run(0.02)
    assert player.io_read(UFSTAT0) & 0xF == 2
    assert [player.io_read(URXH0, 1) for _ in range(2)] == [ord("h"), ord("i")]
    with pytest.raises(kavio.BadInput, match="type_at: give a str or bytes"):
        player.type_at(at, 5)
