// The player as a person uses it: the real image and the default media on
// the simulated board, driven only through the keypad and observed through
// the panel, the codec and the console.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "board/board.h"
#include "firmware_fixture.h"
#include "frontend/media_loader.h"
#include "mediaset.h"

namespace kavio::test {

constexpr uint8_t kWhite = 0, kBlack = 15;

class Player : public ::testing::Test {
public:
    void SetUp() override
    {
        board.load(firmware_path("kavio.elf"));
        load_media(board, default_media_dir());
        media = kavio::media::load_media_set(default_media_dir());
    }

    // Boots through the splash to the main menu.
    void boot() { board.run_until(seconds(4)); }

    // A key press as a person makes it; returns once the press, its release
    // debounce and `settle` have passed.
    void key(char label, Picos hold = ms(120), Picos settle = ms(150))
    {
        int code = label <= '9' ? label - '0' : label - 'A' + 10;
        board.keypad().tap(code, board.now() + ms(1), hold);
        board.run_for(ms(1) + hold + ms(100) + settle);
    }

    char mailbox() const { return char(board.peek8(board.symbol("option"))); }
    uint8_t px(unsigned x, unsigned y) { return board.panel().levels()[size_t(y) * 320 + x]; }

    // The panel levels a picture asset shows as: level 15 - v, rows stored
    // from the bottom.
    std::vector<uint8_t> picture(const std::string& name) const
    {
        const auto* a = media.find(name);
        std::vector<uint8_t> out(320 * 240);
        for (unsigned y = 0; y < 240; y++)
            for (unsigned x = 0; x < 320; x++) {
                uint8_t b = a->bytes[118 + (239 - y) * 160 + x / 2];
                uint8_t v = (x & 1) ? b & 0xf : b >> 4;
                out[y * 320 + x] = uint8_t(15 - v);
            }
        return out;
    }

    // Share of the panel below the status bar and outside the rectangle
    // (x0, y0)-(x1, y1) that matches a picture.
    double shows(const std::string& name, unsigned x0 = 0, unsigned y0 = 0, unsigned x1 = 0, unsigned y1 = 0)
    {
        std::vector<uint8_t> want = picture(name), got = board.panel().levels();
        size_t same = 0, n = 0;
        for (unsigned y = 12; y < 240; y++)
            for (unsigned x = 0; x < 320; x++) {
                if (x >= x0 && x < x1 && y >= y0 && y < y1) continue;
                n++;
                same += got[y * 320 + x] == want[y * 320 + x];
            }
        return double(same) / double(n);
    }

    // Whether the 8x16 cells at (x, y) show `text` in black on white.
    bool text_at(unsigned x, unsigned y, const std::string& text)
    {
        uint32_t font = board.symbol("font");
        std::vector<uint8_t> lv = board.panel().levels();
        for (size_t i = 0; i < text.size(); i++)
            for (unsigned r = 0; r < 16; r++) {
                uint8_t row = board.peek8(font + 16 * uint8_t(text[i]) + r);
                for (unsigned c = 0; c < 8; c++) {
                    uint8_t want = (row & (0x80 >> c)) ? kBlack : kWhite;
                    if (lv[(y + r) * 320 + x + 8 * unsigned(i) + c] != want) return false;
                }
            }
        return true;
    }

    // Bars of the volume icon (0 when its box is blank).
    int volume_bars()
    {
        bool b1 = px(12, 8) == kBlack, b2 = px(19, 5) == kBlack, b3 = px(26, 2) == kBlack;
        bool gaps_white = px(16, 8) == kWhite && px(23, 8) == kWhite && px(12, 5) == kWhite;
        if (!gaps_white) return -1;
        return b3 ? (b1 && b2 ? 3 : -1) : b2 ? (b1 ? 2 : -1) : b1 ? 1 : 0;
    }
    bool stop_square() { return px(156, 1) == kBlack && px(164, 9) == kBlack && px(160, 5) == kBlack; }
    bool play_triangle()
    {
        return px(156, 1) == kBlack && px(157, 8) == kBlack && px(162, 4) == kBlack && px(164, 9) == kWhite &&
               px(163, 5) == kWhite;
    }

    // When each picture was on the panel, looking every `step` until `end`:
    // the first and last look that showed it (kNever if none did).
    std::vector<std::pair<Picos, Picos>> showings(const std::vector<std::string>& names, Picos end, Picos step)
    {
        std::vector<std::pair<Picos, Picos>> seen(names.size(), {kNever, 0});
        std::vector<std::vector<uint8_t>> want;
        for (const auto& n : names) want.push_back(picture(n));
        while (board.now() < end) {
            board.run_for(step);
            std::vector<uint8_t> lv = board.panel().levels();
            for (size_t i = 0; i < names.size(); i++)
                if (lv == want[i]) {
                    seen[i].first = std::min(seen[i].first, board.now());
                    seen[i].second = board.now();
                }
        }
        return seen;
    }

    // Marks a frame-buffer pixel, to tell a redraw from no redraw.
    void mark(unsigned x, unsigned y, uint8_t level)
    {
        uint32_t word = board.symbol("lcd_buffer") + 4 * (x / 8 + y * 40);
        uint32_t v = board.peek32(word);
        unsigned shift = 4 * (7 - x % 8);
        board.poke32(word, (v & ~(0xfu << shift)) | (uint32_t(level) << shift));
    }

    Board board;
    kavio::media::MediaSet media;
};

}  // namespace kavio::test
