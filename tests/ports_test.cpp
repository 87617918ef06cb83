// The I/O ports as the board's inputs meet them: pull-ups, inputs that
// nothing drives, and the GPIO clock gate, with the library image's keypad
// driver set up as the player sets it up.
#include "firmware_fixture.h"

namespace kavio::test {
namespace {

constexpr uint32_t kPdatc = 0x01d20014, kPupc = 0x01d20018, kPconc = 0x01d20010;
constexpr uint32_t kPdatb = 0x01d2000c, kPdatg = 0x01d20044, kPupg = 0x01d20048;
constexpr uint32_t kClkcon = 0x01d80004, kIntpnd = 0x01e00004;
constexpr uint32_t kKeyLine = 1u << 1, kEint1 = 1u << 24;

class PortInputs : public LibraryImage {
protected:
    void SetUp() override
    {
        LibraryImage::SetUp();
        board.call("keypad_init");   // PG1 = EINT1 on falling edges, its pull-up on
        board.diag().clear();
    }
    uint32_t rd(uint32_t addr) { return board.bus().io_read(addr, 4); }
    void wr(uint32_t addr, uint32_t v) { board.bus().io_write(addr, v, 4); }
    size_t told(const std::string& text)
    {
        size_t n = 0;
        for (const auto& r : board.diag().reports()) n += r.message.find(text) != std::string::npos;
        return n;
    }
};

TEST_F(PortInputs, KeyDownLineWithoutItsPullUpFloatsAndIsTold)
{
    // With the pull-up the released line reads 1 and a held key pulls it low.
    EXPECT_TRUE(rd(kPdatg) & kKeyLine);
    board.keypad().press(5, board.now());
    board.run_for(us(10));
    EXPECT_FALSE(rd(kPdatg) & kKeyLine);
    board.keypad().release(5, board.now());
    board.run_for(us(10));
    EXPECT_TRUE(rd(kPdatg) & kKeyLine);
    wr(0x01e00024, kEint1);   // I_ISPC: the press's interrupt served
    ASSERT_FALSE(rd(kIntpnd) & kEint1);

    // The pull-up turned off: the line keeps its level a moment, then
    // floats to 0 -- a key press nobody made, with its interrupt.
    wr(kPupg, rd(kPupg) | kKeyLine);
    EXPECT_TRUE(rd(kPdatg) & kKeyLine) << "the pin's charge holds it at first";
    board.run_for(ports::kFloatHold + us(10));
    EXPECT_FALSE(rd(kPdatg) & kKeyLine);
    EXPECT_TRUE(rd(kIntpnd) & kEint1) << "the falling edge of a floating line";
    EXPECT_EQ(told("PG1 is an input that nothing on the board drives, with its pull-up off (PUPG bit 1 = 1)"), 1u);
    rd(kPdatg);
    EXPECT_EQ(board.diag().count(Severity::GuestError), 1u) << "told once";

    // A key still drives the line whatever the pull-up.
    board.keypad().press(5, board.now());
    board.run_for(us(10));
    EXPECT_FALSE(rd(kPdatg) & kKeyLine);
    wr(kPupg, rd(kPupg) & ~kKeyLine);
    board.keypad().release(5, board.now());
    board.run_for(us(10));
    EXPECT_TRUE(rd(kPdatg) & kKeyLine) << "the pull-up on again";
}

TEST_F(PortInputs, PlainInputsFollowTheirPullUps)
{
    wr(kPconc, rd(kPconc) & ~(3u << 8));   // PC4 an input; nothing on the board drives it
    wr(kPupc, rd(kPupc) & ~(1u << 4));
    board.run_for(ms(5));
    EXPECT_TRUE(rd(kPdatc) & (1u << 4)) << "pulled up";
    EXPECT_EQ(board.diag().count(Severity::GuestError), 0u);
    wr(kPupc, rd(kPupc) | (1u << 4));
    board.run_for(ports::kFloatHold + us(10));
    EXPECT_FALSE(rd(kPdatc) & (1u << 4)) << "floating";
    EXPECT_EQ(told("PC4 is an input that nothing on the board drives"), 1u);
}

// Pins set to outputs read back what was written to PDAT, in every port's
// PCON layout: two bits a pin, and port F's three bits for PF5..PF8.
TEST_F(PortInputs, OutputPinsReadBackTheirDataInEveryLayout)
{
    struct Case {
        const char* port;
        uint32_t pcon_addr, all_outputs;
        int pins;
    };
    const Case cases[] = {
        {"C", 0x01d20010, 0x55555555, 16},
        {"D", 0x01d2001c, 0x5555, 8},
        {"E", 0x01d20028, 0x15555, 9},
        {"F", 0x01d20034, 0x155 | 1u << 10 | 1u << 13 | 1u << 16 | 1u << 19, 9},
        {"G", 0x01d20040, 0x5555, 8},
    };
    for (const Case& c : cases) {
        wr(c.pcon_addr, c.all_outputs);
        for (uint32_t pattern : {0x5555u, 0xaaaau, 0x0123u, 0xfedcu}) {
            uint32_t want = pattern & ((1u << c.pins) - 1);
            wr(c.pcon_addr + 4, pattern);
            EXPECT_EQ(rd(c.pcon_addr + 4), want) << "port " << c.port << ", PDAT " << std::hex << pattern;
        }
    }
}

TEST_F(PortInputs, RegistersNeedTheGpioClock)
{
    uint32_t leds = rd(kPdatb);
    wr(kClkcon, rd(kClkcon) & ~ports::kClkconGpio);
    wr(kPdatb, leds ^ 0x600);   // both LEDs
    EXPECT_EQ(rd(kPdatg), 0u);
    EXPECT_EQ(told("while CLKCON stops the GPIO clock (bit 10)"), 1u);
    EXPECT_EQ(board.diag().count(Severity::GuestError), 2u) << "the write and the read";
    wr(kClkcon, rd(kClkcon) | ports::kClkconGpio);
    EXPECT_EQ(rd(kPdatb), leds) << "the write was ignored";
}

}  // namespace
}  // namespace kavio::test
