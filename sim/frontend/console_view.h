// The board's console shown in the window: a strip below the face with the
// last lines the board sent, drawn with a monospaced TrueType font
// (SDL_ttf). Bytes are shown as a terminal would: CR LF and LF end a line,
// a tab moves to the next multiple of 8, other control bytes and bytes
// above 0x7e show as '.'.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "frontend/window.h"

typedef struct _TTF_Font TTF_Font;

namespace kavio {

class ConsoleView {
public:
    static constexpr int kRows = 8;
    static constexpr int kLineHeight = 12;
    static constexpr int kHeight = kRows * kLineHeight + 8;   // at zoom 1
    static constexpr size_t kKeptLines = 200;

    ConsoleView();
    ~ConsoleView();
    ConsoleView(const ConsoleView&) = delete;
    ConsoleView& operator=(const ConsoleView&) = delete;

    // Whether a font could be opened; without one nothing is drawn.
    bool usable() const { return font_ != nullptr; }
    const std::string& why_not() const { return why_; }

    // Takes the bytes the board sent since the last call (the whole console
    // text; a shorter one than before was cleared and starts over).
    void update(const std::string& console);
    // The lines shown, oldest first; the last is the one being written.
    const std::deque<std::string>& lines() const { return lines_; }
    // Draws the strip into `f` from row `top` down, kHeight rows.
    void draw(Frame& f, int top) const;

private:
    TTF_Font* font_ = nullptr;
    std::string why_;
    std::deque<std::string> lines_{std::string()};
    size_t seen_ = 0;
    bool after_cr_ = false;
};

}  // namespace kavio
