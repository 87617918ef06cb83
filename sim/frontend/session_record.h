// A window session as a key script (--record FILE): every press and release
// of a board key, every byte typed on the console and every reset, at the
// virtual time it reached the board, then a `stop` at the session's end (after a
// first `stop-on` line for a session with --stop-on). Replayed headless
// (--keys FILE) it gives the same screens, audio and console bit for bit.
// Inputs made while recording reach the board at the next whole microsecond,
// the finest time a script states, so the replay makes exactly the same
// calls at exactly the same times. The file is written new when the session
// ends (a temporary name created at the start, then a rename).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "core/time.h"
#include "files.h"
#include "keyscript.h"

namespace kavio {

class SessionRecord {
public:
    // Creates the file's temporary at once, so a place that cannot be
    // written is told before the session (IoError).
    explicit SessionRecord(std::filesystem::path file);
    // Why `file` may not be replaced by a recorded session: only nothing, an
    // empty file or a session recorded before is (another file, a hand-written
    // key script above all, is never lost to a session); nullopt when it may.
    static std::optional<std::string> not_replaceable(const std::filesystem::path& file);

    // When an input made at `now` reaches the board.
    static Picos when(Picos now) { return (now / us(1) + 1) * us(1); }
    // The stop of a session that ends at `end`: the whole microsecond at or
    // after it.
    static Picos stop_time(Picos end) { return script_time_at_or_after(end); }

    void press(int key, Picos at) { add(KeyAction::Kind::Press, at, key, {}); }
    void release(int key, Picos at) { add(KeyAction::Kind::Release, at, key, {}); }
    void type(const std::string& bytes, Picos at) { add(KeyAction::Kind::Type, at, -1, bytes); }
    // The board's reset button, taking effect at `at`.
    void reset(Picos at) { add(KeyAction::Kind::Reset, at, -1, {}); }
    // The reset button pressed on the board stopped at `stopped`: made where
    // it stopped, kept as a `restart` at the whole microsecond at or after it,
    // which the replay makes at the same stop.
    void restart(Picos stopped) { add(KeyAction::Kind::Restart, stop_time(stopped), -1, {}); }
    // The board, stopped at `stopped` by a fatal error, ran on showing it:
    // kept as a `continue`, for the replay's board to run on from there too.
    void ran_on(Picos stopped) { add(KeyAction::Kind::Continue, stop_time(stopped), -1, {}); }
    // An input of a key script played in the window (taps stay taps; shots
    // and stops are not inputs).
    void script(const KeyAction& a);
    // The session stops on the console's `text` (--stop-on): the replay
    // does, with the same result.
    void stop_on(const std::string& text) { stop_on_ = text; }
    // The front end ended the session at `stop`, a whole microsecond at
    // which the board's run ended as the replay's will.
    void ends_at(Picos stop) { stop_ = stop; }
    // Writes the inputs up to the stop in time order and the stop: the one
    // the front end gave, or else `end` rounded up (stop_time); throws IoError.
    void finish(Picos end);
    const std::filesystem::path& path() const { return path_; }
    size_t inputs() const { return actions_.size(); }

private:
    void add(KeyAction::Kind kind, Picos at, int key, const std::string& text);

    std::filesystem::path path_;
    std::unique_ptr<NewFile> file_;
    std::vector<KeyAction> actions_;
    std::optional<Picos> stop_;
    std::string stop_on_;
};

// Console input prepared for a recorded session (a --console-in file, piped
// standard input), typed by the front end itself rather than left to the
// terminal's wait for the board: from the first time the board's receiver is
// seen listening, what has arrived is typed at the next whole microsecond
// and recorded as `type` there, so that the replay types it at the same
// times.
class RecordedInput {
public:
    RecordedInput(Board& board, SessionRecord& record) : board_(board), record_(record) {}
    void add(const std::string& bytes) { held_ += bytes; }
    // Bytes not typed yet.
    size_t held() const { return held_.size(); }
    // Before the board runs on (between slices).
    void feed();

private:
    Board& board_;
    SessionRecord& record_;
    std::string held_;
    bool listened_ = false;
};

}  // namespace kavio
