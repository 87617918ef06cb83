/*
 * Builds the simulated board from its devices, CPU and scheduler, and runs firmware on it. The
 * constructor connects the devices to the bus and to each other through callbacks; load() takes an
 * ELF image and resets the board. Running goes through step_until(), which alternates between due
 * events and CPU execution until there is a reason to stop. A callback that wants attention during
 * a run leaves a mark such as pending_stop_ or cpu_idle_ and asks the CPU to stop, and the loop
 * then acts on the mark. Host actions enter through input(), which applies them and then tells an
 * observer.
 */
#include "board.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "loader.h"

namespace kavio {

namespace {
constexpr uint32_t kFin = 8'000'000;
constexpr uint32_t kSegsAddr = 0x02140000;
constexpr uint32_t kClkconAddr = 0x01d80004;
constexpr uint32_t kClkconUart0 = 1u << 8;
constexpr uint32_t kPconeAddr = 0x01d20028;
// UART0's pins on port E, in their function 10.
constexpr int kTxd0Pin = 1, kRxd0Pin = 2;
constexpr unsigned kPinUart = 2;
// The line breaks are part of what console_byte() matches. sizeof counts the closing null too,
// hence the - 1 wherever the length is used.
const char kFatalBanner[] = "\r\n\r\n*** ERROR FATAL: ";
// A stack pointer this close below the handler table is in it, for a store
// that lands there.
constexpr uint32_t kStackSlack = 0x100;
}  // namespace

const char* stop_reason_name(StopReason r)
{
    switch (r) {
    case StopReason::None: return "none";
    case StopReason::TimeReached: return "time reached";
    case StopReason::Fatal: return "fatal error";
    case StopReason::Fault: return "fault";
    case StopReason::MainReturned: return "main returned";
    case StopReason::EmptySlot: return "empty handler slot";
    case StopReason::ResetVector: return "reset vector";
    case StopReason::CallReturned: return "call returned";
    case StopReason::Breakpoint: return "breakpoint";
    case StopReason::Condition: return "condition";
    case StopReason::Stepped: return "instruction stepped";
    case StopReason::Watchpoint: return "watchpoint";
    case StopReason::Position: return "position reached";
    }
    return "?";
}

namespace {
// Atomic, so boards built on different threads still get distinct serials; the first gets 1.
std::atomic<uint64_t> g_boards{0};
}

Board::Board(BoardConfig cfg) : cfg_(cfg), serial_(++g_boards)
{
    diag_.set_echo(cfg_.echo_reports);
    wire();
    diag_.set_context([this] { return sched_.now(); }, [this] { return cpu_ ? cpu_->block_pc() : 0; });
    // cpu_ is used without a check here, which holds because wire() has already created it.
    bus_.set_pc_source([this] { return cpu_->block_pc(); });
    reset_devices();
}

Board::~Board() = default;

// The order of creation matters: a device passed by reference, or asked for an interrupt line,
// must exist by then. A lambda that captures this looks its device up only when called, so it may
// name one that is made later.
void Board::wire()
{
    using namespace intc;
    intc_ = std::make_unique<InterruptController>(ctx_);
    syscfg_ = std::make_unique<Syscfg>(ctx_, bus_.timing());
    clkpow_ = std::make_unique<ClockPower>(ctx_, kFin);
    wdt_ = std::make_unique<Watchdog>(ctx_, intc_->line(kWdt));
    ports_ = std::make_unique<Ports>(ctx_, std::array<IrqLine, 5>{intc_->line(kEint0), intc_->line(kEint1),
                                                                  intc_->line(kEint2), intc_->line(kEint3),
                                                                  intc_->line(kEint4567)},
                                     [this] { return clkpow_->block_clock_on(ports::kClkconGpio); });
    // The texts follow the order of the conditions: clock, transmit pin, receive pin.
    UartGates gates{[this] { return clkpow_->block_clock_on(kClkconUart0); },
                    [this] { return ports_->function(Port::E, kTxd0Pin) == kPinUart; },
                    [this] { return ports_->function(Port::E, kRxd0Pin) == kPinUart; },
                    "CLKCON bit 8", "PE1 (TxD0)", "PE2 (RxD0)"};
    uart0_ = std::make_unique<Uart>(ctx_, "UART0", intc_->line(kUrxd0), intc_->line(kUtxd0), intc_->line(kUerr01),
                                    txd0_, rxd0_, std::move(gates));
    terminal_ = std::make_unique<HostConsole>(
        ctx_, rxd0_, txd0_, cfg_.console_line,
        HostConsole::Peer{[this] { return uart0_->line_format(); }, [this] { return uart0_->describe_line(); },
                          [this] { return uart0_->receiver_listening(); }});
    segs_ = std::make_unique<SevenSegment>(ctx_);
    leds_ = std::make_unique<Leds>(sched_, *ports_);
    lcdc_ = std::make_unique<LcdController>(ctx_, bus_, [this] { return clkpow_->block_clock_on(lcdc::kClkconLcdc); });
    panel_ = std::make_unique<LcdPanel>(diag_, *lcdc_, *ports_);
    timers_ = std::make_unique<PwmTimers>(
        ctx_,
        std::array<IrqLine, pwm::kTimers>{intc_->line(kTimer0), intc_->line(kTimer1), intc_->line(kTimer2),
                                          intc_->line(kTimer3), intc_->line(kTimer4), intc_->line(kTimer5)},
        [this] { return clkpow_->block_clock_on(pwm::kClkconBit); });
    keypad_ = std::make_unique<Keypad>(ctx_, *ports_);

    bus_.attach_io(0x01e00000, 0x40, *intc_);
    bus_.attach_io(0x01c00000, syscfg::kSize, *syscfg_);
    bus_.attach_io(0x01d80000, 0x10, *clkpow_);
    bus_.attach_io(0x01d30000, 0x0c, *wdt_);
    bus_.attach_io(0x01d20000, 0x58, *ports_);
    bus_.attach_io(0x01d00000, 0x2c, *uart0_);
    bus_.attach_io(0x01f00000, lcdc::kSize, *lcdc_);
    bus_.attach_io(pwm::kBase, pwm::kSize, *timers_);
    struct Block {
        const char* name;
        uint32_t base, size;
        bool modelled;
    };
    // Settings that only shape timing are accepted; the rest are told as not modelled.
    const Block kBlocks[] = {
        {"SBUSCON", 0x01c40000, 0x04, true}, {"UART1", 0x01d04000, 0x2c, false},
        {"SIO", 0x01d14000, 0x14, false},    {"ADC", 0x01d40000, 0x0c, false},
        {"IIC", 0x01d60000, 0x10, false},    {"RTC", 0x01d70000, 0x60, false},
        {"ZDMA", 0x01e80000, 0x40, false},
    };
    for (const auto& b : kBlocks) {
        blocks_.push_back(std::make_unique<RegisterBlock>(ctx_, b.name, b.size, b.modelled));
        bus_.attach_io(b.base, b.size, *blocks_.back());
    }
    memctl_ = std::make_unique<MemoryController>(ctx_, bus_.timing());
    bus_.attach_io(0x01c80000, memctl::kSize, *memctl_);
    // The LCD controller's DMA load is pushed into the bus timing at each change, so the timing
    // object needs no link back to the controller.
    lcdc_->on_dma_change([this] { bus_.timing().set_lcd_dma(lcdc_->dma_bytes_per_cycle(), lcdc_->dma_address()); });
    bus_.attach_window(kSegsAddr, 0x1000, *segs_);
    bus_.attach_window(0x06000000, keypad::kWindowSize, *keypad_);   // bank 3

    wire_audio();

    cpu_ = std::make_unique<Cpu>(ctx_, bus_);
    cpu_->set_cycles_per_insn(cfg_.cycles_per_insn);
    cpu_->set_alignment_check(cfg_.alignment_check);
    cpu_->set_strict_alignment(cfg_.strict_alignment);
    cpu_->set_idle_skip(cfg_.idle_skip);
    // A stack that runs down into the handler table: a store there with the
    // stack pointer at or just below the table.
    cpu_->watch_stores(loader::kHandlerTable, loader::kHandlerTable + 4 * loader::kHandlerSlots, [this](uint32_t addr) {
        // The store alone proves nothing, since firmware may also write the table to install a
        // handler. It is a fault only when SP lies between 0x100 bytes below the table and the end
        // of RAM; with SP lower than that, the store passes.
        uint32_t sp = cpu_->reg(13);
        if (sp >= loader::kHandlerTable - kStackSlack && sp < Bus::kRamBase + Bus::kRamSize)
            cpu_->raise_fault("stack overflow (SP " + hex32(sp) + ") into the handler table at", addr);
    });
    // These four addresses mark the end of a path rather than a user's breakpoint:
    // breakpoint_stop() turns each into its own stop reason. call_address() relies on the
    // call-return one to notice that the function has finished.
    cpu_->add_breakpoint(loader::kResetTrap);
    cpu_->add_breakpoint(loader::kMainReturnTrap);
    cpu_->add_breakpoint(loader::kCallReturnTrap);
    cpu_->add_breakpoint(loader::kEmptySlotTrap);

    intc_->on_output([this](bool irq, bool fiq) {
        cpu_->set_irq_line(irq);
        cpu_->set_fiq_line(fiq);
    });
    // Only a mark is left here; step_until() does the waiting and wakes the clock block once the
    // interrupt controller asks for it.
    clkpow_->on_idle([this] {
        cpu_idle_ = true;
        cpu_->request_stop();
    });
    wdt_->on_reset_request([this] {
        diag_.note("board", "watchdog time-out: the board resets");
        // The reset is put off to an event at the current time, so it does not pull the devices
        // from under the one that asked for it. The stop request brings the CPU out to the loop,
        // which runs that event.
        reset_event_ = sched_.schedule_in(0, [this](Picos) { reset(); });
        cpu_->request_stop();
    });
    terminal_->on_receive([this](uint8_t c, Picos at) { console_byte(c, at); });
    // What it watches: the clocks (CLKCON), the pins (PCONE), the 7-segment
    // latch, and whatever may let UART0's receiver listen (those and UCON0).
    bus_.on_io_write([this](uint32_t addr, uint32_t) {
        // The UART's clock and pins are set in other blocks.
        if (addr == kClkconAddr || addr == kPconeAddr) uart0_->gates_changed();
        // The write lands in the clock block, so the devices whose clock it may switch have to be
        // told.
        if (addr == kClkconAddr) {
            timers_->clock_changed();
            iis_->clock_changed();
            bdma0_->clock_changed();
        }
        if (terminal_->waiting_for_listener()) terminal_->poke();
        // The banner text alone does not count as a fatal error; it takes a write to the 7-segment
        // latch after it as well. The confirming flag keeps later writes to the latch from
        // starting a second chain of confirm events.
        if (addr == kSegsAddr && fatal_banner_end_ != std::string::npos && !fatal_ && !fatal_confirming_) {
            fatal_confirming_ = true;
            confirm_fatal();
        }
    }, {clkpow_.get(), ports_.get(), uart0_.get(), segs_.get()});
}

// Resets the devices and the CPU's timing and interrupt lines, but neither memory nor the program
// counter, which are left to power_on_reset(). The constructor calls it before any image exists,
// so nothing here may need one.
void Board::reset_devices()
{
    intc_->reset();
    syscfg_->reset();
    clkpow_->reset();
    // The chip comes out of reset with the watchdog running; the monitor
    // turns it off and leaves the clock at Fin before it starts firmware.
    wdt_->reset();
    wdt_->disable();
    clkpow_->set_slow_at_fin();
    ports_->reset();
    uart0_->reset();
    segs_->reset();
    for (auto& b : blocks_) b->reset();
    // The boot code sets up the memory banks before any loader runs.
    memctl_->reset();
    memctl_->set_board_defaults();
    bus_.timing().reset_cache();
    cpu_->timing().reset();
    leds_->reset();
    lcdc_->reset();
    panel_->reset();
    timers_->reset();
    keypad_->board_reset();
    reset_audio();
    cpu_idle_ = false;
    // Both lines start low, whatever the interrupt controller last drove.
    cpu_->set_irq_line(false);
    cpu_->set_fiq_line(false);
}

void Board::load(const std::filesystem::path& elf)
{
    auto img = std::make_unique<ElfImage>(ElfImage::load(elf));
    if (!img->symbol("main")) throw std::runtime_error(elf.string() + ": has no symbol 'main' to enter");
    // Check placement before touching memory, so a refused image loses nothing.
    loader::check_image(*img);
    image_ = std::move(img);
    // Makes the reset below rebuild SDRAM from the new image instead of going back to the contents
    // kept for the earlier one.
    loaded_ram_kept_ = false;
    cpu_->set_thumb_counting(image_->has_thumb_code());
    keypad_->reset();
    reset();
    // The reset just made belongs to the load, so counting starts again from zero.
    resets_ = 0;
}

// The bytes go into memory at once and also into media_, from which power_on_reset() puts them
// back whenever it rebuilds SDRAM.
void Board::place(uint32_t addr, const std::vector<uint8_t>& bytes, const std::string& what)
{
    loader::place(bus_, addr, bytes, what);
    media_.push_back(Placed{addr, bytes, what});
    // The digest was for the list without this entry.
    media_digest_.reset();
    loaded_ram_kept_ = false;
    // Code translated from the bytes just overwritten must not run again.
    cpu_->flush_code_cache(addr, uint32_t(bytes.size()));
}

// Outside a run, a reset is a host action and goes through input(), so the observer hears of it.
// Inside a run it follows from what is already under way, such as a watchdog time-out or a
// scheduled button press, and is carried out without being reported.
void Board::reset()
{
    if (running_)
        power_on_reset();
    else
        input({BoardInput::Kind::Reset, 0, 0, 0, {}});
}

void Board::power_on_reset()
{
    reset_devices();
    // The CPU cannot write ROM; only a debugger's writes need undoing.
    const bool rom_changed = bus_.rom_changed();
    if (rom_changed) loader::install_monitor(bus_);
    bus_.clear_rom_changed();
    // SDRAM as the loader leaves it (zero at power-on unless it holds
    // garbage, then the stacks, the handler table, the image and the media)
    // is kept once; a reset returns
    // to it at the cost of the pages the run wrote, so a watchdog resetting
    // the board every few microseconds costs a few pages each time.
    ResettableMemory& ram = bus_.ram_memory();
    // Remembered before the flag is set below: a rebuild changes memory in ways the list of
    // reverted pages does not cover, so it needs the full flush of translated code.
    const bool reloaded = !loaded_ram_kept_;
    if (!loaded_ram_kept_) {
        ram.zero();
        if (cfg_.sdram_garbage) {
            loader::fill_power_up_garbage(bus_);
            ram.keep(0, Bus::kRamSize);
        }
        loader::fill_stacks(bus_);
        loader::fill_handler_table(bus_);
        ram.keep(loader::kSvcStackTop - loader::kSvcStackSize - Bus::kRamBase, Bus::kRamSize);
        if (image_) {
            loader::load_image(bus_, *image_, !cfg_.sdram_garbage);
            for (const auto& seg : image_->segments()) ram.keep(seg.addr - Bus::kRamBase, seg.memsz);
        }
        // Media go in after the image, so where the two overlap the media's bytes stand.
        for (const auto& m : media_) {
            loader::place(bus_, m.addr, m.bytes, m.what);
            ram.keep(m.addr - Bus::kRamBase, m.bytes.size());
        }
        loaded_ram_kept_ = true;
    }
    // Translated code stays valid where memory is as it was translated: only
    // the pages the run wrote (or everything, when that cannot be told).
    auto written = ram.revert();
    if (reloaded || rom_changed || !written) {
        cpu_->flush_code_cache();
    } else {
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
        // The reverted ranges are offsets into RAM, while the CPU wants bus addresses.
        for (const auto& r : *written) ranges.emplace_back(Bus::kRamBase + uint32_t(r.offset), uint32_t(r.len));
        cpu_->flush_code_ranges(ranges);
    }
    cpu_->clear_fault();
    if (image_) loader::enter_main(*cpu_, *image_->symbol("main"));
    fatal_banner_end_ = std::string::npos;
    fatal_ = fatal_confirming_ = false;
    fatal_message_.clear();
    pending_stop_ = StopReason::None;
    resets_++;
}

const ElfImage& Board::image() const
{
    if (!image_) throw std::logic_error("no image loaded");
    return *image_;
}

void Board::console_byte(uint8_t c, Picos at)
{
    console_.push_back(char(c));
    console_times_.push_back(at);
    // A byte is passed on only when the total exceeds the highest total told so far. Bytes that
    // arrive again after the log was taken back are therefore logged but not told twice.
    if (console_total() > console_told_) {
        console_told_ = console_total();
        if (console_listener_) console_listener_(char(c));
    }
    // Comparing the tail is enough, as the text grows by one byte at a time. The search ends at
    // the first banner, and the offset kept is where its message begins.
    if (fatal_banner_end_ == std::string::npos && console_.size() >= sizeof kFatalBanner - 1 &&
        console_.compare(console_.size() - (sizeof kFatalBanner - 1), sizeof kFatalBanner - 1, kFatalBanner) == 0)
        fatal_banner_end_ = console_.size();
    // Trimming waits for twice the limit and then cuts back to it, which spreads the cost of
    // moving the text: with a limit of 1000, the 2000th byte drops the oldest 1000. A limit of 0
    // keeps everything.
    if (console_keep_ && console_.size() >= 2 * console_keep_) {
        // The oldest part goes, but never a fatal-error message being told.
        size_t drop = console_.size() - console_keep_;
        // The cut goes no further than the banner's first character, so the offset can be lowered
        // by drop below and still point at the message.
        if (fatal_banner_end_ != std::string::npos)
            drop = std::min(drop, fatal_banner_end_ - std::min(fatal_banner_end_, sizeof kFatalBanner - 1));
        console_.erase(0, drop);
        console_times_.erase(console_times_.begin(), console_times_.begin() + std::ptrdiff_t(drop));
        if (fatal_banner_end_ != std::string::npos) fatal_banner_end_ -= drop;
        console_dropped_ += drop;
    }
}

// Lets the UART finish sending by moving time from event to event; no instruction is executed. The
// limit is a span from now, not a moment.
void Board::drain_console(Picos limit)
{
    const Picos end = now() + limit;
    while (!uart0_->transmitter_idle() && now() < end) {
        sched_.advance_to(std::min(end, sched_.next_event_time()));
        sched_.run_due();
    }
}

void Board::clear_console()
{
    console_.clear();
    console_times_.clear();
    console_dropped_ = 0;
    // Has to go back with the counts: left at 500, it would make the next 500 bytes look already
    // told.
    console_told_ = 0;
    fatal_banner_end_ = std::string::npos;
}

void Board::input(const BoardInput& in)
{
    switch (in.kind) {
    case BoardInput::Kind::Press: keypad_->press(in.key, in.at); break;
    case BoardInput::Kind::Release: keypad_->release(in.key, in.at); break;
    case BoardInput::Kind::Tap: keypad_->tap(in.key, in.at, in.hold); break;
    case BoardInput::Kind::Type: terminal_->type(in.text); break;
    case BoardInput::Kind::TypeAt: terminal_->type_at(in.at, in.text); break;
    case BoardInput::Kind::TypeWhenListening: terminal_->type_when_listening(in.text); break;
    case BoardInput::Kind::ResetAt:
        // There is one pending button press at most, so a new one replaces it. A time already past
        // is taken as now.
        sched_.cancel(button_event_);
        button_event_ = sched_.schedule_at(std::max(in.at, now()), [this](Picos) {
            // The event has fired, so its id is forgotten and a later ResetAt does not try to
            // cancel it.
            button_event_ = Scheduler::kNoEvent;
            reset();
        });
        break;
    case BoardInput::Kind::Reset: power_on_reset(); break;
    }
    // Told after the action has taken effect, so the observer sees the board as the input left it.
    if (input_observer_) input_observer_(in);
}

// The flashing has begun; the message is complete once the transmitter has
// sent the last of it.
void Board::confirm_fatal()
{
    // Looks again after each frame time, because the last characters of the message may still be
    // in the transmitter when the display starts to flash.
    if (!uart0_->transmitter_idle()) {
        confirm_event_ = sched_.schedule_in(uart0_->frame_time(), [this](Picos) { confirm_fatal(); });
        return;
    }
    fatal_ = true;
    fatal_confirming_ = false;
    fatal_message_ = console_.substr(fatal_banner_end_);
    if (fatal_listener_) fatal_listener_();
    if (stop_on_fatal_) {
        // Only left pending here; step_until() reports it at its next pass.
        pending_stop_ = StopReason::Fatal;
        pending_message_ = "fatal error on the board: " + fatal_message_;
        cpu_->request_stop();
    }
}

std::string Board::where(uint32_t pc) const
{
    std::string s = hex32(pc);
    if (image_) {
        std::string f = image_->describe(pc);
        if (!f.empty()) s += " (" + f + ")";
    }
    return s;
}

RunResult Board::stop(StopReason r, std::string msg) { return RunResult{r, std::move(msg)}; }

RunResult Board::fault_stop()
{
    const CpuFault& f = cpu_->fault();
    return stop(StopReason::Fault, "fault: " + f.what + " " + hex32(f.addr) + " by the instruction at " + where(f.pc) +
                                       " in " + mode_name(f.mode) + " mode");
}

// The loop behind the run functions. A pass fires due events, then looks for a pending stop, a
// fault and the time limit, in that order, then deals with an idle CPU, enters an interrupt if one
// is ready, and lets the CPU execute.
RunResult Board::step_until(Picos until, bool one_instruction, bool to_position)
{
    // Whoever looks once the run has returned sees every sample played by then.
    struct PlayedOut {
        // Done in a destructor so that each way out of the loop delivers, an exception included.
        Iis& iis;
        ~PlayedOut() { iis.deliver(); }
    } played_out{*iis_};
    // Puts back the earlier value instead of clearing it, so a run started from within another
    // leaves the flag set for the outer one. reset() depends on this flag.
    struct Running {
        bool& flag;
        bool was;
        explicit Running(bool& f) : flag(f), was(f) { flag = true; }
        ~Running() { flag = was; }
    } running(running_);
    for (;;) {
        sched_.run_due();
        // Cleared as it is taken, or the next run would stop at once for the same cause.
        if (pending_stop_ != StopReason::None) {
            StopReason r = pending_stop_;
            pending_stop_ = StopReason::None;
            return stop(r, pending_message_);
        }
        if (cpu_->faulted()) return fault_stop();
        // Checked after the events, so those due exactly at the limit have fired. A limit that is
        // not in the future executes no instruction.
        if (sched_.now() >= until) return stop(StopReason::TimeReached, "");
        Picos deadline = std::min(until, sched_.next_event_time());
        if (cpu_idle_) {
            // An idle CPU reaches no block's start: at the position, it has arrived.
            if (to_position && cpu_->instructions() >= cpu_->stop_at()) return stop(StopReason::Position, "");
            // With the CPU idle only events can change anything, so time jumps straight to the
            // next one: with a limit of 900 and an event at 400, it goes to 400, and the next pass
            // runs the event, which may bring the wake-up.
            if (!intc_->wake_request()) {
                sched_.advance_to(deadline);
                continue;
            }
            cpu_idle_ = false;
            clkpow_->wake();
        }
        // FIQ goes before IRQ, and only the one being entered is acknowledged.
        if (cpu_->fiq_ready())
            cpu_->enter_exception(Exception::Fiq, intc_->acknowledge_fiq());
        else if (cpu_->irq_ready())
            cpu_->enter_exception(Exception::Irq, intc_->acknowledge_irq());

        // An interrupt entered just above comes first, so the step then executes at the
        // exception's entry and not at the interrupted code.
        if (one_instruction) {
            uint32_t at = cpu_->pc();
            if (cpu_->has_breakpoint(at)) {
                RunResult trap = breakpoint_stop(at);
                // The loader's traps end the step, but an ordinary breakpoint is passed over;
                // otherwise stepping could not leave the address it had stopped at.
                if (trap.reason != StopReason::Breakpoint) return trap;
            }
            switch (cpu_->step()) {
            case Cpu::Exit::Fault: return fault_stop();
            case Cpu::Exit::Watch: return stop(StopReason::Watchpoint, "");
            default: return stop(StopReason::Stepped, "");
            }
        }
        switch (cpu_->run(until)) {
        // Neither of these ends the run. The next pass fires the events or finds the mark behind
        // the stop, such as cpu_idle_ or pending_stop_.
        case Cpu::Exit::Deadline:
        case Cpu::Exit::Stopped: break;
        case Cpu::Exit::Fault: return fault_stop();
        case Cpu::Exit::Breakpoint: return breakpoint_stop(cpu_->breakpoint_hit());
        case Cpu::Exit::Watch: return stop(StopReason::Watchpoint, "");
        case Cpu::Exit::Position: return stop(StopReason::Position, "");
        }
    }
}

// Runs until the CPU has executed the given number of instructions and, if asked, lets time go on
// from there to wait_until. The position may equal the present count but not lie below it, as this
// function cannot go back.
RunResult Board::run_to_position(uint64_t position, Arrival how, std::optional<Picos> wait_until)
{
    if (cpu_->instructions() > position) throw std::logic_error("run_to_position: the position has passed");
    cpu_->set_stop_at(position, how == Arrival::Step);
    // With Arrival::Step and the count already there, nothing is run. Otherwise there is no time
    // limit, so the position or some other stop has to end the run.
    RunResult r = how == Arrival::Step && cpu_->instructions() == position ? stop(StopReason::Position, "")
                                                                           : step_until(kNever, false, true);
    if (r.reason == StopReason::Position && wait_until) {
        // This second run leaves to_position false, so an idle CPU can wait for the time instead
        // of stopping at once for the position. Reaching the time still counts as reaching the
        // position; any other reason is returned as it is.
        r = step_until(*wait_until);
        if (r.reason == StopReason::TimeReached) r = stop(StopReason::Position, "");
    }
    // Later runs must not stop at this position.
    cpu_->clear_stop_at();
    return r;
}

// Tells the loader's traps from ordinary breakpoints by address. The link register is what the
// messages give as the return address, to show where a stray jump came from.
RunResult Board::breakpoint_stop(uint32_t at)
{
    uint32_t lr = cpu_->reg(14);
    switch (at) {
    case loader::kMainReturnTrap: return stop(StopReason::MainReturned, "main returned");
    case loader::kCallReturnTrap: return stop(StopReason::CallReturned, "");
    case loader::kEmptySlotTrap:
        return stop(StopReason::EmptySlot, std::string("an exception or interrupt in ") + mode_name(cpu_->cpsr()) +
                                               " mode jumped through an empty handler slot (return address " +
                                               where(lr) + ")");
    case loader::kResetTrap:
        return stop(StopReason::ResetVector, "jump to the reset vector (return address " + where(lr) + ")");
    default: return stop(StopReason::Breakpoint, "breakpoint at " + where(at));
    }
}

RunResult Board::step_instruction(Picos until) { return step_until(until, true); }

RunResult Board::run_until(Picos t) { return step_until(t); }

// The condition is tested between slices of poll, so it may be noticed up to one slice late, and
// one that already holds runs nothing. poll must be above zero, or time would not advance. A stop
// for another reason than time ends the wait and is returned.
RunResult Board::run_until(const std::function<bool()>& cond, Picos limit, Picos poll)
{
    Picos end = now() + limit;
    while (!cond()) {
        // Comes after the test of the condition, so one that becomes true in the last slice still
        // counts as met.
        if (now() >= end) return stop(StopReason::TimeReached, "condition not met in time");
        RunResult r = step_until(std::min(end, now() + poll));
        if (r.reason != StopReason::TimeReached) return r;
    }
    return stop(StopReason::Condition, "");
}

uint32_t Board::call(const std::string& function, std::initializer_list<uint32_t> args, Picos timeout)
{
    try {
        return call_address(symbol(function), args, timeout);
    } catch (const std::runtime_error& e) {
        // Puts the function's name in front of a missing symbol or a failed call. An
        // std::invalid_argument for too many arguments is no runtime_error and passes through
        // unchanged.
        throw std::runtime_error("call of " + function + ": " + e.what());
    }
}

// Runs a function on the board as if it had been called, with arguments in r0 to r3 and the result
// in r0. Registers, mode and program counter are not put back afterwards, so the code that was
// running before cannot simply be resumed.
uint32_t Board::call_address(uint32_t addr, std::initializer_list<uint32_t> args, Picos timeout)
{
    if (args.size() > 4) throw std::invalid_argument("call: at most four arguments");
    int r = 0;
    for (uint32_t a : args) cpu_->set_reg(r++, a);
    uint32_t c = cpu_->cpsr();
    // User mode is raised to supervisor mode, 0x10 to 0x13 in the mode bits, while other modes
    // stay. The Thumb bit is cleared below, so the function is entered as ARM code.
    if ((c & psr::kModeMask) == psr::kUsr) c = (c & ~psr::kModeMask) | psr::kSvc;
    cpu_->set_cpsr(c & ~psr::kThumb);
    cpu_->set_reg(14, loader::kCallReturnTrap);
    cpu_->set_pc(addr);
    RunResult res = step_until(now() + timeout);
    uint32_t result = cpu_->reg(0);
    // Moves the CPU off the return trap, whose breakpoint would otherwise end the next run at
    // once.
    if (res.reason == StopReason::CallReturned) cpu_->set_pc(loader::kIdleLoop);
    if (res.reason != StopReason::CallReturned)
        throw std::runtime_error("code at " + hex32(addr) + " did not return: " + stop_reason_name(res.reason) +
                                 (res.message.empty() ? "" : ": " + res.message));
    return result;
}

std::optional<uint32_t> Board::find_symbol(const std::string& name) const
{
    return image_ ? image_->symbol(name) : std::nullopt;
}

uint32_t Board::symbol(const std::string& name) const
{
    auto s = find_symbol(name);
    if (!s) throw std::runtime_error("no symbol '" + name + "' in the image");
    return *s;
}

// Copies straight from the backing memory, so looking at an address does not touch a device. An
// address outside RAM and ROM reads as 0. ROM starts at address 0, so the address itself is the
// offset.
uint32_t Board::peek32(uint32_t addr) const
{
    uint32_t v = 0;
    if (bus_.in_ram(addr, 4))
        std::memcpy(&v, bus_.ram() + (addr - Bus::kRamBase), 4);
    else if (bus_.in_rom(addr, 4))
        std::memcpy(&v, bus_.rom() + addr, 4);
    return v;
}

// Takes half of the aligned word: an address ending in 2 shifts by 16 and gives the upper half.
// The lowest address bit is ignored.
uint16_t Board::peek16(uint32_t addr) const { return uint16_t(peek32(addr & ~3u) >> (8 * (addr & 2))); }

uint8_t Board::peek8(uint32_t addr) const { return uint8_t(peek32(addr & ~3u) >> (8 * (addr & 3))); }

// Stops at a null byte or after max characters. As peek8() gives 0 outside memory, a string that
// runs off the end of RAM stops there too.
std::string Board::peek_string(uint32_t addr, size_t max) const
{
    std::string s;
    for (size_t i = 0; i < max; i++) {
        char c = char(peek8(addr + uint32_t(i)));
        if (!c) break;
        s.push_back(c);
    }
    return s;
}

// Unlike peek32(), which reads 0 there, a write outside SDRAM throws, and ROM counts as outside.
void Board::poke32(uint32_t addr, uint32_t v)
{
    if (!bus_.in_ram(addr, 4)) throw std::out_of_range("poke32 outside SDRAM: " + hex32(addr));
    std::memcpy(bus_.ram() + (addr - Bus::kRamBase), &v, 4);
}

void Board::poke8(uint32_t addr, uint8_t v)
{
    if (!bus_.in_ram(addr, 1)) throw std::out_of_range("poke8 outside SDRAM: " + hex32(addr));
    bus_.ram()[addr - Bus::kRamBase] = v;
}

}  // namespace kavio
