/*
 * Packs payloads into framed packets and turns arriving bytes back into events. On the way out the
 * payload is escaped first and the checksum taken over the result. On the way in the decoder keeps
 * the body as received, sums it byte by byte, and undoes the escapes once the checksum matches.
 * Its state lives on between calls, so a packet may arrive in pieces of any size; finished events
 * wait in a queue until next() or take_interrupt() fetches them.
 */
#include "rsp.h"

namespace kavio::rsp {

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char kDigits[] = "0123456789abcdef";

// Run-length encoding cannot grow a packet past this.
constexpr size_t kMaxExpanded = 4 * kMaxPacket;

}  // namespace

uint8_t checksum(std::string_view data)
{
    uint8_t sum = 0;
    for (char c : data) sum = uint8_t(sum + uint8_t(c));
    return sum;
}

std::string escape(std::string_view data)
{
    std::string out;
    out.reserve(data.size());
    for (char c : data) {
        if (c == '#' || c == '$' || c == '}' || c == '*') {
            out.push_back('}');
            out.push_back(char(c ^ 0x20));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string frame(std::string_view payload)
{
    // The checksum covers the escaped bytes, since the receiver sums what it reads before
    // unescaping. A payload of '}' becomes the body "}]", whose bytes 0x7d and 0x5d add up to
    // 0xda: "$}]#da".
    std::string body = escape(payload);
    uint8_t sum = checksum(body);
    std::string out = "$" + body + "#";
    out.push_back(kDigits[sum >> 4]);
    out.push_back(kDigits[sum & 15]);
    return out;
}

std::optional<std::string> unescape(std::string_view raw)
{
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); i++) {
        char c = raw[i];
        if (c == '}') {
            if (++i == raw.size()) return std::nullopt;
            out.push_back(char(raw[i] ^ 0x20));
        } else if (c == '*') {
            if (out.empty() || ++i == raw.size()) return std::nullopt;
            // The count is a printable character: in "0* " the space is 32, so three more zeros
            // follow the first, and '~' gives the largest count, 97. What is repeated is the last
            // decoded byte, which may itself have come from an escape.
            int n = int(uint8_t(raw[i])) - 29;
            // Counts come from printable characters other than '#' and '$'.
            if (n < 3 || n > 97 || raw[i] == '#' || raw[i] == '$') return std::nullopt;
            // Two raw bytes can stand for 97, so the size is checked before each run is appended
            // rather than at the end.
            if (out.size() + size_t(n) > kMaxExpanded) return std::nullopt;
            out.append(size_t(n), out.back());
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string to_hex(const uint8_t* data, size_t n)
{
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; i++) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 15]);
    }
    return out;
}

std::string to_hex(std::string_view text) { return to_hex(reinterpret_cast<const uint8_t*>(text.data()), text.size()); }

std::optional<std::vector<uint8_t>> from_hex(std::string_view hex)
{
    // An odd length is refused, while empty input gives an empty vector, not nullopt.
    if (hex.size() % 2) return std::nullopt;
    std::vector<uint8_t> out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); i++) {
        int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = uint8_t(hi << 4 | lo);
    }
    return out;
}

std::optional<uint32_t> parse_hex32(std::string_view s)
{
    if (s.empty() || s.size() > 8) return std::nullopt;
    uint32_t v = 0;
    for (char c : s) {
        int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        v = v << 4 | uint32_t(d);
    }
    return v;
}

std::string le32_hex(uint32_t v)
{
    // Lowest byte first: 0x12345678 gives "78563412".
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return to_hex(b, 4);
}

std::optional<uint32_t> parse_le32_hex(std::string_view hex)
{
    if (hex.size() != 8) return std::nullopt;
    auto b = from_hex(hex);
    if (!b) return std::nullopt;
    return uint32_t((*b)[0]) | uint32_t((*b)[1]) << 8 | uint32_t((*b)[2]) << 16 | uint32_t((*b)[3]) << 24;
}

void Decoder::start()
{
    // high_ needs no reset here: Check1 stores it before finish() reads it.
    state_ = State::Data;
    raw_.clear();
    overlong_ = false;
    sum_ = 0;
}

void Decoder::feed(std::string_view bytes)
{
    for (char c : bytes) {
        switch (state_) {
        case State::Idle:
            if (c == '$') {
                start();
            } else if (c == kInterrupt) {
                events_.push_back({Event::Kind::Interrupt, {}});
            } else if (c == '+') {
                events_.push_back({Event::Kind::Ack, {}});
            } else if (c == '-') {
                events_.push_back({Event::Kind::Nack, {}});
            }
            break;
        case State::Data:
            if (c == '#') {
                state_ = State::Check1;
            } else if (c == '$') {
                start();
            } else {
                // Bytes past the limit are summed but not stored, and the decoder stays in the
                // packet until its '#', so the rest of an overlong one is not taken for
                // acknowledgements or interrupts. The limit counts bytes as received, escapes
                // included.
                sum_ = uint8_t(sum_ + uint8_t(c));
                if (raw_.size() < kMaxPacket)
                    raw_.push_back(c);
                else
                    overlong_ = true;
            }
            break;
        case State::Check1:
        case State::Check2:
            // A packet cut short in its checksum by the start of the next.
            if (c == '$') {
                events_.push_back({Event::Kind::Corrupt, {}});
                start();
            } else if (state_ == State::Check1) {
                // A character that is not hex is kept as -1 and the second one is still consumed,
                // so finish() reports the packet as corrupt.
                high_ = hex_digit(c);
                state_ = State::Check2;
            } else {
                finish(hex_digit(c));
                state_ = State::Idle;
            }
            break;
        }
    }
}

void Decoder::finish(int low)
{
    Event e{Event::Kind::Corrupt, {}};
    // Tested before the checksum because raw_ is incomplete in this case.
    if (overlong_) {
        e.kind = Event::Kind::Overlong;
    } else if (high_ >= 0 && low >= 0 && uint8_t(high_ << 4 | low) == sum_) {
        auto body = unescape(raw_);
        if (body) {
            e.kind = Event::Kind::Packet;
            e.data = std::move(*body);
        } else {
            e.kind = Event::Kind::Malformed;
        }
    }
    events_.push_back(std::move(e));
    raw_.clear();
}

std::optional<Event> Decoder::next()
{
    if (events_.empty()) return std::nullopt;
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
}

bool Decoder::take_interrupt()
{
    for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (it->kind == Event::Kind::Interrupt) {
            events_.erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace kavio::rsp
