"""Songs, checked by the samples the codec receives."""

import numpy as np


def test_play_all_sends_song_1_sample_for_sample(player):
    player.key("1")  # Music
    player.key("1")  # Play All
    player.run(6.0)  # a song lasts 5.632 s
    received = player.audio(raw=True).ravel()
    song = player.song(1).ravel()
    # The codec received the song's samples in order, from its first one
    # (which may land in the right channel's slot: nothing aligns them).
    start = int(np.flatnonzero(received == song[0])[0])
    assert start <= 1
    assert np.array_equal(received[start:start + len(song)], song)


def test_the_cover_shows_while_the_song_plays(player):
    player.key("1")
    player.key("1")
    player.run(1.0)
    assert player.text_at(125, 20, "Title: ")
    assert player.shows("COVER1") > 0.8
    assert len(player.audio()) > 0.5 * player.audio_rate
