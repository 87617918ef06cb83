#include "headless.h"

#include <cstdio>
#include <fstream>

namespace kavio {

namespace {

// How often the panel is looked at for a new screen, and how much of it must
// change for the picture to count as a new screen. A screen is taken once it
// has held still for one look, so half-drawn pictures are not kept.
constexpr Picos kScreenLook = ms(50);
constexpr double kNewScreenShare = 0.003;

double changed_share(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (a.size() != b.size() || a.empty()) return 1.0;
    size_t n = 0;
    for (size_t i = 0; i < a.size(); i++) n += a[i] != b[i];
    return double(n) / double(a.size());
}

}  // namespace

const char* tour_script()
{
    return "# A tour of every screen of the player, for a headless run.\n"
           "3.5   tap 1      # Music\n"
           "+1    tap 1      # Play All: the three songs\n"
           "+18.5 tap 2      # Choose song\n"
           "+1    tap 0      # song 0\n"
           "+6.5  tap 0      # back to the main menu\n"
           "+1    tap 2      # Photos\n"
           "+1    tap 1      # the slideshow\n"
           "+16   tap 2      # the viewer: photo 1\n"
           "+1.2  tap D      # photo 2\n"
           "+1.2  tap D      # photo 3\n"
           "+1.2  tap C      # photo 2 again\n"
           "+1.2  tap 0      # back to Photos\n"
           "+1    tap 0      # the main menu\n"
           "+1    tap 3      # About\n"
           "+1.2  tap C      # volume up\n"
           "+1    tap 0      # the main menu\n"
           "+1.5  stop\n";
}

HeadlessResult run_headless(Board& board, const HeadlessOptions& opt)
{
    HeadlessResult res;
    namespace fs = std::filesystem;
    if (!opt.out_dir.empty()) {
        std::error_code ec;
        fs::create_directories(opt.out_dir, ec);
        if (ec) {
            res.exit = HeadlessExit::BadInput;
            res.reason = opt.out_dir.string() + ": cannot create the capture folder: " + ec.message();
            return res;
        }
    }
    board.set_stop_on_fatal(opt.stop_on_fatal);

    Picos end = opt.end;
    std::vector<const KeyAction*> timed;   // shots and the stop, in time order
    for (const auto& a : opt.script) {
        switch (a.kind) {
        case KeyAction::Kind::Tap: board.keypad().tap(a.key, a.at, a.hold); break;
        case KeyAction::Kind::Press: board.keypad().press(a.key, a.at); break;
        case KeyAction::Kind::Release: board.keypad().release(a.key, a.at); break;
        case KeyAction::Kind::Shot: timed.push_back(&a); break;
        case KeyAction::Kind::Stop: end = std::min(end, a.at); break;
        }
    }

    auto shoot = [&](const fs::path& name) {
        if (opt.out_dir.empty()) return;
        fs::path p = opt.out_dir / name;
        board.screenshot(p);   // throws when the file cannot be written
        res.screenshots.push_back(p);
        if (opt.progress)
            std::fprintf(stderr, "[%8.3f s] screen %zu: %s\n", to_seconds(board.now()), res.screenshots.size(),
                         p.string().c_str());
    };

    std::vector<uint8_t> kept, last_look;
    size_t next_timed = 0;
    size_t console_seen = 0;
    Picos next_look = board.now() + kScreenLook;
    for (;;) {
        Picos until = std::min(end, next_look);
        if (next_timed < timed.size()) until = std::min(until, timed[next_timed]->at);
        RunResult r = board.run_until(until);
        if (r.reason != StopReason::TimeReached) {
            res.exit = HeadlessExit::BoardFailed;
            res.reason = r.message.empty() ? stop_reason_name(r.reason) : r.message;
            break;
        }
        while (next_timed < timed.size() && timed[next_timed]->at <= board.now()) shoot(timed[next_timed++]->file);
        if (!opt.stop_on_console.empty() && board.console().find(opt.stop_on_console, console_seen) != std::string::npos) {
            res.reason = "the console showed \"" + opt.stop_on_console + "\"";
            break;
        }
        if (board.console().size() > opt.stop_on_console.size())
            console_seen = board.console().size() - opt.stop_on_console.size();
        if (board.now() >= next_look) {
            next_look += kScreenLook;
            std::vector<uint8_t> look = board.panel().levels();
            if (opt.shot_on_new_screen && look == last_look && changed_share(look, kept) > kNewScreenShare) {
                kept = look;
                char name[64];
                std::snprintf(name, sizeof name, "screen-%02zu-%07.3fs.png", res.screenshots.size() + 1,
                              to_seconds(board.now()));
                shoot(name);
            }
            last_look = std::move(look);
        }
        if (board.now() >= end) {
            if (!opt.stop_on_console.empty()) {
                res.exit = HeadlessExit::Timeout;
                res.reason = "the console did not show \"" + opt.stop_on_console + "\" by " +
                             std::to_string(to_seconds(end)) + " s";
            } else {
                res.reason = "the run reached its end";
            }
            break;
        }
    }
    res.ended_at = board.now();
    if (!opt.out_dir.empty()) {
        // The bytes as they crossed the wire, line ends (CR LF) included.
        std::ofstream(opt.out_dir / "console.txt", std::ios::binary) << board.console();
        // A run in which the codec played nothing has no audio to keep.
        if (opt.write_audio && !board.audio_out().samples().empty()) {
            try {
                board.audio_out().write_wav((opt.out_dir / "audio.wav").string());
            } catch (const std::exception& e) {
                res.exit = HeadlessExit::BadInput;
                res.reason = e.what();
            }
        }
    }
    return res;
}

}  // namespace kavio
