/*
 * Carries bytes between two UARTs as timed bit patterns and decodes them with the receiver's own
 * settings. SerialLine::send() queues frames in time order, and level() and next_fall() answer for
 * any moment from that queue. SerialReceiver::catch_up() looks for a falling edge from hunt_from_
 * on, samples the bit middles, passes a character to the sink and moves hunt_from_ forward. It
 * runs when the sender reports a finished frame, or from a scheduled event if the receiver's stop
 * bit is still to come. Frames that end by hunt_from_ are then dropped, so the line serves one
 * receiver.
 */
#include "serial_line.h"
#include "core/state_io.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace kavio {

namespace {

// Odd and Even make the count of ones, parity bit included, odd or even. 0x41 has two ones, so Odd
// gives 1 and Even gives 0.
bool parity_bit(Parity p, uint8_t data)
{
    bool odd_ones = std::popcount(unsigned(data)) & 1;
    switch (p) {
    case Parity::Odd: return !odd_ones;
    case Parity::Even: return odd_ones;
    case Parity::Mark: return true;
    case Parity::Space:
    case Parity::None: return false;
    }
    return false;
}

// In the order of enum Parity: frame_name() indexes it by parity, and the parser turns a letter's
// position back into one.
constexpr char kParityLetters[] = "NOEMS";

}  // namespace

uint32_t SerialFormat::baud() const
{
    // Adding half the divisor rounds to nearest; a zero bit time gives 0 instead of a division by
    // zero.
    return bit_time ? uint32_t((kPicosPerSecond + bit_time / 2) / bit_time) : 0;
}

std::string SerialFormat::frame_name() const
{
    return std::to_string(data_bits) + kParityLetters[int(parity)] + std::to_string(stop_bits);
}

std::string SerialFormat::describe() const { return std::to_string(baud()) + " baud " + frame_name(); }

SerialFormat parse_serial_format(const std::string& text)
{
    SerialFormat f;
    std::string s = text;
    std::replace(s.begin(), s.end(), ',', ' ');
    std::vector<std::string> parts;
    for (size_t i = 0; i < s.size();) {
        if (std::isspace(static_cast<unsigned char>(s[i]))) {
            i++;
            continue;
        }
        size_t j = i;
        while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) j++;
        parts.push_back(s.substr(i, j - i));
        i = j;
    }
    if (parts.empty() || parts.size() > 2)
        throw std::invalid_argument("'" + text + "' is not a line setting (write it as 115200,8N1)");
    bool have_rate = false, have_frame = false;
    for (const std::string& p : parts) {
        // A part made of digits alone is taken as the rate, so rate and frame may come in either
        // order.
        if (std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            // Eight digits at most keep std::stoul and the cast to 32 bits from overflowing,
            // before the range check below.
            if (have_rate || p.size() > 8) throw std::invalid_argument("'" + text + "': one rate in baud, at most " +
                                                                       std::to_string(kMaxBaud));
            uint32_t baud = uint32_t(std::stoul(p));
            if (baud < kMinBaud || baud > kMaxBaud)
                throw std::invalid_argument("'" + text + "': the rate is " + std::to_string(kMinBaud) + " to " +
                                            std::to_string(kMaxBaud) + " baud");
            f.bit_time = period_of(baud);
            have_rate = true;
            continue;
        }
        const char* letter = p.size() == 3 ? std::strchr(kParityLetters, std::toupper(static_cast<unsigned char>(p[1])))
                                           : nullptr;
        // std::strchr also finds the terminating zero, so a zero character in the text has to be
        // ruled out separately.
        if (have_frame || !letter || p[1] == 0 || p[0] < '5' || p[0] > '8' || (p[2] != '1' && p[2] != '2'))
            throw std::invalid_argument("'" + text + "': the frame is data bits 5-8, parity N, O, E, M or S, stop "
                                        "bits 1 or 2 (as in 8N1)");
        f.data_bits = unsigned(p[0] - '0');
        // For "7e1" the upper-cased E is at position 2, which is Parity::Even.
        f.parity = Parity(letter - kParityLetters);
        f.stop_bits = unsigned(p[2] - '0');
        have_frame = true;
    }
    return f;
}

void SerialLine::send(Picos start, uint8_t byte, const SerialFormat& f)
{
    // Data bits beyond the frame's width are dropped, so the parity covers only what is sent.
    unsigned data = byte & ((1u << f.data_bits) - 1);
    uint16_t bits = uint16_t(data << 1);   // start bit 0, then the data
    unsigned n = 1 + f.data_bits;
    if (f.parity != Parity::None) bits = uint16_t(bits | unsigned(parity_bit(f.parity, uint8_t(data))) << n++);
    // Byte 0x41 as 8N1 becomes 0x82 after the shift and 0x282 with the stop bit at bit 9, so n
    // ends at 10. The longest frame, 8 data bits with parity and two stop bits, takes 12 of the 16
    // bits.
    for (unsigned i = 0; i < f.stop_bits; i++) bits = uint16_t(bits | 1u << n++);
    // A frame sent too early waits for the one before it. This keeps the queue sorted and free of
    // overlap, which the early return in level() and the search in next_fall() rely on.
    if (!frames_.empty()) start = std::max(start, frames_.back().end());
    frames_.push_back(Frame{start, f.bit_time, bits, uint8_t(n)});
}

bool SerialLine::level(Picos t) const
{
    for (const Frame& f : frames_) {
        if (t < f.start) return true;
        if (t < f.end()) return (f.bits >> ((t - f.start) / f.bit_time)) & 1;
    }
    return true;
}

Picos SerialLine::next_fall(Picos from) const
{
    for (const Frame& f : frames_) {
        if (f.end() <= from) continue;
        // The line is 1 before every frame: idle, or the stop bit of the one before.
        bool before = true;
        for (unsigned k = 0; k < f.count; k++) {
            bool bit = (f.bits >> k) & 1;
            Picos edge = f.start + f.bit_time * k;
            // Falls inside the data count too: 0x41 as 8N1 falls at bits 0, 2 and 8. A receiver
            // that starts hunting in mid-frame can therefore take a data bit for a start bit.
            if (before && !bit && edge >= from) return edge;
            before = bit;
        }
    }
    return kNever;
}

Picos SerialLine::frame_end(Picos t) const
{
    for (const Frame& f : frames_)
        if (t >= f.start && t < f.end()) return f.end();
    return kNever;
}

void SerialLine::forget_before(Picos t)
{
    while (!frames_.empty() && frames_.front().end() <= t) frames_.pop_front();
}

SerialReceiver::SerialReceiver(Scheduler& sched, SerialLine& line, Settings settings, Sink sink)
    : sched_(sched), line_(line), settings_(std::move(settings)), sink_(std::move(sink))
{
    // The line holds one listener, so a second receiver on it would replace this one. The
    // destructor clears it again, so the line must outlive the receiver.
    line_.on_frame_sent([this] { catch_up(); });
}

SerialReceiver::~SerialReceiver()
{
    sched_.cancel(event_);
    line_.on_frame_sent(nullptr);
}

void SerialReceiver::reset()
{
    sched_.cancel(event_);
    event_ = Scheduler::kNoEvent;
    hunt_from_ = sched_.now();
}

void SerialReceiver::catch_up()
{
    // A frame report can arrive while an event is pending; the loop below schedules a new one if
    // it is still needed.
    sched_.cancel(event_);
    event_ = Scheduler::kNoEvent;
    const Picos now = sched_.now();
    for (;;) {
        Picos fall = line_.next_fall(hunt_from_);
        if (fall == kNever) break;
        // Asked for again at each falling edge, so a change of settings applies from the next
        // character decoded.
        const SerialFormat f = settings_();
        // At least 1, since the rounding below divides by it.
        const Picos bit = f.bit_time, tick = std::max<Picos>(1, bit / 16);
        // The edge is seen at the next tick of the 16x sampling clock.
        const Picos start = (fall + tick - 1) / tick * tick;
        auto middle = [&](unsigned k) { return start + bit * k + bit / 2; };
        // Index of the first stop bit, with the start bit as 0: 9 for 8N1, 10 for 8E1. A second
        // stop bit is not sampled.
        const unsigned stop_at = 1 + f.data_bits + (f.parity != Parity::None ? 1 : 0);
        // hunt_from_ stays put here, so the event finds the same falling edge again and decodes
        // the character from its start.
        if (middle(stop_at) > now) {
            event_ = sched_.schedule_at(middle(stop_at), [this](Picos) {
                event_ = Scheduler::kNoEvent;
                catch_up();
            });
            break;
        }
        if (line_.level(middle(0))) {   // a glitch, not a start bit
            hunt_from_ = middle(0);
            continue;
        }
        SerialChar c;
        c.start = start;
        c.end = line_.frame_end(fall);
        if (c.end == kNever) c.end = middle(stop_at);
        unsigned zeros = 0;
        for (unsigned i = 0; i < f.data_bits; i++) {
            bool b = line_.level(middle(1 + i));
            c.byte = uint8_t(c.byte | unsigned(b) << i);
            zeros += !b;
        }
        if (f.parity != Parity::None) {
            bool p = line_.level(middle(1 + f.data_bits));
            c.parity_error = p != parity_bit(f.parity, c.byte);
            zeros += !p;
        }
        bool stop = line_.level(middle(stop_at));
        c.framing_error = !stop;
        // stop_at - 1 is the number of data and parity bits, so a break needs a 0 in every one of
        // them and in the stop bit: 8 zeros for 8N1, 9 for 8E1.
        c.brk = !stop && zeros == stop_at - 1;
        // From the middle of the stop bit, a start bit that follows directly is still found. It is
        // set before the sink runs, so a catch_up() made from there would not deliver this
        // character twice.
        hunt_from_ = middle(stop_at);
        sink_(c);
    }
    line_.forget_before(hunt_from_);
}

// The frames on the wire that its receiver has not taken yet.
template <class F, class Io>
void SerialLine::frame_fields(F& f, Io& io)
{
    io.fields(f.start, f.bit_time, f.bits, f.count);
}

void SerialLine::save(StateWriter& w) const
{
    w.put(uint64_t(frames_.size()));
    for (const Frame& f : frames_) frame_fields(f, w);
}

void SerialLine::load(StateReader& r)
{
    frames_.resize(r.length(19));
    for (Frame& f : frames_) {
        frame_fields(f, r);
        // level() divides by bit_time, and `bits` holds 16 bits.
        if (f.bit_time == 0 || f.count > 16) r.fail("a serial frame that cannot be");
    }
}

void SerialReceiver::save(StateWriter& w) const
{
    w.put(hunt_from_);
    w.event(event_);
}

void SerialReceiver::load(StateReader& r)
{
    r.get(hunt_from_);
    // Has to match the event set up in catch_up(). The frames it will decode are saved with the
    // line, not here.
    r.event(event_, [this](Picos) {
        event_ = Scheduler::kNoEvent;
        catch_up();
    });
}

}  // namespace kavio
