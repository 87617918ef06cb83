// What the simulator has to tell about the guest: accesses the hardware would
// not accept (guest errors), features the models do not cover (not modelled),
// faults that stop the board, and notes. Every report carries the virtual time
// and the PC of the block that was running.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "time.h"

namespace kavio {

enum class Severity { Note, GuestError, NotModelled, Fault };

const char* severity_name(Severity s);

struct Report {
    Severity severity;
    Picos time;
    uint32_t pc;
    std::string source;   // the device or subsystem that reports
    std::string message;
};

class Diagnostics {
public:
    using PcSource = std::function<uint32_t()>;
    using TimeSource = std::function<Picos()>;

    void set_context(TimeSource time, PcSource pc) { time_ = std::move(time); pc_ = std::move(pc); }
    // Reports also go to stderr when echo is on (the command-line front end).
    void set_echo(bool on) { echo_ = on; }

    void report(Severity s, const std::string& source, const std::string& message);
    void guest_error(const std::string& src, const std::string& msg) { report(Severity::GuestError, src, msg); }
    void not_modelled(const std::string& src, const std::string& msg);
    void note(const std::string& src, const std::string& msg) { report(Severity::Note, src, msg); }

    const std::vector<Report>& reports() const { return reports_; }
    size_t count(Severity s) const;
    void clear() { reports_.clear(); not_modelled_seen_.clear(); }

    static std::string format(const Report& r);

private:
    TimeSource time_;
    PcSource pc_;
    bool echo_ = false;
    std::vector<Report> reports_;
    std::vector<std::string> not_modelled_seen_;
};

std::string hex32(uint32_t v);

}  // namespace kavio
