/*
 * Turns one line of text from the debugger into an action on the simulated board and a text
 * answer. Monitor::run splits off the first word, picks the handler by it and hands over the
 * remaining text; the handlers parse that text with the small helpers at the top, call the board
 * or its bus, and describe what happened in a string ending in a newline. Wrong arguments come
 * back as usage or refusal text before the board is touched, and a std::exception thrown on the
 * way becomes the answer as well. The handlers share the board, the two folders that files may go
 * into, and an optional guard that can refuse loading a state.
 */
#include "monitor.h"

#include <cctype>
#include <cstdio>
#include <sstream>
#include <vector>

#include "board/board_state.h"

namespace kavio {

namespace {

// The result is a view into the caller's characters, so it lives only as long as they do; text
// that is all blanks gives an empty view. The casts are needed because isspace is undefined for
// negative char values, which bytes above 0x7f can be.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// The first word, and what follows it in `rest`.
std::string_view word(std::string_view s, std::string_view* rest)
{
    // `s` is the function's own copy of the view, so `rest` may point at the very view that was
    // passed in. For "tap a 0.5" the word is "tap" and `rest` is "a 0.5"; for blank text both are
    // empty.
    s = trim(s);
    size_t i = 0;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) i++;
    *rest = trim(s.substr(i));
    return s.substr(0, i);
}

std::string lower(std::string_view s)
{
    // Works on a copy, so callers can compare without regard to case and still show or use the
    // text as it was typed.
    std::string o(s);
    for (char& c : o) c = char(std::tolower(static_cast<unsigned char>(c)));
    return o;
}

// The digit a 7-segment pattern shows (bits 0..6 are segments a..g, a 0 bit
// lit), or 0 when it is no digit.
char digit_shown(uint8_t latch)
{
    static const struct {
        uint8_t lit;
        char c;
    } kDigits[] = {
        {0x3f, '0'}, {0x06, '1'}, {0x5b, '2'}, {0x4f, '3'}, {0x66, '4'}, {0x6d, '5'}, {0x7d, '6'}, {0x07, '7'},
        {0x7f, '8'}, {0x6f, '9'}, {0x77, 'A'}, {0x7c, 'b'}, {0x39, 'C'}, {0x5e, 'd'}, {0x79, 'E'}, {0x71, 'F'},
    };
    // Inverted because a 0 bit is lit, and masked so that bit 7, the dot, does not spoil the
    // match. For example latch 0xa4 inverts to 0x5b, which is '2', and 0x24 gives the same digit
    // with the dot lit.
    uint8_t lit = uint8_t(~latch) & 0x7f;
    for (const auto& d : kDigits)
        if (d.lit == lit) return d.c;
    return 0;
}

std::string seconds_text(Picos t)
{
    char b[32];
    // Six decimals show whole microseconds, so finer picosecond detail is rounded away: 150 ms
    // reads "0.150000 s".
    std::snprintf(b, sizeof b, "%.6f s", to_seconds(t));
    return b;
}

// A keypad label, 0-9 or A-F in either case, as its scan code; -1 otherwise.
int key_code(const std::string& label)
{
    // An empty label ends here too, so a key command without its key is answered as an unknown
    // key.
    if (label.size() != 1) return -1;
    char c = char(std::toupper(static_cast<unsigned char>(label[0])));
    if (c >= '0' && c <= '9') return c - '0';
    // Letters follow the digits: 'A' or 'a' is 10 and 'F' is 15.
    if (c >= 'A' && c <= 'F') return 10 + (c - 'A');
    return -1;
}

// The help text states this time as 0.15 and has to change along with it.
constexpr Picos kDefaultTap = ms(150);

}  // namespace

const char* Monitor::help()
{
    // Written by hand, apart from the dispatch in run(): a command added or changed there needs
    // its line here too, as do the defaults quoted in brackets.
    return "Monitor commands (monitor COMMAND):\n"
           "  help                       this list\n"
           "  reset                      reset the board (the reset button): devices, image and media, main entered\n"
           "  quit                       end the simulator\n"
           "  key tap KEY [SECONDS]      press a keypad key (0-9, A-F) and release it after SECONDS (0.15)\n"
           "  key press KEY              press and hold a key\n"
           "  key release KEY            release a key\n"
           "  type TEXT                  type TEXT on the board's console (\\n, \\r, \\t and \\\\ as in C)\n"
           "  screenshot NAME.png        save what the panel shows into the screenshot folder\n"
           "  savestate NAME [replace]   save the whole board into NAME.state in the state folder (replace: over a\n"
           "                             save state of that name; any other file is never replaced)\n"
           "  loadstate NAME             load the board from NAME.state in the state folder\n"
           "  time                       virtual time, instructions executed, CPU clock\n"
           "  leds                       the two LEDs and the 7-segment display\n"
           "  trace on|off|clear         record every device-register access\n"
           "  trace [N]                  show the last N recorded accesses (20)\n"
           "  regs DEVICE                the registers of a device, read without the side effects of a read\n"
           "                             (regs alone lists the devices)\n"
           "Keys and typed text reach the board when it runs again.\n";
}

Monitor::Result Monitor::run(std::string_view command)
{
    std::string_view args;
    // Only the command word is lowered. `args` keeps its case, which file names and typed text
    // depend on; handlers that accept either case lower their own words.
    std::string cmd = lower(word(command, &args));
    try {
        if (cmd.empty() || cmd == "help") return {help()};
        if (cmd == "reset") return {reset()};
        // Nothing is stopped here: the second field of the result tells the caller to end the
        // simulator, after the text has been passed on.
        if (cmd == "quit") return {"kavio-sim: quitting\n", true};
        if (cmd == "key") return {key(args)};
        if (cmd == "type") return {type(args)};
        if (cmd == "screenshot") return {screenshot(args)};
        if (cmd == "savestate") return {save_state(args)};
        if (cmd == "loadstate") return {load_state(args)};
        if (cmd == "time") return {time()};
        if (cmd == "leds") return {leds()};
        if (cmd == "trace") return {trace(args)};
        if (cmd == "regs") return {registers(args)};
    } catch (const std::exception& e) {
        // A command that fails with an exception costs the user only an error message, and the
        // debugger session goes on.
        return {std::string(e.what()) + "\n"};
    }
    return {"unknown monitor command '" + cmd + "'; 'monitor help' lists them\n"};
}

std::string Monitor::reset()
{
    // Comes before the text is built, so the time reported is the one the board has after the
    // reset.
    board_.reset();
    return "board reset at " + seconds_text(board_.now()) + ": devices reset, image and media loaded again, main entered "
           "(gdb still shows the registers it read before: 'maintenance flush register-cache' reads them again)\n";
}

std::string Monitor::key(std::string_view args)
{
    std::string_view rest;
    std::string action = lower(word(args, &rest));
    std::string_view more;
    std::string label(word(rest, &more));
    // The action is checked before the key, so a mistyped action gets the usage line and not a
    // complaint about the key.
    if (action != "tap" && action != "press" && action != "release")
        return "usage: key tap KEY [SECONDS] | key press KEY | key release KEY\n";
    int k = key_code(label);
    if (k < 0) return "unknown key '" + label + "' (keys are 0-9 and A-F)\n";
    // Read once, so that the time given to the board and the time in the answer are the same.
    Picos at = board_.now();
    if (action == "tap") {
        Picos hold = kDefaultTap;
        if (!more.empty()) {
            std::string text(more);
            char* end = nullptr;
            double s = std::strtod(text.c_str(), &end);
            // Refuses text with no number, text with something after the number ("0.5s"), and
            // values out of range. Writing !(s > 0) instead of s <= 0 also catches NaN, for which
            // every comparison is false; infinity fails the upper limit. The conversion to Picos
            // below relies on a finite value in range.
            if (end == text.c_str() || *end || !(s > 0) || s > 3600)
                return "the hold time must be a number of seconds above 0 and up to 3600, not '" + text + "'\n";
            hold = Picos(s * double(kPicosPerSecond));
        }
        board_.tap_key(k, at, hold);
        return "key " + label + " tapped at " + seconds_text(at) + " for " + seconds_text(hold) + "\n";
    }
    // Only a tap takes a time; anything after the key of a press or release is refused instead of
    // being ignored.
    if (!more.empty()) return "usage: key " + action + " KEY\n";
    if (action == "press") {
        board_.press_key(k, at);
        return "key " + label + " pressed at " + seconds_text(at) + "\n";
    }
    board_.release_key(k, at);
    return "key " + label + " released at " + seconds_text(at) + "\n";
}

std::string Monitor::type(std::string_view args)
{
    std::string bytes;
    // The text is collected whole before the board sees any of it, so an unknown escape halfway
    // through types nothing. Blanks around the text were already trimmed by run(), but a final \n
    // survives, being still two ordinary characters then: ls\n becomes three bytes.
    for (size_t i = 0; i < args.size(); i++) {
        char c = args[i];
        // A lone backslash at the very end has nothing to escape and is typed as it is.
        if (c == '\\' && i + 1 < args.size()) {
            char n = args[++i];
            switch (n) {
            case 'n': c = '\n'; break;
            case 'r': c = '\r'; break;
            case 't': c = '\t'; break;
            case '\\': c = '\\'; break;
            default: return std::string("unknown escape '\\") + n + "' (\\n, \\r, \\t and \\\\ are known)\n";
            }
        }
        bytes.push_back(c);
    }
    if (bytes.empty()) return "usage: type TEXT\n";
    board_.type(bytes);
    return "typed " + std::to_string(bytes.size()) + " byte" + (bytes.size() == 1 ? "" : "s") +
           " on the console; they arrive at the line rate once the board runs\n";
}

// A name from the debugger is a plain file name in the screenshot folder,
// so a debugger (perhaps on another machine) writes nowhere else and
// replaces nothing.
std::string Monitor::screenshot(std::string_view args)
{
    std::string name(trim(args));
    if (name.empty()) return "usage: screenshot NAME.png\n";
    if (screenshot_dir_.empty()) return "screenshots are off: this simulator has no screenshot folder\n";
    // Either kind of separator could lead out of the folder, and the leading dot rules out ".." as
    // well as hidden files. The name is known not to be empty here. Blanks inside it are allowed.
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name[0] == '.')
        return "'" + name + "': give a plain file name; screenshots go into " + screenshot_dir_.string() + "\n";
    // The length test comes first because size() - 4 would wrap around for shorter names. "shot"
    // becomes "shot.png", while "A.PNG" stays as it is. This has to precede the test for an
    // existing file, which must look at the final name.
    if (name.size() < 5 || lower(name.substr(name.size() - 4)) != ".png") name += ".png";
    std::filesystem::path p = screenshot_dir_ / name;
    std::error_code ec;
    // symlink_status does not follow links, so a link counts as existing even when its target is
    // missing. A status that cannot be read is not `not_found` either, and so refuses the name
    // too.
    if (std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found)
        return p.string() + " exists already; choose another name\n";
    board_.screenshot(p);
    return "screenshot of the panel at " + seconds_text(board_.now()) + " saved to " + p.string() + "\n";
}

// A state's name from the debugger, like a screenshot's, is a plain file
// name in the folder given on the command line: the debugger may be on
// another machine, and reads or writes nothing else.
std::optional<std::filesystem::path> Monitor::state_file(std::string_view args, std::string& refusal) const
{
    // Gives the path, or nullopt with the reason in `refusal`, which is otherwise left alone.
    // Callers must rule out an empty name first: it would pass the tests below and become
    // ".state".
    std::string name(args);
    if (state_dir_.empty()) {
        refusal = "save states are off: start kavio-sim with --state-dir DIR to save and load them there\n";
        return std::nullopt;
    }
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name[0] == '.') {
        refusal = "'" + name + "': give a plain file name; save states go into " + state_dir_.string() + "\n";
        return std::nullopt;
    }
    // As for screenshots, the length test guards the subtraction: "run1" becomes "run1.state".
    if (name.size() < 7 || lower(name.substr(name.size() - 6)) != ".state") name += ".state";
    return state_dir_ / name;
}

std::string Monitor::save_state(std::string_view args)
{
    std::string_view rest;
    std::string_view name = word(args, &rest);
    const bool replace = lower(rest) == "replace";
    // Whatever follows the name must be exactly "replace", in any case, so a name with blanks in
    // it is refused rather than cut at the first one.
    if (name.empty() || (!rest.empty() && !replace)) return "usage: savestate NAME [replace]\n";
    std::string refusal;
    auto p = state_file(name, refusal);
    if (!p) return refusal;
    std::error_code ec;
    // The word replace only matters when something is there already; for a new name it is accepted
    // and changes nothing. Even with it, BoardState can still object to the file found, and its
    // reason goes into the answer.
    if (std::filesystem::symlink_status(*p, ec).type() != std::filesystem::file_type::not_found) {
        if (!replace) return p->string() + " exists already; choose another name (or add 'replace' for a save state)\n";
        if (auto why = BoardState::not_replaceable(*p)) return p->string() + " is not replaced: " + *why + "\n";
    }
    board_.save_state(*p);
    return "the board at " + seconds_text(board_.now()) + " saved to " + p->string() + "\n";
}

std::string Monitor::load_state(std::string_view args)
{
    std::string name(trim(args));
    // Blanks are refused here to match savestate, whose names end at the first blank.
    if (name.empty() || name.find_first_of(" \t") != std::string::npos) return "usage: loadstate NAME\n";
    std::string refusal;
    auto p = state_file(name, refusal);
    if (!p) return refusal;
    // The guard is optional; an empty string from it means go ahead. It is asked before the board
    // is changed, so a refusal leaves the run as it was.
    if (load_guard_) {
        std::string why = load_guard_();
        if (!why.empty()) return "not loading " + p->string() + ": " + why + "\n";
    }
    board_.load_state(*p);
    return "the board loaded from " + p->string() + ": it is at " + seconds_text(board_.now()) +
           " (gdb still shows the registers it read before: 'maintenance flush register-cache' reads them again)\n";
}

std::string Monitor::time() const
{
    char b[160];
    // The cast makes the count fit %llu whatever type uint64_t is on the host. The temporary
    // string from seconds_text lives until the call is over, so its c_str() is valid throughout.
    std::snprintf(b, sizeof b, "virtual time %s, %llu instructions executed, CPU clock (MCLK) %.3f MHz\n",
                  seconds_text(board_.now()).c_str(), static_cast<unsigned long long>(board_.cpu().instructions()),
                  board_.clock().mclk_hz() / 1e6);
    return b;
}

std::string Monitor::leds() const
{
    Board& b = board_;
    uint8_t latch = b.segs().value();
    char d = digit_shown(latch);
    char buf[160];
    // Darkness is tested before the digit, as digit_shown returns 0 both for a dark display and
    // for an unknown pattern. Latch 0xff is dark, 0xa4 "shows 2".
    std::snprintf(buf, sizeof buf, "LEDs: left %s, right %s; 7-segment display: latch 0x%02x, %s%s\n",
                  b.leds().left() ? "on" : "off", b.leds().right() ? "on" : "off", latch,
                  (latch & 0x7f) == 0x7f ? "dark" : d ? "shows " : "a pattern that is no digit",
                  d ? std::string(1, d).c_str() : "");
    std::string s = buf;
    // Bit 7 is the dot, lit when 0 like the segments. The words go in before the final newline,
    // hence size() - 1.
    if (!(latch & 0x80)) s.insert(s.size() - 1, ", dot lit");
    return s;
}

std::string Monitor::trace(std::string_view args)
{
    Bus& bus = board_.bus();
    std::string a = lower(trim(args));
    if (a == "on") {
        bus.set_trace(true);
        return "register-access trace on: every device-register access is recorded ('monitor trace' shows them)\n";
    }
    if (a == "off") {
        bus.set_trace(false);
        return "register-access trace off (" + std::to_string(bus.trace().size()) + " accesses kept)\n";
    }
    if (a == "clear") {
        bus.clear_trace();
        return "register-access trace cleared\n";
    }
    size_t n = 20;
    if (!a.empty()) {
        char* end = nullptr;
        unsigned long v = std::strtoul(a.c_str(), &end, 10);
        // The whole argument must be a number, so "20x" is refused. strtoul accepts a minus sign
        // and wraps the value around, which the upper limit then catches.
        if (end == a.c_str() || *end || v == 0 || v > 10000) return "usage: trace on|off|clear, or trace N (1-10000)\n";
        n = v;
    }
    const auto& t = bus.trace();
    std::ostringstream o;
    o << "register-access trace " << (bus.tracing() ? "on" : "off") << ", " << t.size() << " accesses recorded";
    if (t.empty()) return o.str() + (bus.tracing() ? "\n" : " ('monitor trace on' starts it)\n");
    // Compared first because the subtraction is unsigned and would wrap when fewer than `n` are
    // recorded. With 50 recorded and n = 20 the loop runs from 30 to 49; with 5 it starts at 0.
    size_t from = t.size() > n ? t.size() - n : 0;
    o << "; the last " << (t.size() - from) << ":\n";
    for (size_t i = from; i < t.size(); i++) {
        const Bus::Access& x = t[i];
        char line[160];
        // An access may have no device, which is shown as "?".
        std::snprintf(line, sizeof line, "  %12.6f s  %-6s %-5s %u %s 0x%08x  pc 0x%08x\n", to_seconds(x.time),
                      x.device ? x.device->name().c_str() : "?", x.write ? "write" : "read", unsigned(x.size),
                      hex32(x.addr).c_str(), x.value, x.pc);
        o << line;
    }
    return o.str();
}

// Registers as a debugger reads them: their values without the side effects
// of a read (a FIFO popped, a flag cleared) and without reports.
std::string Monitor::registers(std::string_view args)
{
    std::string want = lower(trim(args));
    Bus& bus = board_.bus();
    std::ostringstream o;
    std::vector<std::string> names;
    for (const Bus::Window& w : bus.devices()) {
        // Names are gathered on the way, so that when no device matches, the list for the answer
        // is already complete. An empty argument takes that path too and gets the plain list.
        names.push_back(w.device->name());
        if (lower(w.device->name()) != want) continue;
        o << w.device->name() << " at " << hex32(w.base) << ", " << w.size << " bytes:\n";
        // Goes through the window in whole 32-bit words; the bound keeps the last one inside it,
        // so 16 bytes give offsets 0, 4, 8 and 12. An offset where peek_io has no value still gets
        // a line, which keeps gaps in the register map visible.
        for (uint32_t off = 0; off + 4 <= w.size; off += 4) {
            char line[112];
            if (auto v = bus.peek_io(w.base + off, 4))
                std::snprintf(line, sizeof line, "  +0x%03x %s  0x%08x\n", off, hex32(w.base + off).c_str(), *v);
            else
                std::snprintf(line, sizeof line, "  +0x%03x %s  (no register the CPU may read)\n", off,
                              hex32(w.base + off).c_str());
            o << line;
        }
        return o.str();
    }
    std::string list;
    for (const auto& n : names) list += (list.empty() ? "" : " ") + n;
    if (want.empty()) return "devices: " + list + "\n";
    return "no device '" + std::string(trim(args)) + "'; the devices are: " + list + "\n";
}

}  // namespace kavio
