/*
 * Turns the text of a timed key script into a list of actions and writes single actions back as
 * script lines. The parser takes one line at a time: it splits the line into words, makes the
 * first word an absolute time and lets the second decide which arguments are checked. Times do not
 * fall from one action to the next, so the list can be played in order. The first bad line throws
 * KeyScriptError with its number, and loading from a file puts the path before that message. The
 * way back writes times to the microsecond and text with the escapes the splitter understands.
 */
#include "keyscript.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <map>
#include <string_view>
#include <sstream>

#include "files.h"

namespace kavio {

namespace {

// Longest run a script may describe: a day of virtual time.
constexpr double kMaxSeconds = 86400.0;

double parse_seconds(const std::string& s, int line, const char* what)
{
    if (s.empty()) throw KeyScriptError(line, std::string("missing ") + what);
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s.c_str(), &end);
    // strtod stops at the first character it cannot use, so '1.5s' leaves end short of the text's
    // end. It also takes 'inf' and 'nan', hence isfinite.
    if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(v))
        throw KeyScriptError(line, std::string("'") + s + "' is not a number of seconds");
    if (v < 0) throw KeyScriptError(line, std::string(what) + " is negative");
    if (v > kMaxSeconds) throw KeyScriptError(line, std::string(what) + " is longer than a day");
    return v;
}

// Rounds to whole microseconds first, so a binary fraction leaves no stray picoseconds: 0.15 s is
// 150,000 us, then 150,000,000,000 ps. Anything under half a microsecond becomes 0.
Picos to_picos(double s) { return Picos(std::llround(s * 1e6)) * 1'000'000ull; }

// A shot's file goes into the capture folder beside the run's own captures:
// a plain name ending in .png, none of the run's own names, once.
void check_shot_name(const std::string& name, int line, std::map<std::string, int>& shots)
{
    auto refuse = [&](const std::string& why) { throw KeyScriptError(line, "shot " + name + ": " + why); };
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
        refuse("a shot is a plain file name in the capture folder (no '/')");
    // The size test comes first because size() - 4 would wrap for a name under four characters;
    // 'a.png' has the shortest length that passes.
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".png") != 0) refuse("the file name must end in .png");
    if (name[0] == '.') refuse("the file name must not start with '.'");
    if (name.size() > 200) refuse("the file name is longer than 200 characters");
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.' && c != '+')
            refuse("use letters, digits and - _ . + only");
    if (name.starts_with("screen-")) refuse("screen-*.png are the names of the run's own screen captures");
    // emplace leaves an existing entry alone, so it->second is still the line of the first shot
    // with this name.
    if (auto [it, fresh] = shots.emplace(name, line); !fresh)
        refuse("the same file as the shot on line " + std::to_string(it->second));
}

struct Word {
    std::string text;
    bool quoted = false;   // text in double quotes, its escapes resolved
};

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The words of a line up to its comment. A word in double quotes may hold
// spaces and '#', and the escapes \r \n \t \xNN \" and \\.
std::vector<Word> split_line(const std::string& raw, int line)
{
    std::vector<Word> words;
    size_t i = 0;
    while (i < raw.size()) {
        char c = raw[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            i++;
            continue;
        }
        if (c == '#') break;
        Word w;
        if (c != '"') {
            // A '#' ends a bare word without a blank before it: 'tap 1#x' gives 'tap' and '1'.
            while (i < raw.size() && raw[i] != ' ' && raw[i] != '\t' && raw[i] != '\r' && raw[i] != '#')
                w.text += raw[i++];
            words.push_back(std::move(w));
            continue;
        }
        w.quoted = true;
        i++;
        for (;;) {
            if (i >= raw.size()) throw KeyScriptError(line, "the text has no closing quote");
            c = raw[i++];
            if (c == '"') break;
            if (c != '\\') {
                w.text += c;
                continue;
            }
            // A backslash at the end of the line gives a zero character, which falls to the
            // default case and is refused there.
            char e = i < raw.size() ? raw[i++] : '\0';
            switch (e) {
            case 'r': w.text += '\r'; break;
            case 'n': w.text += '\n'; break;
            case 't': w.text += '\t'; break;
            case '"': w.text += '"'; break;
            case '\\': w.text += '\\'; break;
            case 'x': {
                // Exactly two digits are taken: \x0d1 is a carriage return (0 * 16 + 13) followed
                // by '1'. Both are checked against the line's end before i moves.
                int hi = i < raw.size() ? hex_digit(raw[i]) : -1;
                int lo = i + 1 < raw.size() ? hex_digit(raw[i + 1]) : -1;
                if (hi < 0 || lo < 0) throw KeyScriptError(line, "\\x takes two hexadecimal digits (\\x0d)");
                w.text += char(hi * 16 + lo);
                i += 2;
                break;
            }
            default:
                throw KeyScriptError(line, std::string("unknown escape '\\") + (e ? std::string(1, e) : "") +
                                               "' (\\r \\n \\t \\xNN \\\" \\\\)");
            }
        }
        // Without this, "ab"cd would silently become two words.
        if (i < raw.size() && raw[i] != ' ' && raw[i] != '\t' && raw[i] != '\r' && raw[i] != '#')
            throw KeyScriptError(line, "text in quotes runs into the next word");
        words.push_back(std::move(w));
    }
    return words;
}

}  // namespace

int key_code(const std::string& label)
{
    // Two characters are no label, so '10' is not read as key 1.
    if (label.size() != 1) return -1;
    char c = label[0];
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::vector<KeyAction> parse_key_script(const std::string& text)
{
    std::vector<KeyAction> actions;
    // Editors that save UTF-8 may put a byte-order mark before the first line.
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    std::istringstream in(text.starts_with(kBom) ? text.substr(kBom.size()) : text);
    std::string raw;
    int line = 0;
    Picos last = 0;
    std::map<std::string, int> shots;
    int stop_on_line = 0;
    while (std::getline(in, raw)) {
        line++;
        std::vector<Word> words = split_line(raw, line);
        std::vector<std::string> w;
        for (const Word& word : words) w.push_back(word.text);
        if (w.empty()) continue;
        // Tests i < 2 before w[1] is read, so a line of one quoted word is refused without
        // reaching past w. It also leaves w[0] non-empty for the look at its first character
        // below.
        for (size_t i = 0; i < words.size(); i++)
            if (words[i].quoted && (i < 2 || (w[1] != "type" && w[1] != "stop-on")))
                throw KeyScriptError(line, "only 'type' and 'stop-on' take text in double quotes");

        KeyAction a{};
        a.line = line;
        bool relative = w[0][0] == '+';
        Picos t = to_picos(parse_seconds(relative ? w[0].substr(1) : w[0], line, "time"));
        // After a line at 12.5, '+0.8' is 13.3; on the first line it counts from 0.
        a.at = relative ? last + t : t;
        // parse_seconds caps the number on this line, not the sum: two lines of '+80000' pass it,
        // and the second stops here at 160000.
        if (a.at > to_picos(kMaxSeconds)) throw KeyScriptError(line, "time is more than a day after the start");
        // An equal time is allowed, and the two actions keep their order in the list.
        if (a.at < last) throw KeyScriptError(line, "time goes backwards (" + w[0] + " is before the previous line)");
        if (w.size() < 2) throw KeyScriptError(line, "missing action after the time");
        const std::string& verb = w[1];
        // Counts the words after the time and the verb; w has at least two by now, so size() - 2
        // does not wrap. The uses of w[2] and words[2] below rely on this having run.
        auto want_args = [&](size_t lo, size_t hi) {
            if (w.size() - 2 < lo) throw KeyScriptError(line, "'" + verb + "' needs more arguments");
            if (w.size() - 2 > hi) throw KeyScriptError(line, "too many arguments for '" + verb + "'");
        };
        auto key = [&](const std::string& s) {
            int k = key_code(s);
            if (k < 0) throw KeyScriptError(line, "unknown key '" + s + "' (keys are 0-9 and A-F)");
            return k;
        };
        if (verb == "tap") {
            want_args(1, 2);
            a.kind = KeyAction::Kind::Tap;
            a.key = key(w[2]);
            a.hold = w.size() > 3 ? to_picos(parse_seconds(w[3], line, "hold time")) : kDefaultTap;
            // Compared after rounding, so 'tap 1 0.0000001' is refused as well as a plain 0.
            if (a.hold == 0) throw KeyScriptError(line, "a tap must last longer than 0 s");
        } else if (verb == "press" || verb == "release") {
            want_args(1, 1);
            a.kind = verb == "press" ? KeyAction::Kind::Press : KeyAction::Kind::Release;
            a.key = key(w[2]);
        } else if (verb == "shot") {
            want_args(1, 1);
            a.kind = KeyAction::Kind::Shot;
            check_shot_name(w[2], line, shots);
            a.file = w[2];
        } else if (verb == "type") {
            want_args(1, 1);
            if (!words[2].quoted) throw KeyScriptError(line, "'type' takes its text in double quotes: type \"text\\r\"");
            if (w[2].empty()) throw KeyScriptError(line, "the text to type is empty");
            a.kind = KeyAction::Kind::Type;
            a.text = w[2];
        } else if (verb == "reset") {
            want_args(0, 0);
            a.kind = KeyAction::Kind::Reset;
        } else if (verb == "restart" || verb == "continue") {
            want_args(0, 0);
            a.kind = verb == "restart" ? KeyAction::Kind::Restart : KeyAction::Kind::Continue;
        } else if (verb == "stop") {
            want_args(0, 0);
            a.kind = KeyAction::Kind::Stop;
        } else if (verb == "stop-on") {
            want_args(1, 1);
            if (!words[2].quoted)
                throw KeyScriptError(line, "'stop-on' takes its text in double quotes: 0 stop-on \"Kavio pocket\"");
            if (w[2].empty()) throw KeyScriptError(line, "the text to stop on is empty");
            // It holds for the whole run, so it says so where the run starts.
            if (a.at != 0) throw KeyScriptError(line, "'stop-on' holds for the whole run: its time is 0");
            // Line numbers start at 1, so 0 means none seen yet.
            if (stop_on_line)
                throw KeyScriptError(line, "a second 'stop-on' (the first is on line " + std::to_string(stop_on_line) + ")");
            stop_on_line = line;
            a.kind = KeyAction::Kind::StopOn;
            a.text = w[2];
        } else {
            throw KeyScriptError(line, "unknown action '" + verb +
                                           "' (tap, press, release, type, shot, reset, restart, continue, stop, stop-on)");
        }
        // The next '+' counts from this action's start, not from the end of its hold: after '1 tap
        // 5 2', '+1' falls at 2 s while key 5 is down until 3 s.
        last = a.at;
        actions.push_back(std::move(a));
    }
    return actions;
}

std::vector<KeyAction> load_key_script(const std::string& path)
{
    // Read outside the try, so a read error goes to the caller as it was thrown.
    std::vector<uint8_t> bytes = read_input_file(path, kMaxScriptBytes, "a key script");
    try {
        return parse_key_script(std::string(bytes.begin(), bytes.end()));
    } catch (const KeyScriptError& e) {
        throw std::runtime_error(path + ": " + e.what());
    }
}

namespace {

// Text in double quotes with the escapes the parser reads back.
std::string quoted(const std::string& text)
{
    std::string q = "\"";
    // unsigned char keeps bytes from 0x80 up positive, so each prints as two digits: 0xC3 becomes
    // \xC3, and split_line reads it back.
    for (unsigned char c : text) {
        switch (c) {
        case '\r': q += "\\r"; break;
        case '\n': q += "\\n"; break;
        case '\t': q += "\\t"; break;
        case '"': q += "\\\""; break;
        case '\\': q += "\\\\"; break;
        default:
            if (c >= 0x20 && c < 0x7f) {
                q += char(c);
            } else {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02X", c);
                q += hex;
            }
        }
    }
    return q + "\"";
}

}  // namespace

std::string key_script_line(const KeyAction& a)
{
    char at[40];
    // Whole seconds, then the rest in microseconds padded to six digits: 3.05 s gives 3 and 50000,
    // written '3.050000'; unpadded it would read back as 3.5 s. Less than a microsecond is cut
    // off, so a finer time does not read back the same.
    std::snprintf(at, sizeof at, "%llu.%06llu", (unsigned long long)(a.at / seconds(1)),
                  (unsigned long long)(a.at % seconds(1) / us(1)));
    std::string line = at;
    auto label = [](int key) { return std::string(1, "0123456789ABCDEF"[key & 15]); };
    switch (a.kind) {
    case KeyAction::Kind::Press: return line + " press " + label(a.key);
    case KeyAction::Kind::Release: return line + " release " + label(a.key);
    case KeyAction::Kind::Stop: return line + " stop";
    case KeyAction::Kind::Reset: return line + " reset";
    case KeyAction::Kind::Restart: return line + " restart";
    case KeyAction::Kind::Continue: return line + " continue";
    case KeyAction::Kind::Type: return line + " type " + quoted(a.text);
    case KeyAction::Kind::StopOn: return line + " stop-on " + quoted(a.text);
    case KeyAction::Kind::Tap: {
        // The hold is written even when it equals kDefaultTap, so the line keeps its meaning
        // without the default.
        char hold[40];
        std::snprintf(hold, sizeof hold, " %llu.%06llu", (unsigned long long)(a.hold / seconds(1)),
                      (unsigned long long)(a.hold % seconds(1) / us(1)));
        return line + " tap " + label(a.key) + hold;
    }
    // The name goes out unquoted, which works because check_shot_name allows no blank and no '#'.
    case KeyAction::Kind::Shot: return line + " shot " + a.file;
    }
    return line;
}

}  // namespace kavio
