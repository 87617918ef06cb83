/*
 * Turns the console text into a short history of lines and paints the newest of them into the
 * window's pixels. update() consumes only the bytes past seen_ and edits the last line in place;
 * draw() reads that history without changing it. When no font could be opened, the history is
 * still kept but only the background is painted.
 */
#include "console_view.h"

#include <SDL_ttf.h>

#include <algorithm>

namespace kavio {

namespace {

const char* const kFontFiles[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationMono-Regular.ttf",
};
constexpr int kFontPoints = 10;
constexpr uint32_t kBack = 0xff101214, kInk = 0xffc8d0c8;
constexpr size_t kMaxColumns = 160;

}  // namespace

ConsoleView::ConsoleView()
{
    if (!TTF_WasInit() && TTF_Init() != 0) {
        why_ = std::string("no font renderer: ") + TTF_GetError();
        return;
    }
    for (const char* file : kFontFiles)
        if ((font_ = TTF_OpenFont(file, kFontPoints))) break;
    if (!font_) why_ = "no monospaced font (Debian package fonts-dejavu-core)";
}

ConsoleView::~ConsoleView()
{
    // The font must be closed while the library is still initialised.
    if (font_) TTF_CloseFont(font_);
    if (TTF_WasInit()) TTF_Quit();
}

void ConsoleView::update(const std::string& console)
{
    if (console.size() < seen_) {
        lines_.assign(1, std::string());
        seen_ = 0;
        after_cr_ = false;
    }
    for (; seen_ < console.size(); seen_++) {
        const auto c = static_cast<unsigned char>(console[seen_]);
        std::string& line = lines_.back();
        // A lone CR starts the line again, as on a terminal; CR LF ends it.
        if (after_cr_ && c != '\n') line.clear();
        // Kept between calls, so a CR that ends one update and an LF that starts the next still
        // count as one line end.
        after_cr_ = c == '\r';
        if (c == '\r') continue;
        if (c == '\n') {
            lines_.emplace_back();
            if (lines_.size() > kKeptLines) lines_.pop_front();
            continue;
        }
        // Further characters are dropped until the line ends. A tab cannot overshoot the limit, as
        // 160 is a multiple of 8: at column 159 it adds one space.
        if (line.size() >= kMaxColumns) continue;
        if (c == '\t')
            line.append(8 - line.size() % 8, ' ');
        else
            line.push_back(c >= 0x20 && c < 0x7f ? char(c) : '.');
    }
}

void ConsoleView::draw(Frame& f, int top) const
{
    for (int y = top; y < std::min(top + kHeight, f.height); y++)
        std::fill(f.pixels.begin() + ptrdiff_t(y) * f.width, f.pixels.begin() + ptrdiff_t(y + 1) * f.width, kBack);
    if (!font_) return;
    // With 20 lines kept, drawing starts at index 12 and shows the last 8, the unfinished one
    // included.
    const size_t first = lines_.size() > size_t(kRows) ? lines_.size() - kRows : 0;
    int y = top + 4;
    const SDL_Color ink{uint8_t(kInk >> 16), uint8_t(kInk >> 8), uint8_t(kInk), 255};
    for (size_t i = first; i < lines_.size(); i++, y += kLineHeight) {
        // Skipped lines still take up their row, because y advances in the loop header.
        if (lines_[i].empty()) continue;
        SDL_Surface* s = TTF_RenderText_Blended(font_, lines_[i].c_str(), ink);
        if (!s) continue;
        SDL_Surface* argb = SDL_ConvertSurfaceFormat(s, SDL_PIXELFORMAT_ARGB8888, 0);
        SDL_FreeSurface(s);
        if (!argb) continue;
        for (int sy = 0; sy < argb->h && y + sy < std::min(top + kHeight, f.height); sy++) {
            // The pitch counts bytes and may include padding, so the row is found through a byte
            // pointer.
            const auto* row = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(argb->pixels) + sy * argb->pitch);
            for (int sx = 0; sx < argb->w && 4 + sx < f.width; sx++) {
                uint32_t a = row[sx] >> 24;
                if (!a) continue;
                uint32_t& d = f.pixels[size_t(y + sy) * size_t(f.width) + size_t(4 + sx)];
                auto mix = [&](int shift) {
                    uint32_t fg = (kInk >> shift) & 0xff, bg = (d >> shift) & 0xff;
                    // Weighs ink against background by the glyph's coverage. For red, ink 200 over
                    // 16 at alpha 128 gives (200 * 128 + 16 * 127) / 255 = 108.
                    return ((fg * a + bg * (255 - a)) / 255) << shift;
                };
                d = 0xff000000 | mix(16) | mix(8) | mix(0);
            }
        }
        SDL_FreeSurface(argb);
    }
}

}  // namespace kavio
