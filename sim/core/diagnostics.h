// What the simulator has to tell about the guest: accesses the hardware would
// not accept (guest errors), features the models do not cover (not modelled),
// faults that stop the board, and notes. Every report carries the virtual time
// and the PC of the block that was running.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "time.h"

namespace kavio {

class StateWriter;
class StateReader;


enum class Severity { Note, GuestError, NotModelled, Fault };

const char* severity_name(Severity s);

struct Report {
    Severity severity;
    Picos time;           // of the first of its kind
    uint32_t pc;
    std::string source;   // the device or subsystem that reports
    std::string message;
    uint64_t count = 1;   // how often it was made: repeats are counted, not kept
    Picos last_time = 0;
};

class Diagnostics {
public:
    using PcSource = std::function<uint32_t()>;
    using TimeSource = std::function<Picos()>;

    void set_context(TimeSource time, PcSource pc) { time_ = std::move(time); pc_ = std::move(pc); }
    // Reports also go to stderr when echo is on (the command-line front end).
    void set_echo(bool on) { echo_ = on; }

    // A report repeated by the same source at the same PC (about the same
    // address when one is given, else with the same message) only counts up
    // the first one's count, so a guest that repeats a mistake costs no memory.
    void report(Severity s, const std::string& source, const std::string& message,
                std::optional<uint32_t> address = std::nullopt);
    void guest_error(const std::string& src, const std::string& msg, std::optional<uint32_t> address = std::nullopt)
    {
        report(Severity::GuestError, src, msg, address);
    }
    void not_modelled(const std::string& src, const std::string& msg);
    void note(const std::string& src, const std::string& msg) { report(Severity::Note, src, msg); }

    // While a debugger (or the monitor) looks at or sets a register, a
    // guest error the access would report is the debugger's, not the
    // guest's: a Hold keeps those messages for the caller to judge the
    // access by, and none is kept, counted or echoed. Other reports (a
    // feature the debugger's write turned on that is not modelled) are made
    // as ever.
    class Hold {
    public:
        explicit Hold(Diagnostics& d) : d_(d), outer_(d.held_) { d.held_ = &messages_; }
        ~Hold() { d_.held_ = outer_; }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        bool any() const { return !messages_.empty(); }
        const std::vector<std::string>& messages() const { return messages_; }

    private:
        Diagnostics& d_;
        std::vector<std::string>* outer_;
        std::vector<std::string> messages_;
    };

    // The distinct reports, first ones first (at most kMaxKept of them).
    const std::vector<Report>& reports() const { return reports_; }
    // Reports of a severity made, repeats included.
    size_t count(Severity s) const { return size_t(counts_[size_t(s)]); }
    void clear();
    void save(StateWriter& w) const;
    void load(StateReader& r);

    // Distinct reports kept; further new ones are counted only.
    static constexpr size_t kMaxKept = 10000;

    static std::string format(const Report& r);

private:
    TimeSource time_;
    PcSource pc_;
    bool echo_ = false;
    std::vector<Report> reports_;
    std::unordered_map<std::string, size_t> index_;   // report key -> reports_ slot
    std::array<uint64_t, 4> counts_{};
    std::vector<std::string> not_modelled_seen_;
    std::vector<std::string>* held_ = nullptr;   // a Hold's, while one is made
};

std::string hex32(uint32_t v);

}  // namespace kavio
