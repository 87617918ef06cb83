// A video with sound of the run (--video FILE): H.264 pictures of the panel
// and the codec's audio in AAC, in the container the file's name asks for
// (.mp4, .mov, .mkv), through FFmpeg's libraries. A picture is a frame at the
// virtual time the panel first showed it and lasts until the next change, the
// last until the run's end. The sound is the frames of audio.wav on the same
// time line (second N is second N of the run), resampled to 48 kHz; a run in
// which the codec played nothing has a silent track as long as the run.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "captures.h"
#include "film.h"
#include "files.h"

struct AVFormatContext;
struct AVCodecContext;
struct AVStream;
struct AVFrame;
struct AVPacket;
struct AVAudioFifo;
struct SwrContext;
struct AVIOContext;

namespace kavio {

class VideoWriter : public FilmWriter {
public:
    static constexpr int kAudioRate = 48000;

    // Starts the file: InputError when its name gives no container that holds
    // H.264 and AAC, IoError when it cannot be created. The film's time 0 is
    // `origin` of virtual time (its first picture's time): the sound before
    // it is left out.
    VideoWriter(std::filesystem::path file, const AudioOut& out, Picos origin = 0);
    ~VideoWriter() override;

    void picture(Picos t, const LcdPanel::Picture& p) override;
    void sample(const AudioOut::Sample& s) override;
    void finish(Picos end) override;
    const std::string& name() const override { return name_; }

private:
    void open(std::filesystem::path file);
    void release();
    bool ok(int av_status, const char* what);
    void encode_video(AVFrame* frame);
    void put_video(AVPacket* pkt, int64_t duration);
    void encode_audio(AVFrame* frame);
    void audio_frames(const int16_t* lr, uint64_t n);   // nullptr: silence
    void resample(const int16_t* lr, int n);
    void drain_fifo(bool all);
    static int write_cb(void* self, uint8_t* buf, int len);
    static int64_t seek_cb(void* self, int64_t offset, int whence);

    std::string name_;
    std::unique_ptr<NewFile> file_;
    uint64_t pos_ = 0;
    AVFormatContext* fmt_ = nullptr;
    AVIOContext* io_ = nullptr;
    AVCodecContext* venc_ = nullptr;
    AVCodecContext* aenc_ = nullptr;
    AVStream* vst_ = nullptr;
    AVStream* ast_ = nullptr;
    AVFrame* vframe_ = nullptr;
    AVFrame* aframe_ = nullptr;
    AVPacket* pkt_ = nullptr;
    AVPacket* held_ = nullptr;   // the last picture's packet: its duration is known at the next
    bool have_held_ = false;
    SwrContext* swr_ = nullptr;
    AVAudioFifo* fifo_ = nullptr;
    int64_t audio_pts_ = 0;
    AudioFrames timeline_;
    std::vector<int16_t> pending_;   // frames at the codec's rate, to resample
    bool started_ = false, header_ = false;
    Picos start_ = 0;
    int64_t last_pts_ = -1;
    std::vector<uint8_t> last_level_;
    std::array<uint8_t, 16> last_grey_{};
};

}  // namespace kavio
