// The interactive front end: an SDL2 window showing the board's face (the
// panel, the 4x4 keypad, the two LEDs, the 7-segment display and a status
// line), taking the board's keys from the computer's keyboard and the mouse,
// playing what the codec plays, and pacing virtual time to the wall clock.
//
// The face is drawn in software at zoom 1 (a Frame) and shown at the largest
// whole zoom the window fits, centred, so every panel pixel is a square of
// equal size.
//
// Keys (KeyMap, changeable by a file): 0-9 and A-F (main keys or numeric
// keypad) hold the board's keys as long as they are held, as does the left
// mouse button on a drawn key; P or Space pauses and resumes, N then runs one
// frame; Tab held or G fast-forwards (audio skipped); R resets the board; M
// mutes; F11 toggles full screen; S or F12 saves kavio-screenshot-NNN.png
// (the first free number); V starts and stops a video with sound
// (kavio-video-NNN.mp4), I an animated GIF of the panel (kavio-gif-NNN.gif);
// F5 saves the board's state into kavio-quick.state and F9 loads it back;
// Escape or closing the window quits.
// F2 or a click on the CONSOLE toggle gives the keyboard to the console:
// what is typed goes to UART0 as a terminal sends it (Enter as CR,
// Backspace as BS, Ctrl+letter as its control code) until F2, Escape or
// another click gives it back to the keypad; F12 still saves a screenshot.
//
// With a sound card, virtual time follows the sound device's clock while the
// codec plays (the queue of samples is kept near a set level), so the device
// never runs dry; otherwise it follows the wall clock.
#pragma once

#include <SDL.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "driver.h"
#include "headless.h"
#include "keymap.h"
#include "session_record.h"

namespace kavio {

struct WindowOptions {
    int scale = 2;                        // initial zoom of the face
    bool audio = true;                    // play the codec's output
    bool echo_console = true;             // copy the board's console to stdout
    size_t console_shown = 0;             // console bytes printed before the window opened
    std::filesystem::path screenshot_dir = ".";
    std::filesystem::path state_dir = ".";   // the quick-save state's folder
    Picos end = kNever;                   // close once virtual time reaches this
    Driver* driver = nullptr;             // runs the board (through a debugger); none: directly
    Recorder* recorder = nullptr;         // a key script played and captures taken as the board runs
    SessionRecord* record = nullptr;      // the session's inputs, kept as a key script (--record)
    std::function<void()> console_input;  // called before the board runs (piped console input)
    KeyMap keys;                          // what the computer's keys do
    bool fast = false;                    // start fast-forwarded
    bool console_strip = false;           // show the console below the face (F3 toggles)
};

namespace face {

struct Rect {
    int x, y, w, h;
    bool contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

// The face at zoom 1.
constexpr int kWidth = 456, kHeight = 256;
constexpr Rect kPanel{8, 8, 320, 240};
constexpr int kColumn = 340;              // left edge of the column beside the panel
constexpr int kKeySize = 24, kKeyPitch = 28, kKeypadTop = 76;
constexpr Rect kStatus{kColumn, 198, 108, 24};
constexpr Rect kConsoleToggle{kColumn, 228, 64, 16};

// Key `code` (0..15) sits in row code / 4, column code % 4.
constexpr Rect key(int code)
{
    return {kColumn + (code % 4) * kKeyPitch, kKeypadTop + (code / 4) * kKeyPitch, kKeySize, kKeySize};
}
// The key under a point of the face, or -1.
int key_at(int x, int y);

// 0 left, 1 right.
constexpr Rect led(int which) { return {kColumn + 4 + 32 * which, 16, 16, 16}; }

// The 7-segment display. The latch bits 0..6 drive segments a..g and bit 7
// the dot; a 0 bit lights its segment.
constexpr Rect kDigit{kColumn + 70, 8, 38, 58};
Rect segment(int bit);

// Colours, 0xAARRGGBB.
constexpr uint32_t kBackground = 0xff2a2d33, kLetterbox = 0xff000000;
constexpr uint32_t kKeyUp = 0xffc8c8c8, kKeyHeld = 0xffffb000, kKeyLabel = 0xff101010;
constexpr uint32_t kLedOn = 0xff40ff40, kLedOff = 0xff1c3a1c;
constexpr uint32_t kSegOn = 0xffff3020, kSegOff = 0xff3a1410, kDigitBack = 0xff101010;
constexpr uint32_t kText = 0xffe0e0e0, kToggleOff = 0xff454a54;

// Where the face goes in a window of w x h: the largest whole zoom that
// fits (at least 1), centred.
struct Placement {
    int scale, x, y;
};
Placement fit(int w, int h);
// The same for a frame of fw x fh (the face with the console strip).
Placement fit(int w, int h, int fw, int fh);

}  // namespace face

// The face drawn at zoom 1, rows top first.
struct Frame {
    int width = face::kWidth, height = face::kHeight;
    std::vector<uint32_t> pixels = std::vector<uint32_t>(size_t(face::kWidth) * face::kHeight);
    uint32_t at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

// What the face shows beyond the board's own state.
struct FaceState {
    uint16_t held = 0;    // keys shown held, bit = scan code
    bool paused = false;
    bool halted = false;  // the board stopped and runs no more
    bool console = false; // the keyboard types on the console
    bool fast = false;    // fast-forward
    bool muted = false;
    std::string note{};   // a short message shown in the status for a while
};

void draw_face(Board& board, const FaceState& state, Frame& out);

// Cuts the codec's played samples into 16-bit stereo frames (left, right)
// for live play: each call returns the frames that ended by `now` since the
// last call. A short silence between frames is filled so the timing holds;
// a long one is left out (the device plays silence while it has nothing).
class AudioFeed {
public:
    // Gaps up to this many frames are filled.
    static constexpr uint64_t kMaxGapFrames = 1024;

    std::vector<int16_t> take(const AudioOut& out, Picos now);
    // Drops the samples already taken, so a long session neither grows
    // without bound nor reaches the recorder's limit.
    void compact(AudioOut& out);
    // Whether the frames of the last take() went on from the previous take's
    // with no more than a filled gap: the board's sound did not stop.
    bool continued() const { return continued_; }

private:
    size_t next_ = 0;        // first sample not taken
    bool has_last_ = false;
    Picos last_frame_ = 0;   // start of the last frame returned
    bool continued_ = false;
};

// A keyboard key's board key, or -1: 0..9 and A..F by the key's symbol in
// the keyboard layout, and the numeric keypad's digits by position (so
// NumLock does not matter).
int board_key(const SDL_Keysym& k);

class ConsoleView;

class Window {
public:
    // The audio device opens at the player's frame rate, and again at the
    // board's own rate when the codec is clocked otherwise.
    static constexpr int kAudioRate = 15625;
    // Presses are held at least this long in virtual time, so that a tap
    // quicker than a frame still reaches the firmware.
    static constexpr Picos kMinPress = ms(50);

    // Opens the window (and the audio device, if asked and present).
    // Throws std::runtime_error when no window can be opened.
    Window(Board& board, const WindowOptions& opt);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // The paced loop: until the user quits or the end time; the exit status.
    int run();

    // One step of the loop, usable on its own: an event, the board run for
    // `d` of virtual time (in slices; nothing while paused or halted, and no
    // further than `wall_budget_s` of wall time), and the face shown.
    void handle(const SDL_Event& e);
    void advance(Picos d, double wall_budget_s = 1e9);
    void present();

    bool quit() const { return quit_; }
    bool console_focus() const { return console_focus_; }
    bool paused() const { return paused_; }
    bool fast() const { return fast_held_ || fast_toggled_; }
    bool muted() const { return muted_; }
    bool console_strip() const { return strip_; }
    void toggle_console_strip();
    // The console lines the strip shows (empty without a strip).
    std::vector<std::string> console_lines() const;
    bool fullscreen() const;
    // One frame of virtual time, run while paused.
    void advance_frame();
    // The board's reset button.
    void reset_board();
    // The quick-save file in the state folder: the board saved into it
    // (never over a file that is not a save state) and loaded back.
    static constexpr const char* kQuickState = "kavio-quick.state";
    void save_state();
    void load_state();
    // The message the status shows now ("" when none).
    const std::string& note() const { return note_; }
    bool halted() const { return halted_; }
    // A debugger has the board stopped.
    bool debugger_holds() const { return driver_->held(); }
    uint16_t held() const;
    int exit_status() const { return failed_ ? 1 : 0; }
    bool audio_open() const { return audio_ != 0; }
    SDL_Window* sdl_window() const { return window_; }
    // The window's X11 id (0 on other video drivers), for driving it with
    // real X input.
    unsigned long x11_id() const;
    const Frame& frame() const { return frame_; }
    const std::vector<std::filesystem::path>& screenshots() const { return shots_; }

private:
    void close();
    void set_key(int key, bool keyboard, bool down, SDL_Scancode sc);
    void apply(int key, bool before);
    // Text typed on the console (recorded when the session is).
    void type(const std::string& bytes);
    void release_keyboard();
    void screenshot();
    void toggle_film(bool gif);
    void toggle_pause();
    void set_console_focus(bool on);
    void console_key(const SDL_Keysym& k);
    bool key_down(const SDL_Keysym& k);
    Picos paced(double wall_s);
    void run_to(Picos target, double wall_budget_s = 1e9);
    void end_session();
    void echo_console();
    void feed_audio();
    void clear_audio();   // empties the device's queue, which then starts afresh
    void open_audio(int rate);
    void check_board(const RunResult& r);
    void update_title();
    void tell(const std::string& note);
    void follow_restore();

    Board& board_;
    WindowOptions opt_;
    Driver direct_{board_};
    Driver* driver_ = &direct_;
    SDL_Window* window_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    SDL_Texture* texture_ = nullptr;
    SDL_AudioDeviceID audio_ = 0;
    int audio_rate_ = 0;
    AudioFeed feed_;

    Frame frame_;
    bool quit_ = false, paused_ = false, halted_ = false, failed_ = false, told_fatal_ = false;
    Picos fatal_at_ = 0;   // when the board last came to a fatal error
    bool console_focus_ = false;
    bool fast_held_ = false, fast_toggled_ = false, muted_ = false;
    uint64_t last_pcm_ = 0;   // wall clock (performance counter) of the last audio queued
    bool audio_fresh_ = true; // the device's queue was (re)started since the last audio queued
    unsigned host_gaps_ = 0;  // times the device ran out of sound the board went on playing, after a stall
    uint64_t last_stall_ = 0; // when the host last fell behind: a frame late, or its run cut short
    std::unique_ptr<ConsoleView> console_view_;
    bool strip_ = false;
    std::array<int, 16> keyboard_holds_{};            // keyboard keys holding each board key
    std::array<int8_t, SDL_NUM_SCANCODES> scancode_key_{};   // board key + 1 held by a scancode
    int mouse_key_ = -1;
    std::array<Picos, 16> pressed_at_{}, released_at_{};
    // The video and the GIF the film keys started (the recorder has them).
    const FilmWriter* film_ = nullptr;
    const FilmWriter* gif_ = nullptr;
    unsigned next_film_ = 1, next_gif_ = 1;
    size_t console_shown_ = 0;
    unsigned next_shot_ = 0;
    std::vector<std::filesystem::path> shots_;
    std::string title_;
    std::string note_;
    uint64_t note_until_ = 0;   // performance counter at which the note goes
    unsigned restores_seen_ = 0;
};

// Opens the window and runs it; a window that cannot be opened is told on
// stderr in one line. The exit status: 0 after quitting, 1 when the board
// failed (a fault or a fatal error), 2 when no window could be opened.
int run_window(Board& board, const WindowOptions& opt);

}  // namespace kavio
