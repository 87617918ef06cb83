// Headless runs of the board: a key script of timed presses, a stop
// condition, and captures (panel screenshots at chosen times and on every new
// screen, the audio the codec played, the console text) written to a folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "board/board.h"
#include "keyscript.h"

namespace kavio {

struct HeadlessOptions {
    Picos end = seconds(10);              // stop at this virtual time
    std::vector<KeyAction> script;
    std::string stop_on_console;          // stop once the console shows this text
    bool stop_on_fatal = true;
    std::filesystem::path out_dir;        // captures go here (none when empty)
    bool shot_on_new_screen = true;
    bool write_audio = true;
    bool progress = false;                // print progress lines to stderr
};

enum class HeadlessExit { Completed = 0, BoardFailed = 1, BadInput = 2, Timeout = 3 };

struct HeadlessResult {
    HeadlessExit exit = HeadlessExit::Completed;
    std::string reason;
    std::vector<std::filesystem::path> screenshots;
    Picos ended_at = 0;
};

HeadlessResult run_headless(Board& board, const HeadlessOptions& opt);

// The key script of the guided tour: every screen of the player once.
const char* tour_script();

}  // namespace kavio
