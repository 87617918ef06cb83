/*
 * Turns audio files into the board's fixed-length stereo songs, and songs into bytes and back.
 * Both convert_song overloads open a libsndfile handle, one on a path and the other through
 * callbacks over bytes in memory, and give it to convert_opened. That moves to the wanted start,
 * mixes every frame down to two channels, resamples to kSongRate, and fills a zeroed song through
 * to_int16. The fades come last, because ramp counts in frames of the finished song. Unusable
 * input ends in a std::runtime_error that begins with the input's name.
 */
#include "song.h"

#include "files.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <samplerate.h>
#include <sndfile.h>

namespace kavio::media {

namespace {

// Lets unique_ptr close the handle on every way out, including the exceptions convert_opened
// throws.
struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};

// Where one input channel goes: its weight in the left and right outputs.
struct Route {
    float left;
    float right;
};

// The square root of one half: a channel sent to both sides at this weight puts half its power in
// each, as 0.7071 squared is 0.5.
constexpr float kHalfPower = 0.70710678f;

// Gives the weights before any scaling; routes() brings the sums down when there are more than two
// channels.
Route route_for(int position)
{
    switch (position) {
    case SF_CHANNEL_MAP_LEFT:
    case SF_CHANNEL_MAP_FRONT_LEFT:
    case SF_CHANNEL_MAP_REAR_LEFT:
    case SF_CHANNEL_MAP_SIDE_LEFT:
    case SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER:
    case SF_CHANNEL_MAP_TOP_FRONT_LEFT:
    case SF_CHANNEL_MAP_TOP_REAR_LEFT:
        return {1.0f, 0.0f};
    case SF_CHANNEL_MAP_RIGHT:
    case SF_CHANNEL_MAP_FRONT_RIGHT:
    case SF_CHANNEL_MAP_REAR_RIGHT:
    case SF_CHANNEL_MAP_SIDE_RIGHT:
    case SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER:
    case SF_CHANNEL_MAP_TOP_FRONT_RIGHT:
    case SF_CHANNEL_MAP_TOP_REAR_RIGHT:
        return {0.0f, 1.0f};
    // The low-frequency channel is dropped. With zero weights it also adds nothing to the sums in
    // routes(), so it does not make the other channels quieter.
    case SF_CHANNEL_MAP_LFE:
        return {0.0f, 0.0f};
    default:  // centre, mono and anything without a side
        return {kHalfPower, kHalfPower};
    }
}

// Routes for every input channel. Files without a channel map have their
// first two channels taken as left and right and the rest spread over both.
std::vector<Route> routes(SNDFILE* snd, int channels)
{
    // Mono is copied to both sides at full weight and keeps its level; through route_for it would
    // come out at 0.7071.
    if (channels == 1) return {{1.0f, 1.0f}};
    // At least two channels from here on, since convert_opened refuses fewer than one; r[0] and
    // r[1] below rely on it.
    std::vector<Route> r(channels, {kHalfPower, kHalfPower});
    std::vector<int> map(channels);
    if (sf_command(snd, SFC_GET_CHANNEL_MAP_INFO, map.data(), int(sizeof(int) * channels)) == SF_TRUE) {
        for (int c = 0; c < channels; ++c) r[c] = route_for(map[c]);
    } else {
        r[0] = {1.0f, 0.0f};
        r[1] = {0.0f, 1.0f};
    }
    if (channels > 2) {
        // Scale each side so that a full-scale signal in every channel stays
        // full scale after the mix.
        float sl = 0, sr = 0;
        for (const Route& x : r) {
            sl += x.left;
            sr += x.right;
        }
        // For front left and right, centre, LFE, rear left and right, the left sum is 1 + 0.7071 +
        // 1 = 2.7071, so front left ends at 0.369 and centre at 0.261. A side that no channel
        // feeds has sum 0 and must not be divided.
        for (Route& x : r) {
            if (sl > 0) x.left /= sl;
            if (sr > 0) x.right /= sr;
        }
    }
    return r;
}

std::string seconds(double s)
{
    char b[32];
    std::snprintf(b, sizeof b, "%.3f s", s);
    return b;
}

// A raised-cosine ramp over `frames` frames of the song starting at `first`,
// rising (fade in) or falling (fade out).
void ramp(SongSamples& song, size_t first, size_t frames, bool rising)
{
    for (size_t f = 0; f < frames && first + f < kSongFrames; ++f) {
        // Sampling at the middle of each frame makes fade in and fade out mirror images. Four
        // rising frames get x = 0.125, 0.375, 0.625, 0.875 and gains of about 0.04, 0.31, 0.69,
        // 0.96.
        double x = (double(f) + 0.5) / double(frames);
        double g = 0.5 - 0.5 * std::cos(M_PI * (rising ? x : 1.0 - x));
        for (size_t c = 0; c < 2; ++c) {
            int16_t& v = song[2 * (first + f) + c];
            // The gain stays between 0 and 1, so the product cannot leave the 16-bit range.
            v = int16_t(std::lround(v * g));
        }
    }
}

// Converts an opened audio file as convert_song describes.
SongSamples convert_opened(SNDFILE* snd, const SF_INFO& info, const std::string& what, const SongOptions& opt,
                           SongFit* fit_out)
{
    if (info.channels < 1 || info.samplerate < 1)
        throw std::runtime_error(what + ": audio file without channels or sample rate");
    const int ch = info.channels;
    // Output rate over input rate, as libsamplerate wants it: 44100 Hz gives about 0.354.
    const double ratio = double(kSongRate) / info.samplerate;
    if (!src_is_valid_ratio(ratio))
        throw std::runtime_error(what + ": sample rate " + std::to_string(info.samplerate) + " Hz is not supported");
    // NaN compares false with everything, so it needs the finite test; llround below has no
    // meaningful result for NaN or infinity.
    if (!std::isfinite(opt.start_seconds) || opt.start_seconds < 0)
        throw std::runtime_error(what + ": the start must be 0 s or later");
    // A count of zero or one near the type's maximum is taken as no length at all; the end is then
    // found only by reading.
    const bool length_known = info.frames > 0 && info.frames < std::numeric_limits<sf_count_t>::max() / 2;
    const double source_seconds = length_known ? double(info.frames) / info.samplerate : 0;
    const sf_count_t start = sf_count_t(std::llround(opt.start_seconds * info.samplerate));
    if (start > 0) {
        if (length_known && start >= info.frames)
            throw std::runtime_error(what + ": the song is " + seconds(source_seconds) + " long; a start at " +
                                     seconds(opt.start_seconds) + " is past its end");
        if (sf_seek(snd, start, SEEK_SET) != start) {
            // Streams that cannot seek are read up to the start.
            std::vector<float> skip(size_t(4096) * ch);
            for (sf_count_t left = start; left > 0;) {
                sf_count_t n = sf_readf_float(snd, skip.data(), std::min<sf_count_t>(4096, left));
                if (n <= 0)
                    throw std::runtime_error(what + ": a start at " + seconds(opt.start_seconds) +
                                             " is past the end of the song");
                left -= n;
            }
        }
    }

    // Only the start of a long file is used; read a little past it so that
    // the resampler's filter sees real signal at the cut.
    const sf_count_t wanted = sf_count_t(std::ceil(kSongFrames / ratio)) + info.samplerate / 10 + 64;
    const std::vector<Route> route = routes(snd, ch);
    std::vector<float> stereo;
    std::vector<float> buf(size_t(4096) * ch);
    sf_count_t got = 0;
    while (got < wanted) {
        sf_count_t n = sf_readf_float(snd, buf.data(), std::min<sf_count_t>(4096, wanted - got));
        if (n <= 0) break;
        for (sf_count_t f = 0; f < n; ++f) {
            float l = 0, r = 0;
            for (int c = 0; c < ch; ++c) {
                l += route[c].left * buf[f * ch + c];
                r += route[c].right * buf[f * ch + c];
            }
            // Floating-point files can hold NaN or infinity, which no
            // conversion can make a sound of.
            if (!std::isfinite(l) || !std::isfinite(r))
                throw std::runtime_error(what + ": damaged audio data: frame " + std::to_string(got + f) +
                                         " holds a sample that is not a finite number");
            stereo.push_back(l);
            stereo.push_back(r);
        }
        got += n;
    }
    // A read that returns nothing may mean the end or a decoding fault; only the handle's error
    // state tells them apart.
    if (sf_error(snd) != SF_ERR_NO_ERROR)
        throw std::runtime_error(what + ": damaged audio data: " + sf_strerror(snd));
    if (got == 0) throw std::runtime_error(what + ": contains no audio (0 frames)");

    std::vector<float> out;
    if (info.samplerate == kSongRate) {
        out = std::move(stereo);
    } else {
        // Room for the expected frames plus 16 spare, times two channels. The size is trimmed
        // afterwards to what was really produced, because the cut test reads it.
        out.resize(size_t(std::ceil(got * ratio) + 16) * 2);
        SRC_DATA d{};
        d.data_in = stereo.data();
        d.input_frames = long(got);
        d.data_out = out.data();
        d.output_frames = long(out.size() / 2);
        d.src_ratio = ratio;
        if (int err = src_simple(&d, SRC_SINC_BEST_QUALITY, 2))
            throw std::runtime_error(what + ": resampling failed: " + src_strerror(err));
        out.resize(size_t(d.output_frames_gen) * 2);
    }

    // Starting from zeros is what pads a short file with silence.
    SongSamples song(kSongSamples, 0);
    const size_t n = std::min(out.size(), kSongSamples);
    for (size_t i = 0; i < n; ++i) song[i] = to_int16(out[i]);

    // The file goes on after the song's end when more was read than fits, or
    // when it says it is longer.
    const double song_seconds = double(kSongFrames) / kSongRate;
    // Without a known length this covers only what was read, so the reported cut is then a lower
    // bound.
    const double after_start = length_known ? double(info.frames - start) / info.samplerate : double(got) / info.samplerate;
    // One output frame (64 microseconds) of tolerance keeps a file that is just the song's length
    // from being faded for a rounding difference.
    const bool cut = length_known ? after_start > song_seconds + 1.0 / kSongRate : out.size() > kSongSamples;
    // 0.5 s is 7812 whole frames, so the fade out starts at frame 80188; the fade in below is 156
    // frames.
    if (cut) ramp(song, kSongFrames - size_t(kFadeOutSeconds * kSongRate), size_t(kFadeOutSeconds * kSongRate), false);
    if (start > 0) ramp(song, 0, size_t(kFadeInSeconds * kSongRate), true);
    if (fit_out) {
        SongFit& f = *fit_out;
        f.source_seconds = source_seconds;
        f.start_seconds = opt.start_seconds;
        // A 60 s file from 0 s gives used 5.632, cut 54.368, padded 0; a 3 s file gives used 3,
        // cut 0, padded 2.632.
        f.used_seconds = std::min(after_start, song_seconds);
        f.cut_seconds = cut ? std::max(0.0, after_start - song_seconds) : 0;
        f.padded_seconds = std::max(0.0, song_seconds - f.used_seconds);
    }
    return song;
}

// An audio file in memory as libsndfile's virtual I/O sees it.
struct MemoryFile {
    // Only a view: the caller's bytes must stay alive until the handle is closed.
    std::span<const uint8_t> bytes;
    sf_count_t pos = 0;

    sf_count_t seek(sf_count_t offset, int whence)
    {
        const sf_count_t size = sf_count_t(bytes.size());
        const sf_count_t base = whence == SEEK_CUR ? pos : whence == SEEK_END ? size : 0;
        // Refuses positions before the start and sums that would overflow, tested without doing
        // the addition. Positions past the end are accepted; read() then returns 0.
        if (offset < -base || offset > std::numeric_limits<sf_count_t>::max() - base) return -1;
        pos = base + offset;
        return pos;
    }
    sf_count_t read(void* dst, sf_count_t count)
    {
        const sf_count_t size = sf_count_t(bytes.size());
        if (count <= 0 || pos >= size) return 0;
        const sf_count_t n = std::min(count, size - pos);
        std::memcpy(dst, bytes.data() + pos, size_t(n));
        pos += n;
        return n;
    }
};

}  // namespace

std::string SongFit::describe() const
{
    std::string s = source_seconds > 0 ? seconds(source_seconds) + " long" : "of unknown length";
    s += "; the board plays " + seconds(start_seconds) + " to " + seconds(start_seconds + used_seconds);
    if (cut_seconds > 0)
        s += ": the " + seconds(cut_seconds) + " after " + seconds(start_seconds + used_seconds) +
             " are cut, the song fades out over its last " + seconds(kFadeOutSeconds);
    if (start_seconds > 0) s += (cut_seconds > 0 ? ", and " : ": ") + std::string("it fades in over ") + seconds(kFadeInSeconds);
    // The threshold hides the tiny remainder that floating-point subtraction can leave.
    if (padded_seconds > 1e-6) s += ", then " + seconds(padded_seconds) + " of silence to fill the 5.632 s";
    return s;
}

int16_t to_int16(double x)
{
    // clamp would let NaN through, and converting NaN to an integer is undefined.
    if (std::isnan(x)) return 0;
    // 1.0 becomes 32767 and -1.0 becomes -32767. Clamping has to precede the cast, as an
    // out-of-range double has no defined int16_t value.
    double s = std::nearbyint(x * 32767.0);
    return int16_t(std::clamp(s, -32768.0, 32767.0));
}

std::vector<uint8_t> encode_song(const SongSamples& samples)
{
    // A std::logic_error, so handlers for the runtime_error of bad input do not catch it.
    if (samples.size() != kSongSamples) throw std::logic_error("a song has exactly 88000 stereo frames");
    std::vector<uint8_t> out(kSongBytes);
    for (size_t i = 0; i < samples.size(); ++i) {
        // Going through unsigned and shifting fixes the byte order on any host: -2 is 0xFFFE and
        // is stored as FE FF.
        uint16_t u = uint16_t(samples[i]);
        out[2 * i] = uint8_t(u);
        out[2 * i + 1] = uint8_t(u >> 8);
    }
    return out;
}

SongSamples decode_song(std::span<const uint8_t> bytes, const std::string& what)
{
    if (bytes.size() != kSongBytes)
        throw std::runtime_error(what + ": " + std::to_string(bytes.size()) + " bytes; a song is " +
                                 std::to_string(kSongBytes) + " bytes");
    SongSamples s(kSongSamples);
    // FE FF gives 65534 as an int, which the cast wraps to -2, undoing encode_song.
    for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return s;
}

SongSamples convert_song(const std::filesystem::path& file, const SongOptions& opt, SongFit* fit)
{
    const std::string what = file.string();
    // An hour of uncompressed CD audio; a song is cut to 5.632 s anyway.
    constexpr uint64_t kAudioFileCap = uint64_t(1) << 30;
    check_input_file(file, kAudioFileCap, "an audio file");

    SF_INFO info{};
    std::unique_ptr<SNDFILE, SndfileCloser> snd(sf_open(file.c_str(), SFM_READ, &info));
    // With no handle to ask, a null argument fetches the error of the failed open.
    if (!snd) throw std::runtime_error(what + ": not a readable audio file: " + sf_strerror(nullptr));
    return convert_opened(snd.get(), info, what, opt, fit);
}

SongSamples convert_song(std::span<const uint8_t> file, const std::string& what, const SongOptions& opt, SongFit* fit)
{
    // Declared before snd so that it is destroyed after it: the callbacks hold a pointer to it for
    // as long as the handle is open.
    MemoryFile mem{file};
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void* p) { return sf_count_t(static_cast<MemoryFile*>(p)->bytes.size()); };
    io.seek = [](sf_count_t offset, int whence, void* p) { return static_cast<MemoryFile*>(p)->seek(offset, whence); };
    io.read = [](void* dst, sf_count_t count, void* p) { return static_cast<MemoryFile*>(p)->read(dst, count); };
    io.write = [](const void*, sf_count_t, void*) { return sf_count_t(0); };
    io.tell = [](void* p) { return static_cast<MemoryFile*>(p)->pos; };
    SF_INFO info{};
    std::unique_ptr<SNDFILE, SndfileCloser> snd(sf_open_virtual(&io, SFM_READ, &info, &mem));
    if (!snd) throw std::runtime_error(what + ": not a readable audio file: " + sf_strerror(nullptr));
    return convert_opened(snd.get(), info, what, opt, fit);
}

}  // namespace kavio::media
