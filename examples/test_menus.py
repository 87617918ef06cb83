"""The player's menus, checked by their pixels."""

import numpy as np

MAIN_MENU = [(140, 30, "Kavio"), (80, 50, "1. Music"), (80, 70, "2. Photos"), (80, 90, "3. About")]
MUSIC_MENU = [(100, 30, "Kavio - Music"), (80, 50, "0. Back"), (80, 70, "1. Play All"),
              (80, 90, "2. Choose song"), (80, 110, "C. Vol. Up"), (80, 130, "D. Vol. Down")]


def test_main_menu(player):
    for x, y, text in MAIN_MENU:
        assert player.text_at(x, y, text), text
    # Below the texts, the main menu's background picture, pixel for pixel.
    assert np.array_equal(player.screen()[120:], player.picture("PINIA")[120:])


def test_key_1_opens_the_music_menu(player):
    player.key("1")
    for x, y, text in MUSIC_MENU:
        assert player.text_at(x, y, text), text
    assert player.shows("MUSIC") > 0.9


def test_key_0_goes_back_to_the_main_menu(player):
    player.key("1")
    player.key("0")
    assert player.text_at(80, 50, "1. Music")
    assert player.shows("PINIA") > 0.9
