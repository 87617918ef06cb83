// Headless runs of the board: a key script of timed presses, a stop
// condition, and captures (panel screenshots at chosen times and on every new
// screen, the audio the codec played, the console text) written to a folder.
#pragma once

#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "captures.h"
#include "driver.h"
#include "film.h"
#include "shot_writer.h"
#include "files.h"
#include "keyscript.h"

namespace kavio {

struct HeadlessOptions {
    Picos end = seconds(10);              // stop at this virtual time
    std::vector<KeyAction> script;
    // The script's file: its lines that come after the end of the run's time
    // are told (none for a built-in script).
    std::string script_file;
    std::string stop_on_console;          // stop once the console shows this text (or the script's stop-on)
    bool stop_on_fatal = true;
    std::filesystem::path out_dir;        // captures go here (none when empty)
    bool shot_on_new_screen = true;
    bool write_audio = true;
    std::filesystem::path video;          // a video with sound of the run (none when empty)
    std::filesystem::path gif;            // an animated GIF of the panel (none when empty)
    bool progress = false;                // print progress lines to stderr
    // Console bytes also go here as they arrive (e.g. to the terminal).
    std::function<void(char)> echo_console;
    // Set (to the signal number) when the run is to end early, e.g. by a
    // signal handler; looked at between slices of the run.
    const volatile std::sig_atomic_t* interrupt = nullptr;
    std::function<void()> between_slices;  // called before each slice of the run (console input)
    // The board's state is written to this file when the run reaches this
    // virtual time (none when the file is empty).
    std::filesystem::path save_state;
    Picos save_state_at = kNever;
    // A state is written of this run (at its end or at save_state_at): the
    // script's keys and text still to come travel in it.
    bool state_keeps_inputs = false;
};

struct HeadlessResult {
    int exit = kExitDone;                 // the program's exit status (files.h)
    std::string reason;
    std::vector<std::filesystem::path> screenshots;
    std::vector<std::string> written;     // names of the capture files written
    std::vector<std::string> notes;       // what the user should know about them
    std::vector<std::string> films;       // the video and GIF files written
    std::optional<Picos> state_saved_at;  // when the save_state file was written
    Picos ended_at = 0;
    bool refused = false;                 // the capture folder was refused: nothing ran
};

// The plan of a run and its captures, for any front end that runs the
// board: the key script's presses go to the keypad at their virtual times,
// shots and the end are kept, new screens are looked for, and the folder is
// written at the end.
class Recorder {
public:
    // Schedules the script's key actions and takes the capture folder; a
    // folder that cannot be taken (it holds other files: bad input; it
    // cannot be made: an I/O error) is told by failed() before the run.
    Recorder(Board& board, const HeadlessOptions& opt);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    // Where the board should stop next: `want`, or earlier for a shot, a
    // look at the panel or the end.
    Picos next_stop(Picos want) const;
    // After the board ran to now: shots, new screens, the console text,
    // write errors, an interrupt and the end. True once the run is over.
    bool after_run();
    // The board stopped (a failure unless main returned): the run ends
    // there, unless the script's `restart` for this stop resets the board
    // where it stopped or, at a fatal error, its `continue` lets the board
    // run on, and then the run goes on (true). The console up to the stop
    // counts for the --stop-on text.
    bool board_stopped(const RunResult& r, bool restartable = true);
    // The front end let the board go on from its stop: reset where it
    // stopped (`reset`) or running on through its fatal error. The run,
    // ended by the stop, goes on (its captures too), and the stop is no
    // longer its result (a fatal error the board still shows at the end
    // is). False when the run was not ended by a stop.
    bool went_on(bool reset);
    // The run ends for the front end's reason.
    void end(const std::string& reason);
    // The run ends at `t` at the latest, for `reason` (a front end's own end).
    void end_at(Picos t, const std::string& reason);
    // The board's reset button pressed at `t` by the front end, made in time
    // order with the script's resets.
    void reset_at(Picos t);
    // The --stop-on text ends the run at the next multiple of `grain` at or
    // after the look that saw it (0: at that look), captures included: a
    // recorded session ends where a key script's `stop` can say.
    void set_end_grain(Picos grain) { end_grain_ = grain; }
    Picos end_time() const { return end_; }
    bool over() const { return over_; }
    // Whether captures or films are being written, which follow the run's
    // one time line.
    bool writes_time_line() const { return folder_.has_value() || !films_.empty() || !live_films_.empty(); }
    bool failed() const { return res_.exit != kExitDone; }
    const HeadlessResult& result() const { return res_; }
    // Completes console.txt and audio.wav (whatever ended the run: what was
    // captured so far is kept); the run's result.
    HeadlessResult finish();

    // Films started and stopped during the run (the window's hotkey): a
    // film begins at the next look at the panel, film_start(), which is its
    // time 0 (the writer's sound starts there too). A write error drops the
    // film with a message; the run goes on.
    Picos film_start();
    void start_film(std::unique_ptr<FilmWriter> film);
    // Ends the film at the present time and puts its file in place; its
    // name, or nothing when it was no longer running (dropped on an error).
    // Throws IoError.
    std::optional<std::string> stop_film(const FilmWriter* film);

private:
    void shoot(const std::string& name);
    void film_look();
    void listen_to_audio();
    void io_failed(const std::string& what);
    bool text_seen();
    // Tells of the script's restarts and continues before `t` not made.
    void passed(Picos t);
    // Tells of the script's lines after the end of the run's time.
    void tell_lines_after_end();

    Board& board_;
    const HeadlessOptions& opt_;
    HeadlessResult res_;
    Picos end_;
    std::string end_reason_ = "the run reached its end";
    std::vector<const KeyAction*> timed_;   // shots, in time order
    size_t next_timed_ = 0;
    // The script's resets: the board's button holds one press to come, so
    // each is given to it once the one before has been made.
    std::vector<Picos> resets_;
    size_t next_reset_ = 0;
    // The script's restarts and continues, each for the stop in the
    // microsecond before it.
    std::vector<Picos> restarts_, continues_;
    size_t next_restart_ = 0, next_continue_ = 0;
    bool ran_on_fatal_ = false;   // the board ran on through a fatal error
    bool stopped_ = false;   // over because the board stopped, at stopped_at_
    Picos stopped_at_ = 0;
    Picos end_grain_ = 0;
    std::vector<uint8_t> kept_, last_look_;
    // A look at a picture that has not changed since the last one decides
    // as that one did, once the picture has held still for a look.
    uint64_t last_version_ = ~0ull, settled_version_ = ~0ull;
    Picos next_look_;
    bool over_ = false;
    bool finished_ = false;
    std::string stop_text_;                  // --stop-on's, or the script's stop-on
    std::string tail_;                       // the console's last bytes, for it
    bool seen_ = false;
    std::optional<CaptureFolder> folder_;
    std::optional<ShotWriter> shots_;   // after the folder: done before it goes
    std::optional<ConsoleCapture> console_;
    std::optional<WavCapture> wav_;
    std::vector<std::unique_ptr<FilmWriter>> films_;
    std::vector<std::unique_ptr<FilmWriter>> live_films_;   // started during the run
    Picos next_film_look_ = 0;
    uint64_t film_version_ = ~0ull;
};

// Runs to the end of the plan; with a debugger in `driver`, as it allows.
HeadlessResult run_headless(Board& board, const HeadlessOptions& opt, Driver* driver = nullptr);

// The key script of the guided tour: every screen of the player once.
const char* tour_script();

}  // namespace kavio
