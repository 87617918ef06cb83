/*
 * Keeps the samples the codec played, lays them out as stereo frames for a WAV file, and gives the
 * level at the codec's input from a tone or a file. A recorded batch goes two ways: to a listener,
 * which gets only samples later than the last one marked as told, and to a bounded log that raw(),
 * frames() and write_wav() read. Saved state holds the log's length, not its contents, so loading
 * can only shorten the log. frames() yields nothing until a frame period is set. The input side
 * keeps no play position: a level follows from the time asked for.
 */
#include "audio.h"
#include "core/state_io.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <stdexcept>

namespace kavio {

namespace {
struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using Sndfile = std::unique_ptr<SNDFILE, SndfileCloser>;
}  // namespace

void AudioOut::record(std::span<const Sample> s)
{
    if (s.empty()) return;
    // A run taken back and done again (reverse execution) plays again what
    // the listener has had: it hears the run as far as it went, once. The
    // samples come in time order, so those it has not had are the last.
    size_t fresh = 0;
    if (told_any_)
        while (fresh < s.size() && s[fresh].time <= told_) fresh++;
    if (fresh < s.size()) {
        // The mark moves even with no listener set, so one attached later is not handed old
        // samples when a run is repeated.
        told_any_ = true;
        told_ = s.back().time;
        if (listener_) listener_(s.subspan(fresh));
    }
    if (!keep_) return;
    // With room for 10 and a batch of 16, 10 are stored and 6 counted in dropped_. The inner min
    // keeps the subtraction from wrapping.
    size_t room = kLimit - std::min(samples_.size(), kLimit), kept = std::min(room, s.size());
    samples_.insert(samples_.end(), s.begin(), s.begin() + std::ptrdiff_t(kept));
    dropped_ += s.size() - kept;
}

void AudioOut::clear()
{
    samples_.clear();
    dropped_ = 0;
}

std::vector<int16_t> AudioOut::raw(int channel) const
{
    std::vector<int16_t> v;
    for (const auto& s : samples_)
        if (s.channel == channel) v.push_back(s.raw);
    return v;
}

std::vector<int16_t> AudioOut::frames(bool played) const
{
    if (samples_.empty() || frame_period_ == 0) return {};
    Picos first = samples_.front().frame_start;
    // Half a period is added so that a start slightly off the grid goes to the nearest frame: with
    // a period of 100, offsets 98 and 103 both give frame 1.
    auto frame_of = [&](const Sample& s) { return (s.frame_start - first + frame_period_ / 2) / frame_period_; };
    size_t frames = size_t(frame_of(samples_.back())) + 1;
    std::vector<int16_t> pcm(2 * frames, 0);
    for (const auto& s : samples_) pcm[2 * size_t(frame_of(s)) + s.channel] = played ? s.played : s.raw;
    return pcm;
}

void AudioOut::write_wav(const std::string& path) const
{
    std::vector<int16_t> pcm = frames();
    if (pcm.empty()) throw std::runtime_error("cannot write WAV file " + path + ": the codec has played nothing");
    size_t frames = pcm.size() / 2;

    SF_INFO info{};
    // A period of 64,000,000 ps gives 15625 frames per second.
    info.samplerate = int(std::lround(double(kPicosPerSecond) / double(frame_period_)));
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    Sndfile f(sf_open(path.c_str(), SFM_WRITE, &info));
    if (!f) throw std::runtime_error("cannot write WAV file " + path + ": " + sf_strerror(nullptr));
    if (sf_writef_short(f.get(), pcm.data(), sf_count_t(frames)) != sf_count_t(frames))
        throw std::runtime_error("cannot write WAV file " + path + ": " + sf_strerror(f.get()));
}

void AudioIn::set_tone(double left_hz, double right_hz, int amplitude)
{
    // An empty frames_ is what makes sample() choose the tone.
    frames_.clear();
    left_hz_ = left_hz;
    right_hz_ = right_hz;
    amplitude_ = amplitude;
}

void AudioIn::load_file(const std::string& path)
{
    SF_INFO info{};
    Sndfile f(sf_open(path.c_str(), SFM_READ, &info));
    if (!f) throw std::runtime_error("cannot read audio source file " + path + ": " + sf_strerror(nullptr));
    if (info.frames <= 0 || info.channels <= 0 || info.samplerate <= 0)
        throw std::runtime_error("cannot read audio source file " + path + ": it holds no audio frames");
    std::vector<int16_t> all(size_t(info.frames) * size_t(info.channels));
    sf_count_t got = sf_readf_short(f.get(), all.data(), info.frames);
    if (got <= 0) throw std::runtime_error("cannot read audio source file " + path + ": " + sf_strerror(f.get()));
    // Sized by the frames actually read, which may be fewer than the header promised.
    std::vector<int16_t> stereo(size_t(got) * 2);
    for (size_t i = 0; i < size_t(got); i++) {
        const int16_t* fr = &all[i * size_t(info.channels)];
        stereo[2 * i] = fr[0];
        stereo[2 * i + 1] = info.channels > 1 ? fr[1] : fr[0];
    }
    // Replaced only after the checks have passed, so a failed load leaves the earlier source
    // playing.
    frames_ = std::move(stereo);
    rate_ = uint64_t(info.samplerate);
}

int16_t AudioIn::sample(Picos t, int channel) const
{
    if (!frames_.empty()) {
        size_t n = frames_.size() / 2;
        // Whole seconds and the rest apart, so that the product cannot overflow.
        uint64_t frame = (t / kPicosPerSecond) * rate_ + (t % kPicosPerSecond) * rate_ / kPicosPerSecond;
        // At 8000 frames per second, 1.5 s is frame 12000; a file of 10000 frames has wrapped
        // round to its frame 2000.
        return frames_[2 * size_t(frame % n) + size_t(channel & 1)];
    }
    double hz = channel ? right_hz_ : left_hz_;
    return int16_t(std::lround(amplitude_ * std::sin(2 * std::numbers::pi * hz * to_seconds(t))));
}

void AudioOut::save(StateWriter& w) const
{
    // load() must read these fields in the same order and widths.
    w.put(uint64_t(samples_.size()));
    w.put(uint64_t(dropped_));
    w.put(frame_period_);
}

void AudioOut::load(StateReader& r)
{
    if (size_t n = size_t(r.get<uint64_t>()); n < samples_.size()) samples_.resize(n);
    dropped_ = size_t(r.get<uint64_t>());
    r.get(frame_period_);
}

}  // namespace kavio
