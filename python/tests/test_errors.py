"""Bad input and boards that stop on their own raise the package's
exceptions with the very messages kavio-sim prints."""

import subprocess

import pytest

import kavio


def sim_message(kavio_sim, *args):
    """The last line kavio-sim writes to stderr, without its name, and its exit status."""
    r = subprocess.run([str(kavio_sim), *map(str, args)], capture_output=True, text=True, timeout=120)
    last = [line for line in r.stderr.splitlines() if line.strip()][-1]
    assert last.startswith("kavio-sim: ")
    return last[len("kavio-sim: "):], r.returncode


@pytest.fixture
def not_an_elf(tmp_path):
    p = tmp_path / "notes.txt"
    p.write_text("not a firmware image\n")
    return p


@pytest.fixture
def broken_set(tmp_path):
    d = tmp_path / "set"
    d.mkdir()
    (d / "manifest.txt").write_text("SONG1 0x0c400000 song1.raw\n")
    return d


@pytest.mark.parametrize("case", ["missing image", "not an elf", "missing set", "broken set"])
def test_bad_input_has_the_command_line_message(case, kavio_sim, not_an_elf, broken_set, tmp_path):
    image, media = kavio.PLAYER, kavio.DEFAULT_MEDIA
    if case == "missing image":
        image = tmp_path / "nothing.elf"
    elif case == "not an elf":
        image = not_an_elf
    elif case == "missing set":
        media = tmp_path / "no-such-set"
    else:
        media = broken_set
    message, status = sim_message(kavio_sim, image, "--media", media, "-t", "0.01")
    assert status == 2
    with pytest.raises(kavio.BadInput) as e:
        kavio.Board(image, media)
    assert str(e.value) == message
    assert isinstance(e.value, ValueError)


@pytest.mark.parametrize("image, reason, strict", [
    ("fault-unmapped_jump", "fault", False),
    ("fault-rom_write", "fault", False),
    ("fault-unaligned_word", "fault", True),
    ("fault-stack_overflow", "fault", False),
    ("fault-unclaimed_irq", "empty handler slot", False),
])
def test_faults_raise_with_the_command_line_message(image, reason, strict, firmware_dir, kavio_sim):
    elf = firmware_dir / f"{image}.elf"
    message, status = sim_message(kavio_sim, elf, "--no-media", "-t", "2", *(["--strict-align"] if strict else []))
    assert status == 1
    board = kavio.Board(elf, None, strict_alignment=strict)
    with pytest.raises(kavio.Fault) as e:
        board.run(2)
    assert str(e.value) == message
    assert e.value.reason == reason
    assert e.value.time == pytest.approx(board.time)
    # A halted board stays halted, and says so again.
    with pytest.raises(kavio.Fault) as again:
        board.run(1)
    assert str(again.value) == message


def test_a_fatal_error_raises_and_the_board_flashes(player):
    # An undefined instruction, run from the main loop: the firmware's
    # handler reports it on the console and flashes the display and LEDs.
    code = 0x0C700000
    player.write(code, bytes.fromhex("ffffffe7"))
    player.set_reg("pc", code)
    with pytest.raises(kavio.FatalError) as e:
        player.run(1)
    assert e.value.reason == "fatal error"
    assert str(e.value).endswith("fatal error on the board: " + player.fatal_message)
    assert "isr_UNDEF" in player.fatal_message
    assert "*** ERROR FATAL: " + player.fatal_message in player.console
    assert player.leds == (True, True)
    assert player.segments == 0x70


@pytest.mark.parametrize("call", [
    lambda b: b.run(-1),
    lambda b: b.run(float("nan")),
    lambda b: b.run_until(),
    lambda b: b.run_until(console=""),
    lambda b: b.run_until(time=-2),
    lambda b: b.tap("G"),
    lambda b: b.tap(16),
    lambda b: b.press("10"),
    lambda b: b.release(True),
    lambda b: b.tap("1", hold=-0.1),
    lambda b: b.type("\u20ac"),
    lambda b: b.read(0x0BFFFFFC, 8),
    lambda b: b.read(0x0C7FFFFC, 8),
    lambda b: b.write(0x00000100, b"\0"),
    lambda b: b.write(0x0C800000, b"\0"),
    lambda b: b.io_read(0x0C000000),
    lambda b: b.io_read(0x01D00002, 4),
    lambda b: b.io_peek(0x01D00020),  # UTXH0 is write-only
    lambda b: b.io_write(0x01D00000, 0, 3),
    lambda b: b.reg("r16"),
    lambda b: b.set_reg("r01", 0),
    lambda b: b.set_reg("r1", 1 << 32),
    lambda b: b.call("toInt", 1, 2, 3, 4, 5),
    lambda b: b.call("toInt", 1 << 40),
    lambda b: b.call(-4),
    lambda b: b.call(1.5),
])
def test_bad_arguments_raise_bad_input(call):
    board = kavio.Board()
    with pytest.raises(kavio.BadInput):
        call(board)
    assert board.time == 0.0


def test_a_register_read_as_memory_names_the_register_reads():
    board = kavio.Board()
    with pytest.raises(kavio.BadInput, match=r"is outside ROM and SDRAM: a device register is read with io_peek\(\)"):
        board.read32(0x01D00000)


def test_key_messages_match_the_key_scripts():
    board = kavio.Board()
    with pytest.raises(kavio.BadInput, match=r"^unknown key 'G' \(keys are 0-9 and A-F\)$"):
        board.tap("G")


def test_run_until_a_time_already_past(board):
    board.run(0.5)
    with pytest.raises(kavio.BadInput, match="already past"):
        board.run_until(time=0.25)
