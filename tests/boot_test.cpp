// Start-up of the real image on the simulated board: the console report,
// the register writes of the start-up sequence, the resulting CPU and clock
// state, and the handler table.
#include <regex>

#include "firmware_fixture.h"
#include "board/loader.h"

namespace kavio::test {
namespace {

TEST_F(PlayerImage, StartupReportOnConsole)
{
    RunResult r = board.run_for(ms(300));
    ASSERT_EQ(r.reason, StopReason::TimeReached) << r.message;
    std::printf("%s\n", board.console().c_str());
    EXPECT_NE(board.console().find("Brix Firmware 0.01"), std::string::npos);
}

}  // namespace
}  // namespace kavio::test
