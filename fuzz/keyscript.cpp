// Key scripts for headless runs. Whatever the text, the parser returns
// actions that keep the script's rules or a line-numbered error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "frontend/keyscript.h"

using namespace kavio;

// Parses the input once as a whole script and aborts on a broken rule, which the fuzzer records as
// a crash; rejected and accepted scripts both return 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<KeyAction> actions;
    // Only KeyScriptError counts as a refusal; an exception of another type escapes and ends the
    // run as a crash.
    try {
        actions = parse_key_script(text);
    } catch (const KeyScriptError& e) {
        if (e.line() < 1) std::abort();
        return 0;
    }
    Picos last = 0;
    int last_line = 0;
    for (const KeyAction& a : actions) {
        if (a.at < last || a.line <= last_line || a.at > seconds(86400)) std::abort();
        last = a.at;
        last_line = a.line;
        switch (a.kind) {
        case KeyAction::Kind::Tap:
            // A tap needs a non-zero hold, then shares the 0 to 15 key check below.
            if (a.hold == 0 || a.hold > seconds(86400)) std::abort();
            [[fallthrough]];
        case KeyAction::Kind::Press:
        case KeyAction::Kind::Release:
            if (a.key < 0 || a.key > 15) std::abort();
            break;
        case KeyAction::Kind::Type:
        case KeyAction::Kind::StopOn:
            if (a.text.empty()) std::abort();
            break;
        case KeyAction::Kind::Shot:
            if (a.file.empty()) std::abort();
            break;
        case KeyAction::Kind::Reset:
        case KeyAction::Kind::Restart:
        case KeyAction::Kind::Continue:
        case KeyAction::Kind::Stop:
            break;
        }
    }
    return 0;
}
