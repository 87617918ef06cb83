// Key scripts: the documented format and its error messages.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "frontend/keyscript.h"
#include "scratch_dir.h"

namespace kavio {
namespace {

// Checks that script text becomes a list of timed actions, that key_script_line writes an action
// in a form parse_key_script reads back unchanged, and that bad input is refused with a useful
// message. The parser works line by line, and a time with a plus sign counts from the action
// before it, so the order of lines matters. Errors in the text arrive as KeyScriptError and name
// the line; load_key_script puts the path in front of its errors for files it will not read.
TEST(KeyScript, ParsesActionsWithAbsoluteAndRelativeTimes)
{
    auto a = parse_key_script(
        "# tour\n"
        "3     tap 1\n"
        "+0.5  tap c 0.3   # hold C\n"
        "\n"
        "5     press F\n"
        "+1.25 release f\n"
        "7     shot menu.png\n"
        "7     stop\n");
    ASSERT_EQ(a.size(), 6u);
    EXPECT_EQ(a[0].kind, KeyAction::Kind::Tap);
    EXPECT_EQ(a[0].at, seconds(3));
    EXPECT_EQ(a[0].key, 1);
    // A tap with no duration takes the default; the next one gives its own 0.3 s.
    EXPECT_EQ(a[0].hold, kDefaultTap);
    EXPECT_EQ(a[1].at, ms(3500));
    EXPECT_EQ(a[1].key, 12);
    EXPECT_EQ(a[1].hold, ms(300));
    EXPECT_EQ(a[2].kind, KeyAction::Kind::Press);
    EXPECT_EQ(a[3].at, ms(6250));
    EXPECT_EQ(a[3].key, 15);
    EXPECT_EQ(a[4].file, "menu.png");
    EXPECT_EQ(a[5].kind, KeyAction::Kind::Stop);
    EXPECT_EQ(a[5].line, 8);

    // As an editor on another system saves it: a byte-order mark, CR LF.
    auto saved = parse_key_script("\xEF\xBB\xBF" "3 tap 1\r\n+1 type \"a\"\r\n");
    // Had the byte-order mark stayed in the text, the first word would not be a number. The
    // literal is split after the mark because a C++ hex escape takes in all hex digits that follow
    // it, and the 3 is one.
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].at, seconds(3));
    EXPECT_EQ(saved[1].text, "a");
}

TEST(KeyScript, TypeTakesQuotedTextWithEscapes)
{
    // Each doubled backslash reaches the parser as one, so the script's escapes are decoded there
    // and not by the C++ compiler. A # inside the quotes is text, while the one after the closing
    // quote starts a comment.
    auto a = parse_key_script(
        "1    type \"root\\r\"\n"
        "+0.5 type \"a # b\\t\\x41\\x7f\\\"\\\\\\n\"   # a comment after it\n"
        "+1   type \"\\x00\"\n");
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0].kind, KeyAction::Kind::Type);
    EXPECT_EQ(a[0].at, seconds(1));
    EXPECT_EQ(a[0].text, "root\r");
    EXPECT_EQ(a[1].text, "a # b\tA\x7f\"\\\n");
    // Built by length, because a string made from the literal "\0" would be empty.
    EXPECT_EQ(a[2].text, std::string(1, '\0'));
    EXPECT_EQ(a[2].at, ms(2500));
}

// A recorded action's line reads back as the same action at the same
// picosecond: every byte of typed text and times to the microsecond.
TEST(KeyScript, LinesOfActionsReadBackAsTheSameActions)
{
    std::string all_bytes;
    // The counter is an int, since an 8-bit one would wrap before 256 and the loop would not end.
    for (int c = 0; c < 256; c++) all_bytes += char(c);
    struct Case {
        KeyAction::Kind kind;
        Picos at;
        int key;
        Picos hold;
        std::string text;
    };
    // A key of -1 marks an action without one. The odd microseconds would be lost if times were
    // written to the millisecond, and 86399.999999 s is the last microsecond before the one-day
    // limit.
    const Case cases[] = {
        {KeyAction::Kind::Press, us(4049155), 1, 0, ""},
        {KeyAction::Kind::Release, seconds(86399) + us(999999), 15, 0, ""},
        {KeyAction::Kind::Tap, us(1), 10, ms(120) + us(3), ""},
        {KeyAction::Kind::Type, seconds(7) + us(5), -1, 0, all_bytes},
        {KeyAction::Kind::Type, 0, -1, 0, "a # b \"q\" \\"},
        {KeyAction::Kind::Reset, seconds(3) + us(250001), -1, 0, ""},
        {KeyAction::Kind::Restart, us(61826), -1, 0, ""},
        {KeyAction::Kind::Continue, seconds(2) + us(7), -1, 0, ""},
        {KeyAction::Kind::Stop, seconds(8) + us(1), -1, 0, ""},
        {KeyAction::Kind::StopOn, 0, -1, 0, "ready # \"1\"\r\n\xff"},
    };
    for (const Case& c : cases) {
        KeyAction a{};
        a.kind = c.kind;
        a.at = c.at;
        a.key = c.key;
        a.hold = c.hold;
        a.text = c.text;
        std::string line = key_script_line(a);
        SCOPED_TRACE(line);
        auto back = parse_key_script(line + "\n");
        // The typed text holds line feeds, which must be written as escapes or the line would
        // break in two.
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0].kind, c.kind);
        EXPECT_EQ(back[0].at, c.at);
        if (c.key >= 0) {
            EXPECT_EQ(back[0].key, c.key);
        }
        // The hold is compared for taps alone, the one kind here that has a duration.
        if (c.kind == KeyAction::Kind::Tap) {
            EXPECT_EQ(back[0].hold, c.hold);
        }
        EXPECT_EQ(back[0].text, c.text);
    }
}

TEST(KeyScript, ErrorsNameTheLineAndTheProblem)
{
    // Each message is the start of the expected text, so an entry may stop before the details. The
    // one-day limit includes its end: 86400 is accepted, and the +1 after it makes 86401 and
    // fails. In the last entries, bytes that are not valid UTF-8 and control characters are shown
    // as escapes; \xed\xa0\x80 encodes a surrogate and so is invalid, while the two bytes of ä
    // pass unchanged.
    struct Case {
        const char* script;
        const char* message;
    } cases[] = {
        {"1 tap G", "line 1: unknown key 'G'"},
        {"\n2 jump 1", "line 2: unknown action 'jump'"},
        {"5 tap 1\n4 tap 2", "line 2: time goes backwards"},
        {"x tap 1", "line 1: 'x' is not a number of seconds"},
        {"1", "line 1: missing action"},
        {"1 tap", "line 1: 'tap' needs more arguments"},
        {"1 stop now", "line 1: too many arguments for 'stop'"},
        {"1 tap 1\n2 reset 5", "line 2: too many arguments for 'reset'"},
        {"1 restart now", "line 1: too many arguments for 'restart'"},
        {"1 continue 2", "line 1: too many arguments for 'continue'"},
        {"1 reboot", "line 1: unknown action 'reboot' (tap, press, release, type, shot, reset, restart, continue, stop, "
                     "stop-on)"},
        {"1 stop-on \"ready\"", "line 1: 'stop-on' holds for the whole run: its time is 0"},
        {"0 stop-on \"a\"\n0 stop-on \"b\"", "line 2: a second 'stop-on' (the first is on line 1)"},
        {"0 stop-on ready", "line 1: 'stop-on' takes its text in double quotes"},
        {"0 stop-on \"\"", "line 1: the text to stop on is empty"},
        {"0 stop-on", "line 1: 'stop-on' needs more arguments"},
        {"1 tap 1 0", "line 1: a tap must last longer than 0 s"},
        {"-1 tap 1", "line 1: time is negative"},
        {"1e300 tap 1", "line 1: time is longer than a day"},
        {"86400 stop\n+1 tap 2", "line 2: time is more than a day after the start"},
        {"nan tap 1", "line 1: 'nan' is not a number of seconds"},
        {"+ tap 1", "line 1: missing time"},
        {"1 tap 1 0.2x", "line 1: '0.2x' is not a number of seconds"},
        // A shot's file is a plain new name in the capture folder.
        {"1 shot /abs/x.png", "line 1: shot /abs/x.png: a shot is a plain file name"},
        {"1 shot ../x.png", "line 1: shot ../x.png: a shot is a plain file name"},
        {"1 shot sub/x.png", "line 1: shot sub/x.png: a shot is a plain file name"},
        {"\n1 shot console.txt", "line 2: shot console.txt: the file name must end in .png"},
        {"1 shot audio.wav", "line 1: shot audio.wav: the file name must end in .png"},
        {"1 shot .png", "line 1: shot .png: the file name must end in .png"},
        {"1 shot .hidden.png", "line 1: shot .hidden.png: the file name must not start with '.'"},
        {"1 shot a b.png", "line 1: too many arguments for 'shot'"},
        {"1 shot $HOME.png", "line 1: shot $HOME.png: use letters, digits"},
        {"1 shot screen-01-001.000s.png", "line 1: shot screen-01-001.000s.png: screen-*.png are the names"},
        {"1 shot menu.png\n2 tap 1\n3 shot menu.png", "line 3: shot menu.png: the same file as the shot on line 1"},
        {"1 stop\n2 type \"abc", "line 2: the text has no closing quote"},
        {"1 type \"a\\qb\"", "line 1: unknown escape '\\q'"},
        {"1 type \"\\x4\"", "line 1: \\x takes two hexadecimal digits"},
        {"1 type \"a\\", "line 1: unknown escape '\\'"},
        {"1 type hello", "line 1: 'type' takes its text in double quotes"},
        {"1 type \"\"", "line 1: the text to type is empty"},
        {"1 type \"a\" \"b\"", "line 1: too many arguments for 'type'"},
        {"1 type \"a\"b", "line 1: text in quotes runs into the next word"},
        {"1 shot \"a.png\"", "line 1: only 'type' and 'stop-on' take text in double quotes"},
        // The script's own bytes show escaped, valid UTF-8 as it is.
        {"1 tap \xff\x1b[31m", "line 1: unknown key '\\xff\\x1b[31m'"},
        {"\n\n1 t\xc3\xa4p 1", "line 3: unknown action 't\xc3\xa4p'"},
        {"1 tap 1\n\xed\xa0\x80 tap 2", "line 2: '\\xed\\xa0\\x80' is not a number of seconds"},
        {"1 shot \x9b.png", "line 1: shot \\x9b.png: use letters, digits"},
    };
    for (const auto& c : cases) {
        try {
            parse_key_script(c.script);
            // Without this, a script that was wrongly accepted would throw nothing and pass
            // unnoticed.
            ADD_FAILURE() << "accepted: " << c.script;
        } catch (const KeyScriptError& e) {
            // rfind with position 0 can match at the very start alone, so this tests for a prefix.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
    }
}

// Only a regular file of a bounded size is read as a script.
TEST(KeyScript, UnreadableFilesAreClearErrors)
{
    test::ScratchDir tmp("kavio-big");
    std::filesystem::path big = tmp / "big.keys";
    // The temporary stream closes at the end of this statement, so the byte is on file before the
    // resize.
    std::ofstream(big).put('#');
    // One byte over the limit: 4 MiB + 1 = 4194305 bytes, which the message rounds to 4.2 MB.
    std::filesystem::resize_file(big, kMaxScriptBytes + 1);
    // /dev/zero has no end, so the kind of file has to be checked before its contents are read.
    struct Case {
        std::string path, message;
    } cases[] = {
        {"/nonexistent/tour.keys", "/nonexistent/tour.keys: no such file"},
        {"/tmp", "/tmp: is a folder, not a file"},
        {"/dev/zero", "/dev/zero: not a regular file"},
        {big.string(), big.string() + ": 4.2 MB is more than a key script may have (4 MiB)"},
    };
    for (const auto& c : cases) {
        try {
            load_key_script(c.path);
            ADD_FAILURE() << "accepted: " << c.path;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
    }
}

}  // namespace
}  // namespace kavio
