// Save states of the whole board on the real player: a run restored from a
// snapshot, in the same board or from the file in a fresh one, goes on as
// the run that was never interrupted, at points where timers, the console
// line, an interrupt handler, the song's IIS and DMA, or a held key are
// in the middle of something.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "board/board.h"
#include "board/board_state.h"
#include "core/digest.h"
#include "core/state_io.h"
#include "files.h"
#include "firmware_fixture.h"
#include "frontend/media_loader.h"
#include "scratch_dir.h"

namespace kavio::test {
namespace {

namespace fs = std::filesystem;

// Inputs of the run, all given before it starts: console typing, taps to
// the Music menu and Play all, a volume key held in the song, and the reset
// button pressed after it.
void script(Board& b)
{
    b.reset_at(ms(8000));
    b.type_when_listening("ok\r");
    b.type_at(ms(2000), "kavio\r");
    b.keypad().tap(1, ms(4500), ms(120));
    b.keypad().tap(1, ms(5000), ms(120));
    b.keypad().press(12, ms(7000));
    b.keypad().release(12, ms(7300));
}

void boot(Board& b)
{
    b.load(firmware_path("kavio.elf"));
    load_media(b, default_media_dir());
}

// What a run shows from a point on: where it is, the CPU (registers of every
// mode, counts, cycle model), the panel, memory, and the audio, console and
// register accesses since the point.
struct Fingerprint {
    Picos time = 0;
    std::vector<uint8_t> cpu;
    std::vector<uint8_t> panel;
    Digest sdram{};
    std::vector<std::tuple<Picos, Picos, int16_t, int16_t, uint8_t>> audio;
    std::string console;
    std::vector<Picos> console_times;
    std::vector<std::tuple<Picos, uint32_t, uint32_t, uint32_t, bool, std::string>> trace;
    bool leds[2] = {};
    uint8_t segs = 0;
    unsigned volume = 0;
    bool operator==(const Fingerprint&) const = default;
};

// The parts of two fingerprints that differ, for the failure message.
std::string differences(const Fingerprint& a, const Fingerprint& b)
{
    std::string d;
    auto part = [&](bool same, const std::string& name) {
        if (!same) d += " " + name;
    };
    part(a.time == b.time, "time (" + std::to_string(a.time) + " vs " + std::to_string(b.time) + ")");
    part(a.cpu == b.cpu, "cpu");
    if (a.cpu != b.cpu && a.cpu.size() == b.cpu.size())
        for (size_t i = 0; i < a.cpu.size(); i++)
            if (a.cpu[i] != b.cpu[i]) {
                d += "@" + std::to_string(i);
                break;
            }
    part(a.panel == b.panel, "panel");
    part(a.sdram == b.sdram, "sdram");
    part(a.audio == b.audio, "audio (" + std::to_string(a.audio.size()) + " vs " + std::to_string(b.audio.size()) + ")");
    part(a.console == b.console && a.console_times == b.console_times, "console");
    part(a.trace == b.trace, "trace (" + std::to_string(a.trace.size()) + " vs " + std::to_string(b.trace.size()) + ")");
    part(a.leds[0] == b.leds[0] && a.leds[1] == b.leds[1] && a.segs == b.segs && a.volume == b.volume, "leds/segs/volume");
    return d.empty() ? "none" : d;
}

struct Mark {
    size_t audio, console, trace;
};

Mark mark(Board& b)
{
    b.bus().set_trace(true);
    return Mark{b.audio_out().samples().size(), b.console().size(), b.bus().trace().size()};
}

Fingerprint fingerprint(Board& b, const Mark& from)
{
    Fingerprint f;
    f.time = b.now();
    StateWriter w(b.scheduler());
    b.cpu().save(w);
    f.cpu = w.data();
    f.panel = b.panel().levels();
    f.sdram = sha256({b.bus().ram(), Bus::kRamSize});
    const auto& s = b.audio_out().samples();
    for (size_t i = from.audio; i < s.size(); i++)
        f.audio.emplace_back(s[i].time, s[i].frame_start, s[i].raw, s[i].played, s[i].channel);
    f.console = b.console().substr(from.console);
    f.console_times.assign(b.console_times().begin() + long(from.console), b.console_times().end());
    const auto& t = b.bus().trace();
    for (size_t i = from.trace; i < t.size(); i++)
        f.trace.emplace_back(t[i].time, t[i].pc, t[i].addr, t[i].value, t[i].write, t[i].device ? t[i].device->name() : "");
    b.bus().set_trace(false);
    b.bus().clear_trace();
    f.leds[0] = b.leds().left();
    f.leds[1] = b.leds().right();
    f.segs = b.segs().value();
    f.volume = b.codec().state().volume;
    return f;
}

// A point of the run, reached either at a time or at the first entry of a
// handler after a time (times from the end of the scenario's script).
struct Point {
    const char* what;
    Picos at;
    const char* handler;   // nullptr: at `at` itself
    Picos until;           // the comparison's end
    std::function<bool(Board&)> holds;   // that the point is what it says
};

// A run: what a fresh board loads (image, media), the inputs and calls given
// before it goes, and the points where it is snapshotted.
struct Scenario {
    const char* name;
    std::function<void(Board&)> prepare;
    std::function<void(Board&)> script;
    std::vector<Point> points;
};

void reach(Board& b, const Point& p, Picos t0)
{
    ASSERT_EQ(b.run_until(t0 + p.at).reason, StopReason::TimeReached);
    if (!p.handler) return;
    uint32_t isr = b.symbol(p.handler);
    b.cpu().add_breakpoint(isr);
    RunResult r = b.run_until(t0 + p.at + seconds(1));
    b.cpu().remove_breakpoint(isr);
    ASSERT_EQ(r.reason, StopReason::Breakpoint) << r.message;
}

constexpr uint32_t kBlock = 0x0c400000, kBlockBytes = 64000;   // about a second of sound

const std::vector<Scenario>& scenarios()
{
    static const std::vector<Scenario> kScenarios = {
        {"the player", boot, script,
         {
             {"splash, in a delay loop", ms(1300), nullptr, ms(1900),
              [](Board& b) { return b.image().describe(b.cpu().pc()).find("delay") != std::string::npos; }},
             {"console bytes in flight", ms(2000) + us(150), nullptr, ms(2300),
              [](Board& b) { return b.console_terminal().pending() > 0; }},
             {"inside the keypad's interrupt handler", ms(4400), "isr_keypad", ms(4900),
              [](Board& b) { return (b.cpu().cpsr() & psr::kModeMask) == psr::kIrq; }},
             {"mid-song", ms(6200), nullptr, ms(6600),
              [](Board& b) { return b.iis().running() && b.audio_out().samples().size() > 10000; }},
             {"a key held", ms(7100), nullptr, ms(7600), [](Board& b) { return b.keypad().held() != 0; }},
             {"the reset button about to be pressed", ms(7900), nullptr, ms(8400),
              [](Board& b) { return b.resets() == 0; }},
         }},
        {"a block played by DMA", [](Board& b) { b.load(firmware_path("kavio-lib.elf")); },
         [](Board& b) {
             b.call("sys_init");
             b.call("uda1341ts_init");
             b.call("iis_init", {1});   // DMA
             for (uint32_t i = 0; i < kBlockBytes; i += 4) b.poke32(kBlock + i, i * 2654435761u);
             b.call("iis_playwav", {kBlock, kBlockBytes, 0});
         },
         {
             {"mid-DMA", ms(300), nullptr, ms(500), [](Board& b) { return b.bdma0().active(); }},
             {"inside the DMA's interrupt handler", ms(600), "_ZL9isr_bdma0v", ms(1300),
              [](Board& b) { return (b.cpu().cpsr() & psr::kModeMask) == psr::kIrq && b.bdma0().terminal_counts(); }},
         }},
    };
    return kScenarios;
}

TEST(SaveState, RestoredRunsGoOnAsTheUninterruptedRun)
{
    const ScratchDir tmp("kavio-savestate");
    const fs::path& dir = tmp.path();
    for (const Scenario& sc : scenarios()) {
        SCOPED_TRACE(sc.name);
        // The run never interrupted, seen at the end of every point's interval.
        Board a;
        sc.prepare(a);
        sc.script(a);
        const Picos t0 = a.now();
        std::vector<Fingerprint> uninterrupted;
        for (const Point& p : sc.points) {
            reach(a, p, t0);
            Mark m = mark(a);
            a.run_until(t0 + p.until);
            uninterrupted.push_back(fingerprint(a, m));
        }

        // The same run snapshotted at every point: run on, restore, run again.
        Board b;
        sc.prepare(b);
        sc.script(b);
        ASSERT_EQ(b.now(), t0);
        for (size_t i = 0; i < sc.points.size(); i++) {
            const Point& p = sc.points[i];
            SCOPED_TRACE(p.what);
            reach(b, p, t0);
            ASSERT_TRUE(p.holds(b));
            auto s = b.snapshot();
            const fs::path file = dir / ("point" + std::to_string(i) + ".state");
            b.save_state(file);

            Mark m = mark(b);
            b.run_until(t0 + p.until);
            Fingerprint first = fingerprint(b, m);
            EXPECT_TRUE(first == uninterrupted[i]) << "taking the snapshot changed the run:"
                                                   << differences(first, uninterrupted[i]);
            std::vector<uint8_t> end_state = b.snapshot()->serialize();

            b.restore(*s);
            EXPECT_EQ(b.now(), s->time());
            m = mark(b);
            b.run_until(t0 + p.until);
            Fingerprint again = fingerprint(b, m);
            EXPECT_TRUE(again == first) << "restored in the same board:" << differences(again, first);
            EXPECT_TRUE(b.snapshot()->serialize() == end_state) << "the whole state at the end differs";

            Board fresh;
            sc.prepare(fresh);
            fresh.load_state(file);
            m = mark(fresh);
            fresh.run_until(t0 + p.until);
            Fingerprint loaded = fingerprint(fresh, m);
            EXPECT_TRUE(loaded == first) << "loaded into a fresh board:" << differences(loaded, first);
        }
    }
}

// Snapshots of a run share the memory that did not change.
TEST(SaveState, SnapshotsShareUnchangedPages)
{
    Board b;
    boot(b);
    b.run_until(ms(4200));   // the main menu, idle
    auto first = b.snapshot();
    b.run_until(ms(4300));
    auto next = b.snapshot(first.get());
    EXPECT_GT(first->own_bytes(), 100u * BoardState::kPageSize) << "the first holds the image and media";
    EXPECT_LT(next->own_bytes(), first->own_bytes() / 10);
    // Restoring the later one over a board that ran further still gives it.
    b.run_until(ms(4500));
    b.restore(*next);
    EXPECT_TRUE(b.snapshot()->serialize() == next->serialize());
}

// A restore that puts other code back runs that code, not what was
// translated from the code it replaced.
TEST(SaveState, RestoredCodeRunsAsRestored)
{
    constexpr uint32_t kCode = 0x0c400000;
    constexpr uint32_t kMovR0 = 0xe3a00000, kBxLr = 0xe12fff1e;
    Board b;
    b.load(firmware_path("kavio-lib.elf"));
    b.call("sys_init");
    auto put = [&](uint32_t value) {
        b.poke32(kCode, kMovR0 | value);
        b.poke32(kCode + 4, kBxLr);
        b.cpu().flush_code_cache(kCode, 8);   // as a debugger's write does
    };
    put(1);
    EXPECT_EQ(b.call_address(kCode), 1u);
    auto one = b.snapshot();
    put(2);
    EXPECT_EQ(b.call_address(kCode), 2u);
    auto two = b.snapshot(one.get());
    b.restore(*one);
    EXPECT_EQ(b.call_address(kCode), 1u);
    b.restore(*two);
    EXPECT_EQ(b.call_address(kCode), 2u);
}

// Files the loader refuses, each with a message naming the problem, and the
// board left as it was.
TEST(SaveState, RefusedFilesNameTheProblemAndChangeNothing)
{
    const ScratchDir tmp("kavio-savestate");
    const fs::path& dir = tmp.path();
    Board b;
    boot(b);
    b.run_until(ms(300));
    const std::vector<uint8_t> good = b.snapshot()->serialize();

    auto with = [&](auto change) {
        std::vector<uint8_t> v = good;
        change(v);
        return v;
    };
    // A state whose checks pass but whose devices' section is cut short.
    std::vector<uint8_t> devices_cut;
    {
        StateWriter w(b.scheduler());
        w.section("clock");
        w.put(uint32_t(8'000'000));
        devices_cut = BoardState::with_devices(*b.snapshot(), w.data())->serialize();
    }
    Board other_config(BoardConfig{.cycles_per_insn = 1});
    boot(other_config);
    Board other_image;
    other_image.load(firmware_path("kavio-lib.elf"));
    load_media(other_image, default_media_dir());
    Board no_media;
    no_media.load(firmware_path("kavio.elf"));

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        Board* into;
        std::string message;
    };
    const std::string reads = ", this simulator reads " + std::to_string(BoardState::kFormatVersion) + " only";
    const std::vector<Case> cases = {
        {"foreign file", std::vector<uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0}, &b, "not a Kavio save state"},
        {"empty file", {}, &b, "not a Kavio save state"},
        {"newer version", with([](auto& v) { v[8] = 9; }), &b, "format version 9" + reads + " (a newer"},
        {"older version", with([](auto& v) { v[8] = 0; }), &b, "format version 0" + reads + " (an older"},
        {"truncated in the header", with([](auto& v) { v.resize(40); }), &b, "truncated"},
        {"truncated in the body", with([](auto& v) { v.resize(v.size() - 100); }), &b, "truncated"},
        {"damaged byte", with([](auto& v) { v[v.size() / 2] ^= 0x10; }), &b, "checksum"},
        // The file's version text is shown escaped.
        {"damaged version text", with([](auto& v) { v[16] = 0x1b, v[17] = 0xff; }), &b,
         "its checksum does not match (simulator \\x1b\\xff"},
        {"bytes appended", with([](auto& v) { v.push_back(0); }), &b, "damaged"},
        {"devices' section cut short", devices_cut, &b, "damaged"},
        {"another image", good, &other_image, "the state was saved with another image"},
        {"other media", good, &no_media, "other media"},
        {"another configuration", good, &other_config, "another board configuration"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir / "refused.state";
        write_file_replacing(file, c.bytes);
        const Picos before = c.into->now();
        const uint32_t pc = c.into->cpu().pc();
        try {
            c.into->load_state(file);
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
        }
        EXPECT_EQ(c.into->now(), before);
        EXPECT_EQ(c.into->cpu().pc(), pc);
    }
    // The board a refused state left runs on as before it.
    b.run_until(ms(600));
    Board ref;
    boot(ref);
    ref.run_until(ms(600));
    StateWriter wb(b.scheduler()), wr(ref.scheduler());
    b.cpu().save(wb);
    ref.cpu().save(wr);
    EXPECT_TRUE(wb.data() == wr.data());
    EXPECT_TRUE(b.panel().levels() == ref.panel().levels());
}

// A model's loader refuses a field out of its range, naming the field: the
// field read among the others is still checked.
TEST(SaveState, ModelsRefuseFieldsOutOfRange)
{
    Board b;
    boot(b);
    b.run_until(ms(300));
    struct Case {
        const char* message;
        std::function<void(StateWriter&)> save;
        std::function<void(StateReader&)> load;
        size_t at;       // the field's offset in the model's bytes
        size_t size;     // its size in bytes
        uint32_t value;  // written in its place
    };
    auto iis = [&](size_t at, uint32_t value, const char* message) {
        return Case{message, [&](StateWriter& w) { b.iis().save(w); }, [&](StateReader& r) { b.iis().load(r); },
                    at, 4, value};
    };
    auto console = [&](size_t at, size_t size, uint32_t value, const char* message) {
        return Case{message, [&](StateWriter& w) { b.console_terminal().save(w); },
                    [&](StateReader& r) { b.console_terminal().load(r); }, at, size, value};
    };
    auto codec = [&](size_t at, uint32_t value, const char* message) {
        return Case{message, [&](StateWriter& w) { b.codec().save(w); }, [&](StateReader& r) { b.codec().load(r); },
                    at, 4, value};
    };
    // IIS: four registers, then each FIFO's 8 samples, position and count.
    // Console: the bit time, then data bits, parity, stop bits.
    const std::vector<Case> cases = {
        iis(32, 8, "IIS FIFO position"),
        iis(60, 9, "IIS FIFO count"),
        iis(64, 2, "IIS ready polarity"),
        console(8, 4, 9, "console data bits"),
        console(12, 1, 5, "console parity"),
        console(13, 4, 3, "console stop bits"),
        codec(57, 8, "codec extended address"),
        codec(80, 8, "L3 bit count"),
    };
    // Every model's bytes are taken first: a refused load leaves its model
    // part-read.
    std::vector<std::vector<uint8_t>> bytes;
    for (const Case& c : cases) {
        StateWriter w(b.scheduler());
        c.save(w);
        bytes.push_back(w.data());
    }
    for (size_t i = 0; i < cases.size(); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.message);
        std::vector<uint8_t>& v = bytes[i];
        ASSERT_LE(c.at + c.size, v.size());
        std::memcpy(v.data() + c.at, &c.value, c.size);
        StateReader r(v.data(), v.size(), b.scheduler());
        try {
            c.load(r);
            ADD_FAILURE() << "loaded";
        } catch (const StateError& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("out of range: ") + c.message), std::string::npos)
                << e.what();
        }
    }
}

}  // namespace
}  // namespace kavio::test
