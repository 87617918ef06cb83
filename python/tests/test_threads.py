"""Boards in threads: the GIL is released while a board runs, and two
boards running at once in two threads do not disturb each other."""

import signal
import sys
import threading

import numpy as np
import pytest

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
    board = kavio.Board(idle_skip=False)
    running, looked = threading.Event(), threading.Event()
    looks_while_running = 0
    old = sys.getswitchinterval()
    sys.setswitchinterval(30)

    def work():
        running.set()
        board.run(2.0)
        # On until this thread has looked (a fast or busy host may take
        # 2 s of the board before this thread is given a turn); the bound
        # ends a run that never lets it look.
        while not looked.is_set() and board.time < 600.0:
            board.run(0.05)
        running.clear()

    try:
        t = threading.Thread(target=work)
        t.start()
        t.join(0.001)  # gives the GIL to the worker
        while t.is_alive():
            if running.is_set():
                looks_while_running += 1
                looked.set()
            t.join(0.001)
    finally:
        sys.setswitchinterval(old)
    assert board.time >= 2.0
    assert looks_while_running > 0


def test_a_board_running_in_one_thread_refuses_another():
    board = kavio.Board(idle_skip=False)
    refused = []
    tried = threading.Event()

    def work():
        board.run(3.0)
        # On until the refusal has been seen, as above.
        while not tried.is_set() and board.time < 600.0:
            board.run(0.05)

    t = threading.Thread(target=work)
    t.start()
    while t.is_alive() and not refused:
        try:
            board.screen()
        except kavio.Error as e:
            refused.append(str(e))
        t.join(0.001)
    tried.set()
    t.join()
    assert refused == ["the board is running in another thread"]
    assert board.time >= 3.0
    assert board.screen().shape == (240, 320)  # and takes calls again


def test_ctrl_c_stops_a_long_run():
    board = kavio.Board(idle_skip=False)  # every pass of the idle loops run
    timer = threading.Timer(0.2, signal.raise_signal, (signal.SIGINT,))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            board.run(1000.0)  # most of a minute of host time
    finally:
        timer.cancel()
    assert 0.0 < board.time < 1000.0
    board.run(0.1)  # the board goes on from where it was stopped
