"""Boards in threads: the GIL is released while a board runs, and two
boards running at once in two threads do not disturb each other."""

import sys
import threading

import numpy as np

import kavio


def scenario(board, key):
    """Boots, opens a screen with a key and plays into it; what was seen."""
    board.run_until(time=4.0)
    board.tap(key)
    board.run(2.5)
    return board.console, board.console_times.copy(), board.screen(), board.audio(raw=True), board.instructions


def same(a, b):
    return all(np.array_equal(x, y) if isinstance(x, np.ndarray) else x == y for x, y in zip(a, b))


def test_two_boards_in_two_threads_run_as_they_run_alone():
    alone = {key: scenario(kavio.Board(), key) for key in "12"}
    together = {}
    boards = {key: kavio.Board() for key in "12"}
    threads = [threading.Thread(target=lambda k=k: together.__setitem__(k, scenario(boards[k], k))) for k in "12"]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not same(alone["1"], alone["2"])  # Music and Photos differ
    for key in "12":
        assert same(together[key], alone[key])


def test_the_gil_is_released_while_a_board_runs():
    # With a long switch interval a thread that keeps the GIL is never made
    # to give it up, so this thread can only look while the other runs if
    # the run released it.
    board = kavio.Board()
    running = threading.Event()
    looks_while_running = 0
    old = sys.getswitchinterval()
    sys.setswitchinterval(30)

    def work():
        running.set()
        board.run(5.0)
        running.clear()

    try:
        t = threading.Thread(target=work)
        t.start()
        t.join(0.001)  # gives the GIL to the worker
        while t.is_alive():
            if running.is_set():
                looks_while_running += 1
            t.join(0.001)
    finally:
        sys.setswitchinterval(old)
    assert board.time >= 5.0
    assert looks_while_running > 0
