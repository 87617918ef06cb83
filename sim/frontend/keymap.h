// The window's key bindings: which computer key presses which board key and
// which one works the window (pause, reset, fast-forward...). The defaults
// can be changed by a small text file of lines
//
//   ACTION = KEY, KEY ...        e.g.  pause = P, Space
//   key LABEL = KEY, KEY ...     e.g.  key 5 = 5, Keypad 5
//
// with '#' starting a comment and KEY an SDL key name ("A", "Space", "Tab",
// "F11", "Keypad 5", "Left"...). A line replaces the keys of its action;
// a key it names leaves whatever it did before.
#pragma once

#include <SDL.h>

#include <filesystem>
#include <map>
#include <string>

namespace kavio {

enum class WindowAction {
    Nothing,
    BoardKey,      // hold a board key
    Pause,         // pause and resume
    FrameAdvance,  // while paused: run one frame
    FastHold,      // virtual time as fast as the host allows, while held
    FastToggle,    // the same, on and off
    Reset,         // the board's reset button
    Mute,
    Fullscreen,
    Console,       // show or hide the console strip
    Screenshot,
    Film,          // start and stop a video with sound of the session
    Gif,           // start and stop an animated GIF of the panel
    SaveState,     // save the board into the quick-save file
    LoadState,     // and load it back
    Quit,
};

struct Binding {
    WindowAction action = WindowAction::Nothing;
    int board_key = -1;   // for BoardKey: the scan code 0..15
};

class KeyMap {
public:
    KeyMap();   // the defaults (see default_text())

    // Changes bindings by the text of a key-binding file; throws
    // std::runtime_error "WHERE: line N: ..." for a bad line, before
    // changing anything.
    void parse(const std::string& text, const std::string& where);
    // The same for a file (read under a size cap).
    void load(const std::filesystem::path& file);

    // What a key does. The numeric keypad's keys are known by position, so
    // NumLock does not matter.
    Binding lookup(const SDL_Keysym& key) const;

    // The default bindings, in the file's own form.
    static const char* default_text();

private:
    std::map<SDL_Keycode, Binding> map_;
};

}  // namespace kavio
