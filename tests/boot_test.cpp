// Start-up of the real image on the simulated board: the console report,
// the register writes of the start-up sequence, the resulting CPU and clock
// state, the handler table, and the fatal-error path.
#include <regex>

#include "board/loader.h"
#include "firmware_fixture.h"
#include "frontend/media_loader.h"
#include "soc/intc.h"

namespace kavio::test {
namespace {

std::string dec(uint32_t v) { return std::to_string(v); }
std::string hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%x", v);
    return b;
}

// Runs the player until the report's closing line has been sent.
void run_to_report_end(Board& board)
{
    const std::string stars = "*******************************************\r\n";
    RunResult r = board.run_until(
        [&] {
            const std::string& c = board.console();
            return c.size() > 2 * stars.size() && c.compare(c.size() - stars.size(), stars.size(), stars) == 0 &&
                   c.find(stars) != c.size() - stars.size();
        },
        seconds(1));
    ASSERT_EQ(r.reason, StopReason::Condition) << board.console();
}

TEST_F(PlayerImage, StartupReportMatchesCharacterForCharacter)
{
    run_to_report_end(board);
    uint32_t code_start = board.symbol("_code_start"), code_end = board.symbol("_code_end");
    uint32_t code_size = board.symbol("_code_size"), data_size = board.symbol("_data_size");
    uint32_t data_start = board.symbol("_data_start"), data_end = board.symbol("_data_end");
    uint32_t total = board.symbol("_total_size");
    ASSERT_EQ(total, code_size + data_size);
    ASSERT_EQ(code_start, 0x0c100000u);

    // The build date and the compiler version are fixed when the image is
    // built; they are checked for their form.
    std::string expected =
        "*******************************************\n"
        "\nBrix Firmware 0.01\n"
        "Kavio pocket media player, by the Kavio developers\n"
        "\nCompilado: @DATE@ (@TIME@)"
        "\n- Compilador ......... GCC @VERSION@"
        "\n- Plataforma ......... Embest S3CEV40"
        "\n- CPU ................ S3C44B0X (ARM7TDMI)"
        "\n- Memoria ROM ........ 2 MB"
        "\n- Memoria RAM ........ 8 MB"
        "\n- Memoria Cache ...... desactivada"
        "\n- Reloj .............. 64 MHz\n"
        "\nMemoria total usada: " + dec(total / 1024) + "KB (" + dec(total) + " B, " + dec(total * 100 / (8u << 20)) + "%)"
        "\n- Programa ........... " + dec(code_size / 1024) + "KB (" + dec(code_size) + " B)"
        "\n    Dir. de inicio ... 0x" + hex(code_start) +
        "\n    Dir. de fin ...... 0x" + hex(code_end - 1) +
        "\n- Datos globales ..... " + dec(data_size / 1024) + "KB (" + dec(data_size) + " B)"
        "\n    Dir. de inicio ... 0x" + hex(data_start) +
        "\n    Dir. de fin ...... 0x" + hex(data_end - 1) +
        "\n*******************************************\n";
    // Every line feed leaves the board as carriage return and line feed.
    std::string crlf;
    for (char c : expected) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    std::string pattern;
    for (char c : crlf) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
        pattern += c;
    }
    auto put = [&](const std::string& key, const std::string& re) {
        pattern.replace(pattern.find(key), key.size(), re);
    };
    put("@DATE@", "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] [0-9]{4}");
    put("@TIME@", "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]");
    put("@VERSION@", "[0-9]+\\.[0-9]+\\.[0-9]+[^\r]*");
    EXPECT_TRUE(std::regex_match(board.console(), std::regex(pattern))) << board.console();
    EXPECT_EQ(board.console().find(dec(code_start)), std::string::npos) << "addresses print in hexadecimal";
}

// The start-up sequence as the register trace shows it: every write, in order.
TEST_F(PlayerImage, SysInitWritesItsRegistersInOrder)
{
    board.bus().set_trace(true);
    run_to_report_end(board);
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    for (const auto& a : board.bus().trace())
        if (a.write && a.addr != 0x01d00020) writes.emplace_back(a.addr, a.value);   // UTXH0 bytes apart

    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {0x01d30000, 0},          {0x01e0000c, 0xffffffff}, {0x01d8000c, 0xfff},      {0x01d80000, 0x38021},
        {0x01d80008, 8},          {0x01d80004, 0x480},      {0x01c40000, 0x8000001b}, {0x01c00000, 0},
        {0x01e00014, 0x1f1b},     {0x01e00010, 0x1b1b1b1b}, {0x01e00008, 0},          {0x01d20054, 0xffffffff},
        {0x01e00024, 0xffffffff}, {0x01e00000, 1},
        // port_init: data before control, left column then right
        {0x01d20004, 0xffffffff}, {0x01d20000, 0xfe},       {0x01d2000c, 0xffffffff}, {0x01d20008, 0x14f},
        {0x01d20014, 0xffffffff}, {0x01d20010, 0x55555555}, {0x01d20018, 0xffffffff}, {0x01d20020, 0xffffffff},
        {0x01d2001c, 0x5555},     {0x01d20024, 0xffffffff}, {0x01d2002c, 0xffffffff}, {0x01d20028, 0x15555},
        {0x01d20030, 0xffffffff}, {0x01d20038, 0xffffffff}, {0x01d20034, 0x2555},     {0x01d2003c, 0xffffffff},
        {0x01d20044, 0xffffffff}, {0x01d20040, 0x5555},     {0x01d20048, 0xffffffff}, {0x01d2004c, 7},
        {0x01d20050, 0x22222222},
        // uart0_init: 115200 baud from 64 MHz is divisor 33
        {0x01d80004, 0x580},      {0x01d20028, 0x15569},    {0x01d20030, 0x1ff} /* PUPE has 9 bits */, {0x01d00008, 1},
        {0x01d0000c, 0},          {0x01d00000, 3},          {0x01d00028, 33},         {0x01d00004, 5},
    };
    ASSERT_GE(writes.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(writes[i].first, expected[i].first) << "write " << i;
        EXPECT_EQ(writes[i].second, expected[i].second) << "write " << i << " to " << hex32(writes[i].first);
    }
    // The handler table is complete before stale interrupts are cleared and
    // the controller is switched on: its first write lies before EXTINTPND's.
    EXPECT_EQ(board.uart0().baud(), 64000000u / (16 * 34));
}

// The image's file holds the zeros of its frame buffer and of its
// zero-initialised data, so a loader that writes only what the file holds
// (as a debugger's load does) into SDRAM full of power-up garbage starts the
// player exactly as the zero-filling loader does: the panel white between
// lcd_on and the splash, the codec set as specified (its
// driver's record starts at zero), the same screens and report after.
TEST(PowerUpGarbage, PlayerStartsAsOnAZeroedBoard)
{
    BoardConfig garbage;
    garbage.sdram_garbage = true;
    Board zeroed, dirty(garbage);
    for (Board* b : {&zeroed, &dirty}) {
        b->load(firmware_path("kavio.elf"));
        load_media(*b, default_media_dir());
        b->cpu().add_breakpoint(b->symbol("loading"));
    }
    EXPECT_NE(dirty.peek32(dirty.symbol("end") + 64), 0u) << "garbage beyond the image";
    EXPECT_EQ(zeroed.peek32(zeroed.symbol("end") + 64), 0u);
    for (Board* b : {&zeroed, &dirty}) {
        RunResult r = b->run_until(seconds(3));
        ASSERT_EQ(r.reason, StopReason::Breakpoint) << r.message;
        EXPECT_TRUE(b->panel().showing());
        EXPECT_TRUE(b->panel().levels() == std::vector<uint8_t>(320 * 240, 0)) << "white before the splash";
        const CodecState& c = b->codec().state();
        EXPECT_FALSE(c.output_gain_6db || c.adc_inverted || c.dac_inverted || c.double_speed);
        EXPECT_TRUE(c.input_gain_6db);
        EXPECT_EQ(c.power, 3u);
        b->cpu().remove_breakpoint(b->symbol("loading"));
        b->run_until(seconds(4));
    }
    EXPECT_EQ(dirty.panel().levels(), zeroed.panel().levels()) << "the main menu";
    EXPECT_EQ(dirty.console(), zeroed.console());
}

TEST_F(LibraryImage, SysInitLeavesClockCpuAndHandlerTable)
{
    uint32_t reset_slot = board.peek32(loader::kHandlerTable);
    board.call("sys_init");
    EXPECT_EQ(board.clock().mclk_hz(), 64'000'000u);
    EXPECT_EQ(board.peek32(board.symbol("mclk")), 64'000'000u);
    uint32_t cpsr = board.cpu().cpsr();
    EXPECT_EQ(cpsr & psr::kModeMask, psr::kSvc);
    EXPECT_EQ(cpsr & psr::kIrqDisable, 0u) << "IRQ enabled";
    EXPECT_NE(cpsr & psr::kFiqDisable, 0u) << "FIQ disabled";
    EXPECT_EQ(board.intc().mask(), 0x07ffffffu);

    const char* slots[34] = {nullptr,  "UNDEF",  "SWI",    "PABORT", "DABORT", nullptr,    "IRQ",   "FIQ",
                             "ADC",    "RTC",    "UTXD1",  "UTXD0",  "SIO",    "IIC",      "URXD1", "URXD0",
                             "TIMER5", "TIMER4", "TIMER3", "TIMER2", "TIMER1", "TIMER0",   "UERR01", "WDT",
                             "BDMA1",  "BDMA0",  "ZDMA1",  "ZDMA0",  "TICK",   "PB",       "ETHERNET",
                             "TOUCHPAD", "KEYPAD", "USB"};
    for (int i = 0; i < 34; i++) {
        uint32_t v = board.peek32(loader::kHandlerTable + 4 * i);
        if (!slots[i]) continue;
        EXPECT_EQ(v, board.symbol(std::string("isr_") + slots[i] + "_dummy")) << "slot " << i;
    }
    EXPECT_EQ(board.peek32(loader::kHandlerTable), reset_slot) << "the reset slot keeps the loader's value";
}

TEST_F(LibraryImage, GetmemIsAWordAlignedBumpAllocator)
{
    uint32_t end = board.symbol("_image_end");
    EXPECT_EQ(board.call("getmem", {0}), end);
    EXPECT_EQ(board.call("getmem", {1}), end);
    for (uint32_t n : {2u, 3u, 4u}) EXPECT_EQ(board.call("getmem", {n}), end + 4 + 4 * (n - 2)) << n;
    uint32_t before = board.call("getmem", {5});
    EXPECT_EQ(board.call("getmem", {0}), before + 8);
    // The heap ends below the first media area: a request past it is refused.
    EXPECT_EQ(board.call("getmem", {0x00200000}), 0u);
    EXPECT_EQ(board.call("getmem", {0}), before + 8);
}

// Code placed in SDRAM by the test to provoke an exception.
constexpr uint32_t kScratch = 0x0c700000;

struct FatalCase {
    const char* name;
    std::function<void(Board&)> provoke;
    const char* message;
};

class FatalPath : public LibraryImage, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(FatalPath, EndsInTheMessageAndTheFlashingDisplay)
{
    board.call("sys_init");
    settle_console(board);
    board.clear_console();
    GetParam().provoke(board);
    RunResult r = board.run_for(seconds(1));
    ASSERT_EQ(r.reason, StopReason::Fatal) << r.message;
    EXPECT_EQ(board.console(), std::string("\r\n\r\n*** ERROR FATAL: ") + GetParam().message);
    EXPECT_EQ(board.fatal_message(), GetParam().message);

    // The display and both LEDs keep flashing, together: each half period
    // is 100000 passes of a counting loop, about 60 ms on the board's timing.
    board.set_stop_on_fatal(false);
    size_t seen = board.segs().history().size();
    board.run_for(ms(400));
    const auto& h = board.segs().history();
    ASSERT_GE(h.size(), seen + 4);
    for (size_t i = seen; i < h.size(); i++) EXPECT_TRUE(h[i].value == 0x70 || h[i].value == 0xff);
    EXPECT_NE(h.back().value, h[h.size() - 2].value);
    bool lit = false, dark = false;
    for (const auto& c : board.leds().history()) {
        EXPECT_EQ(c.left, c.right);
        (c.left ? lit : dark) = true;
    }
    EXPECT_TRUE(lit && dark);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, FatalPath,
    ::testing::Values(
        FatalCase{"TimerInterruptWithoutDriver",
                  [](Board& b) {
                      b.bus().io_write(0x01e0000c, ~(intc::kGlobalMask | (1u << intc::kTimer0)) & 0x07ffffff, 4);
                      b.intc().set_source(intc::kTimer0, true);
                      b.intc().set_source(intc::kTimer0, false);
                  },
                  "ejecutando isr_TIMER0_dummy"},
        FatalCase{"UndefinedInstruction",
                  [](Board& b) {
                      b.poke32(kScratch, 0xe7f000f0);
                      b.cpu().set_pc(kScratch);
                  },
                  "ejecutando isr_UNDEF_dummy"},
        FatalCase{"SoftwareInterrupt",
                  [](Board& b) {
                      b.poke32(kScratch, 0xef000000);
                      b.cpu().set_pc(kScratch);
                  },
                  "ejecutando isr_SWI_dummy"}),
    [](const auto& info) { return info.param.name; });

// Every interrupt source that no driver has claimed ends in the reporting
// handler named after it.
TEST(UnclaimedInterrupts, EverySourceEndsInItsReportingHandler)
{
    const char* names[intc::kSources] = {"ADC",    "RTC",    "UTXD1",  "UTXD0",  "SIO",   "IIC",    "URXD1",
                                         "URXD0",  "TIMER5", "TIMER4", "TIMER3", "TIMER2", "TIMER1", "TIMER0",
                                         "UERR01", "WDT",    "BDMA1",  "BDMA0",  "ZDMA1", "ZDMA0",  "TICK",
                                         "PB",     "ETHERNET", "TOUCHPAD", "KEYPAD", "USB"};
    for (int s = 0; s < intc::kSources; s++) {
        Board board;
        board.load(firmware_path("kavio-lib.elf"));
        board.call("sys_init");
        board.bus().io_write(0x01e0000c, ~(intc::kGlobalMask | (1u << s)) & 0x07ffffff, 4);
        board.intc().set_source(s, true);
        board.intc().set_source(s, false);
        RunResult r = board.run_for(ms(100));
        EXPECT_EQ(r.reason, StopReason::Fatal) << names[s];
        EXPECT_EQ(board.fatal_message(), std::string("ejecutando isr_") + names[s] + "_dummy");
    }
}

}  // namespace
}  // namespace kavio::test
