// The framing of the GDB remote serial protocol: packets "$data#cs" with a
// modulo-256 checksum of the data, '}' escapes (the byte XOR 0x20),
// run-length encoding ("c*n" repeats c n-29 more times), the '+' and '-'
// acknowledgements and the interrupt byte 0x03. Pure functions and a
// decoder fed with whatever bytes arrive, so it can be driven without a
// socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavio::rsp {

// The largest packet data accepted, as announced to the debugger.
constexpr size_t kMaxPacket = 0x4000;
constexpr char kInterrupt = 0x03;

uint8_t checksum(std::string_view data);
// Escapes the bytes the framing reserves ('#', '$', '}' and '*').
std::string escape(std::string_view data);
// "$" data "#" checksum, with the data escaped.
std::string frame(std::string_view payload);
// Undoes escapes and run-length encoding; nullopt when the body is malformed
// (a trailing '}', a '*' with nothing to repeat, a repeat count out of range).
std::optional<std::string> unescape(std::string_view raw);

std::string to_hex(const uint8_t* data, size_t n);
std::string to_hex(std::string_view text);
// Exactly two hex digits per byte, nothing else.
std::optional<std::vector<uint8_t>> from_hex(std::string_view hex);
// One to eight hex digits, nothing else.
std::optional<uint32_t> parse_hex32(std::string_view s);
// A 32-bit value as the target's little-endian bytes in hex.
std::string le32_hex(uint32_t v);
std::optional<uint32_t> parse_le32_hex(std::string_view hex);

struct Event {
    enum class Kind {
        Packet,      // a good packet; `data` holds its unescaped payload
        Corrupt,     // the checksum did not match (or was not hex)
        Overlong,    // more data than kMaxPacket
        Malformed,   // bad escapes or run-length encoding
        Interrupt,   // 0x03 outside a packet
        Ack,
        Nack,
    };
    Kind kind;
    std::string data;
};

// Splits the byte stream from the debugger into events. A '$' in the middle
// of a packet starts a new one: the first was cut short and is dropped (or
// reported as corrupt when its checksum had begun). Bytes outside a packet
// other than '+', '-' and 0x03 are ignored.
class Decoder {
public:
    void feed(std::string_view bytes);
    std::optional<Event> next();
    // Takes the first interrupt from the queue, leaving other events queued.
    bool take_interrupt();
    bool idle() const { return state_ == State::Idle && events_.empty(); }

private:
    enum class State { Idle, Data, Check1, Check2 };
    void start();
    void finish(int digit);

    State state_ = State::Idle;
    std::string raw_;
    bool overlong_ = false;
    uint8_t sum_ = 0;
    int high_ = -1;   // first checksum digit, -1 when it was not hex
    std::deque<Event> events_;
};

}  // namespace kavio::rsp
