#include "window.h"

#include "films.h"

#include <SDL_syswm.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <stdexcept>

#include "board/board_state.h"
#include "console_view.h"

namespace kavio {

namespace face {

int key_at(int x, int y)
{
    for (int k = 0; k < 16; k++)
        if (key(k).contains(x, y)) return k;
    return -1;
}

Rect segment(int bit)
{
    const int x = kDigit.x, y = kDigit.y;
    static constexpr Rect kSegments[8] = {
        {8, 3, 18, 4},    // a, top
        {26, 7, 4, 19},   // b, upper right
        {26, 30, 4, 19},  // c, lower right
        {8, 49, 18, 4},   // d, bottom
        {4, 30, 4, 19},   // e, lower left
        {4, 7, 4, 19},    // f, upper left
        {8, 26, 18, 4},   // g, middle
        {32, 49, 4, 4},   // the dot
    };
    const Rect& r = kSegments[bit & 7];
    return {x + r.x, y + r.y, r.w, r.h};
}

Placement fit(int w, int h) { return fit(w, h, kWidth, kHeight); }

Placement fit(int w, int h, int fw, int fh)
{
    int s = std::max(1, std::min(w / fw, h / fh));
    return {s, (w - fw * s) / 2, (h - fh * s) / 2};
}

}  // namespace face

namespace {

using face::Rect;

// A 5x7 font for the key labels and the status line: rows top first, the
// leftmost column in bit 4.
struct Glyph {
    char c;
    uint8_t rows[7];
};
constexpr Glyph kFont[] = {
    {'0', {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e}}, {'1', {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e}},
    {'2', {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f}}, {'3', {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e}},
    {'4', {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02}}, {'5', {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e}},
    {'6', {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e}}, {'7', {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e}}, {'9', {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c}},
    {'A', {0x0e, 0x11, 0x11, 0x1f, 0x11, 0x11, 0x11}}, {'B', {0x1e, 0x11, 0x11, 0x1e, 0x11, 0x11, 0x1e}},
    {'C', {0x0e, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0e}}, {'D', {0x1c, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1c}},
    {'E', {0x1f, 0x10, 0x10, 0x1e, 0x10, 0x10, 0x1f}}, {'F', {0x1f, 0x10, 0x10, 0x1e, 0x10, 0x10, 0x10}},
    {'G', {0x0e, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0f}}, {'H', {0x11, 0x11, 0x11, 0x1f, 0x11, 0x11, 0x11}},
    {'I', {0x0e, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0e}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1f}},
    {'M', {0x11, 0x1b, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}}, {'O', {0x0e, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0e}},
    {'P', {0x1e, 0x11, 0x11, 0x1e, 0x10, 0x10, 0x10}},
    {'R', {0x1e, 0x11, 0x11, 0x1e, 0x14, 0x12, 0x11}}, {'S', {0x0f, 0x10, 0x10, 0x0e, 0x01, 0x01, 0x1e}},
    {'T', {0x1f, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}}, {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0e}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0a, 0x04}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x0c}},
};
constexpr int kGlyphW = 5, kGlyphH = 7, kAdvance = 6;
constexpr char kLabels[] = "0123456789ABCDEF";

const Glyph* glyph(char c)
{
    for (const Glyph& g : kFont)
        if (g.c == c) return &g;
    return nullptr;   // drawn as a space
}

void fill(Frame& f, const Rect& r, uint32_t colour)
{
    int x0 = std::max(r.x, 0), x1 = std::min(r.x + r.w, f.width);
    int y0 = std::max(r.y, 0), y1 = std::min(r.y + r.h, f.height);
    for (int y = y0; y < y1; y++)
        std::fill(f.pixels.begin() + (y * f.width + x0), f.pixels.begin() + (y * f.width + x1), colour);
}

void text(Frame& f, int x, int y, const std::string& s, uint32_t colour, int zoom = 1)
{
    for (char c : s) {
        if (const Glyph* g = glyph(c))
            for (int row = 0; row < kGlyphH; row++)
                for (int col = 0; col < kGlyphW; col++)
                    if (g->rows[row] & (0x10 >> col)) fill(f, {x + col * zoom, y + row * zoom, zoom, zoom}, colour);
        x += kAdvance * zoom;
    }
}

int text_width(const std::string& s, int zoom = 1) { return (int(s.size()) * kAdvance - 1) * zoom; }

void disc(Frame& f, const Rect& r, uint32_t colour)
{
    double cx = r.x + r.w / 2.0, cy = r.y + r.h / 2.0, rad = r.w / 2.0;
    for (int y = r.y; y < r.y + r.h; y++)
        for (int x = r.x; x < r.x + r.w; x++) {
            double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
            if (dx * dx + dy * dy <= rad * rad) f.pixels[size_t(y) * size_t(f.width) + size_t(x)] = colour;
        }
}

// alsa-lib tells the missing sound card on stderr in many lines of its
// own; while the device opens they go nowhere and one note says it instead.
class QuietStderr {
public:
    QuietStderr()
    {
        std::fflush(stderr);
        saved_ = ::dup(2);
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, 2);
            ::close(null);
        }
    }
    ~QuietStderr()
    {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int saved_ = -1;
};

double seconds_since(uint64_t start)
{
    return double(SDL_GetPerformanceCounter() - start) / double(SDL_GetPerformanceFrequency());
}

}  // namespace

void draw_face(Board& board, const FaceState& state, Frame& out)
{
    using namespace face;
    out.width = kWidth;
    out.height = kHeight;
    out.pixels.assign(size_t(kWidth) * kHeight, kBackground);

    fill(out, {kPanel.x - 2, kPanel.y - 2, kPanel.w + 4, kPanel.h + 4}, 0xff505050);
    std::vector<uint8_t> lum = board.panel().luminance();
    for (int y = 0; y < kPanel.h; y++)
        for (int x = 0; x < kPanel.w; x++) {
            uint32_t l = lum[size_t(y) * LcdPanel::kWidth + size_t(x)];
            out.pixels[size_t(kPanel.y + y) * kWidth + size_t(kPanel.x + x)] = 0xff000000 | l << 16 | l << 8 | l;
        }

    const bool lit[2] = {board.leds().left(), board.leds().right()};
    const char* names[2] = {"LEFT", "RIGHT"};
    for (int i = 0; i < 2; i++) {
        Rect r = led(i);
        disc(out, r, lit[i] ? kLedOn : kLedOff);
        text(out, r.x + r.w / 2 - text_width(names[i]) / 2, r.y + r.h + 4, names[i], kText);
    }

    fill(out, kDigit, kDigitBack);
    uint8_t latch = board.segs().value();
    for (int bit = 0; bit < 8; bit++) fill(out, segment(bit), (latch >> bit) & 1 ? kSegOff : kSegOn);

    for (int k = 0; k < 16; k++) {
        Rect r = key(k);
        fill(out, r, (state.held >> k) & 1 ? kKeyHeld : kKeyUp);
        text(out, r.x + (r.w - 2 * kGlyphW) / 2, r.y + (r.h - 2 * kGlyphH) / 2, std::string(1, kLabels[k]), kKeyLabel,
             2);
    }

    char when[32];
    std::snprintf(when, sizeof when, "%.3f S", to_seconds(board.now()));
    text(out, kStatus.x, kStatus.y, when, kText);
    std::string what = state.halted ? "HALTED" : state.paused ? "PAUSED" : board.fatal() ? "FATAL" : "RUN";
    if (state.fast) what += " FAST";
    if (state.muted) what += " MUTE";
    if (!state.note.empty()) what = state.note;
    text(out, kStatus.x, kStatus.y + 12, what, kText);

    const Rect& t = kConsoleToggle;
    fill(out, t, state.console ? kKeyHeld : kToggleOff);
    text(out, t.x + (t.w - text_width("CONSOLE")) / 2, t.y + (t.h - kGlyphH) / 2, "CONSOLE",
         state.console ? kKeyLabel : kText);
}

std::vector<int16_t> AudioFeed::take(const AudioOut& out, Picos now)
{
    std::vector<int16_t> pcm;
    const auto& s = out.samples();
    const Picos period = out.frame_period();
    if (next_ > s.size()) {   // the recorder was cleared (a board reset)
        next_ = 0;
        has_last_ = false;
    }
    continued_ = false;
    if (period == 0) return pcm;
    bool first = true;
    while (next_ < s.size()) {
        const Picos start = s[next_].frame_start;
        if (start + period > now) break;   // the frame may still get its other channel
        int16_t lr[2] = {0, 0};
        size_t i = next_;
        for (; i < s.size() && s[i].frame_start == start; i++) lr[s[i].channel & 1] = s[i].played;
        if (has_last_ && start > last_frame_) {
            uint64_t missing = (start - last_frame_ + period / 2) / period;
            if (missing > 1 && missing - 1 <= kMaxGapFrames) pcm.insert(pcm.end(), 2 * (missing - 1), 0);
            if (first) continued_ = missing <= kMaxGapFrames + 1;
        }
        first = false;
        pcm.push_back(lr[0]);
        pcm.push_back(lr[1]);
        last_frame_ = start;
        has_last_ = true;
        next_ = i;
    }
    return pcm;
}

void AudioFeed::compact(AudioOut& out)
{
    if (next_ == 0 || next_ > out.samples().size()) return;
    std::vector<AudioOut::Sample> rest(out.samples().begin() + std::ptrdiff_t(next_), out.samples().end());
    out.clear();
    for (const auto& s : rest) out.record(s);
    next_ = 0;
}

int board_key(const SDL_Keysym& key)
{
    const SDL_Scancode sc = key.scancode;
    if (sc >= SDL_SCANCODE_KP_1 && sc <= SDL_SCANCODE_KP_9) return 1 + int(sc - SDL_SCANCODE_KP_1);
    if (sc == SDL_SCANCODE_KP_0) return 0;
    if (sc >= SDL_SCANCODE_KP_A && sc <= SDL_SCANCODE_KP_F) return 10 + int(sc - SDL_SCANCODE_KP_A);
    const SDL_Keycode k = key.sym;
    if (k >= SDLK_0 && k <= SDLK_9) return int(k - SDLK_0);
    if (k >= SDLK_a && k <= SDLK_f) return 10 + int(k - SDLK_a);
    return -1;
}

namespace {
constexpr Picos kSlice = ms(5);
constexpr double kFrameSeconds = 1.0 / 60;
// The sound device's queue is kept near this many seconds, corrected by this
// share of the difference each frame.
constexpr double kAudioLevel = 0.08;
constexpr double kAudioGain = 0.25;
// Below this share of the wall clock the board ran slower than real time.
constexpr double kBehindShare = 0.95;
// Past this many samples the ones already played are dropped.
constexpr size_t kCompactAt = size_t(1) << 20;
}  // namespace

Window::Window(Board& board, const WindowOptions& opt) : board_(board), opt_(opt)
{
    if (opt_.scale < 1 || opt_.scale > 16)
        throw std::runtime_error("cannot open a window at zoom " + std::to_string(opt_.scale) +
                                 ": the zoom is 1 to 16");
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* asked = std::getenv("SDL_VIDEODRIVER");
    // Without a display SDL would only probe (and complain) on its way to a
    // driver that shows nothing.
    if ((!display || !*display) && (!wayland || !*wayland) && (!asked || !*asked))
        throw std::runtime_error("cannot open a window: no display (DISPLAY is not set); run without --window "
                                 "for a headless run");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        std::string why = SDL_GetError();
        if ((!display || !*display) && (!wayland || !*wayland))
            throw std::runtime_error("cannot open a window: no display (DISPLAY is not set); run without --window "
                                     "for a headless run");
        throw std::runtime_error("cannot open a window on display " + std::string(display ? display : wayland) + ": " +
                                 why);
    }
    // With no display SDL falls back to a driver that shows nothing; a window
    // nobody can see would run until killed. Only a driver asked for by name
    // (SDL_VIDEODRIVER, e.g. in tests) may be one of those.
    const char* driver = SDL_GetCurrentVideoDriver();
    if (driver && (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0 ||
                   std::strcmp(driver, "evdev") == 0) &&
        !(asked && std::strstr(asked, driver))) {
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        if ((!display || !*display) && (!wayland || !*wayland))
            throw std::runtime_error("cannot open a window: no display (DISPLAY is not set); run without --window "
                                     "for a headless run");
        throw std::runtime_error("cannot open a window on display " + std::string(display ? display : wayland) +
                                 ": only SDL's invisible '" + driver + "' video driver would start");
    }
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
    // The click that brings the window to the front presses its key too.
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    window_ = SDL_CreateWindow("Kavio", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, face::kWidth * opt_.scale,
                               face::kHeight * opt_.scale, SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIDDEN);
    if (window_) renderer_ = SDL_CreateRenderer(window_, -1, 0);
    if (window_ && !renderer_) renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
    if (renderer_)
        texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, face::kWidth,
                                     face::kHeight + ConsoleView::kHeight);
    if (!texture_) {
        std::string why = SDL_GetError();
        close();
        throw std::runtime_error("cannot open a window: " + why);
    }
    SDL_SetTextureScaleMode(texture_, SDL_ScaleModeNearest);
    SDL_SetWindowMinimumSize(window_, face::kWidth, face::kHeight);
    // Shown only now: a renderer may have replaced the first window with one
    // of another visual.
    SDL_ShowWindow(window_);

    if (opt_.driver) driver_ = opt_.driver;
    // A fatal error keeps the board running, so its display can be watched.
    // A recorded session's board stops there for a moment only, for the
    // record to say where it ran on, as its replay will.
    board_.set_stop_on_fatal(opt_.record && opt_.recorder);
    // Told with the moment it came, as a headless run tells it, not the
    // end of the slice that saw it.
    board_.on_fatal([this] { fatal_at_ = board_.now(); });
    // A recorded session ends where its `stop` can say, its replay too.
    if (opt_.record && opt_.recorder) opt_.recorder->set_end_grain(us(1));
    console_shown_ = opt_.console_shown;
    fast_toggled_ = opt_.fast;
    if (opt_.console_strip) toggle_console_strip();
    if (opt_.audio) open_audio(kAudioRate);
    restores_seen_ = board_.restores();
    present();
}

Window::~Window() { close(); }

void Window::toggle_console_strip()
{
    if (!console_view_) {
        console_view_ = std::make_unique<ConsoleView>();
        if (!console_view_->usable()) {
            std::fprintf(stderr, "kavio-sim: cannot show the console in the window: %s; it goes to the terminal\n",
                         console_view_->why_not().c_str());
            opt_.echo_console = true;
            return;
        }
    }
    if (!console_view_->usable()) return;
    strip_ = !strip_;
    // The window grows or shrinks by the strip at its zoom.
    int w = 0, h = 0;
    SDL_GetWindowSize(window_, &w, &h);
    const int fh = face::kHeight + (strip_ ? ConsoleView::kHeight : 0);
    face::Placement p = face::fit(w, h, face::kWidth, face::kHeight + (strip_ ? 0 : ConsoleView::kHeight));
    SDL_SetWindowMinimumSize(window_, face::kWidth, fh);
    if (!fullscreen()) SDL_SetWindowSize(window_, face::kWidth * p.scale, fh * p.scale);
}

std::vector<std::string> Window::console_lines() const
{
    if (!strip_) return {};
    return {console_view_->lines().begin(), console_view_->lines().end()};
}

void Window::close()
{
    board_.on_fatal(nullptr);
    console_view_.reset();
    if (audio_) SDL_CloseAudioDevice(audio_);
    audio_ = 0;
    if (texture_) SDL_DestroyTexture(texture_);
    if (renderer_) SDL_DestroyRenderer(renderer_);
    if (window_) SDL_DestroyWindow(window_);
    texture_ = nullptr;
    renderer_ = nullptr;
    window_ = nullptr;
    if (SDL_WasInit(SDL_INIT_AUDIO)) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    if (SDL_WasInit(SDL_INIT_VIDEO)) SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

void Window::open_audio(int rate)
{
    if (audio_) SDL_CloseAudioDevice(audio_);
    audio_ = 0;
    audio_fresh_ = true;
    SDL_AudioSpec want{};
    want.freq = rate;
    want.format = AUDIO_S16SYS;
    want.channels = 2;
    want.samples = 512;
    SDL_AudioSpec have{};
    {
        QuietStderr quiet;
        if (SDL_WasInit(SDL_INIT_AUDIO) || SDL_InitSubSystem(SDL_INIT_AUDIO) == 0)
            audio_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    }
    if (!audio_) {
        std::fprintf(stderr, "kavio-sim: no audio device (%s); running silently\n", SDL_GetError());
        return;
    }
    audio_rate_ = rate;
    SDL_PauseAudioDevice(audio_, paused_ ? 1 : 0);
}

unsigned long Window::x11_id() const
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window_, &info) || info.subsystem != SDL_SYSWM_X11) return 0;
    return static_cast<unsigned long>(info.info.x11.window);
}

uint16_t Window::held() const
{
    uint16_t h = 0;
    for (int k = 0; k < 16; k++)
        if (keyboard_holds_[size_t(k)] > 0 || mouse_key_ == k) h = uint16_t(h | 1u << k);
    return h;
}

// A key the user holds is held on the board from now on; one let go is
// released now, or once it has been down kMinPress.
void Window::apply(int key, bool before)
{
    bool after = (held() >> key) & 1;
    if (after == before) return;
    const Picos now = opt_.record ? SessionRecord::when(board_.now()) : board_.now();
    auto k = size_t(key);
    if (after) {
        pressed_at_[k] = std::max(now, released_at_[k]);
        board_.press_key(key, pressed_at_[k]);
        if (opt_.record) opt_.record->press(key, pressed_at_[k]);
    } else {
        released_at_[k] = std::max(now, pressed_at_[k] + kMinPress);
        board_.release_key(key, released_at_[k]);
        if (opt_.record) opt_.record->release(key, released_at_[k]);
    }
}

void Window::type(const std::string& bytes)
{
    if (!opt_.record) return board_.type(bytes);
    // At a time a key script states, as its replay will type them.
    const Picos at = SessionRecord::when(board_.now());
    board_.type_at(at, bytes);
    opt_.record->type(bytes, at);
}

void Window::set_key(int key, bool keyboard, bool down, SDL_Scancode sc)
{
    if (!keyboard) {
        int k = down ? key : mouse_key_;
        if (k < 0) return;
        bool before = (held() >> k) & 1;
        mouse_key_ = down ? key : -1;
        apply(k, before);
        return;
    }
    auto& slot = scancode_key_[size_t(sc)];
    if (down == (slot != 0)) return;   // already held, or not held by this key
    int k = down ? key : slot - 1;
    bool before = (held() >> k) & 1;
    keyboard_holds_[size_t(k)] += down ? 1 : -1;
    slot = down ? int8_t(key + 1) : int8_t(0);
    apply(k, before);
}

// Keys held when the window loses the keyboard would never see their release.
void Window::release_keyboard()
{
    for (int sc = 0; sc < SDL_NUM_SCANCODES; sc++)
        if (scancode_key_[size_t(sc)]) set_key(0, true, false, SDL_Scancode(sc));
}

void Window::handle(const SDL_Event& e)
{
    switch (e.type) {
    case SDL_QUIT: quit_ = true; break;
    case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_CLOSE) quit_ = true;
        if (e.window.event == SDL_WINDOWEVENT_FOCUS_LOST) release_keyboard();
        break;
    case SDL_TEXTINPUT:
        if (console_focus_) type(e.text.text);
        break;
    case SDL_KEYDOWN:
        if (e.key.keysym.sym == SDLK_F2 && !e.key.repeat) {
            set_console_focus(!console_focus_);
            break;
        }
        if (console_focus_) {
            console_key(e.key.keysym);
            break;
        }
        if (!e.key.repeat) key_down(e.key.keysym);
        break;
    case SDL_KEYUP:
        if (opt_.keys.lookup(e.key.keysym).action == WindowAction::FastHold) fast_held_ = false;
        set_key(0, true, false, e.key.keysym.scancode);
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        if (e.button.button != SDL_BUTTON_LEFT) break;
        if (e.type == SDL_MOUSEBUTTONUP) {
            set_key(0, false, false, SDL_SCANCODE_UNKNOWN);
            break;
        }
        int w = 0, h = 0;
        SDL_GetWindowSize(window_, &w, &h);
        face::Placement p = face::fit(w, h, frame_.width, frame_.height);
        // Floor division, so points left of or above the face stay outside it.
        auto unzoom = [&](int v, int origin) { return v >= origin ? (v - origin) / p.scale : -1; };
        int fx = unzoom(e.button.x, p.x), fy = unzoom(e.button.y, p.y);
        if (face::kConsoleToggle.contains(fx, fy)) {
            set_console_focus(!console_focus_);
            break;
        }
        int k = face::key_at(fx, fy);
        if (k >= 0) set_key(k, false, true, SDL_SCANCODE_UNKNOWN);
        break;
    }
    default: break;
    }
}

void Window::set_console_focus(bool on)
{
    console_focus_ = on;
    if (on) {
        release_keyboard();
        SDL_StartTextInput();
    }
}

// The keys a terminal sends as control codes; printable text arrives as
// SDL_TEXTINPUT.
void Window::console_key(const SDL_Keysym& k)
{
    switch (k.sym) {
    case SDLK_ESCAPE: set_console_focus(false); return;
    case SDLK_F12:
        screenshot();
        return;
    case SDLK_RETURN:
    case SDLK_KP_ENTER: type("\r"); return;
    case SDLK_BACKSPACE: type("\b"); return;
    case SDLK_TAB: type("\t"); return;
    case SDLK_DELETE: type("\x7f"); return;
    default: break;
    }
    if ((k.mod & KMOD_CTRL) && k.sym >= SDLK_a && k.sym <= SDLK_z) type(std::string(1, char(k.sym - SDLK_a + 1)));
}

bool Window::key_down(const SDL_Keysym& k)
{
    Binding b = opt_.keys.lookup(k);
    switch (b.action) {
    case WindowAction::Nothing: return false;
    case WindowAction::BoardKey: set_key(b.board_key, true, true, k.scancode); break;
    case WindowAction::Pause: toggle_pause(); break;
    case WindowAction::FrameAdvance: advance_frame(); break;
    case WindowAction::FastHold: fast_held_ = true; break;
    case WindowAction::FastToggle: fast_toggled_ = !fast_toggled_; break;
    case WindowAction::Reset: reset_board(); break;
    case WindowAction::Mute:
        muted_ = !muted_;
        if (audio_ && muted_) clear_audio();
        break;
    case WindowAction::Fullscreen:
        SDL_SetWindowFullscreen(window_, fullscreen() ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
        break;
    case WindowAction::Console: toggle_console_strip(); break;
    case WindowAction::Screenshot: screenshot(); break;
    case WindowAction::Film: toggle_film(false); break;
    case WindowAction::Gif: toggle_film(true); break;
    case WindowAction::SaveState: save_state(); break;
    case WindowAction::LoadState: load_state(); break;
    case WindowAction::Quit: quit_ = true; break;
    }
    return true;
}

bool Window::fullscreen() const { return SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN_DESKTOP; }

void Window::advance_frame()
{
    if (!paused_) return;
    paused_ = false;
    advance(Picos(kFrameSeconds * double(kPicosPerSecond)));
    paused_ = true;
    present();
}

// As the board's reset button: the board starts again from the loader; a
// board that had stopped runs again, reset where it stopped (its time stood
// still), the run and its captures going on, which a recorded session keeps
// as `restart`. A running board of a recorded session resets at the next
// whole microsecond, as its replay's `reset` will, in time order with the
// resets of a key script played.
void Window::reset_board()
{
    const bool was_halted = halted_;
    halted_ = failed_ = told_fatal_ = false;
    if (audio_) clear_audio();
    if (!opt_.record || was_halted) {
        if (was_halted && opt_.record) opt_.record->restart(board_.now());
        board_.reset();
        if (was_halted && opt_.recorder) opt_.recorder->went_on(true);
        std::fprintf(stderr, "kavio-sim: board reset at %.3f s\n", to_seconds(board_.now()));
        return;
    }
    const Picos at = SessionRecord::when(board_.now());
    if (opt_.recorder)
        opt_.recorder->reset_at(at);
    else
        board_.reset_at(at);
    opt_.record->reset(at);
    std::fprintf(stderr, "kavio-sim: board reset at %.3f s\n", to_seconds(at));
    // Paused, the board runs on to the reset, so that the face shows it.
    if (paused_) {
        paused_ = false;
        advance(at - board_.now());
        paused_ = true;
        present();
    }
}

void Window::toggle_pause()
{
    paused_ = !paused_;
    if (audio_) SDL_PauseAudioDevice(audio_, paused_ ? 1 : 0);
}

void Window::screenshot()
{
    std::filesystem::path path;
    std::error_code ec;
    do {
        char name[40];
        std::snprintf(name, sizeof name, "kavio-screenshot-%03u.png", next_shot_++);
        path = opt_.screenshot_dir / name;
    } while (std::filesystem::exists(path, ec));
    try {
        board_.screenshot(path);
        shots_.push_back(path);
        std::fprintf(stderr, "kavio-sim: screenshot saved to %s\n", path.string().c_str());
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "kavio-sim: %s\n", ex.what());
    }
}

// A video with sound (or an animated GIF of the panel) into
// --screenshot-dir, from the next look at the panel until its key again (or
// the window's closing). The two run independently of each other.
void Window::toggle_film(bool gif)
{
    if (!opt_.recorder) return;
    const FilmWriter*& running = gif ? gif_ : film_;
    const char* what = gif ? "GIF" : "video";
    if (running) {
        const FilmWriter* f = running;
        running = nullptr;
        try {
            if (auto name = opt_.recorder->stop_film(f))
                std::fprintf(stderr, "kavio-sim: %s saved to %s\n", what, name->c_str());
        } catch (const std::exception& ex) {
            std::fprintf(stderr, "kavio-sim: %s\n", ex.what());
        }
        return;
    }
    std::filesystem::path path;
    std::error_code ec;
    unsigned& next = gif ? next_gif_ : next_film_;
    do {
        char name[40];
        std::snprintf(name, sizeof name, gif ? "kavio-gif-%03u.gif" : "kavio-video-%03u.mp4", next++);
        path = opt_.screenshot_dir / name;
    } while (std::filesystem::exists(path, ec) || std::filesystem::is_symlink(path, ec));
    try {
        const Picos start = opt_.recorder->film_start();
        auto w = gif ? make_gif_writer(path) : make_video_writer(path, board_.audio_out(), start);
        running = w.get();
        opt_.recorder->start_film(std::move(w));
        std::fprintf(stderr, "kavio-sim: recording a %s into %s (%s again stops it)\n", what, path.string().c_str(),
                     gif ? "the GIF key, I," : "the film key, V,");
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "kavio-sim: %s\n", ex.what());
    }
}

void Window::check_board(const RunResult& r)
{
    halted_ = true;
    if (r.reason != StopReason::MainReturned) failed_ = true;
    std::fprintf(stderr, "\nkavio-sim: the board stopped at %.6f s: %s\n", to_seconds(board_.now()),
                 r.message.empty() ? stop_reason_name(r.reason) : r.message.c_str());
}

void Window::advance(Picos d, double wall_budget_s)
{
    if (board_.restores() != restores_seen_) follow_restore();
    if (!paused_ && !halted_ && !quit_ && d > 0) {
        if (opt_.console_input) opt_.console_input();
        run_to(std::min(board_.now() + d, opt_.end), wall_budget_s);
    }
    if (board_.fatal() && !told_fatal_) {
        told_fatal_ = true;
        failed_ = true;
        std::fprintf(stderr, "\nkavio-sim: fatal error on the board at %.6f s: %s\n", to_seconds(fatal_at_),
                     board_.fatal_message().c_str());
    }
    echo_console();
    feed_audio();
    // A timed run also ends where the board stopped, as a headless one does:
    // the board's time stands still from there.
    if (board_.now() >= opt_.end || (halted_ && opt_.end != kNever)) quit_ = true;
}

// The board runs in slices towards `target`, each ending where the recorder
// looks (films, screens, shots), so what it captures is taken at the same
// virtual times however the slices fall.
void Window::run_to(Picos target, double wall_budget_s)
{
    const uint64_t start = SDL_GetPerformanceCounter();
    // A simulator slower than the board gives up the rest of the frame
    // rather than falling further behind.
    while (board_.now() < target) {
        Picos until = std::min(target, board_.now() + kSlice);
        if (opt_.recorder) until = opt_.recorder->next_stop(until);
        Driver::Step s = driver_->run_until(until, 0);
        if (s.outcome == Driver::Outcome::Held) break;
        if (s.outcome == Driver::Outcome::Ended) {
            // The debugger saw main return: its last words are sent first,
            // and the run ends as a headless one does (no restart from there).
            const bool returned = s.result.reason == StopReason::MainReturned;
            if (returned) board_.drain_console();
            std::fprintf(stderr, "\nkavio-sim: %s at %.6f s\n", s.result.message.c_str(), to_seconds(board_.now()));
            if (opt_.recorder && returned)
                opt_.recorder->board_stopped(s.result, false);
            else if (opt_.recorder)
                opt_.recorder->end(s.result.message);
            quit_ = true;
            break;
        }
        if (s.outcome == Driver::Outcome::Stopped && s.result.reason == StopReason::Fatal && opt_.recorder) {
            // The board runs on from its fatal error, which the record keeps
            // as a `continue` (a key script played may have its own, kept
            // with the script, or restart the board there).
            if (!opt_.recorder->board_stopped(s.result) && opt_.recorder->went_on(false) && opt_.record)
                opt_.record->ran_on(board_.now());
            // The run ended there (--stop-on text in the message), as its
            // replay ends: the board runs no further.
            if (opt_.recorder->over()) {
                quit_ = true;
                break;
            }
            continue;
        }
        if (s.outcome == Driver::Outcome::Stopped) {
            // A main that returned stops the board once the UART has sent
            // what it printed last, in the window as in every other run.
            if (s.result.reason == StopReason::MainReturned) board_.drain_console();
            check_board(s.result);
            // A key script played may restart it there.
            if (opt_.recorder && opt_.recorder->board_stopped(s.result)) {
                halted_ = failed_ = false;
                std::fprintf(stderr, "kavio-sim: board reset at %.3f s (the key script's restart)\n",
                             to_seconds(board_.now()));
                continue;
            }
            break;
        }
        if (opt_.recorder && opt_.recorder->after_run()) {
            quit_ = true;
            break;
        }
        if (seconds_since(start) > wall_budget_s) {
            last_stall_ = SDL_GetPerformanceCounter();
            break;
        }
    }
}

// A recorded session's stop is a whole microsecond, and its replay runs the
// board to exactly that time, ending its last slice there (past it by as
// much as the last block takes). The session ends there too: reaching its
// end time (a whole microsecond) or, closed before, after the board ran on
// to the next whole microsecond, the recorder's captures ending there as
// the replay's do. Only so are the two runs' last slices, films, audio and
// console the same, however the window's slices fell.
void Window::end_session()
{
    if (!opt_.record) return;
    Picos end = opt_.end;
    if (opt_.recorder) end = std::min(end, opt_.recorder->end_time());
    const Picos stop = SessionRecord::stop_time(std::min(board_.now(), end));
    const bool over = opt_.recorder && opt_.recorder->over() && board_.now() < end;
    if (board_.now() < stop && !halted_ && !driver_->held() && !over) {
        if (opt_.recorder) opt_.recorder->end_at(stop, "the window was closed");
        run_to(stop);
        echo_console();
    }
    opt_.record->ends_at(stop);
}

void Window::echo_console()
{
    const std::string& c = board_.console();
    if (c.size() < console_shown_) console_shown_ = 0;   // cleared
    if (opt_.echo_console && c.size() > console_shown_) {
        std::fwrite(c.data() + console_shown_, 1, c.size() - console_shown_, stdout);
        std::fflush(stdout);
    }
    console_shown_ = c.size();
}

void Window::clear_audio()
{
    SDL_ClearQueuedAudio(audio_);
    audio_fresh_ = true;
}

void Window::feed_audio()
{
    AudioOut& out = board_.audio_out();
    std::vector<int16_t> pcm = feed_.take(out, board_.now());
    // audio.wav is streamed by the recorder; the samples played are not needed.
    if (out.samples().size() > kCompactAt) feed_.compact(out);
    if (!audio_) return;
    // Fast-forwarding plays nothing; what was queued would lag behind.
    if (fast() || muted_) {
        if (SDL_GetQueuedAudioSize(audio_)) clear_audio();
        return;
    }
    if (out.frame_period()) {
        int rate = int(std::lround(double(kPicosPerSecond) / double(out.frame_period())));
        if (std::abs(rate - audio_rate_) * 200 > audio_rate_) {   // off by more than 0.5 %
            open_audio(rate);
            if (!audio_) return;
        }
    }
    if (pcm.empty()) return;
    last_pcm_ = SDL_GetPerformanceCounter();
    const Uint32 frame_bytes = 4, per_second = Uint32(audio_rate_) * frame_bytes;
    Uint32 queued = SDL_GetQueuedAudioSize(audio_);
    // The board's sound went on without a break, yet the device ran out of
    // it just after the host stalled: the gap is the host's, not the board's.
    const bool stalled = last_stall_ && seconds_since(last_stall_) < 0.5;
    if (queued == 0 && !audio_fresh_ && feed_.continued() && stalled) host_gaps_++;
    // Paced by the device the queue stays near its level; far ahead (a stall
    // of the host), start over.
    if (queued > per_second / 2) {
        clear_audio();
        if (stalled) host_gaps_++;
        queued = 0;
    }
    audio_fresh_ = false;
    // An empty queue (the start, or after a gap) gets a cushion of silence
    // against the jitter of the frames.
    if (queued == 0) {
        std::vector<int16_t> cushion(size_t(audio_rate_ / 20) * 2, 0);
        SDL_QueueAudio(audio_, cushion.data(), Uint32(cushion.size() * sizeof(int16_t)));
    }
    SDL_QueueAudio(audio_, pcm.data(), Uint32(pcm.size() * sizeof(int16_t)));
}

// A note shows in the status for two seconds (and on the terminal in full).
void Window::tell(const std::string& note)
{
    note_ = note;
    note_until_ = SDL_GetPerformanceCounter() + 2 * SDL_GetPerformanceFrequency();
}

void Window::save_state()
{
    const std::filesystem::path path = opt_.state_dir / kQuickState;
    if (auto why = BoardState::not_replaceable(path)) {
        std::fprintf(stderr, "kavio-sim: not saving the state: %s is there and %s (move it away)\n",
                     path.string().c_str(), why->c_str());
        tell("NOT SAVED");
        return;
    }
    try {
        board_.save_state(path);
        std::fprintf(stderr, "kavio-sim: state at %.6f s saved to %s (F9 loads it)\n", to_seconds(board_.now()),
                     path.string().c_str());
        tell("STATE SAVED");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kavio-sim: not saving the state: %s\n", e.what());
        tell("NOT SAVED");
    }
}

// A state goes back (or forward) in virtual time; what follows one time line
// as it is written (captures, films, a recorded session) cannot follow, and
// a debugger holding the board would see it change under it.
void Window::load_state()
{
    const std::filesystem::path path = opt_.state_dir / kQuickState;
    std::string refusal;
    if (opt_.record)
        refusal = "a recorded session (--record) follows one time line";
    else if (opt_.recorder && opt_.recorder->writes_time_line())
        refusal = "captures or films being written follow one time line";
    else if (driver_->held())
        refusal = "the debugger has the board stopped";
    if (!refusal.empty()) {
        std::fprintf(stderr, "kavio-sim: not loading %s: %s\n", path.string().c_str(), refusal.c_str());
        tell("NOT LOADED");
        return;
    }
    try {
        board_.load_state(path);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kavio-sim: %s\n", e.what());
        tell("NOT LOADED");
        return;
    }
    follow_restore();
    driver_->board_changed();
    std::fprintf(stderr, "kavio-sim: state of %.6f s loaded from %s\n", to_seconds(board_.now()), path.string().c_str());
    tell("STATE LOADED");
    present();
}

// A state was loaded (by F9 or the debugger): what the window keeps of the
// board's time line starts again from the board as it is now.
void Window::follow_restore()
{
    restores_seen_ = board_.restores();
    // The keys the window holds are forgotten, not released: the loaded
    // keypad is as it was saved.
    keyboard_holds_.fill(0);
    scancode_key_.fill(0);
    pressed_at_.fill(0);
    released_at_.fill(0);
    mouse_key_ = -1;
    halted_ = failed_ = false;
    told_fatal_ = board_.fatal();
    console_shown_ = board_.console().size();
    if (audio_) clear_audio();
}

void Window::update_title()
{
    char t[128];
    std::snprintf(t, sizeof t, "Kavio - %.1f s%s%s", to_seconds(board_.now()), paused_ ? " - paused" : "",
                  halted_                ? " - stopped"
                  : driver_->held()      ? " - halted by the debugger"
                  : board_.fatal()       ? " - fatal error"
                                         : "");
    if (title_ != t) {
        title_ = t;
        SDL_SetWindowTitle(window_, t);
    }
}

void Window::present()
{
    if (board_.restores() != restores_seen_) follow_restore();
    if (!note_.empty() && SDL_GetPerformanceCounter() >= note_until_) note_.clear();
    // Keys held by other means (a debugger, a press still to be let go) show too.
    draw_face(board_,
              FaceState{.held = uint16_t(held() | board_.keypad().held()),
                        .paused = paused_,
                        .halted = halted_ || driver_->held(),
                        .console = console_focus_,
                        .fast = fast(),
                        .muted = muted_,
                        .note = note_},
              frame_);
    if (strip_) {
        console_view_->update(board_.console());
        frame_.height = face::kHeight + ConsoleView::kHeight;
        frame_.pixels.resize(size_t(frame_.width) * size_t(frame_.height));
        console_view_->draw(frame_, face::kHeight);
    }
    SDL_Rect src{0, 0, frame_.width, frame_.height};
    SDL_UpdateTexture(texture_, &src, frame_.pixels.data(), frame_.width * int(sizeof(uint32_t)));
    int w = 0, h = 0;
    SDL_GetRendererOutputSize(renderer_, &w, &h);
    face::Placement p = face::fit(w, h, frame_.width, frame_.height);
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    SDL_RenderClear(renderer_);
    SDL_Rect dst{p.x, p.y, frame_.width * p.scale, frame_.height * p.scale};
    SDL_RenderCopy(renderer_, texture_, &src, &dst);
    SDL_RenderPresent(renderer_);
    update_title();
}

// Virtual time for `wall_s` of wall time: while the codec plays into the
// sound device, a little more or less so that the device's queue stays near
// kAudioLevel, which makes the device's clock the one followed.
Picos Window::paced(double wall_s)
{
    double d = wall_s;
    const bool playing = audio_ && !muted_ && last_pcm_ &&
                         seconds_since(last_pcm_) < 0.25 && audio_rate_ > 0;
    if (playing) {
        double queued = double(SDL_GetQueuedAudioSize(audio_)) / (4.0 * audio_rate_);
        d += std::clamp(kAudioGain * (kAudioLevel - queued), -wall_s / 2, wall_s / 2);
    }
    return Picos(d * double(kPicosPerSecond));
}

int Window::run()
{
    const uint64_t freq = SDL_GetPerformanceFrequency();
    uint64_t last = SDL_GetPerformanceCounter();
    // Wall time of the frames that ran the board at its pace, and the
    // virtual time they ran: a host too slow for the board is told.
    double paced_wall = 0, paced_virtual = 0;
    while (!quit_) {
        SDL_Event e;
        while (SDL_PollEvent(&e)) handle(e);
        if (quit_) break;
        const uint64_t frame_start = SDL_GetPerformanceCounter();
        // A lag of more than a frame is dropped instead of caught up.
        double wall = double(frame_start - last) / double(freq);
        if (wall > 2 * kFrameSeconds) {
            wall = 2 * kFrameSeconds;
            last_stall_ = frame_start;
        }
        last = frame_start;
        // Fast-forward runs as much virtual time as the frame's wall time allows.
        if (fast()) {
            advance(seconds(10), kFrameSeconds);
        } else {
            const Picos before = board_.now();
            const bool running = !paused_ && !halted_ && !driver_->held();
            advance(paced(wall), kFrameSeconds);
            if (running) {
                paced_wall += wall;
                paced_virtual += to_seconds(board_.now() - before);
            }
        }
        present();
        double spent = seconds_since(frame_start);
        // The rest of the frame answers a debugger, if one is there.
        if (spent < kFrameSeconds) driver_->serve(int((kFrameSeconds - spent) * 1000));
        spent = seconds_since(frame_start);
        if (spent < kFrameSeconds) SDL_Delay(Uint32((kFrameSeconds - spent) * 1000));
    }
    end_session();
    if (paced_wall > 1 && paced_virtual < kBehindShare * paced_wall)
        std::fprintf(stderr,
                     "kavio-sim: this computer could not keep up with the board: virtual time ran at %.2f x the wall "
                     "clock (sound and timing had gaps)\n",
                     paced_virtual / paced_wall);
    if (host_gaps_)
        std::fprintf(stderr,
                     "kavio-sim: the sound device ran out of the board's sound %u time%s while the board played on: "
                     "this computer fell behind, the gaps are not the board's\n",
                     host_gaps_, host_gaps_ == 1 ? "" : "s");
    return exit_status();
}

int run_window(Board& board, const WindowOptions& opt)
{
    try {
        Window w(board, opt);
        return w.run();
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "kavio-sim: %s\n", e.what());
        return 2;
    }
}

}  // namespace kavio
