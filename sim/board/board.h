// The S3CEV40 board: the S3C44B0X's devices and the board's own, wired
// together, with the loader and the run loop. This is also the test
// harness: load an image and media, call a firmware function by name, run
// for a virtual time, press keys, type on the console, and read memory,
// symbols, devices and the screen.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/cpu.h"
#include "core/device.h"
#include "core/diagnostics.h"
#include "core/scheduler.h"
#include "audio.h"
#include "board_state.h"
#include "elf_image.h"
#include "host_console.h"
#include "keypad.h"
#include "leds.h"
#include "panel.h"
#include "segs.h"
#include "soc/bdma.h"
#include "soc/clkpow.h"
#include "soc/iis.h"
#include "soc/intc.h"
#include "soc/lcdc.h"
#include "soc/memctl.h"
#include "soc/ports.h"
#include "soc/syscfg.h"
#include "soc/sysregs.h"
#include "soc/timers.h"
#include "soc/uart.h"
#include "soc/watchdog.h"
#include "uda1341.h"

namespace kavio {

struct BoardConfig {
    // 0: every instruction costs the ARM7TDMI's cycles with the board's
    // memory timing (bus widths, wait states, SDRAM, cache as the firmware
    // sets them). Otherwise the simple model: this many cycles for every
    // instruction.
    unsigned cycles_per_insn = 0;
    // Watch data accesses for misalignment, so that unaligned ones are done
    // as the ARM7TDMI does them (and told once per instruction). Off, they are
    // not watched: a little faster, but unaligned accesses go wrong.
    bool alignment_check = true;
    // Halt the board with a fault at an unaligned access instead, for
    // finding such code (needs alignment_check).
    bool strict_alignment = false;
    // Print reports to stderr as they happen.
    bool echo_reports = false;
    // Jump over idle loops (results are the same either way, only faster).
    bool idle_skip = true;
    // The terminal on the console cable: its rate and frame.
    SerialFormat console_line{};
    // SDRAM as it powers up: garbage (the same at every reset) instead of
    // zeros, and the image placed as a debugger's `load` places it, with only
    // what its file holds. An image that relies on memory it does not load
    // being zero shows it here, as it would on the board.
    bool sdram_garbage = false;
};

enum class StopReason {
    None,
    TimeReached,     // the run's end time arrived
    Fatal,           // the firmware's fatal-error path is flashing the display
    Fault,           // an access the board cannot serve halted the CPU
    MainReturned,
    EmptySlot,       // a jump through a handler slot nothing filled
    ResetVector,     // a jump to the reset vector
    CallReturned,    // the function called by the harness returned
    Breakpoint,
    Condition,       // the caller's stop condition held
    Stepped,         // step_instruction executed its instruction
    Watchpoint,      // a data watch of the CPU asked to stop (Cpu::watch_hit())
    Position,        // run_to_position() arrived
};

// An input from outside the board (a person at the keypad or the console
// terminal, a key script, a debugger's monitor), as a call the board can be
// given again: a run that replays its inputs at the same points is the same
// run.
struct BoardInput {
    enum class Kind { Press, Release, Tap, Type, TypeAt, TypeWhenListening, ResetAt, Reset };
    Kind kind = Kind::Press;
    int key = 0;
    Picos at = 0;
    Picos hold = 0;
    std::string text;
};

const char* stop_reason_name(StopReason r);

struct RunResult {
    StopReason reason = StopReason::None;
    std::string message;   // what a user can act on
};

class Board {
public:
    explicit Board(BoardConfig cfg = {});
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // ---- loading ----
    // Loads an image as the loader does and prepares entry to main. Throws
    // std::runtime_error with a clear message for bad images.
    void load(const std::filesystem::path& elf);
    // Places data (a medium) at an address of SDRAM.
    void place(uint32_t addr, const std::vector<uint8_t>& bytes, const std::string& what);
    // The reset button: devices reset, the image and media loaded again, main
    // entered (keys held on the keypad stay held, see Keypad::board_reset).
    // From outside a run it is an input (BoardInput::Kind::Reset).
    void reset();
    // The reset button pressed at virtual time `t` (at once when it has
    // passed), as a scheduled event of the board, kept in its save states.
    void reset_at(Picos t) { input({BoardInput::Kind::ResetAt, 0, t, 0, {}}); }
    const ElfImage& image() const;
    bool loaded() const { return image_ != nullptr; }

    // ---- running ----
    RunResult run_until(Picos t);
    RunResult run_for(Picos d) { return run_until(now() + d); }
    // Runs until `cond` holds (checked whenever the CPU stops, at least
    // every `poll` of virtual time) or `limit` passes.
    RunResult run_until(const std::function<bool()>& cond, Picos limit, Picos poll = ms(1));
    // Executes one instruction as the run loop would: due events first, then
    // the entry of a pending interrupt. An idle CPU waits for its wake-up up
    // to `until` (TimeReached when none came). A trap address stops as in a
    // run, before its instruction; otherwise the result is Stepped.
    RunResult step_instruction(Picos until);
    // How a run arrives at a position: as at a breakpoint there (at a
    // block's start after the events due and the entry of an interrupt
    // ready: the state just before the instruction at the position runs),
    // or as after a single step or a watchpoint's hit (before those).
    // In a block's middle both are the same.
    enum class Arrival { Breakpoint, Step };
    // Runs until exactly `position` instructions have run (Cpu::instructions(),
    // loops jumped over counted as run). With `wait_until`, virtual time then
    // goes on to that time as long as the CPU would run nothing (an idle CPU
    // waiting), the due events run, as in a run that ended there by its
    // time. Returns Position, or an earlier stop of another kind.
    RunResult run_to_position(uint64_t position, Arrival how = Arrival::Breakpoint,
                              std::optional<Picos> wait_until = std::nullopt);
    Picos now() const { return sched_.now(); }
    // Stop the run loop when the fatal-error display starts (default on).
    void set_stop_on_fatal(bool on) { stop_on_fatal_ = on; }
    bool stop_on_fatal() const { return stop_on_fatal_; }

    // Calls a firmware function with up to four arguments in r0..r3 and
    // returns r0. Throws if the function does not return within `timeout`
    // of virtual time or the board stops for another reason.
    uint32_t call(const std::string& function, std::initializer_list<uint32_t> args = {}, Picos timeout = seconds(120));
    // The same for code at an address (ARM state).
    uint32_t call_address(uint32_t addr, std::initializer_list<uint32_t> args = {}, Picos timeout = seconds(120));

    // ---- inspection ----
    uint32_t symbol(const std::string& name) const;   // throws when absent
    std::optional<uint32_t> find_symbol(const std::string& name) const;
    // Memory (ROM or SDRAM) without side effects.
    uint32_t peek32(uint32_t addr) const;
    uint16_t peek16(uint32_t addr) const;
    uint8_t peek8(uint32_t addr) const;
    std::string peek_string(uint32_t addr, size_t max = 256) const;
    void poke32(uint32_t addr, uint32_t v);
    void poke8(uint32_t addr, uint8_t v);
    // A device register, read as the CPU would (with its side effects).
    uint32_t io_read(uint32_t addr) { return bus_.io_read(addr, 4); }

    // ---- console ----
    // What the console showed (with set_console_keep, its last part).
    const std::string& console() const { return console_; }
    // Virtual time at which each console byte of console() finished arriving.
    const std::vector<Picos>& console_times() const { return console_times_; }
    void clear_console();
    // Typing on the console terminal: the bytes leave it now (after any it
    // is still sending), one after another at the terminal's rate, and reach
    // UART0's receiver as the chip would read them.
    void type(const std::string& text) { input({BoardInput::Kind::Type, 0, 0, 0, text}); }
    // The same at virtual time `t` (at once when `t` has passed).
    void type_at(Picos t, const std::string& text) { input({BoardInput::Kind::TypeAt, 0, t, 0, text}); }
    // Input prepared before the run (a file, a pipe): it leaves from the
    // moment UART0's receiver first listens (its clock, its RxD pin and
    // its receive mode on), as a person would wait for the board to start.
    void type_when_listening(const std::string& text) { input({BoardInput::Kind::TypeWhenListening, 0, 0, 0, text}); }
    // Keys of the keypad at virtual times (a time already past acts at
    // once), as Keypad::press, release and tap.
    void press_key(int key, Picos at) { input({BoardInput::Kind::Press, key, at, 0, {}}); }
    void release_key(int key, Picos at) { input({BoardInput::Kind::Release, key, at, 0, {}}); }
    void tap_key(int key, Picos at, Picos hold) { input({BoardInput::Kind::Tap, key, at, hold, {}}); }
    // Every input from outside goes through here; the observer sees each
    // one that was taken (a refused key throws std::invalid_argument first).
    void input(const BoardInput& in);
    void on_input(std::function<void(const BoardInput&)> fn) { input_observer_ = std::move(fn); }
    // Inside a run (an input given from an event's callback belongs to the run).
    bool running() const { return running_; }
    HostConsole& console_terminal() { return *terminal_; }
    void set_console_line(const SerialFormat& f) { terminal_->set_format(f); }
    // Every console byte as it arrives (e.g. streamed to a file or a terminal).
    // A byte that a run taken back and done again (reverse execution)
    // prints a second time is not told again: the listener sees the
    // console of the run as far as it went, once.
    void on_console(std::function<void(char)> fn) { console_listener_ = std::move(fn); }
    // Keeps only about the last `bytes` of the console in memory (0: all),
    // for long runs whose console goes to a listener.
    void set_console_keep(size_t bytes) { console_keep_ = bytes; }
    // Bytes the console has shown since the last clear, kept or not.
    uint64_t console_total() const { return console_dropped_ + console_.size(); }
    // Once main has returned the devices go on: lets the UART send what its
    // FIFO still holds (at most `limit` of virtual time), so that the last
    // words of a program reach the console.
    void drain_console(Picos limit = ms(100));

    bool fatal() const { return fatal_; }
    // The fatal-error message as the console showed it, without the banner.
    const std::string& fatal_message() const { return fatal_message_; }
    // Called at the moment the board comes to a fatal error (its message
    // complete), whether or not the run stops there.
    void on_fatal(std::function<void()> fn) { fatal_listener_ = std::move(fn); }
    unsigned resets() const { return resets_; }

    // ---- devices ----
    Cpu& cpu() { return *cpu_; }
    Bus& bus() { return bus_; }
    Scheduler& scheduler() { return sched_; }
    SystemClock& clock() { return clock_; }
    Diagnostics& diag() { return diag_; }
    InterruptController& intc() { return *intc_; }
    Syscfg& syscfg() { return *syscfg_; }
    ClockPower& clkpow() { return *clkpow_; }
    Watchdog& watchdog() { return *wdt_; }
    Ports& ports() { return *ports_; }
    Uart& uart0() { return *uart0_; }
    SevenSegment& segs() { return *segs_; }
    Leds& leds() { return *leds_; }
    LcdController& lcdc() { return *lcdc_; }
    LcdPanel& panel() { return *panel_; }
    // Writes what the panel shows as a PNG; throws std::runtime_error when
    // the file cannot be written.
    void screenshot(const std::filesystem::path& path) { panel_->save_png(path); }
    PwmTimers& timers() { return *timers_; }
    Keypad& keypad() { return *keypad_; }
    Iis& iis() { return *iis_; }
    Bdma& bdma0() { return *bdma0_; }
    Uda1341& codec() { return *codec_; }
    // What the codec has played, up to the present.
    AudioOut& audio_out()
    {
        iis_->deliver();
        return *audio_out_;
    }
    AudioIn& audio_in() { return *audio_in_; }

    // ---- save states (board_state.cpp) ----
    // The whole board as it is now. Memory pages that are the same as in
    // `previous` (a state of this board) are shared with it, so a state
    // costs what changed since. Taking one changes nothing on the board.
    std::shared_ptr<const BoardState> snapshot(const BoardState* previous = nullptr);
    // The board as it was at the snapshot: running on gives what the run
    // from there gave. Logs of what the board did (audio samples, LED and
    // display histories, the register trace) keep what came before it and
    // lose what came after. Throws std::runtime_error, changing nothing, for
    // a state of another image, other media or another configuration.
    void restore(const BoardState& s);
    // The state as a file (written new, then renamed into place), and back;
    // load_state throws std::runtime_error naming the file and the problem
    // and then leaves the board as it was.
    void save_state(const std::filesystem::path& file);
    void load_state(const std::filesystem::path& file);
    // What a state must agree on with this board: image, media, configuration.
    StateIdentity state_identity() const;
    // How many states have been restored into this board, so that a front
    // end can tell that the board's time line changed under it.
    unsigned restores() const { return restores_; }

private:
    // What save_models() and load_models() share, in the saved order: the
    // models, and the board's own plain fields (those before the fatal
    // banner's end and those after).
    template <class Self, class Io>
    static void models(Self& s, Io& io);
    template <class Self, class Io>
    static void state_fields(Self& s, Io& io);
    template <class Self, class Io>
    static void fatal_fields(Self& s, Io& io);
    void save_models(StateWriter& w) const;
    void load_models(StateReader& r);
    void check_identity(const BoardState& s) const;
    void wire();
    void power_on_reset();
    void reset_devices();
    void wire_audio();
    void reset_audio();
    void console_byte(uint8_t c, Picos at);
    void confirm_fatal();
    RunResult stop(StopReason r, std::string msg);
    RunResult fault_stop();
    RunResult step_until(Picos until, bool one_instruction = false, bool to_position = false);
    RunResult breakpoint_stop(uint32_t at);
    std::string where(uint32_t pc) const;

    BoardConfig cfg_;
    Scheduler sched_;
    SystemClock clock_;
    Diagnostics diag_;
    BoardContext ctx_{sched_, clock_, diag_};
    Bus bus_{ctx_};

    std::unique_ptr<InterruptController> intc_;
    std::unique_ptr<Syscfg> syscfg_;
    std::unique_ptr<ClockPower> clkpow_;
    std::unique_ptr<Watchdog> wdt_;
    std::unique_ptr<Ports> ports_;
    SerialLine txd0_, rxd0_;   // the console cable, board to terminal and back
    std::unique_ptr<Uart> uart0_;
    std::unique_ptr<HostConsole> terminal_;
    std::unique_ptr<SevenSegment> segs_;
    std::vector<std::unique_ptr<Device>> blocks_;   // register blocks without a model
    std::unique_ptr<Leds> leds_;
    std::unique_ptr<LcdController> lcdc_;
    std::unique_ptr<MemoryController> memctl_;
    std::unique_ptr<LcdPanel> panel_;
    std::unique_ptr<PwmTimers> timers_;
    std::unique_ptr<Keypad> keypad_;
    std::unique_ptr<Bdma> bdma0_;
    std::unique_ptr<Iis> iis_;
    std::unique_ptr<Uda1341> codec_;
    std::unique_ptr<AudioOut> audio_out_;
    std::unique_ptr<AudioIn> audio_in_;
    bool iis_pins_routed_ = false;
    std::unique_ptr<Cpu> cpu_;

    std::unique_ptr<ElfImage> image_;
    struct Placed {
        uint32_t addr;
        std::vector<uint8_t> bytes;
        std::string what;
    };
    std::vector<Placed> media_;
    mutable std::optional<Digest> media_digest_;   // of media_, made when first asked for

    bool cpu_idle_ = false;
    bool loaded_ram_kept_ = false;   // SDRAM as the loader leaves it is kept for resets
    StopReason pending_stop_ = StopReason::None;
    std::string pending_message_;
    bool stop_on_fatal_ = true;

    std::string console_;
    std::vector<Picos> console_times_;
    std::function<void(char)> console_listener_;
    size_t console_keep_ = 0;
    uint64_t console_dropped_ = 0;
    uint64_t console_told_ = 0;   // bytes the listener has seen (of console_total())
    std::function<void(const BoardInput&)> input_observer_;
    std::function<void()> fatal_listener_;
    bool running_ = false;
    size_t fatal_banner_end_ = std::string::npos;
    bool fatal_ = false;
    bool fatal_confirming_ = false;
    std::string fatal_message_;
    unsigned resets_ = 0;
    const uint64_t serial_;   // tells this board's snapshots from others'
    unsigned restores_ = 0;
    Scheduler::EventId reset_event_ = Scheduler::kNoEvent;     // a watchdog's reset, due at once
    Scheduler::EventId button_event_ = Scheduler::kNoEvent;    // the reset button, pressed at a time to come
    Scheduler::EventId confirm_event_ = Scheduler::kNoEvent;   // the fatal message's last byte is awaited
};

}  // namespace kavio
