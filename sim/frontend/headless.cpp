#include "headless.h"

#include <algorithm>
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

Recorder::Recorder(Board& board, const HeadlessOptions& opt)
    : board_(board), opt_(opt), end_(opt.end), next_look_(board.now() + kScreenLook)
{
    namespace fs = std::filesystem;
    if (!opt.out_dir.empty()) {
        std::error_code ec;
        fs::create_directories(opt.out_dir, ec);
        if (ec) {
            res_.exit = HeadlessExit::BadInput;
            res_.reason = opt.out_dir.string() + ": cannot create the capture folder: " + ec.message();
            over_ = true;
            return;
        }
        folder_ok_ = true;
    }
    for (const auto& a : opt.script) {
        switch (a.kind) {
        case KeyAction::Kind::Tap: board.keypad().tap(a.key, a.at, a.hold); break;
        case KeyAction::Kind::Press: board.keypad().press(a.key, a.at); break;
        case KeyAction::Kind::Release: board.keypad().release(a.key, a.at); break;
        case KeyAction::Kind::Shot: timed_.push_back(&a); break;
        case KeyAction::Kind::Stop: end_ = std::min(end_, a.at); break;
        }
    }
}

Picos Recorder::next_stop(Picos want) const
{
    Picos until = std::min({want, end_, next_look_});
    if (next_timed_ < timed_.size()) until = std::min(until, timed_[next_timed_]->at);
    return until;
}

void Recorder::shoot(const std::filesystem::path& name)
{
    if (opt_.out_dir.empty()) return;
    std::filesystem::path p = opt_.out_dir / name;
    board_.screenshot(p);   // throws when the file cannot be written
    res_.screenshots.push_back(p);
    if (opt_.progress)
        std::fprintf(stderr, "[%8.3f s] screen %zu: %s\n", to_seconds(board_.now()), res_.screenshots.size(),
                     p.string().c_str());
}

bool Recorder::after_run()
{
    if (over_) return true;
    while (next_timed_ < timed_.size() && timed_[next_timed_]->at <= board_.now()) shoot(timed_[next_timed_++]->file);
    const std::string& text = opt_.stop_on_console;
    if (!text.empty() && board_.console().find(text, console_seen_) != std::string::npos) {
        end("the console showed \"" + text + "\"");
        return true;
    }
    if (board_.console().size() > text.size()) console_seen_ = board_.console().size() - text.size();
    if (board_.now() >= next_look_) {
        next_look_ += kScreenLook;
        std::vector<uint8_t> look = board_.panel().levels();
        if (opt_.shot_on_new_screen && look == last_look_ && changed_share(look, kept_) > kNewScreenShare) {
            kept_ = look;
            char name[64];
            std::snprintf(name, sizeof name, "screen-%02zu-%07.3fs.png", res_.screenshots.size() + 1,
                          to_seconds(board_.now()));
            shoot(name);
        }
        last_look_ = std::move(look);
    }
    if (board_.now() >= end_) {
        if (!text.empty()) {
            res_.exit = HeadlessExit::Timeout;
            res_.reason = "the console did not show \"" + text + "\" by " + std::to_string(to_seconds(end_)) + " s";
        } else {
            res_.reason = "the run reached its end";
        }
        over_ = true;
    }
    return over_;
}

void Recorder::board_stopped(const RunResult& r)
{
    if (over_) return;
    over_ = true;
    if (r.reason == StopReason::MainReturned) {
        res_.reason = "main returned";
        return;
    }
    res_.exit = HeadlessExit::BoardFailed;
    res_.reason = r.message.empty() ? stop_reason_name(r.reason) : r.message;
}

void Recorder::end(const std::string& reason)
{
    if (over_) return;
    over_ = true;
    res_.reason = reason;
}

HeadlessResult Recorder::finish()
{
    res_.ended_at = board_.now();
    if (folder_ok_) {
        // The bytes as they crossed the wire, line ends (CR LF) included.
        std::ofstream(opt_.out_dir / "console.txt", std::ios::binary) << board_.console();
        // A run in which the codec played nothing has no audio to keep.
        if (opt_.write_audio && !board_.audio_out().samples().empty()) {
            try {
                board_.audio_out().write_wav((opt_.out_dir / "audio.wav").string());
            } catch (const std::exception& e) {
                res_.exit = HeadlessExit::BadInput;
                res_.reason = e.what();
            }
        }
    }
    return res_;
}

HeadlessResult run_headless(Board& board, const HeadlessOptions& opt, Driver* driver)
{
    board.set_stop_on_fatal(opt.stop_on_fatal);
    Recorder rec(board, opt);
    Driver direct(board);
    Driver& d = driver ? *driver : direct;
    while (!rec.over()) {
        Driver::Step s = d.run_until(rec.next_stop(kNever), 100);
        switch (s.outcome) {
        case Driver::Outcome::Held: continue;
        case Driver::Outcome::Ended:
            if (s.result.reason == StopReason::MainReturned)
                rec.board_stopped(s.result);
            else
                rec.end(s.result.message);
            break;
        case Driver::Outcome::Stopped: rec.board_stopped(s.result); break;
        case Driver::Outcome::Reached: rec.after_run(); break;
        }
    }
    d.finish(int(rec.result().exit), rec.result().reason);
    return rec.finish();
}

}  // namespace kavio
