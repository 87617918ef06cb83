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

void Diagnostics::report(Severity s, const std::string& source, const std::string& message)
{
    Report r{s, time_ ? time_() : 0, pc_ ? pc_() : 0, source, message};
    if (echo_) std::fprintf(stderr, "%s\n", format(r).c_str());
    reports_.push_back(std::move(r));
}

void Diagnostics::not_modelled(const std::string& src, const std::string& msg)
{
    // A feature that is not modelled is told once per feature, not per access.
    std::string key = src + ": " + msg;
    if (std::find(not_modelled_seen_.begin(), not_modelled_seen_.end(), key) != not_modelled_seen_.end()) return;
    not_modelled_seen_.push_back(key);
    report(Severity::NotModelled, src, msg);
}

size_t Diagnostics::count(Severity s) const
{
    return std::count_if(reports_.begin(), reports_.end(), [s](const Report& r) { return r.severity == s; });
}

std::string Diagnostics::format(const Report& r)
{
    char head[96];
    std::snprintf(head, sizeof head, "[%12.6f s pc %08x] ", to_seconds(r.time), r.pc);
    return std::string(head) + severity_name(r.severity) + ": " + r.source + ": " + r.message;
}

}  // namespace kavio
