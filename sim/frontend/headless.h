// Headless runs of the board: a key script of timed presses, a stop
// condition, and captures (panel screenshots at chosen times and on every new
// screen, the audio the codec played, the console text) written to a folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "board/board.h"
#include "driver.h"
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

// The plan of a run and its captures, for any front end that runs the
// board: the key script's presses go to the keypad at their virtual times,
// shots and the end are kept, new screens are looked for, and the folder is
// written at the end.
class Recorder {
public:
    // Schedules the script's key actions and makes the capture folder; a
    // folder that cannot be made is told by failed().
    Recorder(Board& board, const HeadlessOptions& opt);
    // Where the board should stop next: `want`, or earlier for a shot, a
    // look at the panel or the end.
    Picos next_stop(Picos want) const;
    // After the board ran to now: shots, new screens, the console text and
    // the end. True once the run is over.
    bool after_run();
    // The run ends for another reason: the board stopped (a failure unless
    // main returned), or the front end ended it.
    void board_stopped(const RunResult& r);
    void end(const std::string& reason);
    bool over() const { return over_; }
    bool failed() const { return res_.exit != HeadlessExit::Completed; }
    const HeadlessResult& result() const { return res_; }
    // Writes the console and the audio into the folder; the run's result.
    HeadlessResult finish();

private:
    void shoot(const std::filesystem::path& name);

    Board& board_;
    const HeadlessOptions& opt_;
    HeadlessResult res_;
    Picos end_;
    std::vector<const KeyAction*> timed_;   // shots, in time order
    size_t next_timed_ = 0;
    std::vector<uint8_t> kept_, last_look_;
    size_t console_seen_ = 0;
    Picos next_look_;
    bool over_ = false;
    bool folder_ok_ = false;   // the capture folder is there to write into
};

// Runs to the end of the plan; with a debugger in `driver`, as it allows.
HeadlessResult run_headless(Board& board, const HeadlessOptions& opt, Driver* driver = nullptr);

// The key script of the guided tour: every screen of the player once.
const char* tour_script();

}  // namespace kavio
