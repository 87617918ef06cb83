// The debugger stub: the packet framing, answers to malformed packets,
// registers and memory, breakpoints that stop before their instruction also
// inside a translated block, single steps with exact time, the connection
// (acknowledgements, interrupt), a whole session with gdb-multiarch, and the
// command's --gdb option.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <thread>

#include "board/loader.h"
#include "debug/gdb_server.h"
#include "debug/gdb_stub.h"
#include "debug/rsp.h"
#include "debug/target_description.h"
#include "debug/watchpoints.h"
#include "firmware_fixture.h"
#include "gdb_session.h"
#include "frontend/media_loader.h"
#include "scratch_dir.h"
#include "soc/intc.h"

namespace kavio::test {
namespace {

namespace fs = std::filesystem;
using Kind = rsp::Event::Kind;

std::vector<rsp::Event> decode(std::string_view bytes, bool one_at_a_time = false)
{
    rsp::Decoder d;
    if (one_at_a_time)
        for (char c : bytes) d.feed(std::string_view(&c, 1));
    else
        d.feed(bytes);
    std::vector<rsp::Event> out;
    while (auto e = d.next()) out.push_back(*e);
    return out;
}

// ---- packet layer ----

TEST(GdbPacket, FramesWithChecksumAndEscapes)
{
    struct Case {
        std::string payload, framed;
    } cases[] = {
        {"OK", "$OK#9a"},            // 'O' 0x4f + 'K' 0x4b
        {"", "$#00"},
        {"a}b", "$a}]b#9d"},         // '}' goes as "}]" (0x7d ^ 0x20)
        {"#$*", "$}\x03}\x04}\x0a#88"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rsp::frame(c.payload), c.framed) << c.payload;
        auto ev = decode(c.framed);
        ASSERT_EQ(ev.size(), 1u) << c.payload;
        EXPECT_EQ(ev[0].kind, Kind::Packet);
        EXPECT_EQ(ev[0].data, c.payload);
    }
    std::string every;
    for (int b = 0; b < 256; b++) every.push_back(char(b));
    auto ev = decode(rsp::frame(every));
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].data, every) << "every byte value survives framing";
}

TEST(GdbPacket, StreamSplitsIntoEventsHoweverItArrives)
{
    const std::string stream = "+$m0,4#fd-\x03$g#67junk$0* #7a$a\x03" "b#c6";
    for (bool bytewise : {false, true}) {
        auto ev = decode(stream, bytewise);
        ASSERT_EQ(ev.size(), 7u);
        EXPECT_EQ(ev[0].kind, Kind::Ack);
        EXPECT_EQ(ev[1].kind, Kind::Packet);
        EXPECT_EQ(ev[1].data, "m0,4");
        EXPECT_EQ(ev[2].kind, Kind::Nack);
        EXPECT_EQ(ev[3].kind, Kind::Interrupt);
        EXPECT_EQ(ev[4].data, "g");
        EXPECT_EQ(ev[5].data, "0000") << "run-length: '0' and 3 more";
        EXPECT_EQ(ev[6].data, std::string("a\x03" "b")) << "0x03 inside a packet is data";
    }
}

TEST(GdbPacket, BrokenFramingIsReportedNotParsed)
{
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<Kind> kinds;
    } cases[] = {
        {"wrong checksum", "$g#00", {Kind::Corrupt}},
        {"checksum not hex", "$g#zz", {Kind::Corrupt}},
        {"checksum cut by the next packet", "$g#6$g#67", {Kind::Corrupt, Kind::Packet}},
        {"packet cut by the next packet", "$m0,$g#67", {Kind::Packet}},
        {"trailing escape", "$}#7d", {Kind::Malformed}},
        {"repeat with nothing before", "$* #4a", {Kind::Malformed}},
        {"repeat count too small", "$a*\x01#8c", {Kind::Malformed}},
        {"overlong", "$" + std::string(rsp::kMaxPacket + 1, 'a') + "#00", {Kind::Overlong}},
        {"noise outside packets", "hello#12", {}},
        {"unfinished", "$m0,4", {}},
    };
    for (const auto& c : cases) {
        auto ev = decode(c.bytes);
        ASSERT_EQ(ev.size(), c.kinds.size()) << c.what;
        for (size_t i = 0; i < ev.size(); i++) EXPECT_EQ(ev[i].kind, c.kinds[i]) << c.what;
    }
    rsp::Decoder d;
    d.feed("$" + std::string(3 * rsp::kMaxPacket, 'x') + "#00$g#67");
    EXPECT_EQ(d.next()->kind, Kind::Overlong);
    EXPECT_EQ(d.next()->data, "g") << "the decoder recovers after an overlong packet";
}

// ---- the stub over a board with the player loaded ----

constexpr uint32_t kProg = 0x0c400000;   // free SDRAM for test programs

class GdbStubTest : public PlayerImage {
protected:
    // The stub's time checks count instructions, so the board runs the flat
    // model, where each costs the same.
    GdbStubTest() { board.cpu().set_cycles_per_insn(4); }
    GdbStub stub{board};

    std::string ask(const std::string& packet) { return stub.handle(packet).text; }
    uint32_t reg(unsigned n)
    {
        char p[8];
        std::snprintf(p, sizeof p, "p%x", n);
        auto v = rsp::parse_le32_hex(ask(p));
        EXPECT_TRUE(v) << p;
        return v.value_or(0);
    }
    // Resumes with `packet` and runs slices until the board stops.
    std::vector<std::string> resume(const std::string& packet)
    {
        GdbStub::Reply r = stub.handle(packet);
        EXPECT_EQ(r.action, GdbStub::Action::Resume) << packet << ": " << r.text;
        if (r.action != GdbStub::Action::Resume) return {};
        for (int i = 0; i < 10000; i++)
            if (auto stop = stub.run_slice(ms(1))) return *stop;
        ADD_FAILURE() << packet << ": no stop within 10 s of virtual time";
        return {};
    }
    void load_program(const std::vector<uint32_t>& words, bool thumb)
    {
        for (size_t i = 0; i < words.size(); i++) board.poke32(kProg + 4 * uint32_t(i), words[i]);
        Cpu& cpu = board.cpu();
        cpu.flush_code_cache(kProg, 4 * uint32_t(words.size()));
        for (int r = 0; r < 13; r++) cpu.set_reg(r, 0);
        cpu.set_cpsr(psr::kSvc | psr::kIrqDisable | psr::kFiqDisable | (thumb ? psr::kThumb : 0));
        cpu.set_pc(kProg | (thumb ? 1 : 0));
        cpu.set_thumb_counting(thumb);
    }
    Picos insns(uint64_t n) { return board.clock().cycles(n * board.cpu().cycles_per_insn()); }
};

TEST_F(GdbStubTest, MalformedPacketsGetAnErrorOrEmptyReply)
{
    board.poke32(kProg, 0x12345678);
    const std::string regs = ask("g");
    struct Case {
        std::string packet, reply;
    } cases[] = {
        {"m", "E01"}, {"mzz,4", "E01"}, {"m0c000000", "E01"}, {"m0c000000,", "E01"}, {"m0c000000,zz", "E01"},
        {"m123456789,4", "E01"}, {"m0,100000", "E01"}, {"m-1,4", "E01"},
        {"m20000000,4", "E0e"},      // unmapped
        {"m1ffffe,4", "E0e"},        // runs off the end of ROM
        {"m0c7ffffe,4", "E0e"},      // runs off the end of SDRAM
        {"mfffffffe,4", "E0e"},      // wraps around
        {"m1c00100,4", "E0e"},       // a register address no device answers
        {"M0c400000,4:0011", "E01"}, {"M0c400000,2:zzzz", "E01"}, {"M0c400000,2", "E01"},
        {"M0c400000,1:000", "E01"}, {"M20000000,1:00", "E0e"}, {"M1fffff,2:0000", "E0e"},
        {"X0c400000,4:ab", "E01"}, {"X0c400000,zz:", "E01"}, {"X0c400000", "E01"}, {"X30000000,1:a", "E0e"},
        {"p", "E01"}, {"pzz", "E01"}, {"p10", "E01"}, {"p123456789", "E01"},
        {"P0=12", "E01"}, {"P0", "E01"}, {"Pf=123456789", "E01"}, {"P=00000000", "E01"}, {"P36=00000000", "E01"},
        {"G00", "E01"}, {"G" + std::string(136, 'z'), "E01"}, {"G" + regs + "00", "E01"}, {"g1", "E01"},
        {"Z0", "E01"}, {"Z0,0c400000", "E01"}, {"Z0,0c400000,9", "E01"}, {"Z0,0c400000,zz", "E01"},
        {"Z0,20000000,4", "E0e"}, {"Z9,0,4", "E01"}, {"Z12,0,4", "E01"}, {"z0,zz,4", "E01"},
        {"Z2,0c400000,zz", "E01"}, {"Z3,zz,4", "E01"}, {"Z4,20000000,4", "E0e"},
        {"Z2,0c400000,0", "E0e"},    // a watchpoint of no bytes
        {"Z2,0c7ffffe,4", "E0e"},    // runs off the end of SDRAM
        {"cq", "E01"}, {"C", "E01"}, {"Cxx", "E01"}, {"C05;", "E01"}, {"C05;zz", "E01"}, {"szz", "E01"},
        {"vCont", "E01"}, {"vCont;", "E01"}, {"vCont;x", "E01"}, {"vCont;cc", "E01"}, {"vCont;Czz", "E01"},
        {"vCont;c:2", "E01"},        // no action for the board's one thread
        {"qXfer:features:read:other.xml:0,10", "E00"}, {"qXfer:features:read:target.xml:zz", "E01"},
        {"qXfer:features:read:target.xml", "E01"},
        {"Hg2", "E01"}, {"H", "E01"}, {"T2", "E01"}, {"T", "E01"},
        {"", ""}, {"!", ""}, {"bogus", ""}, {"qBogus", ""}, {"vBogus", ""}, {"QBogus", ""},
        {std::string(1, '\0'), ""}, {"\xff\xfe", ""},
    };
    for (const auto& c : cases) {
        GdbStub::Reply r = stub.handle(c.packet);
        EXPECT_EQ(r.text, c.reply) << "packet: " << c.packet;
        EXPECT_EQ(r.action, GdbStub::Action::None) << "packet: " << c.packet;
    }
    EXPECT_EQ(ask("g"), regs) << "no malformed packet changed a register";
    EXPECT_EQ(board.peek32(kProg), 0x12345678u) << "no malformed packet changed memory";
    EXPECT_FALSE(board.cpu().has_breakpoint(kProg));
}

// Mangled copies of real packets, fed to the stub through the framing, and
// mangled frames fed to the decoder: every packet is answered within the
// packet size, and the stub still works after.
TEST_F(GdbStubTest, MangledPacketsNeverBreakTheStub)
{
    const std::string seeds[] = {
        "m0c100000,40", "M0c400000,4:01020304", "X0c400000,2:ab", "g", "G" + ask("g"), "p f", "P3=01000000",
        "Z0,0c100000,4", "z0,0c100000,4", "s", "c", "vCont;s:1;c", "qXfer:features:read:target.xml:0,fff",
        "qSupported:swbreak+", "?", "m1d00000,10", "D",
    };
    uint32_t seed = 12345;
    auto rnd = [&](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    auto mangle = [&](std::string p) {
        for (uint32_t k = rnd(4); k > 0 && !p.empty(); k--) {
            switch (rnd(3)) {
            case 0: p[rnd(uint32_t(p.size()))] = char(rnd(256)); break;
            case 1: p.resize(rnd(uint32_t(p.size()))); break;
            case 2: p.insert(p.begin() + rnd(uint32_t(p.size()) + 1), char(rnd(256))); break;
            }
        }
        return p;
    };
    auto answer = [&](const std::string& packet) {
        GdbStub::Reply r = stub.handle(packet);
        EXPECT_LE(rsp::frame(r.text).size(), rsp::kMaxPacket + 4) << packet;
        if (r.action == GdbStub::Action::Resume) {
            stub.run_slice(us(20));
            stub.interrupt();
        }
    };
    rsp::Decoder whole, mangled;
    size_t answered = 0;
    for (int i = 0; i < 10000; i++) {
        const std::string& p = seeds[rnd(std::size(seeds))];
        whole.feed(rsp::frame(mangle(p)));
        while (auto e = whole.next()) {
            ASSERT_EQ(e->kind, Kind::Packet);
            answer(e->data);
            answered++;
        }
        mangled.feed(mangle(rsp::frame(p)));
        while (auto e = mangled.next())
            if (e->kind == Kind::Packet) answer(e->data);
    }
    EXPECT_EQ(answered, 10000u);
    EXPECT_EQ(ask("g").size(), 17u * 8);
    EXPECT_EQ(ask("m0,4"), rsp::to_hex(board.bus().rom(), 4));
}

TEST_F(GdbStubTest, RegistersReadAndWriteTheCurrentMode)
{
    Cpu& cpu = board.cpu();
    for (unsigned r = 0; r < 15; r++) {
        char p[32];
        std::snprintf(p, sizeof p, "P%x=%s", r, rsp::le32_hex(0x1000 * r + 0x11).c_str());
        EXPECT_EQ(ask(p), "OK") << p;
    }
    EXPECT_EQ(ask("Pf=" + rsp::le32_hex(kProg + 8)), "OK");
    EXPECT_EQ(ask("P19=" + rsp::le32_hex(0x600000d3)), "OK");   // cpsr: flags Z and C, SVC
    std::string g = ask("g");
    ASSERT_EQ(g.size(), 17u * 8);
    for (int r = 0; r < 15; r++) {
        EXPECT_EQ(cpu.reg(r), 0x1000u * r + 0x11) << "r" << r;
        EXPECT_EQ(rsp::parse_le32_hex(g.substr(8 * r, 8)), cpu.reg(r)) << "g field of r" << r;
        EXPECT_EQ(reg(r), cpu.reg(r));
    }
    EXPECT_EQ(cpu.pc(), kProg + 8);
    EXPECT_EQ(cpu.cpsr(), 0x600000d3u);
    EXPECT_EQ(rsp::parse_le32_hex(g.substr(8 * 16, 8)), 0x600000d3u);

    // G writes them all; the mode it carries selects the bank of SP and LR.
    uint32_t svc_sp = cpu.reg(13);
    g.replace(8 * 5, 8, rsp::le32_hex(0xcafe0005));
    g.replace(8 * 13, 8, rsp::le32_hex(0x0c7fe000));
    g.replace(8 * 16, 8, rsp::le32_hex(0x000000d2));   // IRQ mode
    EXPECT_EQ(ask("G" + g), "OK");
    EXPECT_EQ(cpu.reg(5), 0xcafe0005u);
    EXPECT_EQ(cpu.cpsr() & psr::kModeMask, psr::kIrq);
    EXPECT_EQ(cpu.sp_of_mode(psr::kIrq), 0x0c7fe000u);
    EXPECT_EQ(cpu.sp_of_mode(psr::kSvc), svc_sp);
}

TEST_F(GdbStubTest, BankedRegistersOfEveryModeReadAndWrite)
{
    Cpu& cpu = board.cpu();
    struct Bank {
        uint32_t mode;
        const char* suffix;
        int first;   // the first banked register
    } banks[] = {{psr::kUsr, "usr", 8}, {psr::kFiq, "fiq", 8}, {psr::kIrq, "irq", 13},
                 {psr::kSvc, "svc", 13}, {psr::kAbt, "abt", 13}, {psr::kUnd, "und", 13}};
    auto regnum = [](const std::string& name) {
        for (const auto& r : gdb::registers())
            if (r.name == name) return r.regnum;
        ADD_FAILURE() << "no register " << name;
        return 0u;
    };
    auto in_mode = [&](uint32_t mode, const std::function<void()>& fn) {
        uint32_t saved = cpu.cpsr();
        cpu.set_cpsr((saved & ~psr::kModeMask) | mode);
        fn();
        cpu.set_cpsr(saved);
    };
    // Each bank holds values of its own, set by entering its mode.
    for (const Bank& b : banks)
        in_mode(b.mode, [&] {
            for (int r = b.first; r <= 14; r++) cpu.set_reg(r, b.mode << 16 | uint32_t(r));
            if (b.mode != psr::kUsr) cpu.set_spsr(0x10 | b.mode << 24);
        });
    cpu.set_cpsr((cpu.cpsr() & ~psr::kModeMask) | psr::kSvc);
    for (const Bank& b : banks) {
        SCOPED_TRACE(b.suffix);
        for (int r = b.first; r <= 14; r++) {
            std::string name = "r" + std::to_string(r) + "_" + b.suffix;
            EXPECT_EQ(reg(regnum(name)), b.mode << 16 | uint32_t(r)) << name;
        }
        if (b.mode != psr::kUsr) {
            EXPECT_EQ(reg(regnum(std::string("spsr_") + b.suffix)), 0x10 | b.mode << 24);
        }
    }
    EXPECT_EQ(reg(regnum("spsr")), 0x10u | psr::kSvc << 24) << "the current mode's";
    EXPECT_EQ(cpu.cpsr() & psr::kModeMask, psr::kSvc) << "reading left the mode as it was";

    // Writes land in their bank and leave the others and the mode alone.
    char p[40];
    std::snprintf(p, sizeof p, "P%x=%s", regnum("r13_irq"), rsp::le32_hex(0x0c7fd000).c_str());
    EXPECT_EQ(ask(p), "OK");
    std::snprintf(p, sizeof p, "P%x=%s", regnum("r10_fiq"), rsp::le32_hex(0xf10f10).c_str());
    EXPECT_EQ(ask(p), "OK");
    std::snprintf(p, sizeof p, "P%x=%s", regnum("spsr_und"), rsp::le32_hex(0x2000001f).c_str());
    EXPECT_EQ(ask(p), "OK");
    EXPECT_EQ(cpu.sp_of_mode(psr::kIrq), 0x0c7fd000u);
    EXPECT_EQ(cpu.reg(10), psr::kUsr << 16 | 10u) << "SVC mode sees the user r10";
    in_mode(psr::kFiq, [&] { EXPECT_EQ(cpu.reg(10), 0xf10f10u); });
    in_mode(psr::kUnd, [&] { EXPECT_EQ(cpu.spsr(), 0x2000001fu); });
    EXPECT_EQ(cpu.cpsr() & psr::kModeMask, psr::kSvc);
    // User mode has no SPSR: it reads 0 and takes no write.
    cpu.set_cpsr((cpu.cpsr() & ~psr::kModeMask) | psr::kUsr);
    EXPECT_EQ(reg(regnum("spsr")), 0u);
    EXPECT_EQ(reg(regnum("r13_svc")), psr::kSvc << 16 | 13u) << "from user mode too";

    std::string xml = GdbStub::target_xml();
    for (const auto& r : gdb::registers())
        EXPECT_NE(xml.find("name=\"" + r.name + "\" bitsize=\"32\" regnum=\"" + std::to_string(r.regnum) + "\""),
                  std::string::npos)
            << r.name;
}

// What the core cannot do is answered with an error, never OK and nothing
// done: a CPSR with a mode that does not exist, a breakpoint where no
// instruction can start.
TEST_F(GdbStubTest, RequestsTheCoreCannotHonourAreErrors)
{
    Cpu& cpu = board.cpu();
    ASSERT_EQ(ask("P19=" + rsp::le32_hex(0x000000d3)), "OK");
    const struct {
        std::string packet, reply;
        uint32_t cpsr_after;
    } cases[] = {
        {"P19=" + rsp::le32_hex(0x000000d4), "E01", 0xd3},   // mode 10100 does not exist
        {"P19=" + rsp::le32_hex(0x00000000), "E01", 0xd3},
        {"P19=" + rsp::le32_hex(0x200000d0), "OK", 0x200000d0},   // user mode, C set
        {"P19=" + rsp::le32_hex(0x000000df), "OK", 0xdf},         // system mode
        {"Z0,0c100002,4", "E0e", 0xdf},   // an ARM instruction starts on a word
        {"Z0,0c100001,2", "E0e", 0xdf},   // a Thumb one on a halfword
        {"Z0,0c100004,4", "OK", 0xdf},
        {"Z0,0c100006,2", "OK", 0xdf},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ask(c.packet), c.reply) << c.packet;
        EXPECT_EQ(cpu.cpsr(), c.cpsr_after) << c.packet;
    }
    std::string g = ask("g");
    g.replace(8 * 16, 8, rsp::le32_hex(0x000000c5));
    EXPECT_EQ(ask("G" + g), "E01") << "G with a mode that does not exist";
    EXPECT_EQ(cpu.cpsr(), 0xdfu);
}

TEST_F(GdbStubTest, MemoryReadsAndWritesRomSdramAndRegisters)
{
    EXPECT_EQ(ask("M0c400001,3:a1b2c3"), "OK");
    EXPECT_EQ(board.peek32(kProg) >> 8, 0xc3b2a1u);
    EXPECT_EQ(ask("m0c400001,3"), "a1b2c3");
    EXPECT_EQ(ask("m0,8"), rsp::to_hex(board.bus().rom(), 8)) << "the monitor's vectors";
    EXPECT_EQ(ask("m1d04,0"), "") << "an empty read of ROM";
    EXPECT_EQ(ask("m0c400000,0"), "") << "an empty read of SDRAM";

    // Binary writes carry every byte value; the framing escapes the ones it
    // reserves and the decoder undoes it.
    std::string bytes;
    for (int b = 0; b < 256; b++) bytes.push_back(char(255 - b));
    rsp::Decoder d;
    d.feed(rsp::frame("X0c400100,100:" + bytes));
    EXPECT_EQ(ask(d.next()->data), "OK");
    for (int b = 0; b < 256; b++) ASSERT_EQ(board.peek8(kProg + 0x100 + b), 255 - b) << b;
    EXPECT_EQ(ask("X0c400100,0:"), "OK") << "the probe gdb sends";

    // A device register, through the bus: UART0's line control.
    EXPECT_EQ(ask("M1d00000,4:03000000"), "OK");
    EXPECT_EQ(board.uart0().read(uart::kUlcon, 4), 3u);
    EXPECT_EQ(ask("m1d00000,4"), "03000000");
}

TEST_F(GdbStubTest, CodeWrittenByTheDebuggerIsWhatRuns)
{
    // mov r0, #1; b .
    load_program({0xe3a00001, 0xeafffffe}, false);
    board.run_for(ms(1));
    ASSERT_EQ(board.cpu().reg(0), 1u);
    EXPECT_EQ(ask("M0c400000,4:" + rsp::le32_hex(0xe3a00002)), "OK");   // mov r0, #2
    EXPECT_EQ(ask("Pf=" + rsp::le32_hex(kProg)), "OK");
    stub.handle("c");
    EXPECT_FALSE(stub.run_slice(ms(1)));
    EXPECT_EQ(board.cpu().reg(0), 2u) << "a translation of the old code survived the write";
}

// A loop of four counting instructions and a branch back: one translated
// block, with the breakpoint on its fourth instruction.
struct LoopProgram {
    const char* name;
    bool thumb;
    std::vector<uint32_t> words;
};
const LoopProgram kLoops[] = {
    {"ARM", false, {0xe2800001, 0xe2811001, 0xe2822001, 0xe2833001, 0xeafffffa}},   // add rN, rN, #1; b
    {"Thumb", true, {0x31013001, 0x33013201, 0x0000e7fa}},                          // adds rN, #1; b
};

TEST_F(GdbStubTest, BreakpointInsideABlockStopsBeforeItsInstruction)
{
    for (const auto& prog : kLoops) {
        SCOPED_TRACE(prog.name);
        load_program(prog.words, prog.thumb);
        const uint32_t isz = prog.thumb ? 2 : 4;
        const uint32_t bp = kProg + 3 * isz;
        Cpu& cpu = board.cpu();
        char z[40];
        std::snprintf(z, sizeof z, "Z0,%x,%x", bp, prog.thumb ? 2 : 4);
        ASSERT_EQ(ask(z), "OK");

        Picos t0 = board.now();
        uint64_t n0 = cpu.instructions();
        auto stop = resume("c");
        ASSERT_FALSE(stop.empty());
        EXPECT_EQ(stop.back(), "T05thread:1;");
        EXPECT_EQ(reg(15), bp);
        EXPECT_EQ(cpu.reg(2), 1u);
        EXPECT_EQ(cpu.reg(3), 0u) << "the instruction at the breakpoint ran";
        EXPECT_EQ(cpu.instructions() - n0, 3u);
        EXPECT_EQ(board.now() - t0, insns(3)) << "time counts only the instructions that ran";

        // Continuing from the breakpoint executes it and stops there next time round.
        n0 = cpu.instructions();
        resume("c");
        EXPECT_EQ(reg(15), bp);
        EXPECT_EQ(cpu.reg(3), 1u);
        EXPECT_EQ(cpu.reg(0), 2u);
        EXPECT_EQ(cpu.instructions() - n0, 5u);

        // Steps: one instruction each, the branch included, with its time.
        const uint32_t expect_pc[] = {bp + isz, kProg, kProg + isz};
        for (uint32_t pc : expect_pc) {
            t0 = board.now();
            n0 = cpu.instructions();
            EXPECT_EQ(resume("s").back(), "T05thread:1;");
            EXPECT_EQ(reg(15), pc);
            EXPECT_EQ(cpu.instructions() - n0, 1u);
            EXPECT_EQ(board.now() - t0, insns(1));
        }
        EXPECT_EQ(cpu.reg(0), 3u);
        EXPECT_EQ(cpu.reg(3), 2u);
        EXPECT_TRUE(cpu.cpsr() & psr::kThumb || !prog.thumb) << "still in Thumb state";

        // Removed, the breakpoint no longer stops the loop; the debugger's
        // interrupt does.
        z[0] = 'z';
        ASSERT_EQ(ask(z), "OK");
        EXPECT_FALSE(cpu.has_breakpoint(bp));
        ASSERT_EQ(stub.handle("vCont;c:1").action, GdbStub::Action::Resume);
        for (int i = 0; i < 3; i++) EXPECT_FALSE(stub.run_slice(ms(1))) << "ran into something";
        EXPECT_EQ(stub.interrupt(), "T02thread:1;");
        EXPECT_EQ(ask("?"), "T02thread:1;");
        EXPECT_GT(cpu.reg(3), 100u);
    }
}

// Breakpoints are code hooks; with one present, a run stopped between two
// blocks must still resume at the block it stopped before.
TEST_F(GdbStubTest, RunsStoppedBetweenBlocksResumeWhereTheyStopped)
{
    // kProg: add r0, #1; tst r0, #1; bne kProg; add r1, #1; b kProg
    load_program({0xe2800001, 0xe3100001, 0x1afffffc, 0xe2811001, 0xeafffffa}, false);
    char z[40];
    std::snprintf(z, sizeof z, "Z0,%x,4", kProg + 0x100);
    ASSERT_EQ(ask(z), "OK");
    for (int i = 0; i < 2000; i++) board.run_for(insns(3));
    uint32_t r0 = board.cpu().reg(0), r1 = board.cpu().reg(1);
    EXPECT_GT(r0, 1000u);
    EXPECT_NEAR(double(r1), double(r0 / 2), 1.0) << "a block was skipped or run twice";
}

TEST_F(GdbStubTest, DebuggerBreakpointOnATrapLeavesTheTrap)
{
    // The main-return trap is also the board's; the debugger's add and
    // remove must not take the board's away.
    char z[32];
    std::snprintf(z, sizeof z, "Z0,%x,4", loader::kMainReturnTrap);
    EXPECT_EQ(ask(z), "OK");
    EXPECT_EQ(ask(z), "OK") << "inserting twice is allowed";
    z[0] = 'z';
    EXPECT_EQ(ask(z), "OK");
    EXPECT_TRUE(board.cpu().has_breakpoint(loader::kMainReturnTrap));
}

TEST_F(GdbStubTest, StepTakesAPendingInterruptFirst)
{
    load_program(kLoops[0].words, false);
    Cpu& cpu = board.cpu();
    cpu.set_cpsr(psr::kSvc | psr::kFiqDisable);   // IRQ enabled
    using namespace intc;
    board.intc().write(kIntcon, 1, 4);   // vectored, IRQ on
    board.intc().write(kIntmsk, ~(kGlobalMask | (1u << kTimer0)) & 0x07ffffff, 4);
    board.intc().line(kTimer0).pulse();
    ASSERT_TRUE(cpu.irq_ready());
    uint64_t n0 = cpu.instructions();
    resume("s");
    EXPECT_EQ(cpu.cpsr() & psr::kModeMask, psr::kIrq);
    EXPECT_EQ(cpu.reg(14), kProg + 4) << "return link of an interrupt taken before the instruction at kProg";
    EXPECT_EQ(cpu.instructions() - n0, 1u) << "the vector's one instruction ran";
    EXPECT_NE(cpu.pc(), 0x60u);
    EXPECT_EQ(cpu.reg(0), 0u);
}

TEST_F(GdbStubTest, BoardStopsBecomeSignalsWithTheReason)
{
    struct Case {
        const char* what;
        std::vector<uint32_t> prog;
        std::string reply;
        const char* says;
    } cases[] = {
        // ldr r0, [r1] with r1 outside every region
        {"fault", {0xe3a01202, 0xe5910000}, "T0bthread:1;", "unmapped"},
        // an undefined instruction: its vector leads through an empty handler slot
        {"empty slot", {0xe7f000f0}, "T04thread:1;", "empty handler slot"},
        // mov pc, lr with the link of main's caller
        {"main returns", {0xe1a0f00e}, "W00", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        board.reset();
        load_program(c.prog, false);
        board.cpu().set_reg(14, loader::kMainReturnTrap);
        auto stop = resume("c");
        ASSERT_FALSE(stop.empty());
        EXPECT_EQ(stop.back(), c.reply);
        if (c.says) {
            ASSERT_EQ(stop.size(), 2u);
            auto text = rsp::from_hex(stop[0].substr(1));
            ASSERT_TRUE(stop[0][0] == 'O' && text);
            EXPECT_NE(std::string(text->begin(), text->end()).find(c.says), std::string::npos);
        }
    }
    EXPECT_TRUE(stub.exited());
}

// Stores, a load and a register store, in one translated block:
//   mov r1, #0x0c400000; add r1, #0x100; mov r0, #5; str r0, [r1];
//   ldr r2, [r1]; mov r4, #0x02140000 (the 7-segment latch); strb r0, [r4];
//   add r3, #1; b .
const std::vector<uint32_t> kWatchProgram = {0xe3a016c4, 0xe2811c01, 0xe3a00005, 0xe5810000, 0xe5912000,
                                             0xe3a04785, 0xe5c40000, 0xe2833001, 0xeafffffe};

// The text of the console packets among `packets`.
std::string console_text(const std::vector<std::string>& packets)
{
    std::string s;
    for (const auto& p : packets)
        if (!p.empty() && p[0] == 'O')
            if (auto b = rsp::from_hex(p.substr(1))) s.append(b->begin(), b->end());
    return s;
}

TEST_F(GdbStubTest, WatchpointsStopRightAfterTheAccessWithItsValues)
{
    struct Case {
        const char* packet;
        const char* reply;
        uint32_t stop_index;   // instruction the board stops before
        const char* says;
    } cases[] = {
        {"Z2,0c400100,4", "T05watch:0c400100;thread:1;", 4,
         "write of 0x00000005 to 0x0c400100 (was 0x00000000) by the instruction at 0x0c40000c"},
        // A word load reaches a watched half-word inside it.
        {"Z3,0c400102,2", "T05rwatch:0c400102;thread:1;", 5,
         "read of 0x00000005 from 0x0c400100 by the instruction at 0x0c400010"},
        // A device register, at byte width: the 7-segment latch, which the
        // CPU cannot read back.
        {"Z4,02140000,1", "T05awatch:02140000;thread:1;", 7,
         "write of 0x05 to 0x02140000 (its old value cannot be read) by the instruction at 0x0c400018"},
    };
    Cpu& cpu = board.cpu();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packet);
        board.reset();
        board.poke32(0x0c400100, 0);
        load_program(kWatchProgram, false);
        EXPECT_FALSE(cpu.data_watched());
        ASSERT_EQ(ask(c.packet), "OK");
        EXPECT_TRUE(cpu.data_watched());
        Picos t0 = board.now();
        uint64_t n0 = cpu.instructions();
        const size_t errors = board.diag().count(Severity::GuestError);
        auto stop = resume("c");
        ASSERT_FALSE(stop.empty());
        EXPECT_EQ(stop.back(), c.reply);
        EXPECT_EQ(board.diag().count(Severity::GuestError), errors) << "the watch's look at the old value is none";
        EXPECT_EQ(reg(15), kProg + 4 * c.stop_index);
        EXPECT_EQ(cpu.instructions() - n0, c.stop_index) << "only the instructions that ran are counted";
        EXPECT_EQ(board.now() - t0, insns(c.stop_index));
        EXPECT_EQ(cpu.reg(3), 0u);
        EXPECT_NE(console_text(stop).find(c.says), std::string::npos) << console_text(stop);

        // Removed, it costs nothing and stops nothing: the program runs to its loop.
        std::string z = c.packet;
        z[0] = 'z';
        ASSERT_EQ(ask(z), "OK");
        EXPECT_FALSE(cpu.data_watched());
        ASSERT_EQ(stub.handle("c").action, GdbStub::Action::Resume);
        EXPECT_FALSE(stub.run_slice(ms(1)));
        EXPECT_EQ(cpu.reg(3), 1u);
        stub.interrupt();
    }
    // Detaching removes what the debugger set.
    ASSERT_EQ(ask("Z2,0c400100,4"), "OK");
    stub.release();
    EXPECT_FALSE(cpu.data_watched());
}

// A counted delay loop of 65536 passes:
//   mov r1, #0x0c400000; add r1, #0x100; mov r0, #0x10000; str r0, [r1];
//   loop: ldr r0, [r1]; subs r0, #1; str r0, [r1]; bne loop; add r3, #1; b .
const std::vector<uint32_t> kDelayProgram = {0xe3a016c4, 0xe2811c01, 0xe3a00801, 0xe5810000, 0xe5910000,
                                             0xe2500001, 0xe5810000, 0x1afffffb, 0xe2833001, 0xeafffffe};

// Watches keep loops whose passes cannot touch them skipped; a watched
// counter, stored or loaded, makes the loop run pass by pass.
TEST_F(GdbStubTest, DelayLoopsAreSkippedUnlessAWatchpointCouldSeeThem)
{
    struct Case {
        const char* packet;
        bool skipped;
    } cases[] = {
        {"Z2,0c400200,4", true},    // a store watch elsewhere
        {"Z3,0c400200,4", true},    // a load watch elsewhere: the passes load the counter only
        {"Z3,0c400104,4", true},    // the word after the counter, on its page
        {"Z2,0c400100,4", false},   // the counter itself
        {"Z3,0c400100,4", false},   // its loads
    };
    Cpu& cpu = board.cpu();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packet);
        board.reset();
        load_program(kDelayProgram, false);
        ASSERT_EQ(ask(c.packet), "OK");
        const uint64_t skipped = cpu.skipped_instructions();
        const bool stores = c.packet[1] == '2';
        if (stores && !c.skipped) {
            // Every pass's store is reported: the first two of them.
            auto stop = resume("c");
            EXPECT_NE(console_text(stop).find("write of 0x00010000 to 0x0c400100"), std::string::npos);
            stop = resume("c");
            EXPECT_NE(console_text(stop).find("write of 0x0000ffff to 0x0c400100 (was 0x00010000)"), std::string::npos)
                << console_text(stop);
            stop = resume("c");
            EXPECT_NE(console_text(stop).find("write of 0x0000fffe to 0x0c400100 (was 0x0000ffff)"), std::string::npos);
            std::string z = c.packet;
            z[0] = 'z';
            ask(z);
            ask("Z2,0c400100,4");   // armed again, past the first passes
        } else if (!c.skipped) {
            // Every pass's load is reported, each right after the load.
            for (uint32_t v : {0x10000u, 0xffffu, 0xfffeu}) {
                auto stop = resume("c");
                char want[64];
                std::snprintf(want, sizeof want, "read of 0x%08x from 0x0c400100", v);
                EXPECT_NE(console_text(stop).find(want), std::string::npos) << console_text(stop);
                EXPECT_EQ(cpu.pc(), kProg + 0x14);
                EXPECT_EQ(cpu.reg(0), v);
            }
        }
        auto done = board.run_until([&] { return cpu.reg(3) == 1; }, seconds(10));
        if (!c.skipped) {
            EXPECT_EQ(done.reason, StopReason::Watchpoint) << "the next pass's access";
        } else {
            ASSERT_EQ(done.reason, StopReason::Condition);
            EXPECT_EQ(board.peek32(0x0c400100), 0u);
            EXPECT_GT(cpu.skipped_instructions(), skipped);
        }
        stub.release();
    }
}

// A poll loop on a device register that nothing changes (the watchdog's
// counter, the watchdog stopped first):
//   mov r2, #0x01d00000; orr r2, #0x30000; mov r0, #0; str r0, [r2]; orr r2, #8;
//   loop: ldr r0, [r2]; cmp r0, #0; bne loop; b .
const std::vector<uint32_t> kPollProgram = {0xe3a0261d, 0xe3822803, 0xe3a00000, 0xe5820000, 0xe3822008,
                                            0xe5920000, 0xe3500000, 0x1afffffc, 0xeafffffe};

// Read watches keep a poll loop skipped while its loads cannot touch them;
// one on the register it polls sees every pass, which then runs (here the
// watch only counts, as the debugger's does while noting hits backwards).
TEST_F(GdbStubTest, PollLoopsAreSkippedUnlessAReadWatchCouldSeeThem)
{
    struct Case {
        const char* name;
        uint32_t first, last;   // none when first > last
        bool skipped;
    } cases[] = {
        {"no watch", 1, 0, true},
        {"SDRAM", 0x0c400200, 0x0c400203, true},
        {"another register of the watchdog", 0x01d30004, 0x01d30007, true},
        {"the polled register", 0x01d30008, 0x01d3000b, false},
    };
    Cpu& cpu = board.cpu();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        board.reset();
        load_program(kPollProgram, false);
        uint64_t seen = 0;
        if (c.first <= c.last)
            cpu.set_data_watches({{c.first, c.last}}, [&](const Cpu::DataAccess& a) {
                seen += !a.write && a.addr == 0x01d30008;
                return false;
            });
        const uint64_t skipped = cpu.skipped_instructions(), insns = cpu.instructions();
        auto done = board.run_for(ms(20));
        EXPECT_EQ(done.reason, StopReason::TimeReached);
        EXPECT_EQ(cpu.pc(), kProg + 0x14);
        const uint64_t run = cpu.instructions() - insns;
        EXPECT_GT(run, 10000u);
        if (c.skipped) {
            EXPECT_GT(cpu.skipped_instructions() - skipped, run / 2);
        } else {
            EXPECT_EQ(cpu.skipped_instructions(), skipped);
            EXPECT_EQ(seen, (run - 5) / 3);
        }
        cpu.set_data_watches({}, nullptr);
    }
}

// Thumb: movs r1, #0; movs r2, #0xc5; lsls r2, #20; movs r0, #5; str r0, [r2, #4]; adds r1, #1;
//   ldr r3, [r2, #8]; adds r1, #1; str r0, [r2, #12]; adds r1, #1; b .
const std::vector<uint32_t> kThumbAccesses = {0x22c52100, 0x20050512, 0x31016050, 0x31016893, 0x310160d0, 0x0000e7fe};

// In Thumb state too a hit in the middle of a block stops right after its
// instruction, and the other accesses of the block pass.
TEST_F(GdbStubTest, ThumbWatchpointsStopRightAfterTheAccess)
{
    struct Case {
        const char* packet;
        const char* says;
        uint32_t pc;   // from the program's start
        uint32_t r1;
    } cases[] = {
        {"Z3,0c500008,4", "read of 0x11223344 from 0x0c500008", 0x0e, 1},
        {"Z2,0c50000c,4", "write of 0x00000005 to 0x0c50000c (was 0x00000000)", 0x12, 2},
    };
    Cpu& cpu = board.cpu();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packet);
        board.reset();
        load_program(kThumbAccesses, true);
        board.poke32(0x0c500008, 0x11223344);
        board.poke32(0x0c50000c, 0);
        ASSERT_EQ(ask(c.packet), "OK");
        auto stop = resume("c");
        EXPECT_NE(console_text(stop).find(c.says), std::string::npos) << console_text(stop);
        EXPECT_EQ(cpu.pc(), kProg + c.pc);
        EXPECT_TRUE(cpu.cpsr() & psr::kThumb);
        EXPECT_EQ(cpu.reg(1), c.r1);
        EXPECT_EQ(cpu.reg(3), 0x11223344u);
        std::string z = c.packet;
        z[0] = 'z';
        ask(z);
        stub.release();
    }
}

// Thumb: movs r2, #0xc5; lsls r2, #20; movs r1, #0; loop: mov sp, r2; adds r1, #1; pop {pc}
// (the word at 0x0c500000 holds the loop's address): a loop of one block.
const std::vector<uint32_t> kThumbPopLoop = {0x051222c5, 0x46952100, 0xbd003101};

// A hit by the POP that ends the block and lands back at its start stops
// there once the block has run: each stop one pass after the one before.
TEST_F(GdbStubTest, ThumbPopIntoThePcStopsWhereItLandsWithTheBlockCounted)
{
    load_program(kThumbPopLoop, true);
    board.poke32(0x0c500000, kProg + 6);
    ASSERT_EQ(ask("Z3,0c500000,4"), "OK");
    Cpu& cpu = board.cpu();
    uint64_t before = cpu.instructions();
    for (int pass = 0; pass < 4; pass++) {
        auto stop = resume("c");
        ASSERT_FALSE(stop.empty());
        EXPECT_EQ(stop.back(), "T05rwatch:0c500000;thread:1;");
        EXPECT_EQ(reg(15), kProg + 6);
        EXPECT_EQ(cpu.instructions() - before, pass ? 3u : 6u) << "pass " << pass;
        EXPECT_EQ(cpu.reg(1), uint32_t(pass + 1));
        before = cpu.instructions();
    }
}

TEST_F(GdbStubTest, WatchpointsAreBoundedInNumberAndPlace)
{
    for (uint32_t i = 0; i < Watchpoints::kMax; i++) {
        char z[40];
        std::snprintf(z, sizeof z, "Z2,%x,4", 0x0c400000 + 4 * i);
        ASSERT_EQ(ask(z), "OK") << i;
    }
    EXPECT_EQ(ask("Z2,0c500000,4"), "E1c") << "one more than the debug unit holds";
    EXPECT_EQ(ask("Z2,0c400000,4"), "OK") << "the same one again is no new one";
    EXPECT_EQ(ask("Z3,0c000000,10001"), "E0e") << "longer than a watch may be";
}

class GdbMonitorTest : public GdbStubTest {
protected:
    // The monitor's answer; the packet's own reply must be OK.
    std::string monitor(const std::string& command, GdbStub::Action want = GdbStub::Action::None)
    {
        GdbStub::Reply r = stub.handle("qRcmd," + rsp::to_hex(command));
        EXPECT_EQ(r.text, "OK") << command;
        EXPECT_EQ(r.action, want) << command;
        return console_text(r.before);
    }
    void SetUp() override
    {
        GdbStubTest::SetUp();
        stub.set_screenshot_dir(dir.string());
    }
    ScratchDir tmp{"kavio-monitor"};
    fs::path dir = tmp.path();
};

TEST_F(GdbMonitorTest, AnswersInWords)
{
    struct Case {
        const char* command;
        const char* says;
    } cases[] = {
        {"help", "key tap KEY [SECONDS]"},
        {"", "Monitor commands"},
        {"time", "virtual time 0.000000 s, 0 instructions executed, CPU clock (MCLK) 8.000 MHz"},
        {"leds", "LEDs: left off, right off; 7-segment display: latch 0xff, dark"},
        {"key press G", "unknown key 'G' (keys are 0-9 and A-F)"},
        {"key tap 1 -2", "the hold time must be a number of seconds"},
        {"key hold 1", "usage: key tap KEY"},
        {"type", "usage: type TEXT"},
        {"type a\\q", "unknown escape '\\q'"},
        {"regs", "devices: SYSCFG"},
        {"regs uart0", "UART0 at 0x01d00000, 44 bytes:\n  +0x000 0x01d00000  0x00000000"},
        {"regs nosuch", "no device 'nosuch'; the devices are: SYSCFG"},
        {"trace 0", "usage: trace on|off|clear"},
        {"screenshot", "usage: screenshot NAME.png"},
        {"screenshot ../up.png", "'../up.png': give a plain file name"},
        {"screenshot /tmp/x.png", "give a plain file name"},
        {"frobnicate", "unknown monitor command 'frobnicate'; 'monitor help' lists them"},
    };
    for (const auto& c : cases) EXPECT_NE(monitor(c.command).find(c.says), std::string::npos) << c.command << ": " << monitor(c.command);
    for (const char* name :
         {"reset", "quit", "key", "type", "screenshot", "savestate", "loadstate", "time", "leds", "trace", "regs"})
        EXPECT_NE(monitor("help").find("\n  " + std::string(name)), std::string::npos) << name;
}

// The debugger reads a register as it is: a FIFO is not popped, a flag not
// cleared, nothing traced, and nothing it does is a guest error of the board;
// what the CPU may not read or write is refused to it instead.
TEST_F(GdbMonitorTest, RegisterReadsChangeNothingAndAreNoGuestErrors)
{
    load_program({0xeafffffe}, false);   // b .
    Bus& bus = board.bus();
    bus.io_write(0x01d80000, 0x38021, 4);                                      // PLLCON: 64 MHz
    bus.io_write(0x01d80008, 0, 4);                                            // CLKSLOW: off
    bus.io_write(0x01d80004, bus.io_read(0x01d80004, 4) | 0x100, 4);          // CLKCON: UART0's clock
    bus.io_write(0x01d20028, (bus.io_read(0x01d20028, 4) & ~0x3cu) | 0x28, 4);  // PCONE: TxD0, RxD0
    bus.io_write(0x01d00008, 1, 4);                                            // UFCON0: FIFOs on
    bus.io_write(0x01d00000, 3, 4);                                            // ULCON0: 8N1
    bus.io_write(0x01d00028, 34, 4);                                           // UBRDIV0: 115200 baud
    bus.io_write(0x01d00004, 5, 4);                                            // UCON0: polling
    board.run_for(ms(1));                // the PLL locks
    board.type("abcdefghijklmnopqr");   // two more than the FIFO holds: an overrun
    board.run_for(ms(5));
    const size_t errors = board.diag().count(Severity::GuestError);
    bus.set_trace(true);
    const size_t traced = bus.trace().size();

    const std::string ufstat = ask("m1d00018,4");
    EXPECT_EQ(ufstat, "00010000") << "the receive FIFO is full";
    for (int look = 0; look < 2; look++) {
        EXPECT_EQ(ask("m1d00024,4"), "61000000") << "URXH0: the byte the next read takes, still there";
        EXPECT_EQ(ask("m1d00014,4"), "01000000") << "UERSTAT0: the overrun, still set";
        EXPECT_EQ(ask("m1d00018,4"), ufstat);
        EXPECT_EQ(ask("m1d18010,4"), "00000000") << "IISFIF with no clock";
    }
    EXPECT_EQ(bus.trace().size(), traced) << "the debugger's reads are not in the register trace";
    const struct {
        const char* packet;
        const char* what;
    } refused[] = {
        {"m1d00020,4", "UTXH0 is write-only"},
        {"m1d00000,2c", "the whole UART0 window holds UTXH0"},
        {"m1d00030,4", "no register there"},
        {"M1d00010,4:00000000", "UTRSTAT0 is read-only"},
    };
    for (const auto& r : refused) EXPECT_EQ(ask(r.packet)[0], 'E') << r.what;
    const std::string regs = monitor("regs uart0");
    EXPECT_NE(regs.find("+0x024 0x01d00024  0x00000061"), std::string::npos) << regs;
    EXPECT_NE(regs.find("+0x020 0x01d00020  (no register the CPU may read)"), std::string::npos) << regs;
    EXPECT_EQ(board.diag().count(Severity::GuestError), errors) << "the debugger's accesses are not the guest's";

    // The CPU's reads take them, as before.
    EXPECT_EQ(bus.io_read(0x01d00014, 4), 1u);
    EXPECT_EQ(bus.io_read(0x01d00014, 4), 0u);
    EXPECT_EQ(bus.io_read(0x01d00024, 4), uint32_t('a'));
    EXPECT_EQ(bus.io_read(0x01d00024, 4), uint32_t('b'));

    // A debugger's write that turns on what is not modelled is made, and told.
    const size_t not_modelled = board.diag().count(Severity::NotModelled);
    EXPECT_EQ(ask("M1d00004,4:25000000"), "OK") << "UCON0 with loop-back";
    EXPECT_EQ(board.uart0().read(uart::kUcon, 4), 0x25u);
    EXPECT_EQ(board.diag().count(Severity::NotModelled), not_modelled + 1);
}

TEST_F(GdbStubTest, MonitorScreenshotsNeedAFolder)
{
    GdbStub::Reply r = stub.handle("qRcmd," + rsp::to_hex("screenshot x.png"));
    EXPECT_NE(console_text(r.before).find("screenshots are off"), std::string::npos) << console_text(r.before);
    EXPECT_FALSE(fs::exists("x.png"));
}

TEST_F(GdbMonitorTest, ControlsTheBoard)
{
    // Keys go down when the board runs again, at the time it stopped.
    Picos t0 = board.now();
    EXPECT_NE(monitor("key tap 5 0.2").find("key 5 tapped at 0.000000 s for 0.200000 s"), std::string::npos);
    board.run_for(ms(1));
    EXPECT_TRUE(board.keypad().held(5));
    board.run_until(t0 + ms(201));
    EXPECT_FALSE(board.keypad().held(5));
    monitor("key press a");
    board.run_for(ms(1));
    EXPECT_TRUE(board.keypad().held(10));
    monitor("key release A");
    board.run_for(ms(1));
    EXPECT_FALSE(board.keypad().held(10));

    // The 7-segment latch lights segments b and c: a 1.
    board.bus().io_write(0x02140000, 0xf9, 1);
    EXPECT_NE(monitor("leds").find("latch 0xf9, shows 1"), std::string::npos) << monitor("leds");

    EXPECT_NE(monitor("trace on").find("trace on"), std::string::npos);
    EXPECT_TRUE(board.bus().tracing());
    for (int i = 0; i < 4; i++) board.bus().io_read(0x01d00000, 4);
    std::string shown = monitor("trace 3");
    EXPECT_NE(shown.find("4 accesses recorded; the last 3:"), std::string::npos) << shown;
    EXPECT_NE(shown.find("UART0  read  4 0x01d00000 0x00000003"), std::string::npos) << shown;
    monitor("trace off");
    EXPECT_FALSE(board.bus().tracing());

    EXPECT_NE(monitor("screenshot first").find("saved to " + (dir / "first.png").string()), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(dir / "first.png"));
    EXPECT_NE(monitor("screenshot first.png").find("exists already"), std::string::npos) << "nothing is replaced";

    unsigned resets = board.resets();
    EXPECT_NE(monitor("reset").find("board reset"), std::string::npos);
    EXPECT_EQ(board.resets(), resets + 1);
    EXPECT_EQ(board.cpu().pc(), board.symbol("main"));

    EXPECT_NE(monitor("type hi\\r\\n").find("typed 4 bytes"), std::string::npos);
    monitor("quit", GdbStub::Action::Quit);
}

// A state saved by the monitor into the state folder and loaded back gives
// the run that followed it again (a key tap to come included); names are
// plain names in that folder, nothing is replaced unless asked for and a
// save state, and loading waits on what the front end allows.
TEST_F(GdbMonitorTest, SavesAndLoadsStatesInTheStateFolder)
{
    EXPECT_NE(monitor("savestate a").find("save states are off: start kavio-sim with --state-dir DIR"),
              std::string::npos);
    stub.set_state_dir(dir.string());
    const struct {
        const char* command;
        const char* says;
    } refused[] = {
        {"savestate", "usage: savestate NAME [replace]"},
        {"savestate a b", "usage: savestate NAME [replace]"},
        {"savestate ../a", "'../a': give a plain file name; save states go into"},
        {"loadstate /etc/passwd", "give a plain file name"},
        {"loadstate missing", "missing.state"},
    };
    for (const auto& c : refused) EXPECT_NE(monitor(c.command).find(c.says), std::string::npos) << c.command << ": " << monitor(c.command);

    board.keypad().tap(1, ms(1500), ms(120));
    board.run_until(ms(1000));
    const Picos saved = board.now();
    EXPECT_NE(monitor("savestate splash").find("saved to " + (dir / "splash.state").string()), std::string::npos);
    board.run_until(ms(2500));
    const std::vector<uint8_t> panel = board.panel().levels();
    const std::string console = board.console();
    const uint32_t pc = board.cpu().pc();
    const unsigned falls = board.keypad().line_falls();
    EXPECT_NE(monitor("loadstate splash.state").find("it is at 1.000000 s"), std::string::npos);
    EXPECT_EQ(board.now(), saved);
    board.run_until(ms(2500));
    EXPECT_TRUE(board.panel().levels() == panel);
    EXPECT_EQ(board.console(), console);
    EXPECT_EQ(board.cpu().pc(), pc);
    EXPECT_EQ(board.keypad().line_falls(), falls) << "the tap to come came again";

    EXPECT_NE(monitor("savestate splash").find("exists already"), std::string::npos) << "nothing replaced silently";
    EXPECT_NE(monitor("savestate splash replace").find("saved to"), std::string::npos) << "a save state, replaced when asked";
    std::ofstream(dir / "notes.state") << "precious";
    EXPECT_NE(monitor("savestate notes replace").find("is not replaced: it is not a save state"), std::string::npos);
    std::ifstream kept(dir / "notes.state");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()), "precious");
    EXPECT_NE(monitor("loadstate notes").find("not a Kavio save state"), std::string::npos);

    // With reverse execution, a loaded state (or any change the front end
    // makes to the board) starts the recorded run again from there.
    stub.enable_history(board_snapshots(board), seconds(60));
    for (int i = 0; i < 3; i++) resume("s");
    monitor("savestate stepped");
    const Picos stepped = board.now();
    for (int i = 0; i < 3; i++) resume("s");
    ASSERT_LT(stub.history()->begin().time, stepped);
    monitor("loadstate stepped");
    EXPECT_EQ(board.now(), stepped);
    EXPECT_EQ(stub.history()->begin().time, stepped);
    for (int i = 0; i < 3; i++) resume("s");
    ASSERT_LT(stub.history()->begin().time, board.now());
    stub.board_changed();
    EXPECT_EQ(stub.history()->begin().time, board.now());

    stub.set_load_guard([] { return std::string("captures follow one time line"); });
    const Picos now = board.now();
    EXPECT_NE(monitor("loadstate splash").find("not loading " + (dir / "splash.state").string() +
                                               ": captures follow one time line"),
              std::string::npos);
    EXPECT_EQ(board.now(), now);
}

// A search through the history (reverse-continue, or continue in the past)
// looks for the debugger's interrupt between its pieces: interrupted, it
// stops with SIGINT where it got to, short of where it would have gone.
TEST_F(GdbStubTest, InterruptStopsASearchThroughTheHistoryWhereItGotTo)
{
    bool interrupt = false;
    int asked = 0;
    stub.set_interrupt_check([&] {
        asked++;
        return interrupt;
    });
    // A loop that counts for ever, as the same loop in
    // RunsStoppedBetweenBlocksResumeWhereTheyStopped.
    load_program({0xe2800001, 0xe3100001, 0x1afffffc, 0xe2811001, 0xeafffffa}, false);
    stub.enable_history(board_snapshots(board), seconds(3600));
    ASSERT_EQ(stub.handle("c").action, GdbStub::Action::Resume);
    // Snapshots are spaced by the host's time: run until there are a few.
    for (int i = 0; i < 5000 && stub.history()->snapshots() < 4; i++) ASSERT_FALSE(stub.run_slice(ms(100)));
    ASSERT_GE(stub.history()->snapshots(), 4u);
    stub.interrupt();
    const History::Point end = stub.history()->now(), begin = stub.history()->begin();

    // Each search asked to stop gets one piece further back, short of the
    // beginning.
    interrupt = true;
    EXPECT_EQ(ask("bc"), "T02thread:1;");
    const History::Point once = stub.history()->now();
    EXPECT_GT(asked, 0);
    EXPECT_LT(once.insns, end.insns);
    EXPECT_GT(once.insns, begin.insns) << "went on to the history's beginning";
    EXPECT_EQ(ask("bc"), "T02thread:1;");
    const History::Point twice = stub.history()->now();
    EXPECT_LT(twice.insns, once.insns);

    // Forward along the recorded run: stopped short of its end.
    ASSERT_EQ(stub.handle("c").action, GdbStub::Action::Resume);
    auto stop = stub.run_slice(ms(1));
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->back(), "T02thread:1;");
    EXPECT_GT(stub.history()->now().insns, twice.insns);
    EXPECT_LT(stub.history()->now().insns, end.insns);
}

TEST_F(GdbStubTest, TargetDescriptionReadsInPieces)
{
    std::string xml;
    for (uint32_t off = 0; xml.size() < 10000; off += 16) {
        char p[64];
        std::snprintf(p, sizeof p, "qXfer:features:read:target.xml:%x,10", off);
        std::string r = ask(p);
        ASSERT_FALSE(r.empty());
        ASSERT_TRUE(r[0] == 'm' || r[0] == 'l') << r;
        xml += r.substr(1);
        if (r[0] == 'l') break;
    }
    EXPECT_EQ(xml, GdbStub::target_xml());
    EXPECT_NE(xml.find("org.gnu.gdb.arm.core"), std::string::npos);
}

// ---- the connection ----

// Reads until `want` (a complete packet or a single ack character) arrives.
std::string read_until(int fd, const std::string& want, std::string& seen)
{
    char buf[4096];
    while (seen.find(want) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return seen;
        seen.append(buf, size_t(n));
    }
    return seen;
}

TEST_F(GdbServerTest, ConnectionAcknowledgesAndHonoursTheInterrupt)
{
    start();
    int fd = connect_to(server->port());
    ASSERT_GE(fd, 0);
    auto send = [&](const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), 0), ssize_t(s.size())); };
    std::string seen;
    // The player loops in main forever: only the interrupt stops it.
    send(rsp::frame("c") + "\x03");
    read_until(fd, rsp::frame("T02thread:1;"), seen);
    EXPECT_EQ(seen, "+" + rsp::frame("T02thread:1;"));
    send("+$g#00");   // a bad checksum asks for the packet again
    seen.clear();
    read_until(fd, "-", seen);
    EXPECT_EQ(seen, "-");
    send(rsp::frame("m0,4"));
    seen.clear();
    read_until(fd, rsp::frame(rsp::to_hex(board.bus().rom(), 4)), seen);
    EXPECT_EQ(seen, "+" + rsp::frame(rsp::to_hex(board.bus().rom(), 4)));
    send("-");   // a garbled reply is sent again
    seen.clear();
    read_until(fd, rsp::frame(rsp::to_hex(board.bus().rom(), 4)), seen);
    send("$" + std::string(rsp::kMaxPacket + 10, 'm') + "#00");
    seen.clear();
    read_until(fd, rsp::frame("E01"), seen);
    EXPECT_EQ(seen, "+" + rsp::frame("E01"));
    ::close(fd);
    finish();
    EXPECT_EQ(end, GdbServer::End::Disconnected);
}

// One debugger at a time: a second one is told so and closed; after the
// first detaches another may attach and is served.
TEST_F(GdbServerTest, SecondDebuggerIsRefusedAndAnotherMayAttachAfterADetach)
{
    start();
    int first = connect_to(server->port());
    ASSERT_GE(first, 0);
    std::string seen;
    ASSERT_EQ(::send(first, "$?#3f", 5, 0), 5);
    read_until(first, "#", seen);
    EXPECT_EQ(seen.rfind("+$", 0), 0u) << seen;

    int second = connect_to(server->port());
    ASSERT_GE(second, 0);
    std::string refused;
    read_until(second, "\n", refused);
    EXPECT_NE(refused.find("another debugger is attached"), std::string::npos) << refused;
    char c;
    EXPECT_EQ(::recv(second, &c, 1, 0), 0) << "the second connection is closed";
    ::close(second);

    std::string detached;
    const std::string d = rsp::frame("D");
    ASSERT_EQ(::send(first, d.data(), d.size(), 0), ssize_t(d.size()));
    read_until(first, rsp::frame("OK"), detached);
    ::close(first);
    thread.join();
    EXPECT_EQ(end, GdbServer::End::Detached);

    int again = connect_to(server->port());
    ASSERT_GE(again, 0);
    ASSERT_TRUE(server->attach_again());
    done = false;
    thread = std::thread([this] {
        end = server->serve();
        done = true;
    });
    std::string answer;
    const std::string read_rom = rsp::frame("m0,4");
    ASSERT_EQ(::send(again, read_rom.data(), read_rom.size(), 0), ssize_t(read_rom.size()));
    read_until(again, rsp::frame(rsp::to_hex(board.bus().rom(), 4)), answer);
    EXPECT_EQ(answer, "+" + rsp::frame(rsp::to_hex(board.bus().rom(), 4)));
    ::close(again);
    thread.join();
    EXPECT_EQ(end, GdbServer::End::Disconnected);
}

uint32_t hex_field(const std::string& text, const std::string& pattern)
{
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern))) {
        ADD_FAILURE() << "no match for " << pattern << " in:\n" << text;
        return 0;
    }
    return uint32_t(std::stoul(m[1].str(), nullptr, 16));
}

// The function the session stops in: its first call shows the first splash frame.
const char kFunction[] = "lcd_putWallpaper";

TEST_F(GdbServerTest, DebuggerSessionStopsStepsAndDetaches)
{
    if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed";
    start();
    ScratchDir tmp("kavio-gdb");
    fs::path cmds = tmp / "session.gdb";
    std::ofstream(cmds) << "set architecture arm\n"
                        << "target remote 127.0.0.1:" << server->port() << "\n"
                        << "break " << kFunction << "\n"
                        << "continue\n"
                        << "p/x $pc\n"
                        << "info registers r0 r1\n"
                        << "stepi\n"
                        << "p/x $pc\n"
                        << "info registers r0 r1\n"
                        << "x/4xw $sp\n"
                        << "detach\n";
    std::string out = run_gdb_script(cmds);
    finish();
    EXPECT_EQ(end, GdbServer::End::Detached) << out;

    Cpu& cpu = board.cpu();
    // gdb puts the breakpoint after the function's prologue, if it has one.
    uint32_t entry = board.symbol(kFunction), size = 0;
    for (const auto& sym : board.image().symbols())
        if (sym.name == kFunction) size = sym.size;
    uint32_t bp = hex_field(out, R"(Breakpoint 1 at 0x([0-9a-f]+))");
    EXPECT_TRUE(bp >= entry && bp < entry + size) << out;
    EXPECT_EQ(hex_field(out, R"(\$1 = 0x([0-9a-f]+))"), bp) << out;
    uint32_t stepped = hex_field(out, R"(\$2 = 0x([0-9a-f]+))");
    EXPECT_EQ(stepped, bp + 4) << out;
    EXPECT_EQ(stepped, cpu.pc());
    // The registers after the step as gdb showed them and as the board holds them.
    std::regex reg_line(R"(\n(r[01]) +0x([0-9a-f]+))");
    std::vector<std::pair<std::string, uint32_t>> shown;
    for (std::sregex_iterator it(out.begin(), out.end(), reg_line), e; it != e; ++it)
        shown.emplace_back((*it)[1].str(), uint32_t(std::stoul((*it)[2].str(), nullptr, 16)));
    ASSERT_EQ(shown.size(), 4u) << out;
    EXPECT_EQ(shown[0].second, 0x0c210000u) << "the first frame's address: " << out;
    EXPECT_EQ(shown[1].second, 118u) << "the header size: " << out;
    EXPECT_EQ(shown[2].second, cpu.reg(0)) << out;
    EXPECT_EQ(shown[3].second, cpu.reg(1)) << out;
    uint32_t sp = cpu.reg(13);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(0x([0-9a-f]+):\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+))")))
        << out;
    EXPECT_EQ(std::stoul(m[1].str(), nullptr, 16), sp);
    for (int i = 0; i < 4; i++) EXPECT_EQ(std::stoul(m[2 + i].str(), nullptr, 16), board.peek32(sp + 4 * i)) << i;

    // The session left no breakpoint behind, and the board runs on.
    EXPECT_FALSE(cpu.has_breakpoint(bp));
    EXPECT_EQ(board.run_for(ms(5)).reason, StopReason::TimeReached);
}

TEST_F(GdbServerTest, DebuggerSeesAndChangesTheBankedRegistersOfEveryMode)
{
    if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed";
    start();
    ScratchDir tmp("kavio-gdb");
    fs::path cmds = tmp / "banked.gdb";
    std::ofstream(cmds) << "target remote 127.0.0.1:" << server->port() << "\n"
                        << "info registers\n"
                        << "p/x $r13_irq\n"
                        << "p/x $r13_und\n"
                        << "p/x $cpsr\n"
                        << "set $r13_und = 0x0c001234\n"
                        << "set $spsr = 0x600000d3\n"
                        << "set $r9_fiq = 0x99\n"
                        << "p/x $r13_und\n"
                        << "p/x $spsr_svc\n"
                        << "detach\n";
    std::string out = run_gdb_script(cmds);
    finish();
    EXPECT_EQ(end, GdbServer::End::Detached) << out;
    Cpu& cpu = board.cpu();
    // info registers lists the whole core.
    for (const char* name : {"cpsr", "spsr", "r8_usr", "r14_usr", "r8_fiq", "spsr_fiq", "r13_irq", "r14_irq",
                             "spsr_irq", "r13_svc", "r13_abt", "spsr_abt", "r13_und", "r14_und", "spsr_und"})
        EXPECT_TRUE(std::regex_search(out, std::regex(std::string("\n") + name + " +0x"))) << name << "\n" << out;
    // The loader's stacks, and SVC mode with IRQ and FIQ masked.
    EXPECT_EQ(hex_field(out, R"(\$1 = 0x([0-9a-f]+))"), loader::kIrqStackTop) << out;
    EXPECT_EQ(hex_field(out, R"(\$2 = 0x([0-9a-f]+))"), loader::kUndStackTop) << out;
    EXPECT_EQ(hex_field(out, R"(\$3 = 0x([0-9a-f]+))"), cpu.cpsr()) << out;
    EXPECT_EQ(cpu.cpsr() & psr::kModeMask, psr::kSvc);
    // What gdb set is on the board, in its bank.
    EXPECT_EQ(hex_field(out, R"(\$4 = 0x([0-9a-f]+))"), 0x0c001234u) << out;
    EXPECT_EQ(hex_field(out, R"(\$5 = 0x([0-9a-f]+))"), 0x600000d3u) << out;
    EXPECT_EQ(cpu.sp_of_mode(psr::kUnd), 0x0c001234u);
    EXPECT_EQ(cpu.spsr(), 0x600000d3u);
    cpu.set_cpsr((cpu.cpsr() & ~psr::kModeMask) | psr::kFiq);
    EXPECT_EQ(cpu.reg(9), 0x99u);
}

// A media set's load.gdb, run by gdb-multiarch, on a board whose SDRAM
// powered up as garbage and holds none of the image or the media: it writes
// the image (its zeroed frame buffer and data included) and every medium and
// enters main, and the player starts as on a board the loader zero-filled.
TEST(GdbLoadScript, StartsThePlayerOnGarbageAsOnAZeroedBoard)
{
    if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed";
    BoardConfig garbage;
    garbage.sdram_garbage = true;
    Board board(garbage), zeroed;
    for (Board* b : {&board, &zeroed}) {
        b->load(firmware_path("kavio.elf"));
        load_media(*b, default_media_dir());
    }
    // Garbage where the image and the media go, so only the script can put them there.
    for (uint32_t a = board.symbol("_image_start"); a < 0x0c520000; a += 4) board.poke32(a, a * 2654435761u);
    GdbServer server(board, "127.0.0.1", 0);
    GdbServer::End end{};
    std::thread serving([&] { end = server.serve(); });
    std::string out = run_capture("cd " + default_media_dir().string() +
                                  " && timeout 60 gdb-multiarch -batch -nx -ex 'target remote 127.0.0.1:" +
                                  std::to_string(server.port()) + "' -ex 'break loading' -x load.gdb -ex detach " +
                                  firmware_path("kavio.elf") + " 2>&1");
    serving.join();
    ASSERT_EQ(end, GdbServer::End::Detached) << out;
    EXPECT_EQ(board.cpu().pc(), board.symbol("loading")) << out;
    EXPECT_TRUE(board.panel().showing());
    EXPECT_TRUE(board.panel().levels() == std::vector<uint8_t>(320 * 240, 0)) << "white before the splash";
    const CodecState& c = board.codec().state();
    EXPECT_FALSE(c.output_gain_6db || c.adc_inverted || c.dac_inverted || c.double_speed);
    board.run_until(seconds(4));
    zeroed.run_until(seconds(4));
    EXPECT_TRUE(board.panel().levels() == zeroed.panel().levels()) << "the main menu";
    EXPECT_EQ(board.console(), zeroed.console());
}

// ---- the command ----

struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0 && ::listen(fd, 1) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
            port = ntohs(sa.sin_port);
    }
    ~Listener() { ::close(fd); }
};

std::string read_text(const fs::path& p)
{
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int exit_status(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

TEST(GdbCommand, PortInUseIsRefused)
{
    Listener busy;
    ASSERT_NE(busy.port, 0);
    ScratchDir tmp("kavio-gdb");
    fs::path err = tmp / "busy.err";
    int raw = std::system((std::string(KAVIO_SIM) + " --gdb " + std::to_string(busy.port) +
                           " --time 0.01 >/dev/null 2>" + err.string())
                              .c_str());
    std::string text = read_text(err);
    EXPECT_EQ(exit_status(raw), 2) << text;
    EXPECT_NE(text.find("in use"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "one clear line: " << text;
}

TEST(GdbCommand, DebuggerAttachesAndTheRunGoesOnAfterDetach)
{
    if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed";
    ScratchDir tmp("kavio-gdb");
    fs::path err = tmp / "sim.err", status = tmp / "status", told = tmp / "port";
    // A host name is as good as its address.
    std::string script =
        start_sim_for_gdb(std::string(KAVIO_SIM) + " --gdb 0 --gdb-bind localhost --time 0.05 -q", err) +
        "echo $port >" + told.string() + "; gdb-multiarch -batch -nx -ex \"target remote 127.0.0.1:$port\" " +
        "-ex 'p/x $pc' -ex detach " + firmware_path("kavio.elf") + " 2>&1; wait $sim; echo $? >" + status.string();
    std::string out = run_capture(script);
    std::string said = read_text(err), code = read_text(status), port = read_text(told);
    EXPECT_EQ(code, "0\n") << said << out;
    ASSERT_GT(port.size(), 1u) << said;
    port.pop_back();
    EXPECT_NE(said.find("waiting for a debugger on localhost:" + port), std::string::npos) << said;
    char main_at[32];
    std::snprintf(main_at, sizeof main_at, "$1 = 0x%x", ElfImage::load(firmware_path("kavio.elf")).symbol("main").value_or(0));
    EXPECT_NE(out.find(main_at), std::string::npos) << "attached at main's entry: " << out;
    EXPECT_NE(out.find("detached"), std::string::npos) << out;
}

// The keypad interrupt under the debugger: the key script's tap reaches the
// board at its virtual time while gdb continues it, the monitor answers,
// and -t ends the debugged run (gdb hears that the program exited) with
// the captures written.
TEST(GdbCommand, KeyScriptTimeLimitAndCapturesWorkUnderTheDebugger)
{
    if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed";
    ScratchDir tmp("kavio-gdb");
    fs::path keys = tmp / "tap.keys", out = keys.parent_path() / "out", err = keys.parent_path() / "sim.err",
             status = keys.parent_path() / "status", cmds = keys.parent_path() / "session.gdb";
    std::ofstream(keys) << "3.5 tap 1   # Music\n+1 shot music.png\n";
    // The port comes first, on gdb's command line.
    std::ofstream(cmds) << "break isr_keypad\n"
                        << "continue\n"
                        << "monitor time\n"
                        << "delete\n"
                        << "continue\n";
    std::string script = start_sim_for_gdb(std::string(KAVIO_SIM) + " --gdb 0 --keys " + keys.string() + " -t 6 --out " +
                                               out.string() + " -q",
                                           err) +
                         "timeout 120 gdb-multiarch -batch -nx -ex 'set architecture arm' -ex \"target remote "
                         "127.0.0.1:$port\" -x " +
                         cmds.string() + " " + firmware_path("kavio.elf") + " 2>&1; wait $sim; echo $? >" +
                         status.string();
    std::string said_gdb = run_capture(script);
    std::string said = read_text(err), code = read_text(status);
    bool shot = fs::is_regular_file(out / "music.png"), console = fs::is_regular_file(out / "console.txt");
    size_t screens = 0;
    for (const auto& e : fs::directory_iterator(out)) screens += e.path().extension() == ".png";

    EXPECT_EQ(code, "0\n") << said << said_gdb;
    EXPECT_NE(said_gdb.find("Breakpoint 1, isr_keypad"), std::string::npos) << said_gdb;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(said_gdb, m, std::regex(R"(virtual time ([0-9.]+) s)"))) << said_gdb;
    double at = std::stod(m[1].str());
    EXPECT_GE(at, 3.5) << "the tap's interrupt, at its virtual time";
    EXPECT_LT(at, 3.6);
    EXPECT_NE(said_gdb.find("kavio-sim: the run reached its end"), std::string::npos) << said_gdb;
    EXPECT_NE(said_gdb.find("exited normally"), std::string::npos) << said_gdb;
    EXPECT_NE(said.find("the run reached its end at 6.000 s"), std::string::npos) << said;
    EXPECT_TRUE(shot && console) << said;
    EXPECT_GE(screens, 3u) << "splash, main menu, Music, each taken as it appeared";
}

// --stop-on under the debugger: the text ends the run, and gdb is told.
TEST(GdbCommand, StopOnTextEndsADebuggedRun)
{
    if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed";
    ScratchDir tmp("kavio-gdb");
    fs::path err = tmp / "sim.err", status = err.parent_path() / "status";
    std::string script = start_sim_for_gdb(std::string(KAVIO_SIM) + " --gdb 0 --stop-on Kavio -t 10 -q", err) +
                         "timeout 60 gdb-multiarch -batch -nx -ex \"target remote 127.0.0.1:$port\" -ex continue " +
                         firmware_path("kavio.elf") + " 2>&1; wait $sim; echo $? >" + status.string();
    std::string said_gdb = run_capture(script);
    std::string said = read_text(err), code = read_text(status);
    EXPECT_EQ(code, "0\n") << said << said_gdb;
    EXPECT_NE(said_gdb.find("the console showed \"Kavio\""), std::string::npos) << said_gdb;
    EXPECT_NE(said_gdb.find("exited normally"), std::string::npos) << said_gdb;
}

// Without -t a debugged run lasts until the debugger ends it, as a board
// does: a tap after the 5 s of a plain run still reaches the breakpoint,
// and gdb's kill ends the run.
TEST(GdbCommand, WithoutATimeTheDebuggedRunLastsUntilTheDebuggerEndsIt)
{
    if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed";
    ScratchDir tmp("kavio-gdb");
    fs::path keys = tmp / "late.keys", err = keys.parent_path() / "sim.err", status = keys.parent_path() / "status";
    std::ofstream(keys) << "8 tap 1\n";
    std::string script = start_sim_for_gdb(std::string(KAVIO_SIM) + " --gdb 0 --keys " + keys.string() + " -q", err) +
                         "timeout 120 gdb-multiarch -batch -nx -ex \"target remote 127.0.0.1:$port\" -ex 'break "
                         "isr_keypad' -ex continue -ex 'monitor time' -ex kill " +
                         firmware_path("kavio.elf") + " 2>&1; wait $sim; echo $? >" + status.string();
    std::string said_gdb = run_capture(script);
    std::string said = read_text(err), code = read_text(status);
    EXPECT_EQ(code, "0\n") << said << said_gdb;
    EXPECT_NE(said_gdb.find("Breakpoint 1, isr_keypad"), std::string::npos) << said_gdb;
    EXPECT_NE(said_gdb.find("virtual time 8.0"), std::string::npos) << said_gdb;
    EXPECT_NE(said.find("the debugger killed the program at 8.0"), std::string::npos) << said;
}

}  // namespace
}  // namespace kavio::test
