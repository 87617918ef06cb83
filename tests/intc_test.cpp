// Interrupt controller registers: pending bits latched while masked, the
// global mask, write-one-to-clear, arbitration and vectors.
#include <gtest/gtest.h>

#include "core/device.h"
#include "soc/intc.h"

namespace kavio {
namespace {

using namespace intc;

// Drives the interrupt controller without a CPU: tests pulse source lines, write registers, and
// read back the pending and in-service bits, the winner and its vector. The output callback copies
// the two levels the controller reports into irq and fiq, where the assertions see them. SetUp
// leaves the mask at its reset value, so a test must write kIntmsk before a request can raise
// either line.
class Intc : public ::testing::Test {
protected:
    Scheduler sched;
    SystemClock clock;
    Diagnostics diag;
    BoardContext ctx{sched, clock, diag};
    InterruptController ic{ctx};
    bool irq = false, fiq = false;
    void SetUp() override
    {
        ic.on_output([this](bool i, bool f) {
            irq = i;
            fiq = f;
        });
        ic.write(kIntcon, 1, 4);   // vectored, IRQ line on, FIQ off
    }
    void request(int s) { ic.line(s).pulse(); }
};

TEST_F(Intc, PendingIsLatchedWhileMaskedAndServedWhenUnmasked)
{
    request(kTimer0);
    EXPECT_EQ(ic.read(kIntpnd, 4), 1u << kTimer0);
    EXPECT_FALSE(irq) << "masked by reset";
    // Clears just the timer's bit of the 27-bit mask, so kGlobalMask stays set and holds irq low.
    ic.write(kIntmsk, ~(1u << kTimer0) & 0x07ffffff, 4);
    EXPECT_FALSE(irq) << "the global mask still holds";
    ic.write(kIntmsk, ~(kGlobalMask | (1u << kTimer0)) & 0x07ffffff, 4);
    EXPECT_TRUE(irq);
    EXPECT_EQ(ic.acknowledge_irq(), 0x60u);
    EXPECT_EQ(ic.read(kIIspr, 4), 1u << kTimer0);
    // Ends the service: this one write drops both the pending and the in-service bit, and irq
    // falls with them.
    ic.write(kIIspc, 1u << kTimer0, 4);
    EXPECT_FALSE(irq);
    EXPECT_EQ(ic.read(kIntpnd, 4), 0u);
    EXPECT_EQ(ic.read(kIIspr, 4), 0u);
}

TEST_F(Intc, ClearWritesOnlyTheOnesGiven)
{
    request(kEint1);
    request(kBdma0);
    ic.write(kIIspc, 1u << kBdma0, 4);
    EXPECT_EQ(ic.read(kIntpnd, 4), 1u << kEint1);
}

TEST_F(Intc, ArbitrationFollowsGroupsAndVectors)
{
    ic.write(kIntmsk, 0, 4);
    struct Case {
        std::vector<int> sources;
        int winner;
        uint32_t vector;
    } cases[] = {
        {{kAdc, kEint1}, kEint1, 0x24},        {{kTimer0, kBdma0}, kBdma0, 0x48},
        {{kUrxd0, kTimer4}, kTimer4, 0x70},    {{kAdc, kRtc}, kRtc, 0xa0},
        {{kEint0, kEint1}, kEint0, 0x20},      {{kTimer3, kUtxd1}, kTimer3, 0x6c},
    };
    for (const auto& c : cases) {
        for (int s : c.sources) request(s);
        EXPECT_EQ(ic.irq_winner(), c.winner);
        EXPECT_EQ(ic.acknowledge_irq(), c.vector);
        // Clears all 26 source bits, or the loser of this case would still be pending and compete
        // in the next.
        ic.write(kIIspc, 0x03ffffff, 4);
    }
}

TEST_F(Intc, NonVectoredModeEntersAtTheIrqVector)
{
    ic.write(kIntcon, 1 | kIntconNonVectored, 4);
    ic.write(kIntmsk, 0, 4);
    request(kEint1);
    EXPECT_EQ(ic.acknowledge_irq(), kIrqVector);
}

TEST_F(Intc, FiqSourcesRaiseTheFiqLine)
{
    // SetUp wrote 1 here to keep FIQ off; 0 enables both lines, and kIntmod then picks FIQ for
    // kUrxd0.
    ic.write(kIntcon, 0, 4);
    ic.write(kIntmod, 1u << kUrxd0, 4);
    ic.write(kIntmsk, 0, 4);
    request(kUrxd0);
    EXPECT_TRUE(fiq);
    EXPECT_FALSE(irq);
}

TEST_F(Intc, ReadOnlyRegistersReportGuestErrors)
{
    ic.write(kIntpnd, 0xffffffff, 4);
    ic.write(kIIspr, 1, 4);
    EXPECT_EQ(diag.count(Severity::GuestError), 2u);
    EXPECT_EQ(ic.read(kIntpnd, 4), 0u);
}

}  // namespace
}  // namespace kavio
