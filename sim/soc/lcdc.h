// S3C44B0X LCD controller (the STN part of the manual's LCD chapter): its 18
// registers, and what it scans out to a panel. The picture is fetched from
// memory only through LCDSADDR1..3 (LCDBANK, LCDBASEU, PAGEWIDTH, OFFSIZE,
// BSWP; addresses wrap inside the 4 MB bank), unpacked MSB-first for the grey
// mode, and given with the frame-rate-control duty of every grey level, which
// is evaluated from the dither-pattern registers DP1_2..DP6_7. The frame rate
// follows CLKVAL, HOZVAL, LINEVAL, WLH, WDLY, LINEBLANK and MCLK; the frame
// counter and LINECNT are computed from virtual time while ENVID is set.
// Nothing is scheduled per frame: scan_out() is a snapshot of the frame the
// controller is sending now.
// Modelled: 4-bit single scan; mono, 4-grey (levels taken from BLUELUT) and
// 16-grey. Not modelled (told once): 4-bit dual scan, 8-bit single scan,
// 256 colours, the INVVD/INVCLK/INVLINE/INVFRAME polarities, self-refresh;
// the spatial and frame-to-frame arrangement of the dithering (DITHMODE),
// MMODE/MVAL (they only shape the panel's AC drive), and
// a controller clock switched off and on between two looks (the clock enable
// is sampled when the picture is taken).
#pragma once

#include <array>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/device.h"

namespace kavio {

namespace lcdc {
constexpr uint32_t kLcdcon1 = 0x00, kLcdcon2 = 0x04, kLcdsaddr1 = 0x08, kLcdsaddr2 = 0x0c, kLcdsaddr3 = 0x10,
                   kRedlut = 0x14, kGreenlut = 0x18, kBluelut = 0x1c, kDp1_2 = 0x20, kDp4_7 = 0x24, kDp3_5 = 0x28,
                   kDp2_3 = 0x2c, kDp5_7 = 0x30, kDp3_4 = 0x34, kDp4_5 = 0x38, kDp6_7 = 0x3c, kLcdcon3 = 0x40,
                   kDithmode = 0x44;
constexpr uint32_t kSize = 0x48;

// LCDCON1
constexpr uint32_t kEnvid = 1u << 0;
constexpr uint32_t kInvvd = 1u << 1;
constexpr uint32_t kInvframe = 1u << 2;
constexpr uint32_t kInvline = 1u << 3;
constexpr uint32_t kInvclk = 1u << 4;
constexpr unsigned kDismodeShift = 5;       // [6:5]: 0 4-bit dual, 1 4-bit single, 2 8-bit single scan
constexpr unsigned kWdlyShift = 8;          // [9:8]
constexpr unsigned kWlhShift = 10;          // [11:10]
constexpr unsigned kClkvalShift = 12;       // [21:12]
constexpr unsigned kLinecntShift = 22;      // [31:22], read-only
constexpr uint32_t kLcdcon1Writable = (1u << kLinecntShift) - 1;
constexpr unsigned kDismodeSingle4 = 1;
// LCDCON2
constexpr unsigned kHozvalShift = 10;       // [20:10]
constexpr unsigned kLineblankShift = 21;    // [31:21]
// LCDCON3
constexpr uint32_t kSelfref = 1u << 0;
// LCDSADDR1: [28:27] MODESEL, [26:21] LCDBANK (A[27:22]), [20:0] LCDBASEU (A[21:1])
constexpr unsigned kModeselShift = 27;
constexpr unsigned kBankShift = 21;
constexpr uint32_t kBaseMask = 0x1fffff;
enum Mode : unsigned { kMono = 0, kGrey4 = 1, kGrey16 = 2, kColour256 = 3 };
// LCDSADDR2: [29] BSWP, [28:21] MVAL, [20:0] LCDBASEL
constexpr uint32_t kBswp = 1u << 29;
// LCDSADDR3: [19:9] OFFSIZE, [8:0] PAGEWIDTH, in half-words
constexpr unsigned kOffsizeShift = 9;

// CLKCON bit of the controller's clock.
constexpr uint32_t kClkconLcdc = 1u << 6;

// Timing constants of the frame-rate formula [U]: WLH and WDLY code 0..3 as
// this many MCLK cycles, and LINEBLANK counts in units of this many MCLK
// cycles (a sibling chip counts it in eights and decodes WLH as 2^(4+WLH)).
constexpr std::array<unsigned, 4> kPulseClocks = {4, 8, 12, 16};
constexpr unsigned kLineblankUnit = 1;

// Frame rates an STN panel shows as a steady picture [U: typical panel
// ratings]: slower, the frame-rate control flickers and the liquid crystal
// decays between frames; faster, the panel's drivers cannot follow.
constexpr double kMinFrameRate = 50, kMaxFrameRate = 250;
}  // namespace lcdc

class LcdController : public Device {
public:
    // What the controller sends to the panel in the current frame.
    struct ScanOut {
        bool video = false;              // a picture is sent (else the panel is driven off)
        unsigned width = 0, height = 0;  // pixels per line, lines
        std::vector<uint8_t> level;      // grey level 0..15 per pixel, rows top first
        std::array<double, 16> duty{};   // fraction of frames in which a pixel of each level is on
    };

    // `clock_on` tells whether the controller's clock enable (CLKCON bit 6)
    // is set; the frame buffer is read through `bus`.
    LcdController(BoardContext& ctx, const Bus& bus, std::function<bool()> clock_on);

    void reset() override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void save(StateWriter& w) const override;
    void load(StateReader& r) override;
    // LINECNT, in LCDCON1, changes at every line boundary.
    Picos value_stable_until(uint32_t offset) const override;

    ScanOut scan_out();
    // Changes whenever what scan_out() gives may have changed: the
    // registers, the clock enable or the frame buffer's bytes. Cheap to ask
    // (a comparison of the frame buffer, no conversion), so a picture is
    // converted only after a change.
    uint64_t scan_version();
    bool video_enabled() const { return reg(lcdc::kLcdcon1) & lcdc::kEnvid; }
    // Frames per second for the current settings and MCLK; 0 when CLKVAL is 0.
    double frame_rate() const;
    // Whole frames sent since reset.
    uint64_t frames() const;
    // Fraction of frames a pixel of each level is on, from the DP registers.
    std::array<double, 16> duties() const;
    // The DMA's load on the bus: frame-buffer bytes it fetches per MCLK
    // cycle while it scans (0 when it does not), and where it fetches them.
    double dma_bytes_per_cycle() const;
    uint32_t dma_address() const;
    // Called whenever that load may have changed.
    void on_dma_change(std::function<void()> fn) { dma_change_ = std::move(fn); }

private:
    // The plain fields save() and load() share, in their saved order.
    template <class Self, class Io>
    static void fields(Self& s, Io& io);
    uint32_t reg(uint32_t offset) const { return regs_[offset / 4]; }
    uint64_t line_cycles() const;
    bool running() const { return video_enabled() && frame_period_ > 0; }
    uint32_t linecnt() const;
    // Counts the frames sent up to now under the old timing; retime() then
    // takes the new timing. Both around every change of timing or MCLK.
    void settle();
    void retime();
    void problem(const std::string& msg);
    bool check_settings();
    void check_frame_rate();

    const Bus& bus_;
    std::function<bool()> clock_on_;
    std::array<uint32_t, lcdc::kSize / 4> regs_{};
    uint64_t frames_at_base_ = 0;
    Picos base_time_ = 0;
    Picos line_period_ = 0, frame_period_ = 0;
    std::set<std::string> told_;
    std::function<void()> dma_change_;
    // What the last scan read, and its result.
    struct ScanKey {
        std::array<uint32_t, lcdc::kSize / 4> regs{};
        bool clock_on = false;
        uint32_t fb_begin = 0;
        std::vector<uint8_t> fb;
    };
    bool scan_key(ScanKey& key, std::span<const uint8_t>* fb) const;
    ScanKey key_;
    bool key_valid_ = false;
    uint64_t version_ = 0;
    uint64_t cached_version_ = ~0ull;
    ScanOut cached_;
    ScanOut convert();
};

}  // namespace kavio
