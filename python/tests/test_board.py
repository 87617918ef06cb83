"""Running the board from Python: runs and their stops, keys, the console,
symbols and calls."""

import pytest

import kavio

CHAR_TIME = 10 / 115200  # one console character: start, 8 data bits, stop
URXH0, UFSTAT0 = 0x01D00024, 0x01D00018


def test_run_advances_virtual_time_exactly(board):
    # A run ends with the instruction that reaches its time.
    assert board.run(0.25) is kavio.Stop.TIME
    assert board.time == pytest.approx(0.25, abs=1e-6)
    assert board.run_until(time=1.5) is kavio.Stop.TIME
    assert board.time == pytest.approx(1.5, abs=1e-6)
    assert board.instructions > 0


def test_a_main_that_returns_ends_the_run(board):
    board.write32(board.symbol("main"), 0xE12FFF1E)  # bx lr
    assert board.run(1.0) is kavio.Stop.MAIN_RETURNED
    assert board.time < 0.001


@pytest.mark.parametrize("until", [{}, {"console": "before main returns"}])
def test_the_last_words_before_main_returns_are_kept(firmware_dir, until):
    # They are still in the UART's FIFO when main returns.
    board = kavio.Board(firmware_dir / "probe-hello_return.elf", None)
    stop = board.run_until(**until) if until else board.run(1.0)
    assert stop is (kavio.Stop.CONSOLE if until else kavio.Stop.MAIN_RETURNED)
    assert board.console.endswith("probe: last words before main returns\r\n")


def test_run_until_console_stops_on_new_output(board):
    text = "Kavio pocket media player"
    assert board.run_until(console=text) is kavio.Stop.CONSOLE
    end = board.console.index(text) + len(text)
    arrived = board.console_times[end - 1]
    assert arrived <= board.time < arrived + 0.001 + CHAR_TIME
    # The same text again only stops on a new arrival: the player prints it
    # once, so the run gives up at its limit.
    assert board.run_until(console=text, limit=0.5) is kavio.Stop.TIME
    assert board.time == pytest.approx(arrived + 0.5, abs=0.002)


def test_run_until_time_ends_a_console_wait(board):
    assert board.run_until(console="no such text", time=0.3) is kavio.Stop.TIME
    assert board.time == pytest.approx(0.3, abs=1e-6)


def test_run_until_symbol_stops_before_its_code(board):
    menu = board.symbol("menugral")
    assert board.run_until(symbol="menugral") is kavio.Stop.SYMBOL
    assert board.reg("pc") == menu
    first = board.time
    assert 2.5 < first < 4.0  # after the splash
    # Called again there, the run goes on to the next arrival: key 0
    # redraws the main menu.
    board.tap("0")
    assert board.run_until(symbol="menugral", limit=2) is kavio.Stop.SYMBOL
    assert board.time > first and board.reg("pc") == menu
    with pytest.raises(kavio.SymbolError, match="^no symbol 'nowhere' in the image$"):
        board.run_until(symbol="nowhere")


def test_console_times_follow_the_line_rate(board):
    board.run(0.1)
    lines = board.console_lines()
    assert [line.text for line in lines[2:4]] == ["Brix Firmware 0.01", "Kavio pocket media player, by the Kavio developers"]
    times = board.console_times
    assert len(times) == len(board.console)
    assert all(b > a for a, b in zip(times, times[1:]))
    # The characters of a line follow each other at the console's rate,
    # about 115200 baud (as near as the clock's divisor gets).
    line = lines[3]
    first = board.console.index(line.text)
    last = board.console.index("\n", first)
    assert line.start == times[first] and line.end == times[last]
    gaps = {round(b - a, 12) for a, b in zip(times[first:last], times[first + 1:last + 1])}
    assert len(gaps) == 1 and gaps.pop() == pytest.approx(CHAR_TIME, rel=0.03)
    board.clear_console()
    assert board.console == "" and len(board.console_times) == 0


def test_keys_reach_the_firmware(player):
    option = player.symbol("option")
    assert chr(player.read8(option)) == "Z"
    for key in ["4", 5, "a"]:  # the main menu leaves these in the mailbox
        player.key(key)
        assert chr(player.read8(option)) == str(key).upper()
    player.press("1")
    player.run(0.2)
    assert chr(player.read8(option)) != "1"  # read only once the key is up
    player.release("1")
    player.run(0.5)
    assert player.text_at(100, 30, "Kavio - Music")


def test_typed_text_reaches_the_console_input(player):
    player.type("hi")
    player.run(0.01)
    assert player.io_read(UFSTAT0) & 0xF == 2
    # A peek, as a debugger's read, takes nothing; the CPU's read takes it.
    assert [player.io_peek(URXH0, 1) for _ in range(2)] == [ord("h"), ord("h")]
    assert [player.io_read(URXH0, 1) for _ in range(2)] == [ord("h"), ord("i")]


def test_calls_by_name_and_address(player):
    assert [player.call("toInt", ord(c)) for c in "09AF"] == [0, 9, 10, 15]
    # Code written into SDRAM runs as written, also when rewritten.
    code = 0x0C700000
    player.write(code, bytes.fromhex("2a00a0e3" "1eff2fe1"))  # mov r0, #42; bx lr
    assert player.call(code) == 42
    player.write32(code, 0xE3A00007)  # mov r0, #7
    assert player.call(code) == 7
    with pytest.raises(kavio.SymbolError):
        player.call("no_such_function")


def test_a_call_that_does_not_return(player):
    code = 0x0C700000
    player.write(code, bytes.fromhex("feffffea"))  # b .
    with pytest.raises(kavio.Error, match="did not return: time reached"):
        player.call(code, timeout=0.01)


def test_symbols_and_memory(board):
    symbols = board.symbols()
    assert symbols["main"] == board.symbol("main")
    assert board.describe(board.symbol("main") + 8) == "main+0x8"
    option = board.symbol("option")
    assert board.read8(option) == ord("Z")
    board.write8(option, ord("3"))
    board.write16(0x0C700000, 0xBEEF)
    board.write32(0x0C700004, 0x12345678)
    assert board.read(0x0C700000, 8) == bytes.fromhex("efbe0000" "78563412")
    assert board.read16(0x0C700000) == 0xBEEF and board.read32(0x0C700004) == 0x12345678
    assert board.read(0, 4) != bytes(4)  # the ROM monitor
    board.write(0x0C700010, b"abc\0def")
    assert board.read_string(0x0C700010) == "abc"
    assert board.read_string(0x0C700014, limit=2) == "de"


def test_sdram_powers_up_as_garbage_only_when_asked():
    unused = 0x0C700000  # no image section, medium or stack lies here
    zeroed = kavio.Board(media=None)
    garbage = kavio.Board(media=None, sdram_garbage=True)
    again = kavio.Board(media=None, sdram_garbage=True)
    assert zeroed.read(unused, 64) == bytes(64)
    assert garbage.read(unused, 64) != bytes(64)
    assert garbage.read(unused, 64) == again.read(unused, 64)  # deterministic
    # What the image file holds is loaded the same way on both.
    main = zeroed.symbol("main")
    assert garbage.read(main, 32) == zeroed.read(main, 32)


def test_registers_of_the_current_mode(board):
    assert board.reg("pc") == board.symbol("main")
    assert board.reg("cpsr") & 0x1F == 0x13  # entered in SVC mode
    board.set_reg("r5", 0xDEADBEEF)
    board.set_reg("r6", -1)
    assert board.reg("r5") == 0xDEADBEEF and board.reg("r6") == 0xFFFFFFFF
    assert board.reg("sp") == board.reg("r13") and board.reg("lr") == board.reg("r14")


def test_reset_starts_the_image_again(board):
    board.run(3)
    board.write8(board.symbol("option"), ord("7"))
    board.reset()
    assert board.reg("pc") == board.symbol("main")
    assert board.read8(board.symbol("option")) == ord("Z")
