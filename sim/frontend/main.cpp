// kavio-sim: runs a Kavio firmware image on the simulated S3CEV40 board.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "board/board.h"
#include "cli_help.h"
#include "debug/gdb_server.h"
#include "files.h"
#include "frontend/console_input.h"
#include "frontend/driver.h"
#include "frontend/headless.h"
#include "frontend/keyscript.h"
#include "frontend/media_loader.h"
#include "frontend/window.h"

#include <unistd.h>

using namespace kavio;

namespace {

// Handed to use_kavio_conventions as text, so it has to be changed together with the return
// statements in main. 130 and 143 come from kExitInterrupted plus the signal's number, 2 for
// SIGINT and 15 for SIGTERM.
const char kExitStatuses[] =
    "  0        the run reached its end: its time, a 'stop' of the key script, the --stop-on text, main returned, "
    "or the debugger ended it\n"
    "  1        the board stopped on a fault or a fatal error (the reason is printed); the run ended before "
    "--save-state-at\n"
    "  2        bad input or usage (an option, image, media set or key script; a capture folder holding other "
    "files; a port in use; no display for --window)\n"
    "  3        the --stop-on text never appeared\n"
    "  4        an I/O error: a capture could not be written (the file is named; nothing half-written is left)\n"
    "  130/143  interrupted by Ctrl-C or SIGTERM; the captures so far are complete";

// The longest run: the board's clock counts picoseconds in 64 bits (about
// 213 days); this leaves room for the run's last slices.
constexpr double kMaxRunSeconds = 18'000'000;

// Written by the handler and read by the run loops, which get its address or test it directly;
// volatile sig_atomic_t is the type a handler may set. 0 means no signal yet, otherwise it is the
// signal's number.
volatile std::sig_atomic_t g_signal = 0;
timespec g_first_signal{};

// The first Ctrl-C or SIGTERM ends the run between two slices, so that its
// captures are completed. The same signal again at once (a terminal or
// `timeout` sends it to the whole process group too) changes nothing; one a
// second later, from a user tired of waiting, ends the program there.
void on_signal(int sig)
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (!g_signal) {
        // The time is stored before the number, so a nonzero g_signal means that g_first_signal
        // holds a real time.
        g_first_signal = now;
        g_signal = sig;
        return;
    }
    // Compares whole-second fields, so the wait needed is between just over 1 s and 2 s: from 10.9
    // to 12.0 the difference is 2, from 10.0 to 11.9 it is 1.
    if (now.tv_sec - g_first_signal.tv_sec >= 2) {
        kavio::remove_temporaries_now();
        // _exit skips atexit handlers and destructors, which must not run inside a signal handler;
        // the temporary files are therefore removed by an explicit call first.
        _exit(kExitInterrupted + sig);
    }
}

// Called after the window branch of main has returned, so these handlers belong to the runs
// without a window.
void catch_interrupts()
{
    // sa_flags stays 0, without SA_RESTART: a blocking call that a signal interrupts may return
    // with EINTR instead of being restarted.
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// Parses --time (and --history, --save-state-at): a finite number of
// seconds, more than 0, that the clock can hold.
std::optional<std::string> parse_seconds(const std::string& text, double& out, const std::string& option = "-t")
{
    // Gives back a message on failure and nullopt on success; out is written on success alone, so
    // the caller's default survives an error. The option's name goes into the message, since
    // several options share this check.
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    const std::string what = option + " " + text;
    if (text.empty() || end != text.c_str() + text.size())
        return what + ": not a number of seconds (e.g. " + option + " 30 or " + option + " 2.5)";
    // ERANGE covers both ends: 1e999 comes back infinite and is refused here, 1e-999 comes back as
    // 0 and is left to the next check. NaN compares unequal to 0 and is refused here too.
    if (!std::isfinite(v) || errno == ERANGE) {
        if (v != 0 || std::isnan(v)) return what + ": not a finite number of seconds";
    }
    if (!(v > 0)) return what + ": the time must be more than 0 s";
    if (v > kMaxRunSeconds) return what + ": longer than the board's clock can count (at most 18000000 s, about 208 days)";
    out = v;
    return std::nullopt;
}

Picos to_picos(double s) { return Picos(std::llround(s * 1e6)) * 1'000'000ull; }

void fail(const std::string& msg) { std::fprintf(stderr, "kavio-sim: %s\n", msg.c_str()); }

}  // namespace

// Leads from the command line to one of four runs: the window, run_headless, the terminal console
// or the plain loop at the end. Options are checked first, then the board is loaded, then the
// debugger is set up and the end time worked out, so most mistakes are told before any virtual
// time passes. The callbacks capture locals by reference and the server, driver and recorder refer
// to the board, so the order of declarations matters: what is declared later is destroyed first.
int main(int argc, char** argv)
{
    // Before any file is opened: a closed standard input would otherwise be
    // the first file opened.
    const StdinKind stdin_is = stdin_kind();
    CLI::App app{"Runs a Kavio firmware image on the simulated S3CEV40 board (S3C44B0X, 320x240 LCD, keypad, "
                 "UDA1341TS codec, UART console).",
                 "kavio-sim"};
    app.footer("Examples:\n"
               "  kavio-sim --window                         the player in a window, default media\n"
               "  kavio-sim --tour --out tour                a headless tour of every screen into tour/\n"
               "  kavio-sim --keys my.keys --out run -t 30   a key script, captures in run/\n"
               "  kavio-sim image.elf --no-media -t 2        another image, console only\n"
               "  kavio-sim --gdb 3333                       wait for gdb-multiarch on 127.0.0.1:3333");
    std::string image = KAVIO_DEFAULT_IMAGE;
    // Kept as text, with the default 5 too, so that parse_seconds makes the messages; whether -t
    // was given at all is asked of app.count later.
    std::string time_text = "5";
    unsigned cpi = BoardConfig{}.cycles_per_insn;
    bool quiet = false, verbose = false, no_skip = false;
    // -1 means no debugger. 0 cannot serve for that, since it asks for a free port.
    int gdb_port = -1;
    std::string gdb_bind = "127.0.0.1";
    bool window = false;
    int scale = WindowOptions{}.scale;
    app.add_option("image", image, "Firmware image (ARM ELF) to load; default: the built player")->capture_default_str();
    app.add_option("-t,--time", time_text,
                   "Virtual seconds to run before stopping (default 5; the tour: 120; the window, the terminal "
                   "console and --gdb: until they are ended)")
        ->type_name("SECONDS");
    app.add_option("--cpi", cpi,
                   "Time every instruction at this many CPU cycles, 1 to 16 (the simple model), instead of the "
                   "ARM7TDMI's cycle counts with the board's memory timing (the default)")
        ->check(CLI::Range(1u, 16u));
    app.add_flag("--no-skip", no_skip,
                 "Emulate every pass of idle and delay loops instead of jumping over them: slower, with every "
                 "result the same (screens, audio, console and their timing)");
    app.add_flag("-q,--quiet", quiet, "Do not copy the board's console to standard output");
    app.add_flag("-v,--verbose", verbose,
                 "Print the simulator's reports (guest errors, features not modelled); a report repeated at the "
                 "same place is printed once and counted");
    bool strict_align = false;
    app.add_flag("--strict-align", strict_align,
                 "Stop with a fault at the first unaligned data access, instead of doing it as the ARM7TDMI does "
                 "(LDR rotates the aligned word, STR, LDRH and STRH ignore the low address bits)");
    app.add_option("--gdb", gdb_port,
                   "After loading, wait for a debugger (gdb-multiarch: target remote HOST:PORT) on this TCP port, "
                   "0 to 65535, and let it control the run; 0 picks a free port. Key scripts, --time, --stop-on, "
                   "--out and the window work as without it ('monitor help' in gdb lists the board's commands); "
                   "after it detaches the run goes on")
        ->type_name("PORT")
        ->check(CLI::Range(0, 65535));
    app.add_option("--gdb-bind", gdb_bind, "IPv4 address (or host name) to listen on for the debugger")
        ->type_name("ADDR")
        ->capture_default_str();
    // Text rather than a number because 0 has a meaning here, while parse_seconds refuses it.
    std::string history_text = "60";
    app.add_option("--history", history_text,
                   "With --gdb: virtual seconds of the run kept for reverse execution (gdb's reverse-stepi, "
                   "reverse-step, reverse-next, reverse-continue, reverse-finish), from the debugger's attaching on; "
                   "0 turns it off")
        ->type_name("SECONDS")
        ->capture_default_str();
    app.add_flag("-w,--window", window,
                 "Show the board in a window, paced to the wall clock, until it is closed (or until --time, when "
                 "given, or where the board stops then). Keys 0-9 and A-F (or clicks) press the board's keys; P or Space pauses, N then runs one "
                 "frame; Tab held or G fast-forwards; R resets the board; M mutes; F11 full screen; F3 the console "
                 "strip; F2 (or the CONSOLE toggle) types on the console instead; S or F12 saves "
                 "kavio-screenshot-NNN.png; V starts and stops a video with sound (kavio-video-NNN.mp4), I an "
                 "animated GIF (kavio-gif-NNN.gif), both in --screenshot-dir; F5 saves the board's state into "
                 "kavio-quick.state there, F9 loads it back; Escape quits (--keymap changes them)");
    app.add_option("--scale", scale, "Initial zoom of the window, 1 to 16")->capture_default_str()->check(CLI::Range(1, 16));
    std::string keymap_file, shot_dir = ".", console_where = "terminal";
    bool fast = false;
    app.add_option("--keymap", keymap_file,
                   "Window key bindings to change, from a file of lines 'ACTION = KEY, KEY' or 'key L = KEY' (SDL key "
                   "names; --keymap-help shows the defaults)");
    bool keymap_help = false;
    app.add_flag("--keymap-help", keymap_help, "Print the window's default key bindings in the --keymap form and exit");
    app.add_option("--screenshot-dir", shot_dir,
                   "Folder for the window's screenshots (S, F12), films (V, I) and quick-save state (F5, F9), and the "
                   "debugger's 'monitor screenshot'")
        ->capture_default_str();
    std::string state_dir;
    app.add_option("--state-dir", state_dir,
                   "Folder for the debugger's 'monitor savestate NAME' and 'monitor loadstate NAME' (plain file "
                   "names in it only; without it they are refused) and the window's quick-save state (F5, F9; "
                   "default: --screenshot-dir)")
        ->type_name("DIR");
    app.add_flag("--fast", fast, "Start the window fast-forwarded (G toggles, Tab held): as fast as the host allows, "
                                 "audio skipped");
    app.add_option("--console", console_where,
                   "Where the window shows the board's console: 'terminal' (standard output) or 'window' (a strip "
                   "below the board, F3 toggles)")
        ->capture_default_str()
        ->check(CLI::IsMember({"terminal", "window"}));
    std::string media_dir = default_media_dir().string();
    bool no_media = false, tour = false, headless = false;
    std::string keys_file, out_dir, stop_on;
    app.add_option("-m,--media", media_dir, "Media set folder (manifest.txt and the assets) to place in SDRAM")
        ->capture_default_str();
    app.add_flag("--no-media", no_media, "Place no media (for images that do not use them)");
    app.add_option("-k,--keys", keys_file,
                   "Key script of timed presses (in a window: a demo). One action a line, '#' starts a comment:\n"
                   "  3.5 tap 1        press key 1 at 3.5 s for 0.15 s (tap KEY [SECONDS])\n"
                   "  +1  tap C 0.3    1 s after the previous line, hold C for 0.3 s\n"
                   "  +2  press 2 / +1 release 2 / +0.5 shot menu.png / +1 reset / +1 stop\n"
                   "  +1  type \"root\\r\"  type on the console (escapes \\r \\n \\t \\xNN \\\" \\\\)\n"
                   "  +1  restart      a board that stopped (a fault,\n"
                   "                   main returned) in the microsecond\n"
                   "                   before is reset there, the run goes on\n"
                   "  +1  continue     the same at a fatal error: it runs on\n"
                   "  0   stop-on \"ready\"  the run's --stop-on text, written in the script")
        ->type_name("FILE");
    app.add_flag("--tour", tour, "Headless tour of every screen of the player (the built-in key script)");
    app.add_option("-o,--out", out_dir,
                   "Folder for the run's captures: a PNG of every new screen and of each 'shot', the audio "
                   "as audio.wav, the console as console.txt. A new or empty folder, or one holding only an "
                   "earlier run's captures (which are removed first)")
        ->type_name("DIR");
    std::string video_file, gif_file;
    app.add_option("--video", video_file,
                   "Write a video with sound of the run: the panel (H.264) at the times it changed, looked at every "
                   "20 ms of virtual time, and the codec's audio (AAC, 48 kHz) on the same time line; the container "
                   "follows the name (.mp4, .mov or .mkv)")
        ->type_name("FILE");
    app.add_option("--gif", gif_file,
                   "Write an animated GIF of the panel: its 16 grey levels as the palette, a frame at every change "
                   "(looked at every 20 ms), delays adding up to the run's length")
        ->type_name("FILE");
    std::string record_file;
    app.add_option("--record", record_file,
                   "Keep the window session's inputs as a key script: every press and release of a board key and "
                   "every byte typed on the console at its virtual time, and a stop at the end (the --stop-on text "
                   "first). --keys FILE replays it headless with the same screens, audio, console and exit status. An "
                   "existing FILE is replaced only when it is such a recorded session")
        ->type_name("FILE");
    app.add_option("--stop-on", stop_on, "Stop the run once the console shows this text (exit 3 if it never does)")
        ->type_name("TEXT");
    app.add_flag("--headless", headless, "Run without a window even when a display is available");
    std::string console_in, console_line = "115200,8N1";
    app.add_option("--console-in", console_in,
                   "File of bytes to type on the board's console, sent from the moment UART0's receiver is on "
                   "(as piped standard input is)")
        ->type_name("FILE");
    app.add_option("--console-line", console_line,
                   "Rate and frame of the console terminal, as RATE,FRAME (9600,7E1; either part alone keeps the "
                   "other's default); UART0 set otherwise gives garbled or missing bytes")
        ->type_name("RATE,FRAME")
        ->capture_default_str()
        ->check([](const std::string& s) {
            // CLI11 takes an empty string as valid and any other as the error message. The same
            // parser runs again when cfg is filled, and by then the text has passed it once.
            try {
                parse_serial_format(s);
                return std::string();
            } catch (const std::invalid_argument& e) {
                return std::string(e.what());
            }
        });
    bool sdram_garbage = false;
    app.add_flag("--sdram-garbage", sdram_garbage,
                 "Power SDRAM up holding garbage (the same every run) instead of zeros, and load only what the "
                 "image file holds, as a debugger's 'load' does: shows an image that relies on unloaded memory "
                 "being zero");
    std::string save_state_file, save_state_at_text, load_state_file;
    app.add_option("--save-state", save_state_file,
                   "Write the whole board's state (CPU, memory, devices, pending events and inputs, virtual time) "
                   "to this file when the run ends, or at --save-state-at; --load-state continues from it")
        ->type_name("FILE");
    app.add_option("--save-state-at", save_state_at_text,
                   "Write the --save-state file when the run reaches this virtual time instead of at its end")
        ->type_name("SECONDS");
    app.add_option("--load-state", load_state_file,
                   "Start from a state written by --save-state (with the same image, media and --cpi, "
                   "--strict-align and --sdram-garbage): the run goes on from its virtual time, and the captures "
                   "start there. -t is then the virtual time the run ends at (default: 5 s after the state's)")
        ->type_name("FILE");
    use_kavio_conventions(app, "kavio-sim", kExitStatuses);
    if (int status = parse_command_line(app, "kavio-sim", argc, argv); status >= 0) return status;

    double run_seconds = 5.0;
    if (auto err = parse_seconds(time_text, run_seconds)) {
        fail(*err);
        return kExitBadInput;
    }
    // Tells a given '-t 5' from the default 5. A window or a terminal console ends by time just
    // when -t was given; the default is for the other runs.
    const bool timed = app.count("--time") > 0;
    double history_seconds = 0;
    // 0 (or 0.0) turns the history off; other values are times as -t takes them.
    char* history_end = nullptr;
    // strtod gives 0 for text that is no number as well, so the whole text must have been read:
    // '0.0' turns the history off, while 'abc' leaves history_end at the 'a' and goes on to
    // parse_seconds, which refuses it.
    const bool history_off = std::strtod(history_text.c_str(), &history_end) == 0 && !history_text.empty() &&
                             *history_end == '\0';
    if (!history_off) {
        if (auto err = parse_seconds(history_text, history_seconds, "--history")) {
            fail(*err);
            return kExitBadInput;
        }
    }

    // Combinations that cannot mean anything are refused rather than one
    // option silently winning.
    auto refuse = [](const std::string& why) {
        fail(why);
        return kExitBadInput;
    };
    // Comes before the checks below, so it works beside options they would refuse. The text is
    // valid --keymap input, so saved output can serve as a starting file.
    if (keymap_help) {
        std::fputs(KeyMap::default_text(), stdout);
        return kExitDone;
    }
    if (window && headless) return refuse("--window and --headless exclude each other");
    if (!window) {
        // Options of the window alone would be ignored without it.
        for (const char* opt : {"--keymap", "--fast", "--console", "--scale", "--record"})
            if (app.count(opt)) return refuse(std::string(opt) + " is an option of the window: add --window");
    }
    {
        // The error_code overload gives false on a failure instead of throwing, so a path that
        // cannot be looked up is refused like a missing one. The default '.' goes through the
        // check too.
        std::error_code ec;
        if (!std::filesystem::is_directory(shot_dir, ec))
            return refuse("--screenshot-dir " + shot_dir + ": no such folder");
        if (!state_dir.empty() && !std::filesystem::is_directory(state_dir, ec))
            return refuse("--state-dir " + state_dir + ": no such folder");
    }
    if (!video_file.empty() && video_file == gif_file) return refuse("--video and --gif name the same file");
    if (app.count("--history") && gdb_port < 0) return refuse("--history is an option of the debugger: add --gdb PORT");
    if (tour && !keys_file.empty()) return refuse("--tour and --keys each give a key script; give one of them");
    if (no_media && app.count("--media")) return refuse("--media and --no-media exclude each other");
    // An empty stop_on stands for 'no text' from here on, so an empty one given by the user would
    // otherwise be ignored without a word.
    if (app.count("--stop-on") && stop_on.empty()) return refuse("--stop-on: the text is empty");
    double save_at_seconds = 0;
    const bool save_at = !save_state_at_text.empty();
    if (save_at) {
        if (save_state_file.empty()) return refuse("--save-state-at needs --save-state FILE to write the state into");
        if (auto err = parse_seconds(save_state_at_text, save_at_seconds, "--save-state-at")) return refuse(*err);
    }
    if (!save_state_file.empty()) {
        // Told now rather than when the run has ended: another file is never
        // replaced by a state, and a place that cannot be written would lose it.
        if (auto why = BoardState::not_replaceable(save_state_file))
            return refuse(save_state_file + " is not replaced: " + *why + " (move it away or choose another name)");
        // A trial: a new file is started at that place and dropped again, so a folder that cannot
        // be written shows up before the run. It ends with the I/O status rather than the
        // bad-input one.
        try {
            NewFile(save_state_file).discard();
        } catch (const IoError& e) {
            fail(e.what());
            return kExitIoError;
        }
    }

    BoardConfig cfg;
    cfg.cycles_per_insn = cpi;
    cfg.echo_reports = verbose;
    cfg.strict_alignment = strict_align;
    cfg.console_line = parse_serial_format(console_line);
    cfg.idle_skip = !no_skip;
    cfg.sdram_garbage = sdram_garbage;
    Board board(cfg);
    std::vector<KeyAction> script;
    // A recorded session types its prepared console input itself (RecordedInput).
    const bool record_input = window && !record_file.empty();
    std::string console_file_bytes;
    try {
        // Image and media go in before the state, which is loaded on top of them; typed input
        // comes after all three. Any standard exception in this block, a bad script's too, ends
        // with the bad-input status before the run starts.
        board.load(image);
        if (!console_in.empty()) console_file_bytes = read_console_file(console_in);
        if (!no_media) load_media(board, media_dir);
        // The state holds the console's input queue: file input comes after it.
        if (!load_state_file.empty()) board.load_state(load_state_file);
        if (!record_input) board.type_when_listening(console_file_bytes);
        // --tour with --keys was refused above, so at most one of these two lines fills script.
        if (tour) script = parse_key_script(tour_script());
        if (!keys_file.empty()) script = load_key_script(keys_file);
    } catch (const std::exception& e) {
        fail(e.what());
        return kExitBadInput;
    }
    // A script's stop-on is its run's --stop-on; given both, they agree.
    for (const KeyAction& a : script)
        if (a.kind == KeyAction::Kind::StopOn) {
            // The parser lets one stop-on through per script, so there is one text to compare with
            // the option. After this stop_on holds the script's text, and the runs below need not
            // know where it came from.
            if (!stop_on.empty() && stop_on != a.text)
                return refuse("--stop-on \"" + stop_on + "\": " + keys_file + " line " + std::to_string(a.line) +
                              " stops on \"" + shown(a.text) + "\" instead; give one of them");
            stop_on = a.text;
        }
    // Checked now, since a shot coming due in the middle of a run would have no folder to go to.
    if (out_dir.empty())
        for (const KeyAction& a : script)
            if (a.kind == KeyAction::Kind::Shot)
                return refuse(keys_file + ": line " + std::to_string(a.line) + ": shot " + a.file +
                              " needs --out DIR to be written into");

    // The console goes to standard output as it arrives; the board keeps only
    // its last part, so that a guest printing for ever costs no memory.
    auto echo = [quiet](char c) {
        if (quiet) return;
        std::fputc(c, stdout);
        // Flushing at line ends shows each line as it comes even when standard output is a pipe,
        // which stdio would otherwise buffer in blocks.
        if (c == '\n') std::fflush(stdout);
    };
    // Piped standard input is typed on the console as it comes; a terminal
    // is the console itself in a plain run.
    std::optional<StreamInput> stream;
    // 0 is the descriptor of standard input. Without piped input stream stays empty and feed_input
    // does nothing.
    if (stdin_is == StdinKind::Stream) stream.emplace(0);
    // Replaced in the window branch when a session is recorded. The debugger's slice callback
    // captures this variable by reference and calls whatever it holds then; ho.between_slices and
    // wo.console_input hold copies, so wo.console_input has to be set again there.
    std::function<void()> feed_input = [&] {
        if (stream) feed_stream(*stream, board);
    };
    std::unique_ptr<GdbServer> server;
    Recorder* window_recorder = nullptr;   // the window's, once it is there
    if (gdb_port >= 0) {
        try {
            server = std::make_unique<GdbServer>(board, gdb_bind, uint16_t(gdb_port));
        } catch (const std::runtime_error& e) {
            return refuse(e.what());
        }
        // With --gdb 0 this line is where the user learns which port was picked, hence
        // server->port() and not gdb_port.
        std::fprintf(stderr, "kavio-sim: waiting for a debugger on %s:%u\n", gdb_bind.c_str(), server->port());
        server->set_screenshot_dir(shot_dir);
        server->set_history(to_picos(history_seconds));
        server->set_state_dir(state_dir);
        // Captures, films and a recorded session follow one time line.
        server->set_load_guard([&]() -> std::string {
            if (!record_file.empty()) return "a recorded session (--record) follows one time line";
            // In a window films start and stop by key, so the recorder is asked about the present
            // moment; without one, the output options settle it for the whole run. An empty string
            // allows the load.
            if (window_recorder ? window_recorder->writes_time_line()
                                : !out_dir.empty() || !video_file.empty() || !gif_file.empty())
                return "captures or films being written follow one time line";
            return "";
        });
        server->on_slice([&, window] {
            feed_input();
            // echo flushes at newlines alone, so this brings out a prompt such as 'login: ' that
            // has none.
            if (!window) std::fflush(stdout);
        });
    }
    Driver driver(board, server.get());
    // The state goes to its file when the run has ended (whatever ended it),
    // or was written at --save-state-at by the run's recorder.
    auto finish_state = [&](int code, std::optional<Picos> saved_at) {
        // A firmware that misuses the chip often shows nothing else (a UART
        // left without its clock prints nothing): say that there is more.
        if (!verbose) {
            size_t guest_errors = 0;
            for (const Report& r : board.diag().reports()) guest_errors += r.severity == Severity::GuestError;
            if (guest_errors)
                std::fprintf(stderr, "kavio-sim: the board reported %zu guest error%s (the chip used in a way it "
                                     "does not work); -v shows %s\n",
                             guest_errors, guest_errors == 1 ? "" : "s", guest_errors == 1 ? "it" : "them");
        }
        if (save_state_file.empty()) return code;
        // An empty saved_at means the run ended before the asked time. A status of kExitDone then
        // becomes a failure, since the file the user asked for was not written; another status is
        // kept, because it tells the earlier cause.
        if (save_at && !saved_at) {
            fail("no state written in " + save_state_file + ": the run ended at " +
                 std::to_string(to_seconds(board.now())) + " s, before --save-state-at " + save_state_at_text);
            return code == kExitDone ? int(kExitFailed) : code;
        }
        if (!save_at) {
            try {
                board.save_state(save_state_file);
            } catch (const std::exception& e) {
                fail(e.what());
                return code == kExitDone ? int(kExitIoError) : code;
            }
            saved_at = board.now();
        }
        std::fprintf(stderr, "kavio-sim: the state at %.6f s is in %s (kavio-sim --load-state %s goes on from it)\n",
                     to_seconds(*saved_at), save_state_file.c_str(), save_state_file.c_str());
        return code;
    };

    HeadlessOptions ho;
    ho.script = std::move(script);
    ho.script_file = keys_file;
    // Times are the board's virtual time: a loaded state's run goes on from
    // its time, 5 s more unless -t says when it ends.
    const Picos start = board.now();
    // -t and the tour's 120 s are absolute virtual times, while the default 5 s counts from the
    // start. With a state loaded at 12 s, no option ends at 17 s, -t 20 ends at 20 s, and -t 10 is
    // refused by the next check.
    ho.end = (tour && !timed) ? seconds(120) : timed ? to_picos(run_seconds) : start + to_picos(run_seconds);
    if (ho.end <= start) {
        char at[48];
        std::snprintf(at, sizeof at, "%.6f", to_seconds(start));
        return refuse((timed ? "-t " + time_text : std::string("the tour's end")) + ": the state " + load_state_file +
                      " is at " + at + " s already; the run ends at a later virtual time");
    }
    if (save_at) {
        ho.save_state = save_state_file;
        ho.save_state_at = to_picos(save_at_seconds);
        // The end is compared just for -t and --tour, where it is fixed; otherwise it may still
        // move below, to kNever or to the script's stop. A time that then turns out too late is
        // reported by finish_state.
        if (ho.save_state_at < start || (ho.save_state_at > ho.end && (timed || tour)))
            return refuse("--save-state-at " + save_state_at_text + ": outside the run, which goes from " +
                          std::to_string(to_seconds(start)) + " s to " + std::to_string(to_seconds(ho.end)) + " s");
    }
    // A debugged run lasts, as a board does, until the debugger ends it
    // (kill, monitor quit) unless told when it ends.
    if (server && !timed && !tour) ho.end = kNever;
    // A script that ends itself (a recorded session) runs to its stop.
    if (!timed && !tour)
        for (const KeyAction& a : ho.script)
            if (a.kind == KeyAction::Kind::Stop) ho.end = std::max(ho.end, a.at);
    ho.out_dir = out_dir;
    ho.video = video_file;
    ho.gif = gif_file;
    ho.stop_on_console = stop_on;
    ho.state_keeps_inputs = !save_state_file.empty();
    // Progress is shown when standard error is a terminal, so a log file is not filled with it.
    ho.progress = isatty(2);
    ho.between_slices = feed_input;
    auto summary = [&](const HeadlessResult& hr) {
        // Brings out the console text still buffered, so that it comes before the summary when
        // both go to the same place.
        std::fflush(stdout);
        std::fprintf(stderr, "\nkavio-sim: %s at %.3f s of virtual time", hr.reason.c_str(), to_seconds(hr.ended_at));
        if (!out_dir.empty()) {
            // Only what was written: no audio.wav when the codec played nothing.
            std::vector<std::string> items;
            size_t shots = hr.screenshots.size();
            if (shots) items.push_back(std::to_string(shots) + (shots == 1 ? " screenshot" : " screenshots"));
            for (const char* f : {"audio.wav", "console.txt"})
                if (std::find(hr.written.begin(), hr.written.end(), f) != hr.written.end()) items.push_back(f);
            std::string files;
            // Joins with commas and a last 'and': three items give '2 screenshots, audio.wav and
            // console.txt', two give '1 screenshot and console.txt'.
            for (size_t i = 0; i < items.size(); i++)
                files += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
            if (files.empty())
                std::fprintf(stderr, "; nothing written in %s", out_dir.c_str());
            else
                std::fprintf(stderr, "; %s in %s", files.c_str(), out_dir.c_str());
        }
        for (const std::string& f : hr.films) std::fprintf(stderr, "; %s written", f.c_str());
        std::fprintf(stderr, "\n");
        for (const std::string& n : hr.notes) fail(n);
    };

    if (window) {
        WindowOptions wo;
        wo.scale = scale;
        wo.screenshot_dir = shot_dir;
        // The window falls back to the screenshot folder, while the debugger's server was given
        // state_dir as it is, empty included.
        wo.state_dir = state_dir.empty() ? shot_dir : state_dir;
        wo.fast = fast;
        wo.console_strip = console_where == "window";
        // The console goes to one place: with the strip chosen, standard output gets no echo.
        wo.echo_console = !quiet && !wo.console_strip;
        try {
            // The file is laid over the default bindings, so it needs to name just what it
            // changes.
            if (!keymap_file.empty()) wo.keys.load(keymap_file);
        } catch (const std::exception& e) {
            return refuse(e.what());
        }
        wo.console_shown = board.console().size();
        wo.driver = &driver;
        wo.console_input = feed_input;
        // In a window the run lasts until it is closed, unless told otherwise.
        if (!timed && !tour) ho.end = kNever;
        // A recorded session ends at a time its stop can state.
        if (!record_file.empty() && ho.end != kNever) ho.end = SessionRecord::stop_time(ho.end);
        // A tour in a window has ho.end at 120 s, but that bound is not passed on to the window
        // itself, which gets an end from -t alone.
        wo.end = timed ? ho.end : kNever;
        std::unique_ptr<Recorder> rec;
        // Always there: the film key starts videos through it.
        const bool planned =
            !ho.script.empty() || !out_dir.empty() || !stop_on.empty() || !video_file.empty() || !gif_file.empty();
        {
            ho.progress = false;
            rec = std::make_unique<Recorder>(board, ho);
            // A recorder that could not start carries the reason and the exit status in its
            // result.
            if (rec->failed()) {
                fail(rec->result().reason);
                return rec->result().exit;
            }
            wo.recorder = rec.get();
            window_recorder = rec.get();
        }
        std::optional<SessionRecord> record;
        std::optional<RecordedInput> recorded_input;
        if (!record_file.empty()) {
            if (auto why = SessionRecord::not_replaceable(record_file))
                return refuse(record_file + " is not replaced: " + *why + " (move it away or choose another name)");
            try {
                record.emplace(record_file);
            } catch (const IoError& e) {
                fail(e.what());
                return kExitIoError;
            }
            // The script's actions and the stop text go into the record before the session runs,
            // so a replay needs neither the old script nor --stop-on beside it.
            for (const KeyAction& a : ho.script) record->script(a);
            if (!stop_on.empty()) record->stop_on(stop_on);
            wo.record = &*record;
            // Piped and file input is typed as the session's own, so that it is recorded.
            recorded_input.emplace(board, *record);
            // File bytes go first, ahead of piped ones, as in an unrecorded run. They were held
            // back from type_when_listening above for this.
            recorded_input->add(console_file_bytes);
            feed_input = [&] {
                if (stream && !stream->ended()) {
                    // Counts the bytes queued at the terminal and those still held for recording,
                    // and takes from the pipe at most what fits under kConsoleBacklog. The
                    // comparison comes before the subtraction, which would wrap for a larger
                    // pending. With 100 bytes waiting, up to kConsoleBacklog - 100 are taken.
                    size_t pending = board.console_terminal().pending() + recorded_input->held();
                    if (pending < kConsoleBacklog) recorded_input->add(stream->take(kConsoleBacklog - pending));
                }
                // Called after the pipe has ended too, since bytes may still be held.
                recorded_input->feed();
            };
            wo.console_input = feed_input;
        }
        int code = run_window(board, wo);
        if (code == kExitBadInput && !board.now()) return code;   // no window could be opened
        std::string why = board.now() >= wo.end ? "the run reached its end" : "the window was closed";
        std::optional<Picos> saved_at;
        if (rec) {
            // The recorder is told why the window ended, and its result then has the last word:
            // hr.reason replaces why, and a status other than kExitDone replaces code.
            rec->end(why);
            HeadlessResult hr = rec->finish();
            saved_at = hr.state_saved_at;
            // A session with no output, script or stop text asked for ends without a summary,
            // unless a film was made by key.
            if (planned || !hr.films.empty()) summary(hr);
            why = hr.reason;
            if (hr.exit != kExitDone) code = hr.exit;
        }
        if (record) {
            try {
                record->finish(board.now());
                // A session that started from a state replays from it.
                const std::string from = load_state_file.empty() ? "" : "--load-state " + load_state_file + " ";
                std::fprintf(stderr, "kavio-sim: the session's %zu inputs are in %s (replay: kavio-sim %s--keys %s)\n",
                             record->inputs(), record_file.c_str(), from.c_str(), record_file.c_str());
            } catch (const IoError& e) {
                fail(e.what());
                // An earlier failure keeps its status; the I/O error replaces success alone.
                if (code == kExitDone) code = kExitIoError;
            }
        }
        // The driver gets the status of the run itself; finish_state comes after it and may still
        // turn success into a failure if the state could not be written.
        driver.finish(code, why);
        return finish_state(code, saved_at);
    }

    board.set_console_keep(64 << 10);
    catch_interrupts();
    // Whatever needs captures, a script, a stop text, a debugger or a state at a set time goes
    // through run_headless. --save-state alone does not: finish_state writes it at the end of the
    // simpler runs below too.
    if (tour || !keys_file.empty() || !out_dir.empty() || !stop_on.empty() || !video_file.empty() || !gif_file.empty() ||
        headless || server || save_at) {
        ho.echo_console = echo;
        ho.interrupt = &g_signal;
        // The audio goes to audio.wav or the film as it plays, not into
        // memory: nothing here reads it back.
        board.audio_out().set_keep(false);
        HeadlessResult hr = run_headless(board, ho, &driver);
        // A refused run has no summary and does not reach finish_state, so no state file is
        // written for it.
        if (hr.refused) {
            fail(hr.reason);
            return hr.exit;
        }
        summary(hr);
        return finish_state(hr.exit, hr.state_saved_at);
    }
    board.on_console(echo);
    Picos end = ho.end;
    // Both ends must be terminals: with output sent to a file, the run goes to the timed loop
    // below and stops after 5 s by default.
    if (stdin_is == StdinKind::Terminal && isatty(1)) {
        TerminalRunOptions to;
        to.end = timed ? end : kNever;
        to.interrupt = &g_signal;
        int code = run_terminal_console(board, to);
        board.on_console(nullptr);
        return finish_state(code, std::nullopt);
    }
    RunResult r{StopReason::TimeReached, ""};
    while (board.now() < end) {
        feed_input();
        // Runs in slices of at most 20 ms of virtual time, so piped input and signals are looked
        // at between them. min cuts the last one short: at 4.99 s of a 5 s run the slice asked for
        // is 10 ms, not 20.
        r = board.run_until(std::min(end, board.now() + ms(20)));
        if (r.reason != StopReason::TimeReached) break;
        if (g_signal) break;
    }
    // A firmware that returns from main may leave characters on their way out; they are drained
    // while echo is still attached.
    if (r.reason == StopReason::MainReturned) board.drain_console();
    board.on_console(nullptr);
    std::fflush(stdout);
    // Looked at before r.reason, which can still say TimeReached when a signal ended the loop and
    // would then give success.
    if (g_signal) {
        std::fprintf(stderr, "\nkavio-sim: interrupted by %s at %.6f s\n", g_signal == SIGINT ? "Ctrl-C (SIGINT)" : "SIGTERM",
                     to_seconds(board.now()));
        return finish_state(kExitInterrupted + g_signal, std::nullopt);
    }
    if (r.reason == StopReason::TimeReached) return finish_state(kExitDone, std::nullopt);
    std::fprintf(stderr, "\nkavio-sim: stopped at %.6f s: %s\n", to_seconds(board.now()),
                 r.message.empty() ? stop_reason_name(r.reason) : r.message.c_str());
    // main returning is a normal end; any other reason left at this point, such as a fault, is a
    // failure.
    return finish_state(r.reason == StopReason::MainReturned ? kExitDone : kExitFailed, std::nullopt);
}
