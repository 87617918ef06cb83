// Save states: the file reader and the models' loaders. The first byte picks
// what the rest is: 0 a whole state file, else a devices' section restored
// over the memory of a real state. Whatever the bytes, the reader gives a
// state or a clear error, and a restore either loads (and the board then
// runs) or throws, after which a good state restores the board.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "board/board.h"

namespace {

struct Fixture {
    kavio::Board board;
    std::shared_ptr<const kavio::BoardState> good;
    Fixture()
    {
        board.load(KAVIO_FIRMWARE_DIR "/kavio-lib.elf");
        board.call("sys_init");
        good = board.snapshot();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Fixture f;
    if (size == 0) return 0;
    std::span<const uint8_t> rest(data + 1, size - 1);
    std::shared_ptr<const kavio::BoardState> s;
    try {
        if (data[0] == 0)
            s = kavio::BoardState::deserialize(rest);
        else
            s = kavio::BoardState::with_devices(*f.good, std::vector<uint8_t>(rest.begin(), rest.end()));
    } catch (const std::runtime_error&) {
        return 0;
    }
    try {
        f.board.restore(*s);
        f.board.run_for(kavio::us(200));
    } catch (const std::runtime_error&) {
    }
    f.board.restore(*f.good);
    return 0;
}
