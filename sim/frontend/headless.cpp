/*
 * Runs the board in slices of virtual time while keeping the run's plan and its captures. The
 * Recorder's constructor opens the captures, hooks the console and audio callbacks and hands the
 * script's inputs to the board. The loop in run_headless then asks next_stop how far the board may
 * go, and after_run or board_stopped does what is due there. The flag over_ tells the loop that
 * the run has ended, while res_ gathers the exit status, reason and notes along the way. finish
 * closes the captures and completes that result, so it comes last.
 */
#include "headless.h"

#include <algorithm>
#include <csignal>
#include <cstdio>

#include "films.h"

namespace kavio {

namespace {

// How often the panel is looked at for a new screen, and how much of it must
// change for the picture to count as a new screen. A screen is taken once it
// has held still for one look, so half-drawn pictures are not kept.
constexpr Picos kScreenLook = ms(50);
// The test against this is strict: of 10,000 pixels, 30 changed ones are not yet a new screen, 31
// are.
constexpr double kNewScreenShare = 0.003;

// The share of differing elements, 0 to 1. Pictures of different sizes, or an empty one, count as
// wholly changed, so the first settled screen passes against the still empty kept_.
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

namespace {
const char* signal_name(int sig) { return sig == SIGINT ? "Ctrl-C (SIGINT)" : sig == SIGTERM ? "SIGTERM" : "a signal"; }
}  // namespace

// Keeps a reference to `opt`, and timed_ points into its script, so the options must outlive the
// Recorder and the script must not change meanwhile. The console hook is set before the script is
// scheduled, and stop_text_ may still be replaced by a stop-on line there.
Recorder::Recorder(Board& board, const HeadlessOptions& opt)
    : board_(board), opt_(opt), end_(opt.end), next_look_(board.now() + kScreenLook)
{
    stop_text_ = opt.stop_on_console;
    if (!opt.out_dir.empty() || !opt.video.empty() || !opt.gif.empty()) {
        try {
            // The folder comes first because the console and audio captures are made on it.
            // Without an output folder these stay empty, and later code tests them before use.
            if (!opt.out_dir.empty()) {
                folder_.emplace(opt.out_dir);
                shots_.emplace();
                console_.emplace(*folder_);
                // The captures' time line starts with the run (a loaded state's time).
                if (opt.write_audio) wav_.emplace(*folder_, board.audio_out(), board.now());
            }
            if (!opt.video.empty()) films_.push_back(make_video_writer(opt.video, board.audio_out(), board.now()));
            if (!opt.gif.empty()) films_.push_back(make_gif_writer(opt.gif));
        } catch (const IoError& e) {
            // An I/O error gets its own exit status here; other exceptions, handled below, are
            // told as bad input.
            res_.exit = kExitIoError;
            res_.reason = e.what();
        } catch (const std::exception& e) {
            res_.exit = kExitBadInput;
            res_.reason = e.what();
        }
        // A refused run lets go of all it had opened, the folder last since the others were made
        // on it. With over_ set the run loop is not entered, and with finished_ set finish()
        // returns this result without touching captures. No callbacks have been set and no keys
        // scheduled yet.
        if (failed()) {
            res_.refused = true;
            films_.clear();
            console_.reset();
            wav_.reset();
            shots_.reset();
            folder_.reset();
            over_ = finished_ = true;
            return;
        }
    }
    // The console and the audio are streamed as they come, not kept whole.
    board.on_console([this](char c) {
        if (!seen_ && !stop_text_.empty()) {
            const std::string& text = stop_text_;
            tail_ += c;
            // The tail may grow before it is cut back to the text's length, so that not every byte
            // moves the string. For a 5-character text the limit is 74: the 75th byte drops 70 and
            // leaves 5, still enough for a match ending at that byte.
            if (tail_.size() > 2 * text.size() + 64) tail_.erase(0, tail_.size() - text.size());
            seen_ = tail_.size() >= text.size() && tail_.compare(tail_.size() - text.size(), text.size(), text) == 0;
        }
        if (console_) console_->add(c);
        if (opt_.echo_console) opt_.echo_console(c);
    });
    if (wav_ || !films_.empty()) listen_to_audio();
    // The films start with the panel as it is now.
    next_film_look_ = board.now();
    // film_version_ starts at a value the panel's version is not expected to have, so this look
    // hands over a picture even if nothing has been drawn.
    film_look();
    for (const auto& a : opt.script) {
        switch (a.kind) {
        case KeyAction::Kind::Tap: board.tap_key(a.key, a.at, a.hold); break;
        case KeyAction::Kind::Press: board.press_key(a.key, a.at); break;
        case KeyAction::Kind::Release: board.release_key(a.key, a.at); break;
        case KeyAction::Kind::Type: board.type_at(a.at, a.text); break;
        case KeyAction::Kind::Reset: resets_.push_back(a.at); break;
        case KeyAction::Kind::Restart: restarts_.push_back(a.at); break;
        case KeyAction::Kind::Continue: continues_.push_back(a.at); break;
        // The address is that of the element in opt.script, not of a copy.
        case KeyAction::Kind::Shot: timed_.push_back(&a); break;
        // The earliest of the option's end and the script's stops wins, whatever their order in
        // the script.
        case KeyAction::Kind::Stop: end_ = std::min(end_, a.at); break;
        case KeyAction::Kind::StopOn:
            // As in the window session that recorded it: the run's end is a
            // time its `stop` can state, where the live session ended.
            stop_text_ = a.text;
            end_grain_ = us(1);
            break;
        }
    }
    // Later resets are handed over by after_run as the earlier ones are made.
    if (!resets_.empty()) board.reset_at(resets_.front());
}

// The handler looks at wav_ and both film lists when samples arrive, so films added or removed
// later need no handler of their own. It captures `this` and has to be taken off before the
// Recorder goes.
void Recorder::listen_to_audio()
{
    board_.audio_out().on_played([this](std::span<const AudioOut::Sample> played) {
        if (wav_) wav_->add(played);
        for (auto& f : films_)
            for (const AudioOut::Sample& s : played) f->sample(s);
        for (auto& f : live_films_)
            for (const AudioOut::Sample& s : played) f->sample(s);
    });
}

// With no film running, film_look returns early and the grid time falls behind; it is moved here
// in whole steps to the first grid time at or after now. If a look were 40 ms and the grid began
// at 0, a start at 100 ms would give 120 ms. With a film running, the grid is shared and already
// current.
Picos Recorder::film_start()
{
    if (films_.empty() && live_films_.empty())
        while (next_film_look_ < board_.now()) next_film_look_ += FilmWriter::kLook;
    return next_film_look_;
}

void Recorder::start_film(std::unique_ptr<FilmWriter> film)
{
    // Must come before the push: once the list holds a film, film_start no longer moves the grid,
    // and the first picture would carry a time long past.
    film_start();
    live_films_.push_back(std::move(film));
    film_version_ = ~0ull;   // the new film's first picture is the panel as it is then
    listen_to_audio();
}

// The pointer is compared with those in the list and not followed, so a film that after_run has
// already dropped just gives nullopt.
std::optional<std::string> Recorder::stop_film(const FilmWriter* film)
{
    auto it = std::find_if(live_films_.begin(), live_films_.end(), [&](const auto& f) { return f.get() == film; });
    if (it == live_films_.end()) return std::nullopt;
    std::unique_ptr<FilmWriter> f = std::move(*it);
    // Out of the list before finish, so if that throws the film is gone and is not finished a
    // second time.
    live_films_.erase(it);
    f->finish(board_.now());
    return f->name();
}

// Both callbacks capture `this`, so they are taken off here too, for a Recorder that goes without
// finish().
Recorder::~Recorder()
{
    board_.on_console(nullptr);
    board_.audio_out().on_played(nullptr);
}

// The nearest of the times at which after_run has something to do; running past one would make its
// shot, look or saved state late.
Picos Recorder::next_stop(Picos want) const
{
    Picos until = std::min({want, end_, next_look_});
    if (next_timed_ < timed_.size()) until = std::min(until, timed_[next_timed_]->at);
    // A stop is needed at a reset only when another follows, for after_run to hand that one to the
    // board. With resets at 2 s and 5 s the board stops for the one at 2 s; the one at 5 s is
    // already in its button.
    if (next_reset_ + 1 < resets_.size()) until = std::min(until, resets_[next_reset_]);
    if (!films_.empty() || !live_films_.empty()) until = std::min(until, next_film_look_);
    if (!opt_.save_state.empty() && !res_.state_saved_at) until = std::min(until, opt_.save_state_at);
    return until;
}

// Ends the run and puts the I/O error in place of any other result. The first such error is kept,
// since later ones often follow from it.
void Recorder::io_failed(const std::string& what)
{
    over_ = true;
    if (res_.exit == kExitIoError) return;
    res_.exit = kExitIoError;
    res_.reason = what;
}

// Does nothing without a folder or after an I/O error. The name is listed as soon as the picture
// is handed to the writer; finish() strikes out those that the writer reports as unwritten.
void Recorder::shoot(const std::string& name)
{
    if (!folder_ || res_.exit == kExitIoError) return;
    try {
        shots_->write(folder_->create(name), board_.panel().luminance());
    } catch (const IoError& e) {
        io_failed(e.what());
        return;
    }
    std::filesystem::path p = folder_->dir() / name;
    res_.screenshots.push_back(p);
    res_.written.push_back(name);
    if (opt_.progress)
        std::fprintf(stderr, "[%8.3f s] screen %zu: %s\n", to_seconds(board_.now()), res_.screenshots.size(),
                     p.string().c_str());
}

// The films see the panel on a fixed grid of virtual time, and only when it
// may have changed.
void Recorder::film_look()
{
    if ((films_.empty() && live_films_.empty()) || board_.now() < next_film_look_) return;
    // The picture is stamped with the grid time rather than the time the board really reached,
    // which may be a little later.
    const Picos t = next_film_look_;
    if (t >= end_) return;   // the last picture lasts until the end
    while (next_film_look_ <= board_.now()) next_film_look_ += FilmWriter::kLook;
    uint64_t version = board_.panel().version();
    // With no new picture the writers go on showing the last one.
    if (version == film_version_) return;
    film_version_ = version;
    LcdPanel::Picture p = board_.panel().picture();
    for (auto& f : films_) {
        f->picture(t, p);
        if (f->error()) io_failed(*f->error());
    }
    // Errors of these films are left to after_run, which drops the film instead of ending the run.
    for (auto& f : live_films_) f->picture(t, p);
}

// True when the run ends at this look. With a grain it only draws the end nearer and returns
// false, so the run goes on to that time and after_run ends it there.
bool Recorder::text_seen()
{
    if (!seen_) return false;
    const std::string reason = "the console showed \"" + stop_text_ + "\"";
    if (!end_grain_) {
        end(reason);
        return true;
    }
    // Rounds up to a multiple of the grain: with a grain of 1,000,000 Picos, 2,300,000 becomes
    // 3,000,000, while 3,000,000 stays. The min keeps the first end found when later looks come
    // through here again.
    end_ = std::min(end_, (board_.now() + end_grain_ - 1) / end_grain_ * end_grain_);
    end_reason_ = reason;
    return false;
}

// The order matters: errors and interrupts end the run before more is captured, while shots, the
// saved state and the film look come before the test for the end, so those due exactly at the end
// are still made.
bool Recorder::after_run()
{
    if (over_) return true;
    while (next_reset_ < resets_.size() && resets_[next_reset_] <= board_.now()) {
        // Resets at one time are one press, as the button takes them.
        const Picos made = resets_[next_reset_];
        while (next_reset_ < resets_.size() && resets_[next_reset_] == made) next_reset_++;
        // For resets at 2, 2 and 5 s, both at 2 s are passed over together and the one at 5 s goes
        // to the button.
        if (next_reset_ < resets_.size()) board_.reset_at(resets_[next_reset_]);
    }
    if (text_seen()) return true;
    if (console_ && console_->error()) io_failed(*console_->error());
    if (wav_ && wav_->error()) io_failed(*wav_->error());
    if (shots_)
        if (auto e = shots_->error()) io_failed(*e);
    for (auto& f : films_)
        if (f->error()) io_failed(*f->error());
    // A film of the window's that failed is dropped; the run goes on.
    for (size_t i = 0; i < live_films_.size();) {
        if (!live_films_[i]->error()) {
            i++;
            continue;
        }
        std::fprintf(stderr, "kavio-sim: %s; the film is not kept\n", live_films_[i]->error()->c_str());
        try {
            // The error has been told already, so one more from closing the film is ignored.
            live_films_[i]->finish(board_.now());
        } catch (const IoError&) {
        }
        // The index stays: the next film has moved into this place.
        live_films_.erase(live_films_.begin() + long(i));
    }
    if (over_) return true;
    if (opt_.interrupt && *opt_.interrupt) {
        over_ = true;
        // The signal's number is added to the base status, so SIGINT and SIGTERM give different
        // exits.
        res_.exit = kExitInterrupted + *opt_.interrupt;
        res_.reason = std::string("interrupted by ") + signal_name(*opt_.interrupt);
        return true;
    }
    while (next_timed_ < timed_.size() && timed_[next_timed_]->at <= board_.now()) shoot(timed_[next_timed_++]->file);
    // state_saved_at doubles as the mark that the state is written, so it is saved once, and
    // next_stop no longer stops for it.
    if (!opt_.save_state.empty() && !res_.state_saved_at && board_.now() >= opt_.save_state_at) {
        try {
            board_.save_state(opt_.save_state);
            res_.state_saved_at = board_.now();
        } catch (const IoError& e) {
            io_failed(e.what());
            return true;
        }
    }
    film_look();
    if (over_) return true;
    uint64_t version = 0;
    if (board_.now() >= next_look_) {
        next_look_ += kScreenLook;
        version = board_.panel().version();
    }
    // A version of 0 means no look is due. Take version 7: its first look sets last_version_, the
    // second sets settled_version_ and can find the picture unchanged, and from the third on the
    // pixels are not compared again.
    if (version && !(version == last_version_ && version == settled_version_)) {
        if (version == last_version_) settled_version_ = version;
        last_version_ = version;
        std::vector<uint8_t> look = board_.panel().levels();
        // The picture must equal the last look's and differ enough from the last one kept. As
        // kept_ changes only here, small changes add up over several looks until they count as a
        // new screen.
        if (opt_.shot_on_new_screen && folder_ && look == last_look_ && changed_share(look, kept_) > kNewScreenShare) {
            kept_ = look;
            char name[64];
            // The number counts timed shots as well. After two shots, a new screen at 12.5 s
            // becomes screen-03-012.500s.png.
            std::snprintf(name, sizeof name, "screen-%02zu-%07.3fs.png", res_.screenshots.size() + 1,
                          to_seconds(board_.now()));
            shoot(name);
            if (over_) return true;
        }
        last_look_ = std::move(look);
    }
    if (board_.now() >= end_) {
        const std::string& text = stop_text_;
        // Reaching the end without the awaited text is a result of its own, not a success.
        if (!text.empty() && !seen_) {
            res_.exit = kExitNotSeen;
            // The end's time follows it where the run's end is told.
            res_.reason = "the console had not shown \"" + text + "\" when " + end_reason_;
        } else {
            res_.reason = end_reason_;
            // Lines beyond an end brought forward by a script's stop, end_at or the stop-on text
            // are not told.
            if (end_ == opt_.end) tell_lines_after_end();
        }
        over_ = true;
    }
    return over_;
}

// Records the stop as the run's end, then looks for a script line that undoes it. Returns true
// when the run goes on; otherwise over_ is set.
bool Recorder::board_stopped(const RunResult& r, bool restartable)
{
    if (over_) return false;
    // What main printed last is still in the UART's FIFO: the board stops
    // once it is sent.
    if (r.reason == StopReason::MainReturned) board_.drain_console();
    const Picos stopped_at = board_.now();
    // Draining may just have brought in the last of the awaited text, so this is tested after it.
    // The text outranks the stop, even a failure, and as stopped_ stays false went_on cannot
    // resume the run.
    if (seen_) {
        end("the console showed \"" + stop_text_ + "\"");
        return false;
    }
    over_ = stopped_ = true;
    stopped_at_ = stopped_at;
    if (r.reason == StopReason::MainReturned) {
        res_.reason = "main returned";
        if (!stop_text_.empty()) {
            res_.exit = kExitNotSeen;
            res_.reason += " and the console did not show \"" + stop_text_ + "\"";
        }
    } else {
        res_.exit = kExitFailed;
        res_.reason = r.message.empty() ? stop_reason_name(r.reason) : r.message;
    }
    // The script's restart or continue for this stop is at the whole
    // microsecond at or after it; those before it came while the board ran.
    const Picos at = script_time_at_or_after(board_.now());
    // Moves both indexes past earlier times, so what they point at now is either for this stop or
    // for a later one. A stop within the microsecond before 1.234568 s takes a restart at 1.234568
    // s; one at 1.234567 s is told as not made.
    passed(at);
    if (!restartable) return false;
    if (r.reason == StopReason::Fatal && next_continue_ < continues_.size() && continues_[next_continue_] == at) {
        next_continue_++;
        return went_on(false);
    }
    if (next_restart_ == restarts_.size() || restarts_[next_restart_] != at) return false;
    next_restart_++;
    board_.reset();
    return went_on(true);
}

// Turns the recorded stop into a note and clears it from the result. The note is built before
// res_.reason is cleared, because it quotes it.
bool Recorder::went_on(bool reset)
{
    if (!stopped_) return false;
    char note[64];
    std::snprintf(note, sizeof note, "the board stopped at %.6f s (", to_seconds(stopped_at_));
    res_.notes.push_back(note + res_.reason + (reset ? ") and was reset there" : ") and ran on, showing it") +
                         ": the run went on");
    // Remembered until finish(), which fails the run if the board still shows the fatal error
    // then.
    if (!reset) ran_on_fatal_ = true;
    over_ = stopped_ = false;
    res_.exit = kExitDone;
    res_.reason.clear();
    return true;
}

// Strictly before `t`: a line at `t` itself may still be meant for the present stop. The indexes
// move on, so a line is told once.
void Recorder::passed(Picos t)
{
    auto tell = [&](std::vector<Picos>& times, size_t& next, const char* what, const char* stop) {
        for (; next < times.size() && times[next] < t; next++) {
            char note[160];
            std::snprintf(note, sizeof note, "the %s at %.6f s was not made: the board had not %s in the microsecond "
                                             "before it", what, to_seconds(times[next]), stop);
            res_.notes.push_back(note);
        }
    };
    tell(restarts_, next_restart_, "restart", "stopped");
    // A board that runs on through fatal errors by itself needs no continue.
    if (board_.stop_on_fatal()) tell(continues_, next_continue_, "continue", "come to a fatal error");
}

// Makes at most two notes, one for lines not made and one for inputs that travel in the saved
// state, each with a count and the first such line in script order. Stop lines are left out, and a
// line exactly at the end does not count as after it.
void Recorder::tell_lines_after_end()
{
    if (opt_.script_file.empty()) return;
    // Keys and text go to the board's queues at the start, so a state
    // written of the run holds those still to come; nothing else does.
    auto kept = [&](const KeyAction& a) {
        return opt_.state_keeps_inputs && (a.kind == KeyAction::Kind::Tap || a.kind == KeyAction::Kind::Press ||
                                           a.kind == KeyAction::Kind::Release || a.kind == KeyAction::Kind::Type);
    };
    for (bool in_state : {false, true}) {
        const KeyAction* first = nullptr;
        size_t lines = 0;
        for (const KeyAction& a : opt_.script) {
            if (a.kind == KeyAction::Kind::Stop || a.at <= end_ || kept(a) != in_state) continue;
            if (!first) first = &a;
            lines++;
        }
        if (!first) continue;
        char note[320];
        if (in_state)
            std::snprintf(note, sizeof note,
                          "%s: the keys and text of %zu %s after the run's end at %.3f s are in the state, for the run "
                          "that loads it (the first: line %d, at %.3f s)",
                          opt_.script_file.c_str(), lines, lines == 1 ? "line" : "lines", to_seconds(end_),
                          first->line, to_seconds(first->at));
        else
            std::snprintf(note, sizeof note,
                          "%s: %zu %s after the run's end at %.3f s and %s not made (the first: line %d, at %.3f s); "
                          "-t sets when the run ends",
                          opt_.script_file.c_str(), lines, lines == 1 ? "line comes" : "lines come", to_seconds(end_),
                          lines == 1 ? "was" : "were", first->line, to_seconds(first->at));
        res_.notes.push_back(note);
    }
}

// Searches from the resets still to come, so the list stays sorted and equal times keep their
// order. With 4 s and 9 s pending, 6 s goes between them and the button keeps 4 s; 3 s goes in
// front and is handed to the board.
void Recorder::reset_at(Picos t)
{
    // The board's button holds the first of those to come.
    auto at = std::upper_bound(resets_.begin() + std::ptrdiff_t(next_reset_), resets_.end(), t);
    const bool first = at == resets_.begin() + std::ptrdiff_t(next_reset_);
    resets_.insert(at, t);
    if (first) board_.reset_at(t);
}

// Can only bring the end forward; at an equal time the earlier reason stays.
void Recorder::end_at(Picos t, const std::string& reason)
{
    if (t >= end_) return;
    end_ = t;
    end_reason_ = reason;
}

// The first end wins: a reason already recorded is not replaced.
void Recorder::end(const std::string& reason)
{
    if (over_) return;
    over_ = true;
    res_.reason = reason;
}

// A second call gives the stored result again, with ended_at brought up to now. One capture that
// fails to close does not keep the others from being completed.
HeadlessResult Recorder::finish()
{
    res_.ended_at = board_.now();
    if (finished_) return res_;
    finished_ = true;
    // One more than now, because passed() takes times strictly before its argument and a line at
    // this very moment was not made either.
    passed(board_.now() + 1);
    // The board still shows the fatal error it ran on through.
    if (ran_on_fatal_ && board_.fatal() && res_.exit == kExitDone) {
        res_.exit = kExitFailed;
        res_.reason = "fatal error on the board: " + board_.fatal_message();
    }
    board_.on_console(nullptr);
    board_.audio_out().on_played(nullptr);
    // The writer is finished before its error and unwritten list are read, so that the result
    // names no picture that was not written.
    if (shots_) {
        shots_->finish();
        if (auto e = shots_->error()) io_failed(*e);
        for (const auto& p : shots_->unwritten()) {
            std::erase(res_.screenshots, p);
            std::erase(res_.written, p.filename().string());
        }
    }
    if (console_) {
        try {
            console_->finish();
            // Put in front of the screenshots; audio.wav, added later in the same way, comes
            // before it.
            res_.written.insert(res_.written.begin(), "console.txt");
        } catch (const IoError& e) {
            io_failed(e.what());
        }
    }
    if (wav_) {
        try {
            // A run in which the codec played nothing has no audio to keep.
            if (wav_->finish()) {
                res_.written.insert(res_.written.begin(), "audio.wav");
                if (auto full = wav_->full_at()) {
                    char note[160];
                    std::snprintf(note, sizeof note,
                                  "audio.wav ends at %.3f s: a WAV file holds at most 4 GiB of samples",
                                  to_seconds(*full));
                    res_.notes.push_back(note);
                }
            }
        } catch (const IoError& e) {
            io_failed(e.what());
        }
    }
    for (auto& f : films_) {
        try {
            f->finish(board_.now());
            res_.films.push_back(f->name());
        } catch (const IoError& e) {
            io_failed(e.what());
        }
    }
    films_.clear();
    for (auto& f : live_films_) {
        try {
            f->finish(board_.now());
            res_.films.push_back(f->name());
        } catch (const IoError& e) {
            // A film started during the run costs a message when it fails, not the run's exit
            // status.
            std::fprintf(stderr, "kavio-sim: %s\n", e.what());
        }
    }
    live_films_.clear();
    return res_;
}

// Without a driver from the caller, a plain one on the same board is used. The results of
// after_run and board_stopped are not looked at, since the loop tests over().
HeadlessResult run_headless(Board& board, const HeadlessOptions& opt, Driver* driver)
{
    board.set_stop_on_fatal(opt.stop_on_fatal);
    Recorder rec(board, opt);
    Driver direct(board);
    Driver& d = driver ? *driver : direct;
    while (!rec.over()) {
        if (opt.between_slices) opt.between_slices();
        Driver::Step s = d.run_until(rec.next_stop(kNever), 100);
        switch (s.outcome) {
        case Driver::Outcome::Held:
            // A debugger holding the board does not keep Ctrl-C from ending the run.
            if (opt.interrupt && *opt.interrupt) rec.after_run();
            continue;
        case Driver::Outcome::Ended:
            // The debugger has ended it: no restart goes on from there.
            if (s.result.reason == StopReason::MainReturned)
                rec.board_stopped(s.result, false);
            else
                rec.end(s.result.message);
            break;
        case Driver::Outcome::Stopped: rec.board_stopped(s.result); break;
        case Driver::Outcome::Reached: rec.after_run(); break;
        }
    }
    // The driver is told the outcome as it stands before the captures are closed.
    d.finish(rec.result().exit, rec.result().reason);
    return rec.finish();
}

}  // namespace kavio
