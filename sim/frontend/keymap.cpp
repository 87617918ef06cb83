/*
 * Turns key-binding text into a table from SDL key codes to actions and tells what a pressed key
 * does. The constructor runs the built-in default text through the same parser as a user's file,
 * so the table starts with the defaults and load() lays a file's lines over them. Parsing changes
 * a copy and puts it in place after the last line, so a bad line leaves the bindings as they were.
 * Both parsing and lookup bring letters to lower case, so a letter key is found however it was
 * written.
 */
#include "keymap.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string_view>
#include <stdexcept>
#include <vector>

#include "files.h"

namespace kavio {

namespace {

constexpr std::uintmax_t kMaxFileBytes = 64 * 1024;

// Names must be lower case, since parse() lowers the action before comparing. BoardKey has no row:
// 'key L' lines take another path.
const struct {
    const char* name;
    WindowAction action;
} kActions[] = {
    {"pause", WindowAction::Pause},           {"frame", WindowAction::FrameAdvance},
    {"fast", WindowAction::FastHold},         {"fast-toggle", WindowAction::FastToggle},
    {"reset", WindowAction::Reset},           {"mute", WindowAction::Mute},
    {"fullscreen", WindowAction::Fullscreen}, {"console", WindowAction::Console},
    {"screenshot", WindowAction::Screenshot}, {"film", WindowAction::Film},
    {"gif", WindowAction::Gif},
    {"save-state", WindowAction::SaveState},  {"load-state", WindowAction::LoadState},
    {"quit", WindowAction::Quit},
};

std::string trim(const std::string& s)
{
    size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
    // A blank string has no first position and gives an empty one; '  P ' has a = b = 2 and gives
    // 'P'.
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

std::string lower(std::string s)
{
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Board keys share one action, so the scan code tells them apart; for other actions it is -1 on
// both sides.
bool same(const Binding& a, const Binding& b) { return a.action == b.action && a.board_key == b.board_key; }

}  // namespace

// Each line must pass parse(), or constructing a KeyMap would throw. A to F are board keys here,
// so an action line may not name them too.
const char* KeyMap::default_text()
{
    return "# The window's keys. ACTION = KEY, KEY... (SDL key names); 'key L' holds board key L.\n"
           "pause       = P, Space\n"
           "frame       = N            # while paused: one frame on\n"
           "fast        = Tab          # fast-forward while held\n"
           "fast-toggle = G            # fast-forward on and off\n"
           "reset       = R            # the board's reset button\n"
           "mute        = M\n"
           "fullscreen  = F11\n"
           "console     = F3           # the console strip in the window\n"
           "screenshot  = S, F12\n"
           "film        = V            # start and stop kavio-video-NNN.mp4\n"
           "gif         = I            # start and stop kavio-gif-NNN.gif\n"
           "save-state  = F5           # save the board into kavio-quick.state\n"
           "load-state  = F9           # load it back\n"
           "quit        = Escape\n"
           "key 0 = 0, Keypad 0\nkey 1 = 1, Keypad 1\nkey 2 = 2, Keypad 2\nkey 3 = 3, Keypad 3\n"
           "key 4 = 4, Keypad 4\nkey 5 = 5, Keypad 5\nkey 6 = 6, Keypad 6\nkey 7 = 7, Keypad 7\n"
           "key 8 = 8, Keypad 8\nkey 9 = 9, Keypad 9\nkey A = A, Keypad A\nkey B = B, Keypad B\n"
           "key C = C, Keypad C\nkey D = D, Keypad D\nkey E = E, Keypad E\nkey F = F, Keypad F\n";
}

KeyMap::KeyMap() { parse(default_text(), "the default key bindings"); }

void KeyMap::parse(const std::string& text, const std::string& where)
{
    std::map<SDL_Keycode, Binding> next = map_;
    // Editors that save UTF-8 may put a byte-order mark before the first line.
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    std::istringstream in(text.starts_with(kBom) ? text.substr(kBom.size()) : text);
    std::string line;
    int n = 0;
    std::map<std::string, int> action_line;                       // action -> the line that binds it
    std::map<SDL_Keycode, std::pair<int, std::string>> key_line;  // key -> its line and action
    // Throws in every case, so the code after a call can count on the condition it tested.
    auto fail = [&](const std::string& why) {
        throw std::runtime_error(where + ": line " + std::to_string(n) + ": " + shown(why));
    };
    while (std::getline(in, line)) {
        n++;
        if (size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        line = trim(line);
        if (line.empty()) continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) fail("expected ACTION = KEY, KEY... (e.g. pause = P, Space)");
        std::string action = lower(trim(line.substr(0, eq)));
        Binding b;
        if (action.rfind("key ", 0) == 0) {
            std::string label = trim(action.substr(4));
            // A label of another length becomes 0 and then code -1. The action is lower case by
            // now, hence toupper: 'key b' gives 'B', 10 + 1 = 11.
            char c = label.size() == 1 ? char(std::toupper(static_cast<unsigned char>(label[0]))) : 0;
            int code = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? 10 + (c - 'A') : -1;
            if (code < 0) fail("unknown board key '" + label + "' (keys are 0-9 and A-F)");
            b = {WindowAction::BoardKey, code};
        } else {
            for (const auto& a : kActions)
                if (action == a.name) b.action = a.action;
            if (b.action == WindowAction::Nothing) {
                std::string known;
                for (const auto& a : kActions) known += std::string(known.empty() ? "" : ", ") + a.name;
                fail("unknown action '" + action + "' (known: " + known + ", key 0-F)");
            }
        }
        std::vector<SDL_Keycode> keys;
        const std::string list = line.substr(eq + 1);
        // Running while at equals the size gives a trailing comma one more pass: for the list 'P,'
        // at becomes 2, the size, and the empty name there is refused. An empty list fails the
        // same way.
        for (size_t at = 0; at <= list.size();) {
            size_t comma = std::min(list.find(',', at), list.size());
            std::string name = trim(list.substr(at, comma - at));
            at = comma + 1;
            if (name.empty()) fail("an empty key name");
            SDL_Keycode k = SDL_GetKeyFromName(name.c_str());
            if (k == SDLK_UNKNOWN) fail("unknown key '" + name + "' (SDL key names: A, Space, Tab, F11, Keypad 5...)");
            if (k >= 'A' && k <= 'Z') k = k - 'A' + 'a';
            keys.push_back(k);
        }
        if (keys.empty()) fail("no keys for '" + action + "'");
        // One line gives an action all its keys, and a key does one thing:
        // a second line for either would silently undo the first.
        const std::string said = action.rfind("key ", 0) == 0 ? "key " + std::string(1, "0123456789ABCDEF"[b.board_key]) : action;
        // action_line starts empty in each call, so a file may rebind a default but not its own
        // earlier line. 'key a' and 'KEY A' meet here as 'key A'.
        if (auto it = action_line.find(said); it != action_line.end())
            fail("'" + said + "' is bound on line " + std::to_string(it->second) +
                 " already (one line gives it all its keys, e.g. pause = P, Space)");
        action_line[said] = n;
        for (size_t i = 0; i < keys.size(); i++) {
            const std::string name = SDL_GetKeyName(keys[i]);
            if (std::find(keys.begin(), keys.begin() + long(i), keys[i]) != keys.begin() + long(i))
                fail("the key '" + name + "' is named twice");
            if (auto it = key_line.find(keys[i]); it != key_line.end())
                fail("the key '" + name + "' is bound on line " + std::to_string(it->second.first) + " already, to '" +
                     it->second.second + "' (a key does one thing)");
        }
        for (SDL_Keycode k : keys) key_line[k] = {n, said};
        // Old keys go first, or the new ones would be erased with them. 'pause = Z' over the
        // defaults drops P and Space; 'mute = P' drops M and takes P from pause, which keeps
        // Space.
        for (auto it = next.begin(); it != next.end();) it = same(it->second, b) ? next.erase(it) : std::next(it);
        for (SDL_Keycode k : keys) next[k] = b;
    }
    map_ = std::move(next);
}

void KeyMap::load(const std::filesystem::path& file)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) throw std::runtime_error(file.string() + ": no such file");
    // On an error file_size gives the largest uintmax_t, which is refused here too.
    if (std::filesystem::file_size(file, ec) > kMaxFileBytes)
        throw std::runtime_error(file.string() + ": too large for a key-binding file (64 KB at most)");
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    // An empty file sets failbit on text, not on in, so it passes the next check and changes no
    // binding.
    text << in.rdbuf();
    if (!in.good() && !in.eof()) throw std::runtime_error(file.string() + ": cannot be read");
    parse(text.str(), file.string());
}

Binding KeyMap::lookup(const SDL_Keysym& key) const
{
    SDL_Keycode k = key.sym;
    const SDL_Scancode sc = key.scancode;
    // SDL numbers the keypad digits 1 to 9 and then 0, so KP_1 to KP_0 spans all ten. The code
    // made from the position equals the one a name such as 'Keypad 5' gives.
    if ((sc >= SDL_SCANCODE_KP_1 && sc <= SDL_SCANCODE_KP_0) || (sc >= SDL_SCANCODE_KP_A && sc <= SDL_SCANCODE_KP_F))
        k = SDL_SCANCODE_TO_KEYCODE(sc);
    // Letters come lower case from the layout; names give them either way.
    if (k >= 'A' && k <= 'Z') k = k - 'A' + 'a';
    auto it = map_.find(k);
    return it == map_.end() ? Binding{} : it->second;
}

}  // namespace kavio
