// The command-line conventions kavio-sim and kavio-media share: help with
// the usage line first, wrapped to the terminal, ending in the exit statuses;
// every message prefixed with the program's name.
#pragma once

#include <CLI/CLI.hpp>

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#ifndef KAVIO_VERSION
#define KAVIO_VERSION "unknown"
#endif

namespace kavio {

// The width help text is wrapped to: the terminal's, else $COLUMNS, else 80.
inline size_t help_width()
{
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 40) return ws.ws_col;
    if (const char* c = std::getenv("COLUMNS")) {
        long v = std::strtol(c, nullptr, 10);
        if (v >= 40 && v <= 1000) return size_t(v);
    }
    return 80;
}

// Where an option's description starts (CLI11's name column).
constexpr size_t kHelpColumn = 26;

// Wraps every line longer than `width` at blanks. A continuation line starts
// under the text it continues: after an option's name column (also when a
// long name leaves one blank before it), after an example's command, or at
// the line's own indentation.
inline std::string wrap_text(const std::string& text, size_t width)
{
    std::istringstream in(text);
    std::string out, line;
    while (std::getline(in, line)) {
        size_t lead = line.find_first_not_of(' ');
        if (lead == std::string::npos || line.size() <= width) {
            out += line + "\n";
            continue;
        }
        size_t hang = lead;
        if (size_t gap = line.find("  ", lead); gap != std::string::npos && gap < width / 2) {
            size_t text_at = line.find_first_not_of(' ', gap);
            if (text_at != std::string::npos && text_at < width * 2 / 3) hang = text_at;
        } else if (line[lead] == '-' && kHelpColumn < width / 2 && line[kHelpColumn - 1] == ' ' &&
                   line[kHelpColumn] != ' ') {
            hang = kHelpColumn;
        }
        std::string rest = line;
        bool first = true;
        while (rest.size() > width) {
            size_t cut = rest.rfind(' ', width);
            if (cut == std::string::npos || cut <= (first ? lead : hang)) cut = rest.find(' ', width);
            if (cut == std::string::npos) break;
            out += rest.substr(0, cut) + "\n";
            size_t next = rest.find_first_not_of(' ', cut);
            rest = std::string(hang, ' ') + (next == std::string::npos ? "" : rest.substr(next));
            first = false;
        }
        out += rest + "\n";
    }
    return out;
}

// Usage first, then what the program does, its arguments and options, the
// footer (examples, exit statuses); wrapped to the terminal.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override
    {
        if (mode == CLI::AppFormatMode::Sub) return make_expanded(app);
        std::stringstream out;
        out << make_usage(app, name);
        if (std::string d = make_description(app); !d.empty()) out << '\n' << d;
        out << make_positionals(app);
        out << make_groups(app, mode);
        out << make_subcommands(app, mode);
        out << '\n' << make_footer(app);
        return wrap_text(out.str(), help_width());
    }
};

// Sets the conventions on an app and its subcommands: the formatter,
// --version, and the exit-status section at the end of the help.
inline void use_kavio_conventions(CLI::App& app, const std::string& program, const std::string& exit_statuses)
{
    app.name(program);
    auto fmt = std::make_shared<HelpFormatter>();
    fmt->column_width(kHelpColumn);
    app.formatter(fmt);
    app.set_version_flag("--version", program + " " KAVIO_VERSION);
    std::string footer = app.get_footer();
    app.footer((footer.empty() ? "" : footer + "\n\n") + "Exit status:\n" + exit_statuses);
    for (CLI::App* sub : app.get_subcommands({})) {
        sub->formatter(fmt);
        std::string f = sub->get_footer();
        sub->footer((f.empty() ? "" : f + "\n\n") + "Exit status:\n" + exit_statuses);
    }
}

// Runs the parse; prints help and --version to standard output (returns 0),
// an option error as one line starting with the program's name (returns 2),
// and returns -1 when the program should go on.
inline int parse_command_line(CLI::App& app, const std::string& program, int argc, char** argv)
{
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
        return 0;
    } catch (const CLI::CallForVersion&) {
        std::printf("%s %s\n", program.c_str(), KAVIO_VERSION);
        return 0;
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);
        std::string what = e.what();
        while (!what.empty() && (what.back() == '\n' || what.back() == ' ')) what.pop_back();
        std::fprintf(stderr, "%s: %s (see %s --help)\n", program.c_str(), what.c_str(), program.c_str());
        return 2;
    }
    return -1;
}

}  // namespace kavio
