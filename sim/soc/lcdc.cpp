#include "lcdc.h"
#include "core/state_io.h"

#include <algorithm>
#include <bit>
#include <cstdio>

namespace kavio {

using namespace lcdc;

namespace {
// Implemented bits of each register, by offset / 4 [U: the widths of the
// dither patterns follow the recommended values; LCDCON3 holds SELFREF only].
constexpr std::array<uint32_t, kSize / 4> kWritable = {
    kLcdcon1Writable, 0xffffffff, 0x1fffffff, 0x3fffffff, 0x000fffff,   // LCDCON1..2, LCDSADDR1..3
    0xffffffff,       0xffffffff, 0x0000ffff,                           // REDLUT, GREENLUT, BLUELUT
    0x0000ffff,       0x0fffffff, 0x000fffff, 0x00000fff,               // DP1_2, DP4_7, DP3_5, DP2_3
    0x0fffffff,       0x0000ffff, 0x000fffff, 0x0fffffff,               // DP5_7, DP3_4, DP4_5, DP6_7
    0x00000001,       0x0007ffff,                                       // LCDCON3, DITHMODE
};

// Which pattern register gives each grey level its duty; the lower level of
// a pair whose duties add up to 1 uses the inverted pattern. Levels 0 and 15
// are always off and always on.
struct LevelPattern {
    uint32_t reg;
    bool inverted;
};
constexpr std::array<LevelPattern, 14> kLevelPatterns = {{
    {kDp6_7, true}, {kDp4_5, true}, {kDp3_4, true}, {kDp2_3, true}, {kDp3_5, true}, {kDp4_7, true}, {kDp1_2, true},
    {kDp4_7, false}, {kDp3_5, false}, {kDp2_3, false}, {kDp5_7, false}, {kDp3_4, false}, {kDp4_5, false},
    {kDp6_7, false},
}};

uint32_t field(uint32_t v, unsigned shift, unsigned bits) { return (v >> shift) & ((1u << bits) - 1); }
}  // namespace

LcdController::LcdController(BoardContext& ctx, const Bus& bus, std::function<bool()> clock_on)
    : Device(ctx, "LCDC"), bus_(bus), clock_on_(std::move(clock_on))
{
    reset();
    ctx.clock.on_change([this] {
        settle();
        retime();
        if (video_enabled()) check_frame_rate();
    });
}

void LcdController::reset()
{
    regs_ = {};
    frames_at_base_ = 0;
    base_time_ = now();
    retime();
    told_.clear();
    key_valid_ = false;
    version_++;
}

uint64_t LcdController::line_cycles() const
{
    uint32_t con1 = reg(kLcdcon1), con2 = reg(kLcdcon2);
    uint64_t clkval = field(con1, kClkvalShift, 10);
    if (clkval == 0) return 0;
    uint64_t vclks = field(con2, kHozvalShift, 11) + 1;
    return vclks * 2 * clkval + kPulseClocks[field(con1, kWlhShift, 2)] + kPulseClocks[field(con1, kWdlyShift, 2)] +
           uint64_t(field(con2, kLineblankShift, 11)) * kLineblankUnit;
}

double LcdController::frame_rate() const
{
    uint64_t frame = line_cycles() * (field(reg(kLcdcon2), 0, 10) + 1);
    return frame ? double(ctx_.clock.mclk_hz()) / double(frame) : 0.0;
}

void LcdController::settle()
{
    frames_at_base_ = frames();
    base_time_ = now();
}

void LcdController::retime()
{
    line_period_ = ctx_.clock.cycles(line_cycles());
    frame_period_ = line_period_ * (field(reg(kLcdcon2), 0, 10) + 1);
    if (dma_change_) dma_change_();
}

// Each line fetches PAGEWIDTH half-words, in the time of one line.
double LcdController::dma_bytes_per_cycle() const
{
    uint64_t line = line_cycles();
    if (!video_enabled() || !line || !clock_on_()) return 0.0;
    return double(field(reg(kLcdsaddr3), 0, 9) * 2) / double(line);
}

uint32_t LcdController::dma_address() const
{
    uint32_t a1 = reg(kLcdsaddr1);
    return (field(a1, kBankShift, 6) << 22) | ((a1 & kBaseMask) << 1);
}

uint64_t LcdController::frames() const
{
    if (!running()) return frames_at_base_;
    return frames_at_base_ + (now() - base_time_) / frame_period_;
}

// LINECNT counts the lines of a frame down to 0; it rests at 0 while the
// controller does not scan [U].
uint32_t LcdController::linecnt() const
{
    if (!running()) return 0;
    uint32_t line = uint32_t(((now() - base_time_) % frame_period_) / line_period_);
    return field(reg(kLcdcon2), 0, 10) - line;
}

Picos LcdController::value_stable_until(uint32_t offset) const
{
    if (offset != kLcdcon1 || !running()) return kNever;
    return now() + line_period_ - (now() - base_time_) % line_period_;
}

std::array<double, 16> LcdController::duties() const
{
    std::array<double, 16> d{};
    for (size_t k = 0; k < kLevelPatterns.size(); k++) {
        const LevelPattern& p = kLevelPatterns[k];
        uint32_t width = kWritable[p.reg / 4];
        double on = double(std::popcount(reg(p.reg) & width)) / double(std::popcount(width));
        d[k + 1] = p.inverted ? 1.0 - on : on;
    }
    d[15] = 1.0;
    return d;
}

void LcdController::problem(const std::string& msg)
{
    if (told_.insert(msg).second) guest_error(msg);
}

// Whether the settings let the controller send a picture; tells what keeps
// it from doing so, and what it sends differently from what was asked.
bool LcdController::check_settings()
{
    uint32_t con1 = reg(kLcdcon1), con2 = reg(kLcdcon2);
    uint32_t sa1 = reg(kLcdsaddr1), sa2 = reg(kLcdsaddr2), sa3 = reg(kLcdsaddr3);
    if (clock_on_ && !clock_on_()) {
        problem("ENVID is set but the controller's clock (CLKCON bit 6) is off: the panel stays blank");
        return false;
    }
    unsigned dismode = field(con1, kDismodeShift, 2);
    if (dismode == 3) {
        problem("DISMODE 3 is reserved: the panel stays blank");
        return false;
    }
    if (dismode != kDismodeSingle4) {
        not_modelled(dismode == 0 ? "4-bit dual scan" : "8-bit single scan");
        return false;
    }
    unsigned mode = field(sa1, kModeselShift, 2);
    if (mode == kColour256) {
        not_modelled("256-colour mode");
        return false;
    }
    uint32_t clkval = field(con1, kClkvalShift, 10);
    if (clkval == 0) {
        problem("CLKVAL 0 gives no pixel clock: the panel stays blank");
        return false;
    }
    if (clkval == 1) problem("CLKVAL 1 is below the minimum of 2 (VCLK = MCLK / (2 CLKVAL))");
    check_frame_rate();
    if (con1 & (kInvvd | kInvframe | kInvline | kInvclk))
        not_modelled("inverted VD, VFRAME, VLINE or VCLK polarity (shown as if not inverted)");
    if (reg(kLcdcon3) & kSelfref) not_modelled("self-refresh mode (shown as if off)");

    unsigned width = (field(con2, kHozvalShift, 11) + 1) * 4;
    unsigned lines = field(con2, 0, 10) + 1;
    uint32_t pagewidth = field(sa3, 0, 9), offsize = field(sa3, kOffsizeShift, 11);
    uint32_t wanted = width * (1u << mode) / 16;
    if (pagewidth != wanted)
        problem("PAGEWIDTH " + std::to_string(pagewidth) + " does not match a line of " + std::to_string(width) +
                " pixels at " + std::to_string(1u << mode) + " bits (" + std::to_string(wanted) + " half-words)");
    uint32_t end = ((sa1 & kBaseMask) + (pagewidth + offsize) * lines) & kBaseMask;
    if ((sa2 & kBaseMask) != end)
        problem("LCDBASEL " + hex32(sa2 & kBaseMask) + " is not the end of the frame (LCDBASEU + (PAGEWIDTH + "
                "OFFSIZE) x lines = " + hex32(end) + ")");
    return true;
}

void LcdController::check_frame_rate()
{
    double rate = frame_rate();
    if (rate == 0 || (rate >= kMinFrameRate && rate <= kMaxFrameRate)) return;
    char text[200];
    std::snprintf(text, sizeof text,
                  "frame rate %.1f Hz (CLKVAL %u at MCLK %.3f MHz) is outside the %.0f-%.0f Hz a panel shows: "
                  "on the board the picture %s",
                  rate, unsigned(field(reg(kLcdcon1), kClkvalShift, 10)), ctx_.clock.mclk_hz() / 1e6, kMinFrameRate,
                  kMaxFrameRate, rate < kMinFrameRate ? "flickers or fades" : "breaks up or stays blank");
    problem(text);
}

// What scan_out() reads: the registers, the clock enable and, with the video
// on, the frame buffer's span, whose bytes are left in SDRAM (`fb`). False
// when the span leaves SDRAM (the scan reports that itself).
bool LcdController::scan_key(ScanKey& key, std::span<const uint8_t>* fb) const
{
    key.regs = regs_;
    key.clock_on = !clock_on_ || clock_on_();
    key.fb_begin = 0;
    key.fb.clear();
    if (!video_enabled()) return true;
    uint32_t con2 = reg(kLcdcon2), sa1 = reg(kLcdsaddr1), sa3 = reg(kLcdsaddr3);
    uint32_t width = (field(con2, kHozvalShift, 11) + 1) * 4, height = field(con2, 0, 10) + 1;
    uint32_t bpp = 1u << field(sa1, kModeselShift, 2);
    uint32_t bank = field(sa1, kBankShift, 6) << 22;
    uint32_t start = (sa1 & kBaseMask) << 1;
    uint32_t stride = (field(sa3, 0, 9) + field(sa3, kOffsizeShift, 11)) * 2;
    uint64_t last = uint64_t(start) + uint64_t(height - 1) * stride + (uint64_t(width) * bpp + 7) / 8 - 1;
    if (last > 0x3fffff) return false;   // the scan's addresses wrap within the bank
    uint32_t lo = bank | (start & ~3u), hi = (bank | uint32_t(last) | 3u) + 1;
    if (!bus_.in_ram(lo, hi - lo)) return false;
    key.fb_begin = lo;
    *fb = std::span<const uint8_t>(bus_.ram() + (lo - Bus::kRamBase), hi - lo);
    return true;
}

// Looked at every 50 ms of a headless run: the frame buffer is compared
// where it lies and copied only when it changed.
uint64_t LcdController::scan_version()
{
    ScanKey now;
    std::span<const uint8_t> fb;
    bool valid = scan_key(now, &fb);
    if (!valid || !key_valid_ || now.regs != key_.regs || now.clock_on != key_.clock_on ||
        now.fb_begin != key_.fb_begin || !std::equal(fb.begin(), fb.end(), key_.fb.begin(), key_.fb.end())) {
        now.fb.assign(fb.begin(), fb.end());
        version_++;
        key_ = std::move(now);
        key_valid_ = valid;
    }
    return version_;
}

LcdController::ScanOut LcdController::scan_out()
{
    uint64_t v = scan_version();
    if (v != cached_version_ || !key_valid_) {
        cached_ = convert();
        cached_version_ = v;
    }
    return cached_;
}

LcdController::ScanOut LcdController::convert()
{
    ScanOut s;
    uint32_t con2 = reg(kLcdcon2);
    s.width = (field(con2, kHozvalShift, 11) + 1) * 4;
    s.height = field(con2, 0, 10) + 1;
    s.duty = duties();
    if (!video_enabled() || !check_settings()) return s;

    uint32_t sa1 = reg(kLcdsaddr1), sa3 = reg(kLcdsaddr3);
    unsigned mode = field(sa1, kModeselShift, 2);
    unsigned bpp = 1u << mode;
    uint32_t bank = field(sa1, kBankShift, 6) << 22;
    uint32_t start = (sa1 & kBaseMask) << 1;
    uint32_t stride = (field(sa3, 0, 9) + field(sa3, kOffsizeShift, 11)) * 2;
    bool swap = reg(kLcdsaddr2) & kBswp;
    uint32_t lut = reg(kBluelut);

    s.level.resize(size_t(s.width) * s.height);
    uint8_t* out = s.level.data();
    for (unsigned y = 0; y < s.height; y++) {
        uint32_t line = start + y * stride;
        for (unsigned x = 0; x < s.width; x++) {
            uint32_t bit = x * bpp;
            // The leftmost pixels of a word are in its most significant byte
            // unless BSWP swaps the bytes; the bank bits never change.
            uint32_t d = (line + bit / 8) & 0x3fffff;
            uint32_t addr = bank | (d & ~3u) | (swap ? d & 3 : 3 - (d & 3));
            if (!bus_.in_ram(addr, 1)) {
                problem("the frame buffer reaches " + hex32(addr) + ", outside SDRAM: the panel stays blank");
                s.level.clear();
                return s;
            }
            unsigned v = (bus_.ram()[addr - Bus::kRamBase] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
            *out++ = uint8_t(mode == kGrey16 ? v : mode == kGrey4 ? field(lut, 4 * v, 4) : (v ? 15 : 0));
        }
    }
    s.video = true;
    return s;
}

uint32_t LcdController::read(uint32_t offset, unsigned)
{
    if (offset >= kSize || offset % 4) return unknown_read(offset);
    if (offset == kLcdcon1) return (linecnt() << kLinecntShift) | reg(kLcdcon1);
    return reg(offset);
}

void LcdController::write(uint32_t offset, uint32_t value, unsigned)
{
    if (offset >= kSize || offset % 4) return unknown_write(offset, value);
    value &= kWritable[offset / 4];
    if (offset == kLcdcon1 || offset == kLcdcon2) {
        bool was_on = video_enabled();
        settle();
        regs_[offset / 4] = value;
        retime();
        // Told while the firmware runs, not only when someone looks.
        if (!was_on && video_enabled())
            check_settings();
        else if (video_enabled())
            check_frame_rate();
        return;
    }
    regs_[offset / 4] = value;
    if ((offset == kLcdsaddr1 || offset == kLcdsaddr3) && dma_change_) dma_change_();
}

// The picture converted last is not kept: it follows from the scan key and
// memory, which are.
template <class Self, class Io>
void LcdController::fields(Self& s, Io& io)
{
    io.fields(s.regs_, s.frames_at_base_, s.base_time_, s.line_period_, s.frame_period_, s.told_, s.key_.regs,
              s.key_.clock_on, s.key_.fb_begin, s.key_.fb, s.key_valid_, s.version_);
}

void LcdController::save(StateWriter& w) const { fields(*this, w); }

void LcdController::load(StateReader& r)
{
    fields(*this, r);
    cached_version_ = ~0ull;
    if (video_enabled() && frame_period_ > 0 && line_period_ == 0) r.fail("an LCD line of no length");
}

}  // namespace kavio
