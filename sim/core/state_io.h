// The byte form of a board's state: every model writes its fields into a
// StateWriter in one fixed order and reads them back in the same order from
// a StateReader. A reader never reads past its data: a short or damaged
// state ends in a StateError naming what was being read, never in a crash.
//
// Scheduled events cannot be written (their callbacks are code), so a model
// writes the ids of its pending events with event(), and on reading gives
// each id its callback again with event(); the scheduler puts it back at its
// saved time and in its saved order among events due at the same time.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "scheduler.h"

namespace kavio {

struct StateError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class StateWriter {
public:
    explicit StateWriter(const Scheduler& sched) : sched_(sched) {}

    template <typename T>
        requires std::is_arithmetic_v<T> || std::is_enum_v<T>
    void put(T v)
    {
        const size_t at = out_.size();
        out_.resize(at + sizeof v);
        std::memcpy(out_.data() + at, &v, sizeof v);
    }
    void put(bool v) { put(uint8_t(v)); }
    void bytes(const void* p, size_t n)
    {
        put(uint64_t(n));
        raw(p, n);
    }
    void raw(const void* p, size_t n)
    {
        const auto* b = static_cast<const uint8_t*>(p);
        out_.insert(out_.end(), b, b + n);
    }
    void put(const std::string& s) { bytes(s.data(), s.size()); }
    template <typename T, size_t N>
    void put(const std::array<T, N>& a)
    {
        for (const T& x : a) put(x);
    }
    template <typename T>
    void put(const std::vector<T>& v)
    {
        put(uint64_t(v.size()));
        for (const T& x : v) put(x);
    }
    template <typename T>
    void put(const std::deque<T>& v)
    {
        put(uint64_t(v.size()));
        for (const T& x : v) put(x);
    }
    void put(const std::set<std::string>& s)
    {
        put(uint64_t(s.size()));
        for (const auto& x : s) put(x);
    }
    // Plain fields in order: a model lists them once, in a template that
    // save() runs with a writer and load() with a reader.
    template <typename... T>
    void fields(const T&... v)
    {
        (put(v), ...);
    }
    // A model's whole state, by its own save().
    template <typename M>
    void model(const M& m)
    {
        m.save(*this);
    }
    // A pending event of the model (kNoEvent or an event that ran: none).
    void event(Scheduler::EventId id) { put(uint64_t(sched_.pending(id) ? id : Scheduler::kNoEvent)); }
    // A section: its name, so that a reader out of step says where.
    void section(const char* name) { put(std::string(name)); }

    const Scheduler& scheduler() const { return sched_; }
    std::vector<uint8_t>& data() { return out_; }

private:
    const Scheduler& sched_;
    std::vector<uint8_t> out_;
};

class StateReader {
public:
    StateReader(const uint8_t* p, size_t n, Scheduler& sched) : p_(p), end_(p + n), sched_(sched) {}

    template <typename T>
        requires std::is_arithmetic_v<T> || std::is_enum_v<T>
    void get(T& v)
    {
        need(sizeof v);
        std::memcpy(&v, p_, sizeof v);
        p_ += sizeof v;
    }
    void get(bool& v)
    {
        uint8_t b;
        get(b);
        if (b > 1) fail("a flag that is neither 0 nor 1");
        v = b;
    }
    template <typename T>
    T get()
    {
        T v{};
        get(v);
        return v;
    }
    // A length that must fit in the data left, `unit` bytes per element at least.
    size_t length(size_t unit = 1)
    {
        uint64_t n = get<uint64_t>();
        if (unit && n > size_t(end_ - p_) / unit) fail("a length beyond the end of the data");
        return size_t(n);
    }
    void raw(void* p, size_t n)
    {
        need(n);
        std::memcpy(p, p_, n);
        p_ += n;
    }
    void bytes(std::vector<uint8_t>& v)
    {
        v.resize(length());
        raw(v.data(), v.size());
    }
    void get(std::string& s)
    {
        s.resize(length());
        raw(s.data(), s.size());
    }
    template <typename T, size_t N>
    void get(std::array<T, N>& a)
    {
        for (T& x : a) get(x);
    }
    // Elements are numbers, each written in its own size.
    template <typename T>
    void get(std::vector<T>& v)
    {
        v.resize(length(sizeof(T)));
        for (T& x : v) get(x);
    }
    template <typename T>
    void get(std::deque<T>& v)
    {
        v.resize(length(sizeof(T)));
        for (T& x : v) get(x);
    }
    void get(std::set<std::string>& s)
    {
        s.clear();
        size_t n = length(8);
        for (size_t i = 0; i < n; i++) s.insert(get<std::string>());
    }
    // The reading side of StateWriter::fields.
    template <typename... T>
    void fields(T&... v)
    {
        (get(v), ...);
    }
    // The reading side of StateWriter::model.
    template <typename M>
    void model(M& m)
    {
        m.load(*this);
    }
    // Gives a saved event its callback again; `id` becomes the event's id.
    void event(Scheduler::EventId& id, Scheduler::Callback cb)
    {
        id = get<uint64_t>();
        if (id != Scheduler::kNoEvent && !sched_.reinstate(id, std::move(cb)))
            fail("an event the scheduler did not hold");
    }
    // Only the id, for a model whose callback needs fields read after it.
    Scheduler::EventId event_id() { return get<uint64_t>(); }
    void reinstate(Scheduler::EventId id, Scheduler::Callback cb)
    {
        if (id != Scheduler::kNoEvent && !sched_.reinstate(id, std::move(cb)))
            fail("an event the scheduler did not hold");
    }
    void section(const char* name)
    {
        std::string s;
        get(s);
        if (s != name) fail(std::string("section '") + name + "' expected, '" + s.substr(0, 40) + "' found");
    }
    template <typename T>
    T in_range(T lo, T hi, const char* what)
    {
        T v = get<T>();
        check_range(v, lo, hi, what);
        return v;
    }
    // For a value already read among plain fields.
    template <typename T>
    void check_range(T v, T lo, T hi, const char* what) const
    {
        if (v < lo || v > hi) fail(std::string("a value out of range: ") + what);
    }
    bool at_end() const { return p_ == end_; }
    Scheduler& scheduler() { return sched_; }
    [[noreturn]] void fail(const std::string& what) const { throw StateError("the state is damaged: " + what); }

private:
    void need(size_t n)
    {
        if (n > size_t(end_ - p_)) fail("it ends too early");
    }
    const uint8_t* p_;
    const uint8_t* end_;
    Scheduler& sched_;
};

}  // namespace kavio
