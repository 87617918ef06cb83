// kavio._kavio: the simulated S3CEV40 board for Python, over the simulator
// library the command and the C++ tests use. The package's kavio.Board
// builds on this Board; the names and messages follow the command line.
//
// The GIL is released while a board runs, so boards in other threads (and
// other Python code) go on meanwhile. A board itself is not shared between
// threads: each is driven by one thread at a time.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/map.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/board_state.h"
#include "frontend/keyscript.h"
#include "frontend/media_loader.h"
#include "mediaset.h"

namespace nb = nanobind;
using namespace nb::literals;
using namespace kavio;

namespace {

// The module's exception types, made at import.
PyObject* g_error = nullptr;
// Like its neighbours, null until NB_MODULE fills it with a strong reference to a class from
// kavio._errors. The exception translator uses it when a C++ exception crosses into Python.
PyObject* g_bad_input = nullptr;
PyObject* g_fault = nullptr;
PyObject* g_fatal = nullptr;
PyObject* g_no_symbol = nullptr;

// Bad arguments, images, media sets: kavio.BadInput.
struct BadInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Kept apart from BadInput so that an unknown symbol reaches Python as SymbolError. It does not
// derive from BadInput, so a handler for one does not catch the other.
struct NoSymbol : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The board stopped on its own: kavio.Fault or kavio.FatalError, with the
// reason and the virtual time of the stop.
struct Stopped : std::runtime_error {
    // Holds plain values, so it can be copied: run_to() stores one in trapped_ and throws a copy
    // again on later runs. The translator passes message, reason and time on to the Python
    // exception.
    Stopped(const std::string& msg, std::string reason, double time, bool fatal)
        : std::runtime_error(msg), reason(std::move(reason)), time(time), fatal(fatal)
    {
    }
    // A short fixed text for programs to compare: "fault", "fatal error", "empty handler slot" or
    // "reset vector". The sentence for people is in what().
    std::string reason;
    double time;
    // Chooses the Python type: true gives kavio.FatalError, false kavio.Fault. Stops at an empty
    // handler slot or the reset vector count as faults.
    bool fatal;
};
// Anything else the board could not do (a call that did not return in time).
struct Failed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The library's errors about what it was given become BadInput, with their
// messages (the ones the command line prints after "kavio-sim: ").
template <class F>
auto checked_input(F&& f) -> decltype(f())
{
    // The order of the handlers matters. invalid_argument and out_of_range are logic errors and
    // need handlers of their own. BadInput is itself a runtime_error, so it is passed on before
    // the last handler would wrap it again. That last one also takes std::filesystem errors, which
    // derive from runtime_error; other types, such as bad_alloc, pass through.
    try {
        return f();
    } catch (const std::invalid_argument& e) {
        throw BadInput(e.what());
    } catch (const std::out_of_range& e) {
        throw BadInput(e.what());
    } catch (const BadInput&) {
        throw;
    } catch (const std::runtime_error& e) {
        throw BadInput(e.what());
    }
}

// Turns a time from Python into the simulator's integer time, rounding to the nearest picosecond.
// `what` begins the error message, so callers give a phrase such as "the hold time".
Picos to_picos(double seconds, const char* what)
{
    // isfinite comes first because a NaN compares false with everything and would pass both range
    // checks.
    if (!std::isfinite(seconds) || seconds < 0)
        throw BadInput(std::string(what) + " must be a finite number of seconds, not negative");
    // The bound keeps the product inside 64 bits: 1e6 s is 1e18 ps, and a signed 64-bit integer
    // holds about 9.2e18. It also leaves room for adding the result to the board's present time.
    if (seconds > 1e6) throw BadInput(std::string(what) + " is more than a million seconds");
    return Picos(std::llround(seconds * double(kPicosPerSecond)));
}

std::string hex(uint32_t v)
{
    // Ten characters and the terminating zero fit in the 16 bytes. Leading zeros are kept, so 0x44
    // gives "0x00000044".
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// Accepts a key's name or its scan code and returns the scan code. Whatever is not a key leaves
// code at -1, so one message at the end serves a wrong name, a number out of range and a wrong
// type; `shown` is the value as that message quotes it.
int key_of(nb::handle key)
{
    int code = -1;
    std::string shown;
    if (nb::isinstance<nb::str>(key)) {
        shown = nb::cast<std::string>(key);
        code = key_code(shown);
        // Quoted after the lookup, so that the quotes show in the message but are not part of the
        // name looked up.
        shown = "'" + shown + "'";
    } else if (nb::isinstance<nb::int_>(key) && !nb::isinstance<nb::bool_>(key)) {
        // bool is a subclass of int in Python, so without the exclusion above True would be taken
        // as key 1. As it is, True falls to the last branch and is refused by its text.
        long v = nb::cast<long>(key);
        code = v >= 0 && v < keypad::kKeys ? int(v) : -1;
        shown = std::to_string(v);
    } else {
        shown = nb::cast<std::string>(nb::str(key));
    }
    if (code < 0) throw BadInput("unknown key " + shown + " (keys are 0-9 and A-F)");
    return code;
}

// One register-access trace entry.
struct Access {
    // Already converted from picoseconds to seconds. The entries are copies, so a list given to
    // Python stays as it was when the board's trace is cleared.
    double time;
    uint32_t pc, address, value;
    unsigned size;
    bool write;
    std::string device;
};

struct ReportEntry {
    std::string severity;
    double time;
    uint32_t pc;
    // `text` is the whole report as the simulator formats it, made when the list is built; __str__
    // and __repr__ use it and need no access to the board.
    std::string source, message, text;
};

// A save state held in memory (Board.snapshot), immutable.
struct PyState {
    // Shared with the board that took it, which keeps its newest snapshot for the next one to
    // build on. The const is what allows the sharing: neither side can change the state under the
    // other.
    std::shared_ptr<const BoardState> state;
};

struct MediaAsset {
    std::string name;
    uint32_t address;
    // A Python bytes object made when the set is loaded, so reading the attribute again does not
    // copy the asset again.
    nb::bytes data;
    std::string file;
};

// Wraps a Board for Python. Methods reach it through b(), which refuses while a run is going on.
// run(), run_until() and tap() all end in run_to(), which turns the stop reason into a returned
// word or an exception; call() releases the GIL by itself.
class PyBoard {
public:
    PyBoard(const std::filesystem::path& image, std::optional<std::filesystem::path> media, unsigned cpi,
            bool idle_skip, bool stop_on_fatal, bool strict_alignment, bool sdram_garbage)
    {
        // 0 passes because it selects the cycle model. The check comes before the Board is made,
        // so a wrong value does not cost the work of building one.
        if (cpi > 16) throw BadInput("cycles per instruction must be 1 to 16, or 0 for the cycle model");
        BoardConfig cfg;
        cfg.cycles_per_insn = cpi;
        cfg.idle_skip = idle_skip;
        cfg.strict_alignment = strict_alignment;
        cfg.sdram_garbage = sdram_garbage;
        // The configuration is filled in before this line because the Board takes it when it is
        // made; a later change to cfg would have no effect on the members set here.
        board_ = std::make_unique<Board>(cfg);
        board_->set_stop_on_fatal(stop_on_fatal);
        // Errors of the image and of the media set both come out as BadInput. Nothing is left
        // behind on failure: the exception leaves the constructor, and board_ is destroyed with
        // the Board in it.
        checked_input([&] {
            board_->load(image);
            if (media) load_media(*board_, *media);
        });
    }

    // The board, for a caller holding the GIL: never while it runs in
    // another thread, whose run would change it under the caller.
    Board& b() const
    {
        // running_ is set and cleared with the GIL held, and callers hold it here too, so a plain
        // bool is enough. Code that runs while the GIL is released must use board_ or a reference
        // taken earlier, because this would throw.
        if (running_) throw Failed("the board is running in another thread");
        return *board_;
    }
    Board& board() const { return b(); }

    // ---- running ----
    std::string run(double seconds)
    {
        // The run ends at an absolute time. run_to() works in slices, and a fixed end keeps their
        // lengths from adding up to more than was asked for.
        Picos end = b().now() + to_picos(seconds, "the run time");
        return run_to(end, {}, std::nullopt);
    }

    // At least one condition is needed, and the first to occur ends the run. `time` sets the end
    // and then `limit` is ignored; without it the end is `limit` seconds from now. Reaching the
    // end returns "time" in both cases, so a caller waiting for text or a symbol must check the
    // word returned.
    std::string run_until(std::optional<std::string> console, std::optional<double> time,
                          std::optional<std::string> symbol, double limit)
    {
        if (!console && !time && !symbol) throw BadInput("run_until needs console=, time= or symbol=");
        if (console && console->empty()) throw BadInput("run_until: the console text is empty");
        Picos end;
        if (time) {
            end = to_picos(*time, "the time");
            // A time equal to the present one is accepted; an earlier one is refused, since the
            // board cannot run backwards.
            if (end < b().now())
                throw BadInput("time " + std::to_string(*time) + " s is already past (the board is at " +
                               std::to_string(to_seconds(b().now())) + " s)");
        } else {
            end = b().now() + to_picos(limit, "the limit");
        }
        std::optional<uint32_t> at;
        // Bit 0 of a code address marks Thumb code and is not part of the instruction's address.
        // It is cleared here, and run_to() clears it in the pc before comparing, so ARM and Thumb
        // symbols both match.
        if (symbol) at = symbol_address(*symbol) & ~1u;
        std::function<bool()> seen;
        if (console) {
            // The text must end in output that arrives during this call.
            size_t from = b().console().size();
            // With 100 characters on the console and a text of 5, the search starts at 96: a match
            // there covers 96 to 100, and 100 is the first new character. Old text may thus begin
            // a match but not make one alone. A console shorter than the text gives 0, which also
            // avoids an unsigned wrap.
            from = from >= console->size() ? from - console->size() + 1 : 0;
            // Called while a run is going on, so it uses board_ directly; b() would throw. The
            // text is copied into the lambda, and neither the search nor the copy touches a Python
            // object, as the GIL may be released.
            seen = [this, text = *console, from] { return board_->console().find(text, from) != std::string::npos; };
        }
        return run_to(end, seen, at);
    }

    // press now, release after `hold`, running through the hold
    std::string tap(nb::handle key, double hold)
    {
        int code = key_of(key);
        Picos d = to_picos(hold, "the hold time");
        // Press and release are both handed to the board before it runs. The key and the hold time
        // have been checked by now, so a wrong argument leaves no key pressed.
        b().tap_key(code, b().now(), d);
        return run_to(b().now() + d, {}, std::nullopt);
    }
    void press(nb::handle key) { b().press_key(key_of(key), b().now()); }
    void release(nb::handle key) { b().release_key(key_of(key), b().now()); }

    uint32_t call(nb::handle function, const std::vector<int64_t>& args, double timeout)
    {
        if (args.size() > 4) throw BadInput("call: at most four arguments (r0 to r3)");
        uint32_t a[4] = {};
        for (size_t i = 0; i < args.size(); i++) {
            // The range covers both readings of a 32-bit word: -1 and 0xffffffff are each accepted
            // and give the same register value. The bounds are the smallest signed and the largest
            // unsigned value.
            if (args[i] < -0x80000000ll || args[i] > 0xffffffffll)
                throw BadInput("call: argument " + std::to_string(i + 1) + " does not fit in 32 bits");
            a[i] = uint32_t(args[i]);
        }
        std::string name;
        uint32_t addr;
        if (nb::isinstance<nb::str>(function)) {
            name = nb::cast<std::string>(function);
            addr = symbol_address(name);
        } else if (nb::isinstance<nb::int_>(function) && !nb::isinstance<nb::bool_>(function)) {
            // Read as 64 bits so that addresses from 0x80000000 up arrive as positive numbers and
            // one that is too large is refused rather than cut off.
            int64_t v = nb::cast<int64_t>(function);
            if (v < 0 || v > 0xffffffffll) throw BadInput("call: " + std::to_string(v) + " is not an address");
            addr = uint32_t(v);
            name = hex(addr);
        } else {
            throw BadInput("call: the function is a symbol name or an address");
        }
        Picos limit = to_picos(timeout, "the time-out");
        // Taken before running_ is set; b() would throw from then on. The reference is what the
        // code below uses without the GIL.
        Board& board = b();
        try {
            // Destroyed in reverse order: the GIL is taken back first, then running_ is cleared.
            // Swapping the two lines would change the flag without the GIL, while another thread
            // may be reading it in b().
            Running running(running_);
            nb::gil_scoped_release nogil;
            // A braced list has its length fixed when compiled, so each argument count needs its
            // own call. More than four were refused above, which makes the default case four.
            switch (args.size()) {
            case 0: return board.call_address(addr, {}, limit);
            case 1: return board.call_address(addr, {a[0]}, limit);
            case 2: return board.call_address(addr, {a[0], a[1]}, limit);
            case 3: return board.call_address(addr, {a[0], a[1], a[2]}, limit);
            default: return board.call_address(addr, {a[0], a[1], a[2], a[3]}, limit);
            }
        } catch (const std::runtime_error& e) {
            // The guards are gone by the time a handler runs, so the GIL is held and b() may be
            // used again. The exception does not say whether the board stopped or the function
            // took too long, so the board is asked: a fault, then a fatal error, and otherwise
            // Failed.
            std::string msg = "call of " + name + ": " + e.what();
            if (b().cpu().faulted()) throw Stopped(msg, "fault", to_seconds(b().now()), false);
            if (b().fatal()) throw Stopped(msg, "fatal error", to_seconds(b().now()), true);
            throw Failed(msg);
        }
    }

    void reset()
    {
        b().reset();
        // A reset board has left the trap, so the remembered stop must go too; otherwise the next
        // run would throw it without running.
        trapped_.reset();
    }

    // ---- console ----
    nb::str console() const
    {
        const std::string& c = b().console();
        // Latin-1 gives every byte a character of its own, so decoding cannot fail on odd output,
        // and character i of the string goes with entry i of console_times(). steal takes over the
        // new reference the call returns.
        return nb::steal<nb::str>(PyUnicode_DecodeLatin1(c.data(), Py_ssize_t(c.size()), nullptr));
    }
    nb::ndarray<nb::numpy, double, nb::ndim<1>> console_times() const
    {
        const auto& t = b().console_times();
        std::vector<double> s(t.size());
        for (size_t i = 0; i < t.size(); i++) s[i] = to_seconds(t[i]);
        size_t n = s.size();
        return to_array<1>(std::move(s), {n});
    }
    void type(nb::handle text) { b().type(console_bytes(text, "type")); }
    void type_at(double time, nb::handle text)
    {
        // The text is checked before the time is converted, so when both are wrong the message is
        // about the text.
        std::string bytes = console_bytes(text, "type_at");
        b().type_at(to_picos(time, "the time"), bytes);
    }
    // Turns a str or bytes into the raw bytes for the console; `what` is the method's name for the
    // message. Lengths are passed along with the data, so zero bytes are sent like others.
    static std::string console_bytes(nb::handle text, const char* what)
    {
        std::string bytes;
        if (nb::isinstance<nb::bytes>(text)) {
            nb::bytes b = nb::borrow<nb::bytes>(text);
            bytes.assign(b.c_str(), b.size());
        } else if (nb::isinstance<nb::str>(text)) {
            PyObject* enc = PyUnicode_AsLatin1String(text.ptr());
            if (!enc) {
                // The failed encoding has left a Python error set. It must be cleared before a C++
                // exception takes its place, or a stale UnicodeEncodeError would stay behind while
                // other Python calls are made.
                PyErr_Clear();
                throw BadInput(std::string(what) +
                               ": the text has a character outside Latin-1 (the console takes bytes)");
            }
            nb::bytes b = nb::steal<nb::bytes>(enc);
            bytes.assign(b.c_str(), b.size());
        } else {
            throw BadInput(std::string(what) + ": give a str or bytes");
        }
        return bytes;
    }

    // ---- save states ----
    // Each snapshot shares the memory pages it has in common with the last.
    PyState snapshot()
    {
        // The previous snapshot is passed in for sharing and then replaced by the new one; the
        // first call passes null. States that Python still holds keep their own reference, so
        // replacing it here does not end them.
        last_snapshot_ = b().snapshot(last_snapshot_.get());
        return PyState{last_snapshot_};
    }
    void restore(const PyState& s)
    {
        checked_input([&] { b().restore(*s.state); });
        // Reached only when the restore went through. If it throws, the board is unchanged and a
        // remembered trap still holds.
        trapped_.reset();
    }
    void save_state(const std::filesystem::path& path)
    {
        try {
            b().save_state(path);
        } catch (const std::runtime_error& e) {
            // Sets the Python error and then throws python_error, which picks it up and carries it
            // to the caller. The exceptions of this module map to the package's own types, and
            // none of those is OSError.
            PyErr_SetString(PyExc_OSError, e.what());
            throw nb::python_error();
        }
    }
    void load_state(const std::filesystem::path& path)
    {
        checked_input([&] { b().load_state(path); });
        // As with restore(), the loaded state replaces the one that was trapped, so the next run
        // must be allowed to start.
        trapped_.reset();
    }

    // ---- devices ----
    nb::ndarray<nb::numpy, uint8_t, nb::ndim<2>> screen()
    {
        // One row per line of the panel: the height comes first in the shape, so Python indexes it
        // as screen[y, x].
        return to_array<2>(b().panel().levels(), {LcdPanel::kHeight, LcdPanel::kWidth});
    }
    void screenshot(const std::filesystem::path& path)
    {
        try {
            b().screenshot(path);
        } catch (const std::runtime_error& e) {
            PyErr_SetString(PyExc_OSError, e.what());
            throw nb::python_error();
        }
    }
    nb::ndarray<nb::numpy, int16_t, nb::ndim<2>> audio(bool raw)
    {
        // The flag asks for the samples with the codec's volume applied, the opposite of raw. They
        // come as one flat list, two to a stereo frame, so 8 values make an array of 4 x 2.
        std::vector<int16_t> f = b().audio_out().frames(!raw);
        size_t n = f.size() / 2;
        return to_array<2>(std::move(f), {n, 2});
    }
    double audio_rate()
    {
        Picos p = b().audio_out().frame_period();
        // A period of 0 means that no rate is set yet, and this avoids dividing by it. A period of
        // 125,000,000 ps gives 8000 frames per second.
        return p ? double(kPicosPerSecond) / double(p) : 0.0;
    }

    // ---- memory, registers, symbols ----
    nb::bytes read(uint32_t addr, uint32_t length) const
    {
        const Bus& bus = b().bus();
        // Reading nothing succeeds at whatever address is given, so the range checks below can
        // count on a length of at least 1.
        if (length == 0) return nb::bytes("", 0);
        // Points into the simulator's own memory, chosen by a range that must lie wholly in SDRAM
        // or wholly in ROM. The bytes are copied while the GIL is held and before the board can
        // run again. The test for a register serves just to pick a more helpful message.
        const uint8_t* p = nullptr;
        if (bus.in_ram(addr, length))
            p = bus.ram() + (addr - Bus::kRamBase);
        else if (bus.in_rom(addr, length))
            p = bus.rom() + (addr - Bus::kRomBase);
        else if (is_register(addr))
            throw BadInput("read of " + std::to_string(length) + " bytes at " + hex(addr) +
                           " is outside ROM and SDRAM: a device register is read with io_peek() (as a debugger "
                           "reads it) or io_read() (as the CPU does)");
        else
            throw BadInput("read of " + std::to_string(length) + " bytes at " + hex(addr) + " is outside ROM and SDRAM");
        return nb::bytes(reinterpret_cast<const char*>(p), length);
    }
    void write(uint32_t addr, nb::bytes data)
    {
        uint32_t n = uint32_t(data.size());
        if (n == 0) return;
        Bus& bus = b().bus();
        // The size is compared in full width before the 32-bit n is relied on: a length of 2^32 +
        // 4 would be cut to 4 and pass in_ram, but it is larger than the SDRAM.
        if (data.size() > Bus::kRamSize || !bus.in_ram(addr, n))
            throw BadInput("write of " + std::to_string(data.size()) + " bytes at " + hex(addr) + " is outside SDRAM");
        std::memcpy(bus.ram() + (addr - Bus::kRamBase), data.c_str(), n);
        // The CPU must see new code there, not its old translation.
        b().cpu().flush_code_cache(addr, n);
    }
    uint32_t io_read(uint32_t addr, unsigned size)
    {
        // The checks come first because the access can have side effects; a refused one must not
        // reach the device.
        check_register(addr, size);
        return b().bus().io_read(addr, size);
    }
    uint32_t io_peek(uint32_t addr, unsigned size)
    {
        check_register(addr, size);
        std::optional<uint32_t> v = b().bus().peek_io(addr, size);
        // An empty result means that there is nothing to read there, which is not the same as a
        // register that reads as 0. Size, alignment and window have been checked by now, so the
        // message need not mention them.
        if (!v) throw BadInput("no register the CPU may read at " + hex(addr) + " (a write-only one, or none)");
        return *v;
    }
    void io_write(uint32_t addr, uint32_t value, unsigned size)
    {
        check_register(addr, size);
        b().bus().io_write(addr, value, size);
    }

    uint32_t reg(const std::string& name) const
    {
        // The number may be one of the two pseudo numbers above 15, which must not reach
        // cpu.reg(); they are sorted out first.
        int n = reg_number(name);
        Cpu& cpu = b().cpu();
        if (n == kCpsr) return cpu.cpsr();
        if (n == kSpsr) return cpu.spsr();
        return cpu.reg(n);
    }
    void set_reg(const std::string& name, int64_t value)
    {
        // Same range as the arguments of call(): -1 and 0xffffffff set the same bits, and a wider
        // value is refused rather than cut.
        if (value < -0x80000000ll || value > 0xffffffffll)
            throw BadInput("set_reg: " + std::to_string(value) + " does not fit in 32 bits");
        int n = reg_number(name);
        Cpu& cpu = b().cpu();
        uint32_t v = uint32_t(value);
        if (n == kCpsr)
            cpu.set_cpsr(v);
        else if (n == kSpsr)
            cpu.set_spsr(v);
        else if (n == 15) {
            // The pc has a setter of its own. Moving it takes the board out of a trap, so the
            // remembered stop is dropped and the next run starts at the new address. The names
            // "pc" and "r15" both come here.
            cpu.set_pc(v);
            trapped_.reset();
        } else
            cpu.set_reg(n, v);
    }

    uint32_t symbol_address(const std::string& name) const
    {
        // Also used by run_until() and call(), so a wrong name gives the same SymbolError from all
        // three.
        auto s = b().find_symbol(name);
        if (!s) throw NoSymbol("no symbol '" + name + "' in the image");
        return *s;
    }
    std::map<std::string, uint32_t> symbols() const
    {
        std::map<std::string, uint32_t> m;
        // emplace keeps the first entry of a name, so when several symbols share one, as static
        // functions of different source files may, the map has the address listed first.
        for (const auto& s : b().image().symbols()) m.emplace(s.name, s.value);
        return m;
    }

    // ---- trace and reports ----
    std::vector<Access> trace() const
    {
        std::vector<Access> out;
        const auto& t = b().bus().trace();
        out.reserve(t.size());
        // The device pointer is null when no device served the access. It is turned into a name
        // here, so that Python holds no pointer into the board.
        for (const auto& a : t)
            out.push_back(Access{to_seconds(a.time), a.pc, a.addr, a.value, a.size, a.write,
                                 a.device ? a.device->name() : std::string()});
        return out;
    }
    std::vector<ReportEntry> reports() const
    {
        std::vector<ReportEntry> out;
        // Copies each report with its time in seconds and its severity as a word; changing the
        // list in Python does not touch the board's own.
        for (const auto& r : b().diag().reports())
            out.push_back(ReportEntry{severity_name(r.severity), to_seconds(r.time), r.pc, r.source, r.message,
                                      Diagnostics::format(r)});
        return out;
    }

private:
    // Numbers that follow r15, so one int can stand for all the names. They have meaning within
    // this class alone.
    static constexpr int kCpsr = 16, kSpsr = 17;

    static int reg_number(const std::string& name)
    {
        if (name == "sp") return 13;
        if (name == "lr") return 14;
        if (name == "pc") return 15;
        if (name == "cpsr") return kCpsr;
        if (name == "spsr") return kSpsr;
        // Lets through "r" with one or two digits, so stoi cannot fail or overflow. The cast to
        // uint8_t is needed because isdigit is undefined for negative values, which a plain char
        // can hold.
        if (name.size() >= 2 && name.size() <= 3 && name[0] == 'r' && std::isdigit(uint8_t(name[1])) &&
            (name.size() == 2 || std::isdigit(uint8_t(name[2])))) {
            int n = std::stoi(name.substr(1));
            // Leaves "r16" and above, and forms with a leading zero such as "r01", to the error
            // below. "r0" has two characters and passes.
            if (n <= 15 && !(name.size() == 3 && name[1] == '0')) return n;
        }
        throw BadInput("unknown register '" + name + "' (r0-r15, sp, lr, pc, cpsr, spsr)");
    }

    bool is_register(uint32_t addr) const
    {
        // Subtracting the base and comparing with the size avoids the sum base + size, which could
        // wrap for a window at the top of the 32-bit range. Testing addr >= base first keeps the
        // subtraction itself from wrapping.
        bool ok = addr >= Bus::kIoBase && addr - Bus::kIoBase < Bus::kIoSize;
        // The board's devices have windows outside the main register block, and each of them
        // counts as well.
        for (const auto& w : b().bus().windows()) ok = ok || (addr >= w.base && addr - w.base < w.size);
        return ok;
    }
    void check_register(uint32_t addr, unsigned size) const
    {
        // The size must be checked first, because the next line divides by it and a size of 0
        // would be undefined.
        if (size != 1 && size != 2 && size != 4) throw BadInput("a register access is 1, 2 or 4 bytes, not " + std::to_string(size));
        if (addr % size) throw BadInput("register access of " + std::to_string(size) + " bytes at unaligned " + hex(addr));
        if (!is_register(addr)) throw BadInput(hex(addr) + " is not in the register window or a board device's window");
    }

    // A numpy array that owns the vector's data.
    template <size_t N, class T>
    static nb::ndarray<nb::numpy, T, nb::ndim<N>> to_array(std::vector<T> v, std::initializer_list<size_t> shape)
    {
        // The vector moves to the heap, so its data is not copied and outlives this call. The
        // capsule owns it, and numpy holds the capsule for as long as an array uses the data. The
        // product of the shape must equal the number of elements, which nothing here checks.
        auto* owned = new std::vector<T>(std::move(v));
        nb::capsule free(owned, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
        return nb::ndarray<nb::numpy, T, nb::ndim<N>>(owned->data(), shape, free);
    }

    // Runs in slices with the GIL released; between slices Ctrl-C is
    // honoured. `seen` (the console condition) is looked at every
    // millisecond of virtual time; `at` stops before that instruction.
    std::string run_to(Picos end, const std::function<bool()>& seen, std::optional<uint32_t> at)
    {
        // 200 ms of virtual time, a balance between how soon Ctrl-C is noticed and how often the
        // GIL changes hands. A run of 0.5 s takes slices of 200, 200 and 100 ms.
        constexpr Picos kSlice = ms(200);
        // A jump to a trap loops there for good; running on would only add
        // the loop's time to the same stop.
        if (trapped_) throw *trapped_;
        // Comes after the trap check, which leaves by an exception before there is a guard to take
        // the breakpoint out again.
        if (at) b().cpu().add_breakpoint(*at);
        struct Unset {
            Cpu& cpu;
            std::optional<uint32_t> at;
            ~Unset()
            {
                // Runs on every way out, by return or by exception, so a breakpoint does not stay
                // and stop a later run that never asked for it.
                if (at) cpu.remove_breakpoint(*at);
            }
        } unset{b().cpu(), at};
        RunResult r;
        for (;;) {
            {
                // The inner block ends before signals are looked at, because its guards must be
                // gone first: PyErr_CheckSignals needs the GIL, and a Python signal handler may
                // use the board, which b() refuses while running_ is set.
                Board& board = b();
                Running running(running_);
                nb::gil_scoped_release nogil;
                Picos slice_end = std::min(end, board.now() + kSlice);
                // The two forms count differently: with a condition the second argument is a
                // duration from now, without one the argument is an absolute time. The last
                // argument is the interval at which the condition is looked at.
                if (seen)
                    r = board.run_until(seen, slice_end - board.now(), ms(1));
                else
                    r = board.run_until(slice_end);
            }
            if (PyErr_CheckSignals() != 0) throw nb::python_error();
            // A slice that merely used up its time goes round again until `end`; any other reason
            // leaves the loop at once and is handled below.
            if (r.reason != StopReason::TimeReached || b().now() >= end) break;
        }
        if (r.reason == StopReason::MainReturned) {
            // What main printed last is still in the UART's FIFO; it counts
            // for the console condition, as for kavio-sim --stop-on.
            b().drain_console();
            // Tested again after draining, so text in main's last output gives "console" and not
            // "main returned". The GIL is held now, and `seen` works either way.
            if (seen && seen()) return "console";
        }
        double t = to_seconds(b().now());
        char when[48];
        std::snprintf(when, sizeof when, "stopped at %.6f s: ", t);
        // The board's own message is used where it has one, else the name of the stop reason,
        // after the virtual time in either case.
        std::string msg = when + (r.message.empty() ? std::string(stop_reason_name(r.reason)) : r.message);
        switch (r.reason) {
        case StopReason::TimeReached: return "time";
        case StopReason::Condition: return "console";
        case StopReason::MainReturned: return "main returned";
        case StopReason::Breakpoint:
            // Other breakpoints may be set on the CPU, so the pc must be at the one asked for;
            // stopping elsewhere is an error, not "symbol".
            if (at && (b().cpu().pc() & ~1u) == *at) return "symbol";
            throw Failed(msg);
        case StopReason::Fatal: throw Stopped(msg, "fatal error", t, true);
        case StopReason::Fault: throw Stopped(msg, "fault", t, false);
        // Kept before it is thrown, so later runs repeat the same message and time at once.
        // reset(), restore(), load_state() and setting the pc clear it. Faults and fatal errors
        // are not kept, so the board itself is asked again.
        case StopReason::EmptySlot: trapped_ = Stopped(msg, "empty handler slot", t, false); throw *trapped_;
        case StopReason::ResetVector: trapped_ = Stopped(msg, "reset vector", t, false); throw *trapped_;
        default: throw Failed(msg);
        }
    }

    // Set while a run has released the GIL.
    struct Running {
        // Marks the board as busy for the length of a block. It must be made before the GIL is
        // released. Blocks do not nest: the destructor sets false rather than the earlier value,
        // which works because b() refuses a second run.
        explicit Running(bool& flag) : flag(flag) { flag = true; }
        ~Running() { flag = false; }
        bool& flag;
    };

    std::unique_ptr<Board> board_;
    bool running_ = false;
    std::optional<Stopped> trapped_;   // the board jumped to a trap and stays there
    // The base for the next snapshot. It holds the newest state in memory even after Python has
    // dropped its own, until another snapshot replaces it or the board goes.
    std::shared_ptr<const BoardState> last_snapshot_;
};

}  // namespace

NB_MODULE(_kavio, m)
{
    m.doc() = "The simulated S3CEV40 board (S3C44B0X, ARM7TDMI) that runs Kavio firmware images.";

    // The exception types are the package's own (kavio/_errors.py).
    nb::module_ errors = nb::module_::import_("kavio._errors");
    // Pairs each class name in the Python module with the slot that receives it. The added
    // reference is never given back, so the pointers stay valid for the translator. A name missing
    // there makes the import fail instead of leaving a null slot.
    for (auto [name, slot] : {std::pair{"Error", &g_error}, {"BadInput", &g_bad_input}, {"SymbolError", &g_no_symbol},
                              {"Fault", &g_fault}, {"FatalError", &g_fatal}}) {
        nb::object t = errors.attr(name);
        *slot = t.inc_ref().ptr();
    }

    // Rethrows the exception to find its type. The four types are siblings, so the order of the
    // handlers does not matter; an exception that matches none leaves the lambda, and nanobind
    // goes on to its other translators.
    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        try {
            std::rethrow_exception(p);
        } catch (const Stopped& e) {
            PyObject* type = e.fatal ? g_fatal : g_fault;
            // Builds the exception object here because it takes three arguments: message, reason
            // and time. If the constructor itself fails, the result is null and the error it
            // raised stays set for Python to see.
            nb::object err = nb::steal(PyObject_CallFunction(type, "ssd", e.what(), e.reason.c_str(), e.time));
            if (err.is_valid()) PyErr_SetObject(type, err.ptr());
        } catch (const NoSymbol& e) {
            PyErr_SetString(g_no_symbol, e.what());
        } catch (const BadInput& e) {
            PyErr_SetString(g_bad_input, e.what());
        } catch (const Failed& e) {
            PyErr_SetString(g_error, e.what());
        }
    });

    nb::class_<Access>(m, "Access", "One register access of the trace.")
        .def_ro("time", &Access::time, "Virtual time of the access in seconds.")
        .def_ro("pc", &Access::pc, "Address of the block of code that made it.")
        .def_ro("address", &Access::address, "The register's address.")
        .def_ro("value", &Access::value, "The value read or written.")
        .def_ro("size", &Access::size, "Width in bytes: 1, 2 or 4.")
        .def_ro("write", &Access::write, "True for a write, False for a read.")
        .def_ro("device", &Access::device, "The device model that served it (empty if none did).")
        .def("__repr__", [](const Access& a) {
            // snprintf limits the text to 159 characters, so a long device name is cut, not
            // written past the end. The arrow follows the data: "<-" for a write into the
            // register, "->" for a value read from it.
            char b[160];
            std::snprintf(b, sizeof b, "Access(%.9f s, pc=0x%08x, %s 0x%08x %s 0x%08x, size %u%s%s)", a.time, a.pc,
                          a.write ? "write" : "read", a.address, a.write ? "<-" : "->", a.value, a.size,
                          a.device.empty() ? "" : ", ", a.device.c_str());
            return std::string(b);
        });

    nb::class_<ReportEntry>(m, "Report", "A report of the simulator: a guest error, a feature not modelled, a note.")
        .def_ro("severity", &ReportEntry::severity, "One of: note, guest error, not modelled, fault.")
        .def_ro("time", &ReportEntry::time, "Virtual time in seconds.")
        .def_ro("pc", &ReportEntry::pc, "The code running then.")
        .def_ro("source", &ReportEntry::source, "The device or part of the board that reports.")
        .def_ro("message", &ReportEntry::message, "What happened.")
        .def("__str__", [](const ReportEntry& r) { return r.text; })
        .def("__repr__", [](const ReportEntry& r) { return "Report(" + r.text + ")"; });

    nb::class_<PyState>(m, "State", "The whole board at a moment (Board.snapshot), kept in memory.")
        .def_prop_ro("time", [](const PyState& s) { return to_seconds(s.state->time()); },
                     "The virtual time of the snapshot in seconds since power-on.")
        .def_prop_ro("instructions", [](const PyState& s) { return s.state->instructions(); },
                     "Instructions the board had executed.")
        .def("__repr__", [](const PyState& s) {
            char b[64];
            std::snprintf(b, sizeof b, "<kavio.State at %.6f s>", to_seconds(s.state->time()));
            return std::string(b);
        });

    nb::class_<MediaAsset>(m, "Asset", "One picture or song of a media set.")
        .def_ro("name", &MediaAsset::name, "Its name in the asset map: SONG1, PINIA...")
        .def_ro("address", &MediaAsset::address, "Where it is placed in SDRAM.")
        .def_ro("data", &MediaAsset::data, "Its bytes as the board holds them.")
        .def_ro("file", &MediaAsset::file, "Its file inside the set's folder.");

    m.def(
        "load_media_set",
        [](const std::filesystem::path& dir) {
            // Loading needs no board, so a set can be looked at by itself. The bytes are copied
            // into Python objects, after which `set` may go. The map sorts by name, so the dict
            // comes in name order and not in the manifest's.
            media::MediaSet set = checked_input([&] { return media::load_media_set(dir); });
            std::map<std::string, MediaAsset> out;
            for (auto& a : set.assets)
                out.emplace(a.name, MediaAsset{a.name, a.address,
                                               nb::bytes(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size()),
                                               a.file});
            return out;
        },
        "folder"_a,
        "Reads and checks a media set folder (manifest.txt and its assets), as a board does before placing it; "
        "returns its assets by name. Raises BadInput naming the folder or asset at fault.");

    // Members bound through a lambda reach the board by board(), so they too raise an error while
    // another thread runs it. `media` has no default on purpose: a caller must pass None to get a
    // board without media. The signature given for tap spells out its default as text while the
    // value comes from kDefaultTap, so the two must be changed together.
    nb::class_<PyBoard>(m, "Board",
                        "One simulated S3CEV40 board with an image loaded and entered at main.")
        .def(nb::init<const std::filesystem::path&, std::optional<std::filesystem::path>, unsigned, bool, bool,
                      bool, bool>(),
             "image"_a, "media"_a.none(), "cycles_per_instruction"_a = BoardConfig{}.cycles_per_insn,
             "idle_skip"_a = true, "stop_on_fatal"_a = true, "strict_alignment"_a = false,
             "sdram_garbage"_a = false,
             "Loads an ARM ELF image and a media set folder (None: no media). Raises BadInput with the message "
             "kavio-sim prints for a bad image or media set.")
        .def("run", &PyBoard::run, "seconds"_a,
             "Runs for that many seconds of virtual time; returns why it stopped: \"time\", or \"main returned\". "
             "Raises Fault or FatalError when the board stops on its own.")
        .def("run_until", &PyBoard::run_until, "console"_a.none() = nb::none(), "time"_a.none() = nb::none(),
             "symbol"_a.none() = nb::none(), "limit"_a = 60.0,
             "Runs until the console shows a text in new output (looked at every millisecond of virtual time), "
             "the virtual time `time` (seconds since power-on) arrives, or the CPU reaches the code at a symbol. "
             "Without `time` it gives up after `limit` seconds. Returns \"console\", \"time\", \"symbol\" or "
             "\"main returned\".")
        .def("tap", &PyBoard::tap, "key"_a, "hold"_a = to_seconds(kDefaultTap),
             nb::sig("def tap(self, key: str | int, hold: float = 0.15) -> str"),
             "Presses a key now and releases it `hold` seconds later, running the board through the hold. Keys "
             "are '0'-'9' and 'A'-'F' (or their scan codes 0-15).")
        .def("press", &PyBoard::press, "key"_a, nb::sig("def press(self, key: str | int) -> None"),
             "Presses a key now (and holds it).")
        .def("release", &PyBoard::release, "key"_a, nb::sig("def release(self, key: str | int) -> None"),
             "Releases a key now.")
        .def("type", &PyBoard::type, "text"_a, nb::sig("def type(self, text: str | bytes) -> None"),
             "Sends text (str of Latin-1 characters, or bytes) to the board's console input, at the line's pace.")
        .def("call", &PyBoard::call, "function"_a, "args"_a, "timeout"_a,
             nb::sig("def call(self, function: str | int, args: Sequence[int], timeout: float) -> int"),
             "Calls a firmware function (a symbol name or an address, ARM state) with up to four arguments in "
             "r0-r3 and returns r0.")
        .def("type_at", &PyBoard::type_at, "time"_a, "text"_a,
             nb::sig("def type_at(self, time: float, text: str | bytes) -> None"),
             "Sends text to the board's console input at the virtual time `time` (seconds since power-on; at once "
             "when it has passed), at the line's pace.")
        .def("reset", &PyBoard::reset, "The reset button: the devices reset, the image and media loaded again, main entered.")
        .def("snapshot", &PyBoard::snapshot,
             "The whole board as it is now, in memory (a State); taking it changes nothing on the board.")
        .def("restore", &PyBoard::restore, "state"_a,
             "Puts the board back as it was at a snapshot: running on gives what the run from there gave. Raises "
             "BadInput, changing nothing, for a state of another image, other media or another configuration.")
        .def("save_state", &PyBoard::save_state, "path"_a,
             "Writes the whole board as it is now into a save-state file (a new file renamed into place). Raises "
             "OSError when it cannot be written.")
        .def("load_state", &PyBoard::load_state, "path"_a,
             "Puts the board back as a save-state file holds it. Raises BadInput, changing nothing, for a file that "
             "is missing, damaged, not a save state, or of another image, media or configuration.")
        .def_prop_ro("time", [](PyBoard& b) { return to_seconds(b.board().now()); }, "Virtual time in seconds since power-on.")
        .def_prop_ro("picoseconds", [](PyBoard& b) { return b.board().now(); }, "Virtual time in picoseconds (exact).")
        .def_prop_ro("instructions", [](PyBoard& b) { return b.board().cpu().instructions(); }, "Instructions executed since the board was made.")
        .def_prop_ro("console", &PyBoard::console, "Everything the board sent on its console (UART0), one character a byte.")
        .def_prop_ro("console_times", &PyBoard::console_times, nb::rv_policy::move,
                     "The virtual time in seconds at which each console character finished arriving.")
        .def("clear_console", [](PyBoard& b) { b.board().clear_console(); }, "Forgets the console text so far.")
        .def_prop_ro("fatal_message",
                     [](PyBoard& b) -> std::optional<std::string> {
                         // Asks fatal() first, so None means that no fatal error has happened; an
                         // empty string would mean one without a message.
                         if (!b.board().fatal()) return std::nullopt;
                         return b.board().fatal_message();
                     },
                     "The firmware's fatal-error message, or None.")
        .def("screen", &PyBoard::screen,
             "What the panel shows now: a 240x320 array (rows top first) of grey levels 0 (white) to 15 (black).")
        .def("_screenshot", &PyBoard::screenshot, "path"_a)
        .def("audio", &PyBoard::audio, "raw"_a = false,
             "What the codec has played so far: an array of stereo frames (frames x 2, int16) at audio_rate, from "
             "the first frame played. raw=True gives the samples as they left the IIS FIFO, before the codec's "
             "volume.")
        .def_prop_ro("audio_rate", &PyBoard::audio_rate, "Frames per second of audio(), as the IIS interface is set (0 before it is).")
        .def_prop_ro("audio_start", [](PyBoard& b) { return to_seconds(b.board().audio_out().first_frame_start()); },
                     "Virtual time in seconds of the first frame of audio().")
        .def_prop_ro("leds", [](PyBoard& b) { return std::make_pair(b.board().leds().left(), b.board().leds().right()); },
                     "Whether the (left, right) LEDs are lit.")
        .def_prop_ro("segments", [](PyBoard& b) { return b.board().segs().value(); },
                     "The 7-segment latch: bits 0-6 segments a-g, bit 7 the dot; a 0 bit is lit.")
        .def_prop_ro("digit",
                     [](PyBoard& b) -> std::optional<std::string> {
                         char d = b.board().segs().digit();
                         // A zero character stands for a pattern that is no digit and becomes
                         // None. The blank of a dark display is not zero, so it comes out as ' '.
                         if (!d) return std::nullopt;
                         return std::string(1, d);
                     },
                     "The digit the 7-segment display shows ('0'-'9', 'A'-'F'), ' ' when dark, None for another "
                     "pattern.")
        .def("read", &PyBoard::read, "address"_a, "length"_a, "Reads bytes of ROM or SDRAM, without side effects.")
        .def("write", &PyBoard::write, "address"_a, "data"_a, "Writes bytes into SDRAM (code written there runs as written).")
        .def("io_read", &PyBoard::io_read, "address"_a, "size"_a = 4,
             "Reads a device register as the CPU would, side effects included.")
        .def("io_peek", &PyBoard::io_peek, "address"_a, "size"_a = 4,
             "Reads a device register as a debugger does: its value without the read's side effects (URXH0 "
             "shows the byte the next read takes and leaves it, UERSTAT0 keeps its flags) and no guest error; "
             "raises BadInput where the CPU may not read (a write-only register such as UTXH0, or none).")
        .def("io_write", &PyBoard::io_write, "address"_a, "value"_a, "size"_a = 4,
             "Writes a device register as the CPU would.")
        .def("reg", &PyBoard::reg, "name"_a, "A CPU register of the current mode: r0-r15, sp, lr, pc, cpsr, spsr.")
        .def("set_reg", &PyBoard::set_reg, "name"_a, "value"_a, "Sets a CPU register of the current mode.")
        .def("symbol", &PyBoard::symbol_address, "name"_a, "The address of a symbol of the image; raises SymbolError.")
        .def("symbols", &PyBoard::symbols, "Every symbol of the image with its address.")
        .def("describe", [](PyBoard& b, uint32_t addr) { return b.board().image().describe(addr); }, "address"_a,
             "The function that holds an address, as \"lcd_putpixel+0x1c\" (empty if none).")
        .def_prop_rw("tracing", [](PyBoard& b) { return b.board().bus().tracing(); },
                     [](PyBoard& b, bool on) { b.board().bus().set_trace(on); },
                     "Whether register accesses are recorded in trace().")
        .def("trace", &PyBoard::trace, "The register accesses recorded while tracing, oldest first.")
        .def("clear_trace", [](PyBoard& b) { b.board().bus().clear_trace(); }, "Forgets the recorded accesses.")
        .def("reports", &PyBoard::reports, "The simulator's reports so far: guest errors, features not modelled, notes.");
}
