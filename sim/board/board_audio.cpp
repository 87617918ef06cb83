// The board's audio path: the IIS interface and its BDMA0 channel on the
// chip, the UDA1341TS on the IIS pins (PC0-PC3: IISLRCK, IISDO, IISDI,
// IISCLK; PE8: CODECLK) and the L3 pins, and the analogue ends.
#include "board.h"

namespace kavio {

namespace {
constexpr uint32_t kIisBase = 0x01d18000, kIisSize = 0x14;
constexpr uint32_t kBdmaBase = 0x01f80000, kBdmaSize = 0x40;   // BDMA0 and BDMA1
constexpr uint32_t kClkconIis = 1u << 14;
constexpr uint32_t kClkconBdma = 1u << 7;
constexpr unsigned kPcIisFunction = 3;    // PCONC field of PC0-PC3
constexpr unsigned kPe8Codeclk = 2;       // PCONE field of PE8
}  // namespace

void Board::wire_audio()
{
    bdma0_ = std::make_unique<Bdma>(ctx_, "BDMA0", bus_, intc_->line(intc::kBdma0));
    iis_ = std::make_unique<Iis>(ctx_, bdma0_->request_line(bdma::kSourceIis));
    codec_ = std::make_unique<Uda1341>(ctx_, *ports_);
    audio_out_ = std::make_unique<AudioOut>();
    audio_in_ = std::make_unique<AudioIn>();
    bus_.attach_io(kIisBase, kIisSize, *iis_);
    bus_.attach_io(kBdmaBase, kBdmaSize, *bdma0_);

    iis_->set_clock_gate(clkpow_->gate(kClkconIis));
    bdma0_->set_clock_gate(clkpow_->gate(kClkconBdma));

    // The codec hears the interface only through pins set to their IIS functions.
    iis_->on_link([this](const std::optional<Iis::Link>& link) {
        if (!link) {
            codec_->clear_clocks();
            return;
        }
        iis_pins_routed_ = true;
        for (int pin = 0; pin < 4; pin++)
            if (ports_->function(Port::C, pin) != kPcIisFunction) iis_pins_routed_ = false;
        if (ports_->function(Port::E, 8) != kPe8Codeclk) iis_pins_routed_ = false;
        if (!iis_pins_routed_) {
            diag_.guest_error("board", "the IIS interface started with PC0-PC3 or PE8 not set to their IIS functions: "
                                       "the codec receives nothing");
            codec_->clear_clocks();
            return;
        }
        codec_->set_clocks(link->frame_rate, link->codec_clock_hz, link->msb_justified, link->slot_bits);
        audio_out_->set_frame_period(link->frame_period);
    });
    iis_->on_transmit([this](const Iis::Sent* sent, size_t n) {
        if (!iis_pins_routed_) return;
        AudioOut::Sample played[64];
        for (size_t i = 0; i < n;) {
            size_t k = 0;
            for (; k < std::size(played) && i < n; k++, i++) {
                const Iis::Sent& s = sent[i];
                played[k] = AudioOut::Sample{s.slot.time, s.slot.frame_start, s.value, codec_->play(s.value),
                                             uint8_t(s.slot.channel)};
            }
            audio_out_->record(std::span<const AudioOut::Sample>(played, k));
        }
    });
    iis_->on_receive([this](const Iis::Slot& s) -> int16_t {
        if (!iis_pins_routed_) return 0;
        return codec_->capture(audio_in_->sample(s.frame_start, s.channel));
    });
    codec_->on_change([this] { iis_->deliver(); });
}

void Board::reset_audio()
{
    bdma0_->reset();
    iis_->reset();
    codec_->reset();
    audio_out_->clear();
    iis_pins_routed_ = false;
}

}  // namespace kavio
