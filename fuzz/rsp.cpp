// The debugger's connection: the byte stream split into packets, and every
// packet answered by the stub on a board with the player image, as the
// server does (a resumed board runs a few slices, then is interrupted).
// Whatever the bytes, the decoder finds the same events however the stream
// is cut, every reply survives framing, and neither stub nor board fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"
#include "debug/gdb_stub.h"
#include "debug/rsp.h"

using namespace kavio;

namespace {

std::vector<rsp::Event> events(rsp::Decoder& d)
{
    std::vector<rsp::Event> out;
    while (auto e = d.next()) out.push_back(std::move(*e));
    return out;
}

bool same(const std::vector<rsp::Event>& a, const std::vector<rsp::Event>& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].kind != b[i].kind || a[i].data != b[i].data) return false;
    return true;
}

// What the debugger receives for a payload decodes back to that payload.
void check_framing(const std::string& payload)
{
    rsp::Decoder d;
    d.feed(rsp::frame(payload));
    auto e = d.next();
    if (!e || e->kind != rsp::Event::Kind::Packet || e->data != payload || d.next()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view stream(reinterpret_cast<const char*>(data), size);

    rsp::Decoder whole, halves, bytewise;
    whole.feed(stream);
    const size_t cut = size ? data[size - 1] % (size + 1) : 0;
    halves.feed(stream.substr(0, cut));
    halves.feed(stream.substr(cut));
    for (char c : stream) bytewise.feed(std::string_view(&c, 1));
    const std::vector<rsp::Event> evs = events(whole);
    if (!same(evs, events(halves)) || !same(evs, events(bytewise))) std::abort();

    // One board for all inputs (making one takes 40 ms under the
    // sanitizers), brought back to the same state before each: SDRAM
    // cleared, then a power-on reset, which loads the image again.
    static Board& b = *[] {
        auto* board = new Board;
        board->load(KAVIO_FIRMWARE_DIR "/kavio.elf");
        return board;
    }();
    std::memset(b.bus().ram(), 0, Bus::kRamSize);
    b.reset();
    b.diag().clear();
    b.clear_console();
    GdbStub stub(b);
    for (const rsp::Event& e : evs) {
        if (e.kind != rsp::Event::Kind::Packet) continue;
        if (e.data.size() > 4 * rsp::kMaxPacket) std::abort();
        const GdbStub::Reply r = stub.handle(e.data);
        if (r.send) check_framing(r.text);
        if (r.action == GdbStub::Action::Detach || r.action == GdbStub::Action::Kill) break;
        if (r.action != GdbStub::Action::Resume) continue;
        bool stopped = false;
        for (int i = 0; i < 3 && !stopped; ++i) {
            if (auto packets = stub.run_slice(us(200))) {
                for (const std::string& p : *packets) check_framing(p);
                stopped = true;
            }
        }
        if (!stopped) check_framing(stub.interrupt());
        if (stub.exited()) break;
    }
    return 0;
}
