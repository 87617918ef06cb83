#include "gdb_stub.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "rsp.h"
#include "target_description.h"

namespace kavio {

namespace {

// Replies: a malformed request, and an address the board cannot serve.
const char kBadRequest[] = "E01";
const char kBadAddress[] = "E0e";

// Signal numbers as the protocol sends them.
constexpr int kSigInt = 2, kSigIll = 4, kSigTrap = 5, kSigAbrt = 6, kSigSegv = 11;

// The registers of the ARM core feature: r0-r15 and CPSR.
constexpr size_t kCoreRegisters = 17;
// Memory replies are hex, two characters per byte.
constexpr uint32_t kMaxMemory = rsp::kMaxPacket / 2;

std::string_view until(std::string_view s, char sep, std::string_view* rest)
{
    size_t i = s.find(sep);
    if (i == std::string_view::npos) {
        *rest = {};
        return s;
    }
    *rest = s.substr(i + 1);
    return s.substr(0, i);
}

// "addr,len" with both parts present.
bool parse_addr_len(std::string_view s, uint32_t* addr, uint32_t* len)
{
    size_t comma = s.find(',');
    if (comma == std::string_view::npos) return false;
    auto a = rsp::parse_hex32(s.substr(0, comma));
    auto l = rsp::parse_hex32(s.substr(comma + 1));
    if (!a || !l) return false;
    *addr = *a;
    *len = *l;
    return true;
}

// A thread id the single thread answers to: absent, "1", "-1", "0" or in the
// multiprocess form "p1.1".
bool our_thread(std::string_view tid)
{
    if (tid.empty() || tid == "-1" || tid == "0" || tid == "1") return true;
    if (tid.size() > 1 && tid[0] == 'p') {
        std::string_view thread;
        until(tid.substr(1), '.', &thread);
        return thread.empty() || thread == "-1" || thread == "0" || thread == "1";
    }
    return false;
}

}  // namespace

std::string GdbStub::console_packet(const std::string& text)
{
    std::string t = text.substr(0, kMaxMemory - 2) + "\n";
    return "O" + rsp::to_hex(t);
}

const std::string& GdbStub::target_xml() { return gdb::target_xml(); }

GdbStub::GdbStub(Board& board) : board_(board) {}

GdbStub::~GdbStub() { release(); }

void GdbStub::release()
{
    for (uint32_t a : breakpoints_) board_.cpu().remove_breakpoint(a);
    breakpoints_.clear();
    watchpoints_.clear();
}

GdbStub::Reply GdbStub::handle(std::string_view packet)
{
    if (packet.empty()) return {""};
    std::string_view rest = packet.substr(1);
    switch (packet[0]) {
    case '?': return {stop_reply(last_signal_)};
    case 'g': return {rest.empty() ? read_registers() : kBadRequest};
    case 'G': {
        Reply r = write_registers(rest);
        if (r.text == "OK") changed_state();
        return r;
    }
    case 'p': return read_register(rest);
    case 'P':
    case 'M':
    case 'X': {
        Reply r = packet[0] == 'P' ? write_register(rest) : write_memory(rest, packet[0] == 'X');
        // An X of length 0 only asks whether X is there.
        if (r.text == "OK" && !(packet[0] == 'X' && rest.find(",0:") != std::string_view::npos)) changed_state();
        return r;
    }
    case 'm': return read_memory(rest);
    case 'b':
        if (packet == "bs" || packet == "bc") return backward(packet);
        return {""};
    case 'Z': return breakpoint(rest, true);
    case 'z': return breakpoint(rest, false);
    case 'c': return resume(rest, false);
    case 's': return resume(rest, true);
    case 'C':
    case 'S': {
        // The signal is not delivered: the board has no processes.
        std::string_view addr;
        if (!rsp::parse_hex32(until(rest, ';', &addr))) return {kBadRequest};
        if (rest.find(';') != std::string_view::npos && addr.empty()) return {kBadRequest};
        return resume(addr, packet[0] == 'S');
    }
    case 'H': return {rest.size() >= 2 && our_thread(rest.substr(1)) ? "OK" : kBadRequest};
    case 'T': return {our_thread(rest) && !rest.empty() ? "OK" : kBadRequest};
    case 'D': release(); return {"OK", Action::Detach};
    case 'k': release(); return {"", Action::Kill, false};
    case 'v':
        if (packet.starts_with("vCont")) return vcont(packet.substr(5));
        if (packet.starts_with("vKill")) {
            release();
            return {"OK", Action::Kill};
        }
        return {""};
    case 'Q':
        if (packet == "QStartNoAckMode") return {"OK", Action::NoAck};
        return {""};
    case 'q':
        if (packet == "qSupported" || packet.starts_with("qSupported:")) {
            char buf[80];
            std::snprintf(buf, sizeof buf, "PacketSize=%zx;qXfer:features:read+;QStartNoAckMode+", rsp::kMaxPacket);
            std::string features = buf;
            if (history_) features += ";ReverseStep+;ReverseContinue+";
            return {features};
        }
        if (packet == "qAttached" || packet.starts_with("qAttached:")) return {"1"};
        if (packet == "qC") return {"QC1"};
        if (packet == "qfThreadInfo") return {"m1"};
        if (packet == "qsThreadInfo") return {"l"};
        if (packet.starts_with("qXfer:features:read:")) return xfer(packet.substr(20));
        if (packet.starts_with("qRcmd,")) return monitor_command(packet.substr(6));
        return {""};
    default: return {""};
    }
}

GdbStub::Reply GdbStub::resume(std::string_view addr, bool step)
{
    if (!addr.empty()) {
        auto a = rsp::parse_hex32(addr);
        if (!a) return {kBadRequest};
        Cpu& cpu = board_.cpu();
        cpu.set_pc((*a & ~1u) | ((cpu.cpsr() & psr::kThumb) ? 1u : 0u));
        changed_state();
    }
    stepping_ = step;
    // In the past the run goes forward along the recorded run, up to its
    // end, from where it goes on for real.
    if (history_ && history_->in_past()) {
        std::vector<std::string> stop = forward_in_past(step);
        if (!stop.empty()) ready_stop_ = std::move(stop);
    }
    return {"", Action::Resume, false};
}

void GdbStub::enable_history(std::unique_ptr<History::Store> store, Picos length)
{
    history_ = std::make_unique<History>(board_, std::move(store), length);
    history_->set_interrupt_check(interrupt_check_);
    history_->start();
}

// What the debugger changes by hand, the recorded run cannot replay.
void GdbStub::changed_state()
{
    if (history_) history_->cut();
}

// The debugger's breakpoints and watchpoints stay off the CPU while the
// board runs again along the recorded run.
void GdbStub::quiet_breakpoints(bool quiet)
{
    for (uint32_t a : breakpoints_) {
        if (quiet)
            board_.cpu().remove_breakpoint(a);
        else
            board_.cpu().add_breakpoint(a);
    }
    if (quiet)
        watchpoints_.suspend();
    else
        watchpoints_.resume();
}

History::Noting GdbStub::noting()
{
    History::Noting n;
    n.arm = [this](std::function<void(const History::Hit&)> see) {
        std::vector<uint32_t> addrs(breakpoints_.begin(), breakpoints_.end());
        if (!addrs.empty())
            board_.cpu().set_code_notes(addrs, [see](uint64_t position, uint32_t addr) {
                see(History::Hit{position, false, addr, {}});
            });
        if (!watchpoints_.empty())
            watchpoints_.note([see](const Watchpoints::Hit& h, uint64_t position) {
                see(History::Hit{position, true, h.addr, h});
            });
    };
    n.disarm = [this] {
        board_.cpu().set_code_notes({}, nullptr);
        if (!watchpoints_.empty()) watchpoints_.note(nullptr);
    };
    return n;
}

std::string GdbStub::history_begin_reply()
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "T%02xreplaylog:begin;thread:1;", kSigTrap);
    return buf;
}

std::vector<std::string> GdbStub::hit_packets(const History::Hit& h)
{
    last_signal_ = kSigTrap;
    if (!h.watch) return {stop_reply(kSigTrap)};
    return watch_packets(h.access);
}

// bs: one instruction back; bc: back to the last breakpoint or watchpoint
// hit before the board's position, or to the history's beginning.
GdbStub::Reply GdbStub::backward(std::string_view packet)
{
    if (!history_) return {""};
    std::vector<std::string> out;
    quiet_breakpoints(true);
    try {
        if (packet == "bs") {
            History::Point here = history_->now();
            if (here.insns > history_->begin().insns && history_->go_to(here.insns - 1, Board::Arrival::Step))
                out = {stop_reply(kSigTrap)};
            else
                out = {history_begin_reply()};
        } else if (auto hit = history_->last_hit_before(noting())) {
            history_->go_to(hit->position, hit->watch ? Board::Arrival::Step : Board::Arrival::Breakpoint);
            out = hit_packets(*hit);
        } else if (auto at = history_->gave_up_at()) {
            history_->go_to(*at);
            quiet_breakpoints(false);
            last_signal_ = kSigInt;
            return {stop_reply(kSigInt)};
        } else {
            history_->go_to(history_->begin());
            out = {history_begin_reply()};
        }
    } catch (const std::exception& e) {
        Reply r{stop_reply(kSigTrap)};
        r.before.push_back(console_packet(reverse_failed(e)));
        return r;
    }
    quiet_breakpoints(false);
    last_signal_ = kSigTrap;
    Reply r{out.back()};
    out.pop_back();
    r.before = std::move(out);
    return r;
}

// Forward in the past: a step goes to the next instruction of the recorded
// run, a continue to the next hit in it; none before the end: the board is
// brought to the end and runs on from there (an empty result).
// A snapshot that cannot be restored: the board is where that left it, and
// the session goes on without a history.
std::string GdbStub::reverse_failed(const std::exception& e)
{
    quiet_breakpoints(false);
    history_.reset();
    return std::string("kavio-sim: reverse execution failed: ") + e.what() + "; it is off for the rest of the session";
}

std::vector<std::string> GdbStub::forward_in_past(bool step)
{
    std::vector<std::string> out;
    quiet_breakpoints(true);
    try {
        out = forward_along(step);
    } catch (const std::exception& e) {
        out = {console_packet(reverse_failed(e)), stop_reply(kSigTrap)};
        return out;
    }
    quiet_breakpoints(false);
    return out;
}

std::vector<std::string> GdbStub::forward_along(bool step)
{
    std::vector<std::string> out;
    const History::Point here = history_->now(), end = history_->end();
    if (step && here.insns < end.insns) {
        history_->go_to(here.insns + 1, Board::Arrival::Step);
        last_signal_ = kSigTrap;
        out = {stop_reply(kSigTrap)};
    } else if (auto hit = step ? std::nullopt : history_->first_hit_after(noting())) {
        history_->go_to(hit->position, hit->watch ? Board::Arrival::Step : Board::Arrival::Breakpoint);
        out = hit_packets(*hit);
    } else if (auto at = step ? std::nullopt : history_->gave_up_at()) {
        history_->go_to(*at);
        last_signal_ = kSigInt;
        out = {stop_reply(kSigInt)};
    } else {
        history_->go_to(end);
        // The end itself may be at a breakpoint: its instruction is the next
        // to run, which the run on from there would step over.
        if (!step && breakpoints_.count(board_.cpu().pc() & ~1u)) {
            last_signal_ = kSigTrap;
            out = {stop_reply(kSigTrap)};
        }
    }
    return out;
}

// vCont? lists the actions; vCont;action[:thread]... applies the first
// action meant for the one thread.
GdbStub::Reply GdbStub::vcont(std::string_view args)
{
    if (args == "?") return {"vCont;c;C;s;S"};
    if (args.empty() || args[0] != ';') return {kBadRequest};
    args.remove_prefix(1);
    std::optional<bool> step;
    for (;;) {
        std::string_view more;
        std::string_view action = until(args, ';', &more);
        std::string_view tid;
        std::string_view what = until(action, ':', &tid);
        if (what.empty()) return {kBadRequest};
        bool s;
        switch (what[0]) {
        case 'c':
        case 's':
            if (what.size() != 1) return {kBadRequest};
            s = what[0] == 's';
            break;
        case 'C':
        case 'S':
            if (!rsp::parse_hex32(what.substr(1)) || what.size() > 3) return {kBadRequest};
            s = what[0] == 'S';
            break;
        default: return {kBadRequest};
        }
        if (!step && our_thread(tid)) step = s;
        if (more.empty()) break;
        args = more;
    }
    if (!step) return {kBadRequest};
    return resume({}, *step);
}

// The 'g' packet holds the core feature; the debugger reads and writes the
// banked registers one by one ('p', 'P').
std::string GdbStub::read_registers()
{
    Cpu& cpu = board_.cpu();
    std::string s;
    for (size_t i = 0; i < kCoreRegisters; i++) s += rsp::le32_hex(gdb::read_at(cpu, gdb::registers()[i]));
    return s;
}

GdbStub::Reply GdbStub::write_registers(std::string_view hex)
{
    if (hex.size() != kCoreRegisters * 8) return {kBadRequest};
    uint32_t v[kCoreRegisters];
    for (size_t i = 0; i < kCoreRegisters; i++) {
        auto r = rsp::parse_le32_hex(hex.substr(8 * i, 8));
        if (!r) return {kBadRequest};
        v[i] = *r;
    }
    // The mode first, so that SP and LR land in the bank it selects.
    Cpu& cpu = board_.cpu();
    if (!gdb::set_cpsr(cpu, v[16])) return {kBadRequest};
    for (int r = 0; r < 15; r++) cpu.set_reg(r, v[r]);
    cpu.set_pc((v[15] & ~1u) | ((v[16] & psr::kThumb) ? 1u : 0u));
    return {"OK"};
}

GdbStub::Reply GdbStub::read_register(std::string_view args)
{
    auto n = rsp::parse_hex32(args);
    if (!n) return {kBadRequest};
    auto v = gdb::read_register(board_.cpu(), *n);
    if (!v) return {kBadRequest};
    return {rsp::le32_hex(*v)};
}

GdbStub::Reply GdbStub::write_register(std::string_view args)
{
    std::string_view value;
    auto n = rsp::parse_hex32(until(args, '=', &value));
    auto v = rsp::parse_le32_hex(value);
    if (!n || !v || !gdb::write_register(board_.cpu(), *n, *v)) return {kBadRequest};
    return {"OK"};
}

bool GdbStub::is_device_range(uint32_t addr, uint32_t len) const
{
    uint64_t end = uint64_t(addr) + len;
    if (addr >= Bus::kIoBase && end <= uint64_t(Bus::kIoBase) + Bus::kIoSize) return true;
    for (const auto& w : board_.bus().windows())
        if (addr >= w.base && end <= uint64_t(w.base) + w.size) return true;
    return false;
}

// Device registers are reached in the widest aligned units that fit, as the
// CPU would. What the accesses would report is the debugger's, not the
// guest's (no guest error is kept or counted for it): the request fails
// when one of them is refused.
template <class F>
bool GdbStub::device_units(uint32_t addr, uint32_t len, F&& access)
{
    Diagnostics::Hold hold(board_.diag());
    bool ok = true;
    for (uint32_t off = 0; off < len && ok;) {
        uint32_t a = addr + off;
        unsigned unit = (a % 4 == 0 && len - off >= 4) ? 4 : (a % 2 == 0 && len - off >= 2) ? 2 : 1;
        ok = access(a, off, unit);
        off += unit;
    }
    return ok && !hold.any();
}

bool GdbStub::read_bytes(uint32_t addr, uint32_t len, std::vector<uint8_t>& out)
{
    Bus& bus = board_.bus();
    out.resize(len);
    // An empty read has no buffer to copy into (out.data() is null).
    if (bus.in_ram(addr, len)) {
        if (len) std::memcpy(out.data(), bus.ram() + (addr - Bus::kRamBase), len);
        return true;
    }
    if (bus.in_rom(addr, len)) {
        if (len) std::memcpy(out.data(), bus.rom() + addr, len);
        return true;
    }
    if (!is_device_range(addr, len)) return false;
    // A register is read as it is, without the read's side effects (no FIFO
    // popped, no flag cleared), so that looking at the board changes nothing.
    return device_units(addr, len, [&](uint32_t a, uint32_t off, unsigned unit) {
        std::optional<uint32_t> v = bus.peek_io(a, unit);
        if (v) std::memcpy(out.data() + off, &*v, unit);
        return v.has_value();
    });
}

bool GdbStub::write_bytes(uint32_t addr, const std::vector<uint8_t>& data)
{
    Bus& bus = board_.bus();
    uint32_t len = uint32_t(data.size());
    if (len == 0) return true;
    uint8_t* mem = nullptr;
    if (bus.in_ram(addr, len))
        mem = bus.ram() + (addr - Bus::kRamBase);
    else if (bus.in_rom(addr, len)) {
        mem = bus.rom() + addr;
        bus.mark_rom_changed();
    }
    if (mem) {
        std::memcpy(mem, data.data(), len);
        board_.cpu().flush_code_cache(addr, len);
        return true;
    }
    if (!is_device_range(addr, len)) return false;
    return device_units(addr, len, [&](uint32_t a, uint32_t off, unsigned unit) {
        uint32_t v = 0;
        std::memcpy(&v, data.data() + off, unit);
        bus.write(a, v, unit);
        return true;
    });
}

GdbStub::Reply GdbStub::read_memory(std::string_view args)
{
    uint32_t addr, len;
    if (!parse_addr_len(args, &addr, &len) || len > kMaxMemory) return {kBadRequest};
    std::vector<uint8_t> bytes;
    if (!read_bytes(addr, len, bytes)) return {kBadAddress};
    return {rsp::to_hex(bytes.data(), bytes.size())};
}

// M addr,len:hex and X addr,len:binary; an X of length 0 probes for X.
GdbStub::Reply GdbStub::write_memory(std::string_view args, bool binary)
{
    size_t colon = args.find(':');
    if (colon == std::string_view::npos) return {kBadRequest};
    uint32_t addr, len;
    if (!parse_addr_len(args.substr(0, colon), &addr, &len)) return {kBadRequest};
    std::string_view data = args.substr(colon + 1);
    std::vector<uint8_t> bytes;
    if (binary) {
        if (data.size() != len) return {kBadRequest};
        bytes.assign(data.begin(), data.end());
    } else {
        auto b = rsp::from_hex(data);
        if (!b || b->size() != len) return {kBadRequest};
        bytes = std::move(*b);
    }
    if (!write_bytes(addr, bytes)) return {kBadAddress};
    return {"OK"};
}

// Z0/Z1 (software and hardware breakpoints alike) with a kind of 2 (Thumb),
// 3 (Thumb-2, accepted) or 4 (ARM); Z2-Z4 watchpoints with a length.
GdbStub::Reply GdbStub::breakpoint(std::string_view args, bool insert)
{
    std::string_view rest;
    std::string_view type = until(args, ',', &rest);
    std::string_view kind_text;
    std::string_view addr_text = until(rest, ',', &kind_text);
    if (type.size() != 1 || type[0] < '0' || type[0] > '4') return {kBadRequest};
    auto addr = rsp::parse_hex32(addr_text);
    if (type[0] > '1') {
        if (!addr) return {kBadRequest};
        return watchpoint(type[0], *addr, kind_text, insert);
    }
    // Conditions after the kind (";X...") are not supported.
    auto kind = rsp::parse_hex32(kind_text);
    if (!addr || !kind || *kind < 2 || *kind > 4) return {kBadRequest};
    Bus& bus = board_.bus();
    if (!bus.in_ram(*addr, *kind == 4 ? 4 : 2) && !bus.in_rom(*addr, *kind == 4 ? 4 : 2)) return {kBadAddress};
    // An ARM instruction starts on a word, a Thumb one on a halfword: a
    // breakpoint elsewhere would never be hit.
    if (*addr % (*kind == 4 ? 4 : 2) != 0) return {kBadAddress};
    uint32_t a = *addr;
    if (insert) {
        if (breakpoints_.insert(a).second) board_.cpu().add_breakpoint(a);
    } else if (breakpoints_.erase(a)) {
        board_.cpu().remove_breakpoint(a);
    }
    return {"OK"};
}

GdbStub::Reply GdbStub::watchpoint(char type, uint32_t addr, std::string_view len_text, bool insert)
{
    auto len = rsp::parse_hex32(len_text);
    if (!len) return {kBadRequest};
    auto kind = type == '2' ? Watchpoints::Kind::Write : type == '3' ? Watchpoints::Kind::Read : Watchpoints::Kind::Access;
    if (!insert) {
        watchpoints_.remove(kind, addr, *len);
        return {"OK"};
    }
    switch (watchpoints_.insert(kind, addr, *len)) {
    case Watchpoints::Result::Ok: return {"OK"};
    case Watchpoints::Result::BadRange: return {kBadAddress};
    case Watchpoints::Result::TooMany: return {"E1c"};   // no space left
    }
    return {kBadRequest};
}

// qRcmd,hex: the monitor's answer goes to the debugger's console, then OK.
GdbStub::Reply GdbStub::monitor_command(std::string_view hex)
{
    auto bytes = rsp::from_hex(hex);
    if (!bytes) return {kBadRequest};
    const unsigned restores = board_.restores();
    Monitor::Result r = monitor_.run(std::string(bytes->begin(), bytes->end()));
    // A loaded state is no step of the recorded run (a reset is an input of it).
    if (board_.restores() != restores) changed_state();
    Reply reply{"OK", r.quit ? Action::Quit : Action::None};
    // In pieces that fit a packet, hex doubling their size.
    for (size_t at = 0; at < r.text.size(); at += kMaxMemory - 2)
        reply.before.push_back("O" + rsp::to_hex(std::string_view(r.text).substr(at, kMaxMemory - 2)));
    return reply;
}

// qXfer:features:read:annex:offset,length
GdbStub::Reply GdbStub::xfer(std::string_view args)
{
    std::string_view range;
    std::string_view annex = until(args, ':', &range);
    uint32_t offset, length;
    if (!parse_addr_len(range, &offset, &length)) return {kBadRequest};
    if (annex != "target.xml") return {"E00"};
    const std::string& xml = target_xml();
    if (offset >= xml.size()) return {"l"};
    // Escapes may double the size of the reply.
    size_t n = std::min<size_t>({length, xml.size() - offset, rsp::kMaxPacket / 2});
    return {(offset + n < xml.size() ? "m" : "l") + xml.substr(offset, n)};
}

std::string GdbStub::stop_reply(int signal) const
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "T%02xthread:1;", signal);
    return buf;
}

std::string GdbStub::interrupt()
{
    if (history_) history_->ran(true, Board::Arrival::Step, true);
    stepping_ = false;
    last_signal_ = kSigInt;
    return stop_reply(kSigInt);
}

std::optional<std::vector<std::string>> GdbStub::run_slice(Picos slice)
{
    if (ready_stop_) {
        std::vector<std::string> out = std::move(*ready_stop_);
        ready_stop_.reset();
        stepping_ = false;
        return out;
    }
    Picos until = board_.now() + slice;
    RunResult r;
    const auto t0 = std::chrono::steady_clock::now();
    if (stepping_) {
        if (history_) history_->stepping(until);
        r = board_.step_instruction(until);
        if (history_) history_->stepped();
    } else {
        r = board_.run_until(until);
    }
    if (history_)
        history_->ran(r.reason != StopReason::TimeReached,
                      r.reason == StopReason::Watchpoint ? Board::Arrival::Step : Board::Arrival::Breakpoint, false,
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (r.reason == StopReason::TimeReached) return std::nullopt;
    stepping_ = false;
    return stop_packets(r);
}

std::vector<std::string> GdbStub::watch_packets(const Watchpoints::Hit& h)
{
    std::vector<std::string> out;
    out.push_back(console_packet("kavio-sim: watchpoint: " + watchpoints_.describe(h)));
    const char* what = h.kind == Watchpoints::Kind::Write  ? "watch"
                       : h.kind == Watchpoints::Kind::Read ? "rwatch"
                                                           : "awatch";
    char buf[64];
    std::snprintf(buf, sizeof buf, "T%02x%s:%08x;thread:1;", kSigTrap, what, h.addr);
    last_signal_ = kSigTrap;
    out.push_back(buf);
    return out;
}

std::vector<std::string> GdbStub::stop_packets(const RunResult& r)
{
    std::vector<std::string> out;
    int sig = kSigTrap;
    switch (r.reason) {
    case StopReason::MainReturned:
        exited_ = true;
        return {"W00"};
    case StopReason::Fault: sig = kSigSegv; break;
    case StopReason::Fatal: sig = kSigAbrt; break;
    case StopReason::EmptySlot: sig = kSigIll; break;
    case StopReason::Watchpoint: return watch_packets(watchpoints_.hit());
    default: break;
    }
    // Breakpoints and steps speak for themselves; other stops say why.
    if (r.reason != StopReason::Breakpoint && r.reason != StopReason::Stepped && !r.message.empty())
        out.push_back(console_packet("kavio-sim: " + r.message));
    last_signal_ = sig;
    out.push_back(stop_reply(sig));
    return out;
}

}  // namespace kavio
