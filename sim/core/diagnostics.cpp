/*
 * Collects what the models report, merging repeats into one entry with a count and the time of the
 * last. report() builds a key and looks it up in index_, which maps keys to positions in reports_;
 * only a new entry is echoed to stderr, and only with echo_ set. not_modelled() filters by its own
 * list before it calls report(). clear() empties list and index together, since the stored
 * positions would otherwise point at nothing.
 */
#include "diagnostics.h"

#include <algorithm>
#include <cstdio>

namespace kavio {

const char* severity_name(Severity s)
{
    switch (s) {
    case Severity::Note: return "note";
    case Severity::GuestError: return "guest error";
    case Severity::NotModelled: return "not modelled";
    case Severity::Fault: return "fault";
    }
    return "?";
}

std::string hex32(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

void Diagnostics::report(Severity s, const std::string& source, const std::string& message,
                         std::optional<uint32_t> address)
{
    // Held guest errors are neither counted nor echoed; other severities pass even during a hold.
    if (held_ && s == Severity::GuestError) {
        held_->push_back(source + ": " + message);
        return;
    }
    counts_[size_t(s)]++;
    Picos now = time_ ? time_() : 0;
    uint32_t pc = pc_ ? pc_() : 0;
    std::string key;
    key.reserve(source.size() + 24);
    key.append(1, char('0' + int(s))).append(source).append(1, '\0');
    key.append(reinterpret_cast<const char*>(&pc), sizeof pc);
    // With an address, the message stays out of the key: writes of 1 and then 2 to one offset at
    // the same PC make one entry, worded as the first.
    if (address)
        key.append(1, 'a').append(reinterpret_cast<const char*>(&*address), sizeof *address);
    else
        key.append(1, 'm').append(message);
    if (auto it = index_.find(key); it != index_.end()) {
        reports_[it->second].count++;
        reports_[it->second].last_time = now;
        return;
    }
    if (reports_.size() >= kMaxKept) {
        // The notice itself takes the size to kMaxKept + 1, so this runs once until clear(). Kept
        // reports still gain counts, as their lookup comes earlier.
        if (reports_.size() == kMaxKept) {
            Report full{Severity::Note, now, pc, "diagnostics",
                        std::to_string(kMaxKept) + " different reports kept; further new ones are only counted"};
            full.last_time = now;
            if (echo_) std::fprintf(stderr, "%s\n", format(full).c_str());
            reports_.push_back(std::move(full));
        }
        return;
    }
    Report r{s, now, pc, source, message};
    r.last_time = now;
    if (echo_) std::fprintf(stderr, "%s\n", format(r).c_str());
    index_.emplace(std::move(key), reports_.size());
    reports_.push_back(std::move(r));
}

void Diagnostics::clear()
{
    reports_.clear();
    index_.clear();
    counts_ = {};
    not_modelled_seen_.clear();
}

void Diagnostics::not_modelled(const std::string& src, const std::string& msg)
{
    // A feature that is not modelled is told once per feature, not per access.
    std::string key = src + ": " + msg;
    // report() alone would make an entry per PC, as its key holds the PC.
    if (std::find(not_modelled_seen_.begin(), not_modelled_seen_.end(), key) != not_modelled_seen_.end()) return;
    not_modelled_seen_.push_back(key);
    report(Severity::NotModelled, src, msg);
}

std::string Diagnostics::format(const Report& r)
{
    char head[96];
    std::snprintf(head, sizeof head, "[%12.6f s pc %08x] ", to_seconds(r.time), r.pc);
    std::string s = std::string(head) + severity_name(r.severity) + ": " + r.source + ": " + r.message;
    if (r.count > 1) {
        char tail[96];
        std::snprintf(tail, sizeof tail, " (%llu times, the last at %.6f s)", (unsigned long long)r.count,
                      to_seconds(r.last_time));
        s += tail;
    }
    return s;
}

}  // namespace kavio
