"""The start-up report on the console."""

import kavio


def test_startup_report_names_the_player(board):
    assert board.run_until(console="\n*****", limit=1.0) is kavio.Stop.CONSOLE
    lines = [line.text for line in board.console_lines()]
    assert "Kavio pocket media player, by the Kavio developers" in lines
    assert "- Reloj .............. 64 MHz" in lines


def test_the_report_is_done_before_the_splash(board):
    board.run(3.0)
    banner = [line for line in board.console_lines() if line.text.startswith("Kavio pocket")][0]
    assert banner.end < 0.05
