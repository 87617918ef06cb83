#include "session_record.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace kavio {

namespace {

// The first line of every recorded session, which tells one.
constexpr std::string_view kHeader = "# A window session recorded by kavio-sim";

}  // namespace

std::optional<std::string> SessionRecord::not_replaceable(const std::filesystem::path& file)
{
    return kavio::not_replaceable(file, kHeader, "a session kavio-sim recorded", true);
}

SessionRecord::SessionRecord(std::filesystem::path file) : path_(file), file_(std::make_unique<NewFile>(std::move(file)))
{
}

void SessionRecord::add(KeyAction::Kind kind, Picos at, int key, const std::string& text)
{
    KeyAction a{};
    a.kind = kind;
    a.at = at;
    a.key = key;
    a.text = text;
    actions_.push_back(std::move(a));
}

void SessionRecord::script(const KeyAction& a)
{
    if (a.kind == KeyAction::Kind::Shot || a.kind == KeyAction::Kind::Stop || a.kind == KeyAction::Kind::StopOn) return;
    actions_.push_back(a);
}

void SessionRecord::finish(Picos end)
{
    // A release is made ahead of its time (a press lasts at least a little),
    // so the inputs come in the order they take effect; those the session
    // ended before never reached the board.
    std::stable_sort(actions_.begin(), actions_.end(), [](const KeyAction& a, const KeyAction& b) { return a.at < b.at; });
    // Text typed within one microsecond is one line.
    std::vector<KeyAction> merged;
    for (KeyAction& a : actions_) {
        if (a.kind == KeyAction::Kind::Type && !merged.empty() && merged.back().kind == KeyAction::Kind::Type &&
            merged.back().at == a.at)
            merged.back().text += a.text;
        else
            merged.push_back(std::move(a));
    }
    actions_ = std::move(merged);
    const Picos stop = stop_ ? *stop_ : stop_time(end);
    std::string text = std::string(kHeader) + ": replay it with kavio-sim --keys FILE\n";
    if (!stop_on_.empty()) {
        KeyAction s{};
        s.kind = KeyAction::Kind::StopOn;
        s.text = stop_on_;
        text += key_script_line(s) + "\n";
    }
    for (const KeyAction& a : actions_) {
        if (a.at > stop) break;
        text += key_script_line(a) + "\n";
    }
    KeyAction s{};
    s.kind = KeyAction::Kind::Stop;
    s.at = stop;
    text += key_script_line(s) + "\n";
    file_->write(text);
    file_->commit();
}

void RecordedInput::feed()
{
    if (!listened_) listened_ = board_.console_terminal().board_listening();
    if (!listened_ || held_.empty()) return;
    const Picos at = SessionRecord::when(board_.now());
    board_.type_at(at, held_);
    record_.type(held_, at);
    held_.clear();
}

}  // namespace kavio
