// Save states: the board's snapshot and restore, and the state's file form.
#include "board_state.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "board.h"
#include "core/state_io.h"
#include "files.h"

namespace kavio {

namespace {
// Eight characters with no terminating zero, so it is always used together with sizeof kMagic and
// never as a C string.
constexpr char kMagic[8] = {'K', 'A', 'V', 'S', 'T', 'A', 'T', 'E'};
// The divisions drop a remainder: both memory sizes must be multiples of the 4096-byte page, or
// the tail of a memory would be missing from a state.
constexpr size_t kRomPages = Bus::kRomSize / BoardState::kPageSize;
constexpr size_t kRamPages = Bus::kRamSize / BoardState::kPageSize;
// A devices' section this large is not one the simulator wrote.
constexpr uint64_t kMaxDevices = 256u << 20;
// The largest state file read (its memory compresses to far less).
constexpr uint64_t kMaxFile = kMaxDevices + (64u << 20);

// One page of zeros, made on the first call and shared by all states. deserialize() recognises it
// by its pointer when it counts a state's own bytes, so zero pages must come from here and not be
// allocated anew.
const std::shared_ptr<const BoardState::Page>& zero_page()
{
    static const auto zero = std::make_shared<const BoardState::Page>();
    return zero;
}

// `p` must have a whole page of readable bytes behind it.
bool all_zero(const uint8_t* p)
{
    static const BoardState::Page zero{};
    return std::memcmp(p, zero.data(), BoardState::kPageSize) == 0;
}

// The pages of a memory, shared with `before` where they are the same.
size_t take_pages(const uint8_t* mem, size_t pages, const std::vector<std::shared_ptr<const BoardState::Page>>* before,
                  std::vector<std::shared_ptr<const BoardState::Page>>& out)
{
    // Counts only the pages allocated here. Pages shared with `before` and zero pages add nothing,
    // which is what own_bytes() reports.
    size_t fresh = 0;
    out.resize(pages);
    for (size_t i = 0; i < pages; i++) {
        const uint8_t* p = mem + i * BoardState::kPageSize;
        // The earlier state is tried first, so an unchanged page costs one comparison and no copy.
        // A page list of another length, such as the empty one of a fresh BoardState, is not
        // indexed at all.
        if (before && before->size() == pages &&
            std::memcmp(p, (*before)[i]->data(), BoardState::kPageSize) == 0) {
            out[i] = (*before)[i];
        } else if (all_zero(p)) {
            out[i] = zero_page();
        } else {
            auto page = std::make_shared<BoardState::Page>();
            std::memcpy(page->data(), p, BoardState::kPageSize);
            out[i] = std::move(page);
            fresh++;
        }
    }
    return fresh;
}

// Writes the pages that differ back; returns the ranges written.
std::vector<std::pair<uint32_t, uint32_t>> put_pages(uint8_t* mem, uint32_t base,
                                                     const std::vector<std::shared_ptr<const BoardState::Page>>& pages)
{
    std::vector<std::pair<uint32_t, uint32_t>> written;
    for (size_t i = 0; i < pages.size(); i++) {
        uint8_t* p = mem + i * BoardState::kPageSize;
        // Equal pages are neither written nor reported, so the caller flushes code only where
        // memory really changed.
        if (std::memcmp(p, pages[i]->data(), BoardState::kPageSize) == 0) continue;
        std::memcpy(p, pages[i]->data(), BoardState::kPageSize);
        uint32_t addr = base + uint32_t(i * BoardState::kPageSize);
        // A page that starts where the last range ends extends it. With base 0 and pages 2, 3 and
        // 5 differing, page 2 gives (0x2000, 0x1000), page 3 grows it to (0x2000, 0x2000), and
        // page 5 starts (0x5000, 0x1000).
        if (!written.empty() && written.back().first + written.back().second == addr)
            written.back().second += uint32_t(BoardState::kPageSize);
        else
            written.emplace_back(addr, uint32_t(BoardState::kPageSize));
    }
    return written;
}

// Lowest byte first whatever the host's byte order: 0x12345678 becomes 78 56 34 12. Cursor::num()
// is the inverse.
void put32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; i++) out.push_back(uint8_t(v >> (8 * i)));
}
void put64(std::vector<uint8_t>& out, uint64_t v)
{
    for (int i = 0; i < 8; i++) out.push_back(uint8_t(v >> (8 * i)));
}

// Reads the file's header fields, telling a file that ends among them.
struct Cursor {
    // A view, not a copy: the file's bytes must outlive the cursor.
    std::span<const uint8_t> b;
    // Never beyond b.size(). need() relies on this, as its subtraction would otherwise wrap to a
    // huge number and let any read through.
    size_t at = 0;
    void need(size_t n) const
    {
        // Compares with what is left instead of testing at + n, which could overflow for a large
        // n.
        if (n > b.size() - at) throw std::runtime_error("the state file is truncated: it ends inside its header");
    }
    // Takes at most 8 bytes, the lowest first: 07 00 00 00 read with num(4) gives 7.
    uint64_t num(int bytes)
    {
        need(size_t(bytes));
        uint64_t v = 0;
        for (int i = 0; i < bytes; i++) v |= uint64_t(b[at + size_t(i)]) << (8 * i);
        at += size_t(bytes);
        return v;
    }
    void raw(void* p, size_t n)
    {
        need(n);
        std::memcpy(p, b.data() + at, n);
        at += n;
    }
};

// Words a configuration for the mismatch message of check_identity(). With cycles_per_insn 2 and
// both alignment flags set it gives "--cpi 2, strict alignment"; 0 stands for the cycle model.
// Strictness is told only while the alignment check is on.
std::string describe(const StateIdentity& s)
{
    std::string t = s.cycles_per_insn ? "--cpi " + std::to_string(s.cycles_per_insn) : std::string("the cycle model");
    t += s.alignment_check ? (s.strict_alignment ? ", strict alignment" : "") : ", no alignment check";
    if (s.sdram_garbage) t += ", SDRAM powered up as garbage";
    return t;
}
}  // namespace

// Builds the body first, because its size and its packed size go into the header in front of it.
// The field order here must match deserialize() exactly; a change to it needs a new
// kFormatVersion.
std::vector<uint8_t> BoardState::serialize() const
{
    std::vector<uint8_t> body;
    body.reserve(8 + devices_.size() + (rom_.size() + ram_.size()) * kPageSize);
    // The devices' section varies in length, so its size leads the body; the reader finds the
    // first ROM page at 8 plus this number.
    put64(body, devices_.size());
    body.insert(body.end(), devices_.begin(), devices_.end());
    for (const auto* pages : {&rom_, &ram_})
        for (const auto& p : *pages) body.insert(body.end(), p->begin(), p->end());

    // The header stays uncompressed, so that a reader can refuse another version before it unpacks
    // anything.
    std::vector<uint8_t> out(kMagic, kMagic + sizeof kMagic);
    put32(out, kFormatVersion);
    const std::string version = KAVIO_VERSION;
    put32(out, uint32_t(version.size()));
    out.insert(out.end(), version.begin(), version.end());
    out.insert(out.end(), identity_.image.begin(), identity_.image.end());
    out.insert(out.end(), identity_.media.begin(), identity_.media.end());
    put32(out, identity_.cycles_per_insn);
    // Each flag takes one byte, 0 or 1; deserialize() refuses any other value.
    out.push_back(identity_.alignment_check);
    out.push_back(identity_.strict_alignment);
    out.push_back(identity_.sdram_garbage);
    put64(out, time_);
    put64(out, instructions_);
    // `packed` goes into compress2 as the room available and comes back as the bytes used. `z`
    // keeps its worst-case size, so only its first `packed` bytes are appended below.
    uLongf packed = compressBound(uLong(body.size()));
    std::vector<uint8_t> z(packed);
    if (compress2(z.data(), &packed, body.data(), uLong(body.size()), Z_BEST_SPEED) != Z_OK)
        throw std::runtime_error("cannot compress the state");
    put64(out, body.size());
    put64(out, packed);
    out.insert(out.end(), z.begin(), z.begin() + std::ptrdiff_t(packed));
    // The checksum is computed before put32 appends it, so it covers everything from the magic to
    // the end of the packed body.
    put32(out, uint32_t(crc32(0, out.data(), uInt(out.size()))));
    return out;
}

std::optional<std::string> BoardState::not_replaceable(const std::filesystem::path& file)
{
    return kavio::not_replaceable(file, std::string_view(kMagic, sizeof kMagic), "a save state");
}

// The checks run from the outside in: magic, version, header fields, lengths, checksum, and only
// then the body's size and content. No board is touched, and a failure at any step throws and
// drops the half-filled state.
std::shared_ptr<const BoardState> BoardState::deserialize(std::span<const uint8_t> bytes)
{
    if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
        throw std::runtime_error("not a Kavio save state (no KAVSTATE magic at its start)");
    // Starts past the magic, whose presence the test above has established, so `at` is within the
    // bytes from the start.
    Cursor c{bytes, sizeof kMagic};
    const uint32_t version = uint32_t(c.num(4));
    // Must come before any later field is read, since another version may lay out the rest
    // differently.
    if (version != kFormatVersion)
        throw std::runtime_error("the state has format version " + std::to_string(version) + ", this simulator reads " +
                                 std::to_string(kFormatVersion) + " only (" +
                                 (version > kFormatVersion ? "a newer" : "an older") + " simulator wrote it)");
    const uint32_t vlen = uint32_t(c.num(4));
    // Bounds the length before the string is allocated; a damaged field could otherwise ask for up
    // to 4 GB.
    if (vlen > 64) throw std::runtime_error("the state is damaged: its simulator version is " + std::to_string(vlen) + " bytes long");
    std::string sim(vlen, '\0');
    c.raw(sim.data(), vlen);
    auto s = std::make_shared<BoardState>();
    c.raw(s->identity_.image.data(), s->identity_.image.size());
    c.raw(s->identity_.media.data(), s->identity_.media.size());
    s->identity_.cycles_per_insn = uint32_t(c.num(4));
    // Read as plain bytes and checked before they become bools, because a bool may hold nothing
    // but 0 or 1.
    uint8_t flags[3];
    c.raw(flags, 3);
    for (uint8_t f : flags)
        if (f > 1) throw std::runtime_error("the state is damaged: a flag of its configuration is " + std::to_string(f));
    s->identity_.alignment_check = flags[0];
    s->identity_.strict_alignment = flags[1];
    s->identity_.sdram_garbage = flags[2];
    s->time_ = c.num(8);
    s->instructions_ = c.num(8);
    const uint64_t body_size = c.num(8), packed = c.num(8);
    // The first test keeps the subtraction in the second from wrapping. Four bytes must remain for
    // the checksum: with 100 bytes left, a packed size of 96 fits, 97 leaves 3 and is truncated,
    // and 95 leaves 5, so the next check reports one byte too many.
    if (packed > bytes.size() - c.at || bytes.size() - c.at - packed < 4)
        throw std::runtime_error("the state file is truncated: " + std::to_string(bytes.size()) + " bytes, " +
                                 std::to_string(c.at + packed + 4) + " expected");
    if (bytes.size() - c.at - packed > 4)
        throw std::runtime_error("the state is damaged: " + std::to_string(bytes.size() - c.at - packed - 4) +
                                 " bytes follow its end");
    const size_t end = c.at + size_t(packed);
    uint32_t stored = 0;
    for (int i = 0; i < 4; i++) stored |= uint32_t(bytes[end + size_t(i)]) << (8 * i);
    if (stored != uint32_t(crc32(0, bytes.data(), uInt(end))))
        throw std::runtime_error("the state is damaged: its checksum does not match (simulator " + shown(sim) + ")");
    const uint64_t pages = (kRomPages + kRamPages) * kPageSize;
    // The body must hold its 8-byte length and all memory pages. The upper bound limits the
    // allocation that follows.
    if (body_size < 8 + pages || body_size > 8 + pages + kMaxDevices)
        throw std::runtime_error("the state is damaged: its body is " + std::to_string(body_size) + " bytes");
    std::vector<uint8_t> body(body_size);
    // In as the buffer's size, out as the bytes produced. A stream that unpacks to less still
    // returns Z_OK, hence the comparison with body_size.
    uLongf got = uLongf(body_size);
    if (uncompress(body.data(), &got, bytes.data() + c.at, uLong(packed)) != Z_OK || got != body_size)
        throw std::runtime_error("the state is damaged: its body does not decompress");
    uint64_t dev = 0;
    for (int i = 0; i < 8; i++) dev |= uint64_t(body[size_t(i)]) << (8 * i);
    // Cannot wrap, as body_size was found to be at least 8 + pages. Once this holds, the page loop
    // below ends exactly at the end of the body.
    if (dev != body_size - 8 - pages)
        throw std::runtime_error("the state is damaged: its devices' section does not fit its body");
    s->devices_.assign(body.begin() + 8, body.begin() + 8 + std::ptrdiff_t(dev));
    size_t at = 8 + size_t(dev);
    // ROM before RAM, the order in which serialize() wrote them.
    for (auto* v : {&s->rom_, &s->ram_}) {
        v->resize(v == &s->rom_ ? kRomPages : kRamPages);
        for (auto& p : *v) {
            if (all_zero(body.data() + at)) {
                p = zero_page();
            } else {
                auto page = std::make_shared<Page>();
                std::memcpy(page->data(), body.data() + at, kPageSize);
                p = std::move(page);
            }
            at += kPageSize;
        }
    }
    // A state read from a file shares nothing with an earlier one, so every page but the common
    // zero page counts. Comparing pointers is enough, because the loop above replaced all zero
    // pages.
    s->own_bytes_ = s->devices_.size();
    for (const auto* v : {&s->rom_, &s->ram_})
        for (const auto& p : *v)
            if (p != zero_page()) s->own_bytes_ += kPageSize;
    return s;
}

// Copies the page pointers, not the pages. The identity of `base` is kept too, so the result
// passes check_identity() wherever `base` does and the new section reaches the loader.
std::shared_ptr<const BoardState> BoardState::with_devices(const BoardState& base, std::vector<uint8_t> devices)
{
    auto s = std::make_shared<BoardState>(base);
    s->devices_ = std::move(devices);
    return s;
}

// ---- the board ----

StateIdentity Board::state_identity() const
{
    StateIdentity id;
    if (image_) id.image = image_->digest();
    // Hashing the media can be slow and snapshots ask for the identity each time, so the digest is
    // computed once and kept.
    if (!media_digest_) {
        Sha256 media;
        for (const auto& m : media_) {
            // Address and length, four bytes each, go in front of the content. Without them, media
            // holding "ab" and "c" would hash the same as media holding "a" and "bc".
            uint8_t head[8];
            for (int i = 0; i < 4; i++) head[i] = uint8_t(m.addr >> (8 * i));
            for (int i = 0; i < 4; i++) head[4 + i] = uint8_t(m.bytes.size() >> (8 * i));
            media.add(head, sizeof head);
            media.add(m.bytes);
        }
        media_digest_ = media.finish();
    }
    id.media = *media_digest_;
    id.cycles_per_insn = cfg_.cycles_per_insn;
    id.alignment_check = cfg_.alignment_check;
    id.strict_alignment = cfg_.strict_alignment;
    id.sdram_garbage = cfg_.sdram_garbage;
    return id;
}

// Every model in one fixed order, each in a section of its name; models on
// the bus in the bus's order, so a device attached to it is never left out.
template <class Self, class Io>
void Board::models(Self& s, Io& io)
{
    // Saving and loading both run through this one list, so their order cannot drift apart.
    // Adding, removing or moving an entry changes the file's content and calls for a new
    // kFormatVersion.
    io.section("scheduler");
    io.model(s.sched_);
    for (const Bus::Window& d : s.bus_.devices()) {
        io.section(d.device->name().c_str());
        io.model(*d.device);
    }
    io.section("lines");
    io.model(s.txd0_);
    io.model(s.rxd0_);
    io.section("terminal");
    io.model(*s.terminal_);
    io.section("leds");
    io.model(*s.leds_);
    io.section("panel");
    io.model(*s.panel_);
    io.section("codec");
    io.model(*s.codec_);
    io.section("audio");
    io.model(*s.audio_out_);
    io.section("bus");
    io.model(s.bus_);
    io.section("memory timing");
    io.model(s.bus_.timing());
    io.section("cpu");
    io.model(*s.cpu_);
    io.section("diagnostics");
    io.model(s.diag_);
}

template <class Self, class Io>
void Board::state_fields(Self& s, Io& io)
{
    // Shared by save_models() and load_models(). The fatal fields are apart from these because the
    // banner's end, which needs a conversion and a check, lies between the two groups.
    io.fields(s.iis_pins_routed_, s.cpu_idle_, s.pending_stop_, s.pending_message_, s.console_, s.console_times_,
              s.console_dropped_);
}

template <class Self, class Io>
void Board::fatal_fields(Self& s, Io& io)
{
    io.fields(s.fatal_, s.fatal_confirming_, s.fatal_message_, s.resets_);
}

// Must write exactly what load_models() reads, in the same order, including the three events at
// the end.
void Board::save_models(StateWriter& w) const
{
    w.section("clock");
    w.put(clock_.mclk_hz());
    models(*this, w);
    w.section("board");
    state_fields(*this, w);
    // Stored as 64 bits so that the section does not depend on the width of size_t.
    w.put(uint64_t(fatal_banner_end_));
    fatal_fields(*this, w);
    w.event(reset_event_);
    w.event(button_event_);
    w.event(confirm_event_);
}

// Overwrites the board as it reads, so a failure part-way leaves it partly loaded. load_state()
// deals with that by going back to a snapshot.
void Board::load_models(StateReader& r)
{
    r.section("clock");
    const uint32_t hz = r.get<uint32_t>();
    if (hz < 1000 || hz > 1'000'000'000) r.fail("an MCLK of " + std::to_string(hz) + " Hz");
    clock_.restore_mclk(hz);
    models(*this, r);
    r.section("board");
    state_fields(*this, r);
    // The value came from the section as it was, so it is checked to be one of the enumeration's
    // before the board runs on it.
    r.check_range(int(pending_stop_), int(StopReason::None), int(StopReason::Position), "stop reason");
    // The two run in parallel, one time for each character of the console's text.
    if (console_times_.size() != console_.size()) r.fail("console times that do not match its text");
    const uint64_t banner = r.get<uint64_t>();
    // npos is accepted as it is; any other value must lie within the text, its end included.
    if (banner != uint64_t(std::string::npos) && banner > console_.size()) r.fail("a fatal banner beyond the console");
    fatal_banner_end_ = size_t(banner);
    fatal_fields(*this, r);
    // A state holds no code, so what each pending event does is supplied again here. These actions
    // must be kept in step with those given where the events are first scheduled.
    r.event(reset_event_, [this](Picos) { reset(); });
    r.event(button_event_, [this](Picos) {
        // The event has fired, so its id is forgotten before reset() runs.
        button_event_ = Scheduler::kNoEvent;
        reset();
    });
    r.event(confirm_event_, [this](Picos) { confirm_fatal(); });
    // Sections that all load but leave bytes over mean that writer and reader disagree.
    if (!r.at_end()) r.fail("bytes after its last section");
    // Checked last, after the models and the board have had their chance to claim their events;
    // one left over would have no action to run.
    if (sched_.unclaimed()) r.fail(std::to_string(sched_.unclaimed()) + " scheduled events that no model took back");
}

std::shared_ptr<const BoardState> Board::snapshot(const BoardState* previous)
{
    // The samples played so far are heard before the state is taken.
    iis_->hand_over();
    auto s = std::make_shared<BoardState>();
    s->identity_ = state_identity();
    s->time_ = now();
    s->instructions_ = cpu_->instructions();
    StateWriter w(sched_);
    save_models(w);
    s->devices_ = std::move(w.data());
    // Pages are shared only with a state of the same identity; otherwise `previous` is ignored and
    // the new state stands alone.
    const bool same = previous && previous->identity_ == s->identity_;
    const Bus& bus = bus_;
    s->board_ = serial_;
    s->rom_generation_ = bus.rom_generation();
    size_t fresh = 0;
    // With the same board and an unchanged ROM generation the whole page list is taken over
    // without comparing a byte. Failing that, take_pages() still shares the pages that turn out
    // equal. RAM has no such shortcut and is compared on each snapshot.
    if (same && previous->board_ == serial_ && previous->rom_generation_ == s->rom_generation_)
        s->rom_ = previous->rom_;   // nothing asked to write ROM since
    else
        fresh += take_pages(bus.rom(), kRomPages, same ? &previous->rom_ : nullptr, s->rom_);
    fresh += take_pages(bus.ram(), kRamPages, same ? &previous->ram_ : nullptr, s->ram_);
    s->own_bytes_ = s->devices_.size() + fresh * BoardState::kPageSize;
    return s;
}

// Goes from image to media to configuration, so the message names the first thing that differs. By
// the last test the digests are known to be equal, and only the configuration can be at fault.
void Board::check_identity(const BoardState& s) const
{
    const StateIdentity mine = state_identity();
    const StateIdentity& theirs = s.identity();
    if (theirs.image != mine.image)
        throw std::runtime_error("the state was saved with another image: its image's SHA-256 begins " +
                                 digest_text(theirs.image) + ", the loaded " +
                                 (image_ ? image_->path().string() + "'s " : std::string("(no image) ")) +
                                 digest_text(mine.image));
    if (theirs.media != mine.media)
        throw std::runtime_error("the state was saved with other media placed: their SHA-256 begins " +
                                 digest_text(theirs.media) + ", the placed media's " + digest_text(mine.media));
    if (!(theirs == mine))
        throw std::runtime_error("the state was saved with another board configuration: " + describe(theirs) +
                                 ", this board runs " + describe(mine));
}

void Board::restore(const BoardState& s)
{
    check_identity(s);
    // Like the identity check, this comes before the first write, so a refusal here leaves the
    // board unchanged.
    if (s.rom_.size() != kRomPages || s.ram_.size() != kRamPages)
        throw std::runtime_error("the state is damaged: its memory is incomplete");
    iis_->hand_over();   // what played before the restore is heard
    // Memory is written first, then the CPU drops code from the changed ranges, then the models
    // load. The ROM and RAM ranges are joined so that one flush covers both.
    auto written = put_pages(bus_.rom(), Bus::kRomBase, s.rom_);
    auto ram = put_pages(bus_.ram(), Bus::kRamBase, s.ram_);
    written.insert(written.end(), ram.begin(), ram.end());
    // Translations of code that changed go; what was learnt about code is
    // dropped by the CPU's load in any case.
    cpu_->flush_code_ranges(written);
    StateReader r(s.devices_.data(), s.devices_.size(), sched_);
    restores_++;
    load_models(r);
}

// The file's bytes are complete in memory before the file is touched, so a failed compression
// leaves an existing file alone.
void Board::save_state(const std::filesystem::path& file)
{
    std::vector<uint8_t> bytes = snapshot()->serialize();
    write_file_replacing(file, bytes);
}

void Board::load_state(const std::filesystem::path& file)
{
    std::vector<uint8_t> bytes = read_input_file(file, kMaxFile, "a save state");
    std::shared_ptr<const BoardState> s;
    try {
        // Both steps work without changing the board, so a foreign, damaged or mismatched file is
        // refused before the snapshot is even taken. The catch puts the file's path in front of
        // the message.
        s = BoardState::deserialize(bytes);
        check_identity(*s);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(file.string() + ": " + e.what());
    }
    // A state that passes its checks but fails to load leaves the board as
    // it was.
    auto before = snapshot();
    try {
        restore(*s);
    } catch (const std::runtime_error& e) {
        // Taken from this same board a moment ago, so its identity matches. The original problem
        // is then reported with the file's path.
        restore(*before);
        throw std::runtime_error(file.string() + ": " + e.what());
    }
}

}  // namespace kavio
