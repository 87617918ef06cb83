/*
 * Advances the board to a requested time, through the debugger while a session is active and
 * directly otherwise, and reports how the step ended.
 */
#include "driver.h"

namespace kavio {

bool Driver::held() const
{
    return debugging() && debugger_->mode() != GdbServer::Mode::Running;
}

void Driver::serve(int wait_ms)
{
    if (debugging()) debugger_->serve_for(wait_ms);
}

Driver::Step Driver::run_until(Picos until, int wait_ms)
{
    // A debugger may attach again after the last one detached.
    if (debugger_ && debugger_->mode() == GdbServer::Mode::Over) debugger_->attach_again();
    if (debugging()) {
        // A running board passes a zero wait so that serving does not delay it; a held one can
        // spend the whole wait on the debugger.
        debugger_->serve_for(debugger_->mode() == GdbServer::Mode::Running ? 0 : wait_ms);
        if (debugger_->mode() == GdbServer::Mode::Running) debugger_->run_until(until);
        // Asked again because serving or running may have ended the session; in that case control
        // falls through to the reason for its end, and after a mere detach the board still runs in
        // this same call.
        if (debugging()) {
            if (debugger_->mode() != GdbServer::Mode::Running) return {Outcome::Held, {}};
            return {Outcome::Reached, {StopReason::TimeReached, ""}};
        }
    }
    if (debugger_ && debugger_->end()) {
        switch (*debugger_->end()) {
        case GdbServer::End::Killed: return {Outcome::Ended, {StopReason::None, "the debugger killed the program"}};
        case GdbServer::End::Quit: return {Outcome::Ended, {StopReason::None, "the debugger asked to quit"}};
        case GdbServer::End::Exited: return {Outcome::Ended, {StopReason::MainReturned, "main returned"}};
        default: break;   // detached or gone: the board runs on by itself
        }
    }
    RunResult r = board_.run_until(until);
    if (r.reason == StopReason::TimeReached) return {Outcome::Reached, r};
    return {Outcome::Stopped, r};
}

void Driver::finish(int code, const std::string& why)
{
    if (debugging()) debugger_->finish(code, why);
}

}  // namespace kavio
