// Shared pieces of the audio tests: the library image on a board at 64 MHz,
// the L3 lines as the codec's pins see them, a sample block in SDRAM, and
// audio files written and read with libsndfile.
#pragma once

#include <sndfile.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "firmware_fixture.h"
#include "scratch_dir.h"

namespace kavio::test {

constexpr uint32_t kPdata = 0x01d20004, kPdatb = 0x01d2000c;
constexpr uint32_t kIiscon = 0x01d18000, kIismod = 0x01d18004, kIispsr = 0x01d18008, kIisfcon = 0x01d1800c,
                   kIisfif = 0x01d18010;
constexpr uint32_t kBdcon0 = 0x01f80000, kBdisrc0 = 0x01f80004, kBdides0 = 0x01f80008, kBdicnt0 = 0x01f8000c,
                   kBdcsrc0 = 0x01f80010, kBdcdes0 = 0x01f80014, kBdccnt0 = 0x01f80018;
constexpr uint32_t kClkcon = 0x01d80004, kIntmsk = 0x01e0000c;
constexpr uint32_t kPisrBdma0 = 0x0c7fff00 + 4 * 25;
constexpr uint32_t kBitBdma0 = 1u << 17, kBitGlobal = 1u << 26;

constexpr uint32_t kAddrMode = 0, kDataMode = 1;
constexpr uint32_t kIisDma = 1, kIisPolling = 2;
constexpr uint32_t kBlock = 0x0c400000;   // free SDRAM for sample blocks

// The levels of L3DATA, L3MODE and L3CLOCK after each change of one of them.
struct L3Levels {
    Picos time;
    bool data, mode, clock;
};

class L3Recorder {
public:
    explicit L3Recorder(Board& board) : log_(std::make_shared<std::vector<L3Levels>>())
    {
        Ports* p = &board.ports();
        Scheduler* sched = &board.scheduler();
        auto log = log_;
        p->observe([p, sched, log](Port port, uint32_t before, uint32_t after) {
            uint32_t mask = port == Port::A ? 1u << 9 : port == Port::B ? 0x30u : 0u;
            if (((before ^ after) & mask) == 0) return;
            log->push_back(L3Levels{sched->now(), p->level(Port::A, 9), p->level(Port::B, 4), p->level(Port::B, 5)});
        });
    }
    void clear() { log_->clear(); }
    const std::vector<L3Levels>& changes() const { return *log_; }
    // The lines at each rising edge of L3CLOCK.
    std::vector<L3Levels> rising_edges() const
    {
        std::vector<L3Levels> r;
        bool clock = true;
        for (const auto& c : *log_) {
            if (c.clock && !clock) r.push_back(c);
            clock = c.clock;
        }
        return r;
    }

private:
    std::shared_ptr<std::vector<L3Levels>> log_;
};

// The library image after sys_init: 64 MHz, ports in their start state.
class AudioBoard : public LibraryImage {
protected:
    void SetUp() override
    {
        LibraryImage::SetUp();
        board.call("sys_init");
        settle_console(board);
        board.diag().clear();
    }

    // A block of `bytes` bytes at kBlock whose every sample differs from its
    // neighbours; returns the samples.
    std::vector<int16_t> put_block(uint32_t bytes)
    {
        std::vector<int16_t> s(bytes / 2);
        for (size_t i = 0; i < s.size(); i++) s[i] = int16_t(uint16_t(i * 7919u + 13u));
        for (size_t i = 0; i < s.size(); i++) {
            uint16_t v = uint16_t(s[i]);
            board.poke8(kBlock + uint32_t(2 * i), uint8_t(v));
            board.poke8(kBlock + uint32_t(2 * i + 1), uint8_t(v >> 8));
        }
        return s;
    }
    std::vector<int16_t> read_block(uint32_t addr, uint32_t bytes) const
    {
        std::vector<int16_t> s(bytes / 2);
        for (size_t i = 0; i < s.size(); i++) s[i] = int16_t(board.peek16(addr + uint32_t(2 * i)));
        return s;
    }
    std::vector<Bus::Access> register_accesses_of(const std::function<void()>& fn)
    {
        board.bus().clear_trace();
        board.bus().set_trace(true);
        fn();
        board.bus().set_trace(false);
        return board.bus().trace();
    }
    std::vector<uint32_t> writes_to(const std::vector<Bus::Access>& trace, uint32_t addr) const
    {
        std::vector<uint32_t> v;
        for (const auto& a : trace)
            if (a.write && a.addr == addr) v.push_back(a.value);
        return v;
    }
    size_t guest_errors() { return board.diag().count(Severity::GuestError); }
    std::string reports()
    {
        std::string s;
        for (const auto& r : board.diag().reports()) s += Diagnostics::format(r) + "\n";
        return s;
    }
};

// A stereo 16-bit WAV file whose frame k holds (left(k), right(k)).
inline void write_ramp_wav(const std::string& path, int rate, int frames)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<int16_t> pcm(2 * size_t(frames));
    for (int k = 0; k < frames; k++) {
        pcm[2 * size_t(k)] = int16_t(k);
        pcm[2 * size_t(k) + 1] = int16_t(-1 - k);
    }
    sf_writef_short(f, pcm.data(), frames);
    sf_close(f);
}

}  // namespace kavio::test
