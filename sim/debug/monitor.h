// The commands a debugger sends with `monitor` (GDB's qRcmd): the board's
// controls and state in words, for a person at the debugger's prompt.
// Key presses and typed text take effect at the virtual time the board runs
// again, since time stands still while the debugger has it stopped.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "board/board.h"

namespace kavio {

class Monitor {
public:
    explicit Monitor(Board& board) : board_(board) {}

    // Screenshots are written into this folder, under a plain file name;
    // without one (a stub driven by a test or a fuzzer) they are refused.
    void set_screenshot_dir(std::filesystem::path dir) { screenshot_dir_ = std::move(dir); }
    // Save states are written into and read from this folder, under a plain
    // file name; without one they are refused.
    void set_state_dir(std::filesystem::path dir) { state_dir_ = std::move(dir); }
    // Why a state may not be loaded now (captures that follow one time
    // line), or "" when it may.
    void set_load_guard(std::function<std::string()> fn) { load_guard_ = std::move(fn); }

    struct Result {
        std::string text;    // the answer, one or more lines ending in '\n'
        bool quit = false;   // the simulator is to end
    };
    Result run(std::string_view command);

    static const char* help();

private:
    std::string key(std::string_view args);
    std::string type(std::string_view args);
    std::string screenshot(std::string_view args);
    std::string time() const;
    std::string leds() const;
    std::string trace(std::string_view args);
    std::string registers(std::string_view args);
    std::string reset();
    std::string save_state(std::string_view args);
    std::string load_state(std::string_view args);
    std::optional<std::filesystem::path> state_file(std::string_view name, std::string& refusal) const;

    Board& board_;
    std::filesystem::path screenshot_dir_;
    std::filesystem::path state_dir_;
    std::function<std::string()> load_guard_;
};

}  // namespace kavio
