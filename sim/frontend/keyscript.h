// Key scripts: timed keypad actions and captures for headless runs.
//
// One action per line; '#' starts a comment. A line starts with a time in
// seconds of virtual time, absolute ("12.5") or relative to the previous
// line ("+0.8"), followed by an action:
//
//   tap KEY [SECONDS]    press KEY and release it after SECONDS (default 0.15)
//   press KEY            press KEY and hold it
//   release KEY          release KEY
//   type "TEXT"          type TEXT on the console (escapes \r \n \t \xNN \" \\)
//   shot FILE.png        save the panel as a PNG file in the capture folder
//                        (a plain name of letters, digits, - _ . +, once)
//   reset                press the board's reset button: the devices reset,
//                        the image and media loaded again, main entered
//                        (keys held stay held, inputs to come still come)
//   restart              the reset button pressed on a board that stopped (a
//                        fault, main returned) at this time or in the
//                        microsecond before it: the board is reset where it
//                        stopped and the run goes on instead of ending there
//                        (a recorded window session's reset of its stopped
//                        board); a board running then is left alone
//   continue             a board that came to a fatal error (the firmware's
//                        message told, its display flashing) at this time or
//                        in the microsecond before it runs on, showing it, as
//                        a window's board does, instead of the run ending there
//   stop                 end the run
//   stop-on "TEXT"       (at time 0, once) the run stops once the console has
//                        shown TEXT, as --stop-on TEXT does, at the whole
//                        microsecond at or after the look that saw it; the
//                        run's result is that of --stop-on (exit 3 if TEXT
//                        never came). A session recorded with --stop-on
//                        keeps its text so.
//
// KEY is one of the keypad's labels 0-9 and A-F (either case). Times never
// go backwards.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/time.h"
#include "files.h"

namespace kavio {

struct KeyAction {
    enum class Kind { Tap, Press, Release, Type, Shot, Reset, Restart, Continue, Stop, StopOn };
    Kind kind;
    Picos at;
    int key = -1;          // scan code 0..15 for key actions
    Picos hold = 0;        // for Tap
    std::string file;      // for Shot
    std::string text;      // for Type: the bytes to send; for StopOn: the text looked for
    int line = 0;
};

// A script error names the line and what is wrong with it; the script's own
// bytes in it are shown escaped (files.h: shown).
class KeyScriptError : public std::runtime_error {
public:
    KeyScriptError(int line, const std::string& what)
        : std::runtime_error("line " + std::to_string(line) + ": " + shown(what)), line_(line)
    {
    }
    int line() const { return line_; }

private:
    int line_;
};

constexpr Picos kDefaultTap = ms(150);
// The largest key script file read (a line a keypress: tens of thousands of lines).
constexpr uint64_t kMaxScriptBytes = 4 << 20;

// Parses a script; throws KeyScriptError.
std::vector<KeyAction> parse_key_script(const std::string& text);
// Reads and parses a script file (a regular file of at most kMaxScriptBytes);
// throws std::runtime_error naming the file (InputError when it cannot be read).
std::vector<KeyAction> load_key_script(const std::string& path);

// The line of a press, release, tap, type, reset, restart, continue, stop or stop-on action at its absolute time
// (to the microsecond, the finest a script states), which parse_key_script
// reads back as the same action. Text is quoted with its escapes.
std::string key_script_line(const KeyAction& a);

// The whole microsecond (the finest time a script states) at or after `t`.
inline Picos script_time_at_or_after(Picos t) { return (t + us(1) - 1) / us(1) * us(1); }

// The scan code of a key label ('0'..'9', 'A'..'F', either case), or -1.
int key_code(const std::string& label);

}  // namespace kavio
