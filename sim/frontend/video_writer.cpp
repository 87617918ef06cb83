/*
 * Encodes the panel's pictures and the board's sound as they arrive and muxes both into one file
 * through libavformat. picture() drops repeats, turns grey levels into luma and feeds the H.264
 * encoder, whose newest packet is held back until its duration is known. sample() goes through the
 * time line into pending_, then the resampler, the FIFO and the AAC encoder. The first failure
 * stays in error_, after which picture() and sample() do nothing; finish() empties the stages in
 * order and commits the file, or discards it and throws.
 */
#include "video_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cctype>

namespace kavio {

namespace {
constexpr int kWidth = LcdPanel::kWidth, kHeight = LcdPanel::kHeight;
constexpr AVRational kVideoBase{1, 1000};   // picture times in milliseconds
constexpr int kChunk = 4096;                  // audio frames resampled at a time

std::string av_text(int err)
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}
}  // namespace

// libavformat hands its bytes over here, to go at pos_. An IoError is not let through the C
// library's frames: it is kept in error_ and told as EIO, and later calls fail at once.
int VideoWriter::write_cb(void* opaque, uint8_t* buf, int len)
{
    auto* self = static_cast<VideoWriter*>(opaque);
    if (self->error_) return AVERROR(EIO);
    try {
        // The muxer goes back to complete headers: bytes before the end are
        // overwritten, the rest appended.
        uint64_t size = self->file_->size();
        if (self->pos_ > size) return AVERROR(EINVAL);
        // With a file of 1000 bytes, pos_ 900 and len 300, over is 100: 100 bytes are overwritten,
        // 200 appended and pos_ becomes 1200.
        size_t over = size_t(std::min<uint64_t>(uint64_t(len), size - self->pos_));
        if (over) self->file_->write_at(self->pos_, buf, over);
        if (size_t(len) > over) self->file_->write(buf + over, size_t(len) - over);
        self->pos_ += uint64_t(len);
    } catch (const IoError& e) {
        self->error_ = e.what();
        return AVERROR(EIO);
    }
    return len;
}

int64_t VideoWriter::seek_cb(void* opaque, int64_t offset, int whence)
{
    auto* self = static_cast<VideoWriter*>(opaque);
    const int64_t size = int64_t(self->file_->size());
    int64_t to;
    // AVSEEK_FORCE is a flag added to whence, so it is masked off first. AVSEEK_SIZE asks for the
    // size and must not move pos_.
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return size;
    case SEEK_SET: to = offset; break;
    case SEEK_CUR: to = int64_t(self->pos_) + offset; break;
    case SEEK_END: to = size + offset; break;
    default: return AVERROR(EINVAL);
    }
    if (to < 0 || to > size) return AVERROR(EINVAL);
    self->pos_ = uint64_t(to);
    return to;
}

// FFmpeg's errors are negative. Only the first failure is kept, so a disk error noted by write_cb
// is not replaced by the plain EIO the muxer then returns.
bool VideoWriter::ok(int status, const char* what)
{
    if (status >= 0) return true;
    if (!error_) error_ = name_ + ": " + what + ": " + av_text(status);
    return false;
}

VideoWriter::VideoWriter(std::filesystem::path file, const AudioOut& out, Picos origin)
    : name_(file.string()),
      timeline_(out, [this](int16_t l, int16_t r) {
          const int16_t lr[2] = {l, r};
          audio_frames(lr, 1);
      },
      [this](uint64_t n) { audio_frames(nullptr, n); }, origin)
{
    // A constructor that throws gets no destructor call, so what open() had allocated is freed
    // here.
    try {
        open(std::move(file));
    } catch (...) {
        release();
        throw;
    }
}

void VideoWriter::open(std::filesystem::path file)
{
    auto fail = [&](const std::string& why) -> void {
        throw std::runtime_error(name_ + ": " + why);
    };
    av_log_set_level(AV_LOG_ERROR);   // the libraries' own reports are not for the user
    // The containers the film is made for; FFmpeg would guess others from a
    // name too (an H.264 stream in a .wmv) that players do not expect.
    std::string ext = file.extension().string();
    // The unsigned char keeps std::tolower defined for bytes above 127.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (ext != ".mp4" && ext != ".mov" && ext != ".mkv")
        throw InputError(name_ + ": not a name for a video with sound: end it in .mp4, .mov or .mkv");
    avformat_alloc_output_context2(&fmt_, nullptr, nullptr, name_.c_str());
    if (!fmt_ || avformat_query_codec(fmt_->oformat, AV_CODEC_ID_H264, FF_COMPLIANCE_NORMAL) != 1 ||
        avformat_query_codec(fmt_->oformat, AV_CODEC_ID_AAC, FF_COMPLIANCE_NORMAL) != 1)
        throw InputError(name_ + ": not a name for a video with sound: end it in .mp4, .mov or .mkv");
    const AVCodec* vc = avcodec_find_encoder(AV_CODEC_ID_H264);
    const AVCodec* ac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!vc || !ac) fail("this FFmpeg has no H.264 or no AAC encoder");
    // Containers with this flag keep the codec parameters once in their own header. The encoders
    // must be told before avcodec_open2.
    const bool global_header = fmt_->oformat->flags & AVFMT_GLOBALHEADER;

    vst_ = avformat_new_stream(fmt_, nullptr);
    venc_ = avcodec_alloc_context3(vc);
    if (!vst_ || !venc_) fail("out of memory");
    venc_->width = kWidth;
    venc_->height = kHeight;
    venc_->pix_fmt = AV_PIX_FMT_YUV420P;
    venc_->time_base = kVideoBase;
    venc_->framerate = AVRational{int(seconds(1) / FilmWriter::kLook), 1};
    venc_->color_range = AVCOL_RANGE_MPEG;
    // No reordered frames: packets come in picture order, so each one's
    // duration is known when the next arrives.
    venc_->max_b_frames = 0;
    // Unchanged pictures are not encoded, so this distance between key pictures counts changes of
    // the panel, not time.
    venc_->gop_size = 250;
    venc_->thread_count = 1;
    if (global_header) venc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // Options of libx264; the results are not checked, so an H.264 encoder without them goes on
    // with its own settings.
    av_opt_set(venc_->priv_data, "preset", "veryfast", 0);
    av_opt_set(venc_->priv_data, "crf", "18", 0);
    if (avcodec_open2(venc_, vc, nullptr) < 0) fail("the H.264 encoder does not start");
    avcodec_parameters_from_context(vst_->codecpar, venc_);
    // Only a wish: avformat_write_header may choose another time base, so packets are rescaled to
    // the stream's before they are written.
    vst_->time_base = kVideoBase;

    ast_ = avformat_new_stream(fmt_, nullptr);
    aenc_ = avcodec_alloc_context3(ac);
    if (!ast_ || !aenc_) fail("out of memory");
    aenc_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    aenc_->sample_rate = kAudioRate;
    av_channel_layout_default(&aenc_->ch_layout, 2);
    aenc_->bit_rate = 160000;
    aenc_->time_base = AVRational{1, kAudioRate};
    if (global_header) aenc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(aenc_, ac, nullptr) < 0) fail("the AAC encoder does not start");
    avcodec_parameters_from_context(ast_->codecpar, aenc_);
    ast_->time_base = aenc_->time_base;

    vframe_ = av_frame_alloc();
    aframe_ = av_frame_alloc();
    pkt_ = av_packet_alloc();
    held_ = av_packet_alloc();
    // Room for one second to start with; av_audio_fifo_write enlarges it when needed.
    fifo_ = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 2, kAudioRate);
    if (!vframe_ || !aframe_ || !pkt_ || !held_ || !fifo_) fail("out of memory");
    vframe_->format = AV_PIX_FMT_YUV420P;
    vframe_->width = kWidth;
    vframe_->height = kHeight;
    if (av_frame_get_buffer(vframe_, 0) < 0) fail("out of memory");

    // Created after the name and both encoders have been checked, so those failures come before
    // there is any file.
    file_ = std::make_unique<NewFile>(file);
    constexpr int kIoBuffer = 1 << 16;
    // libavformat may replace this buffer, so it has to come from av_malloc, and release() frees
    // io_->buffer rather than this pointer.
    auto* buf = static_cast<unsigned char*>(av_malloc(kIoBuffer));
    io_ = buf ? avio_alloc_context(buf, kIoBuffer, 1, this, nullptr, &VideoWriter::write_cb, &VideoWriter::seek_cb)
              : nullptr;
    if (!io_) {
        av_free(buf);
        fail("out of memory");
    }
    fmt_->pb = io_;
    if (!ok(avformat_write_header(fmt_, nullptr), "writing the header")) throw IoError(*error_);
    header_ = true;
}

VideoWriter::~VideoWriter() { release(); }

// Works on a half-built writer too: the free functions called without a check accept null. The I/O
// context is the writer's own, so avformat_free_context does not free it.
void VideoWriter::release()
{
    swr_free(&swr_);
    if (fifo_) av_audio_fifo_free(fifo_);
    av_packet_free(&pkt_);
    av_packet_free(&held_);
    av_frame_free(&vframe_);
    av_frame_free(&aframe_);
    avcodec_free_context(&venc_);
    avcodec_free_context(&aenc_);
    if (io_) {
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
    if (fmt_) avformat_free_context(fmt_);
    fmt_ = nullptr;
}

void VideoWriter::put_video(AVPacket* pkt, int64_t duration)
{
    // At least one unit, even when the run ends at the very time of its last picture.
    pkt->duration = std::max<int64_t>(duration, 1);
    ok(av_interleaved_write_frame(fmt_, pkt), "writing a picture");
}

// A null frame starts the flush. EAGAIN means the encoder wants another frame first, AVERROR_EOF
// that the flush is complete.
void VideoWriter::encode_video(AVFrame* frame)
{
    if (!ok(avcodec_send_frame(venc_, frame), "encoding a picture")) return;
    for (;;) {
        int r = avcodec_receive_packet(venc_, pkt_);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
        if (!ok(r, "encoding a picture")) return;
        pkt_->stream_index = vst_->index;
        av_packet_rescale_ts(pkt_, venc_->time_base, vst_->time_base);
        // Both times are in the stream's time base by now: in milliseconds, pictures at 0 and 240
        // give the held one a duration of 240.
        if (have_held_) put_video(held_, pkt_->pts - held_->pts);
        if (error_) return;
        // The muxer took over the held packet's data and left it blank, so it can receive the new
        // one.
        av_packet_move_ref(held_, pkt_);
        have_held_ = true;
    }
}

void VideoWriter::picture(Picos t, const LcdPanel::Picture& p)
{
    if (error_) return;
    if (!started_) {
        started_ = true;
        start_ = t;
    } else if (p.level == last_level_ && p.grey == last_grey_) {
        return;
    }
    int64_t pts = int64_t((t - start_) / ms(1));
    // The encoder needs rising times, so a change within the same millisecond as the last picture
    // is skipped. last_level_ and last_grey_ stay as they were, so the picture still counts as new
    // if offered again later.
    if (pts <= last_pts_) return;
    last_pts_ = pts;
    last_level_ = p.level;
    last_grey_ = p.grey;
    // The encoder may still refer to the last picture's planes; the frame then gets new ones, so
    // drawing here cannot alter it.
    if (!ok(av_frame_make_writable(vframe_), "encoding a picture")) return;
    // The panel's greys in the studio range of the luma; no colour.
    uint8_t luma[16];
    // Rounded to the nearest: grey 0 gives 16, 128 gives 126 and 255 gives 235.
    for (int k = 0; k < 16; k++) luma[k] = uint8_t(16 + (p.grey[k] * 219 + 127) / 255);
    for (int y = 0; y < kHeight; y++) {
        // Rows are linesize bytes apart, which may be more than the width.
        uint8_t* row = vframe_->data[0] + size_t(y) * size_t(vframe_->linesize[0]);
        for (int x = 0; x < kWidth; x++) row[x] = luma[p.level[size_t(y) * kWidth + size_t(x)] & 15];
    }
    for (int plane = 1; plane < 3; plane++)
        for (int y = 0; y < kHeight / 2; y++)
            std::fill_n(vframe_->data[plane] + size_t(y) * size_t(vframe_->linesize[plane]), kWidth / 2, uint8_t(128));
    vframe_->pts = pts;
    encode_video(vframe_);
}

// Sound packets go to the muxer without being held, unlike pictures. A null frame flushes the
// encoder.
void VideoWriter::encode_audio(AVFrame* frame)
{
    if (!ok(avcodec_send_frame(aenc_, frame), "encoding the sound")) return;
    for (;;) {
        int r = avcodec_receive_packet(aenc_, pkt_);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
        if (!ok(r, "encoding the sound")) return;
        pkt_->stream_index = ast_->index;
        av_packet_rescale_ts(pkt_, aenc_->time_base, ast_->time_base);
        if (!ok(av_interleaved_write_frame(fmt_, pkt_), "writing the sound")) return;
    }
}

// The encoder takes blocks of its frame_size, and only the last may be shorter. With a size of
// 1024 and 2500 frames waiting, two blocks go out and 452 frames stay until `all` is set.
void VideoWriter::drain_fifo(bool all)
{
    const int size = aenc_->frame_size > 0 ? aenc_->frame_size : 1024;
    while (!error_ && (av_audio_fifo_size(fifo_) >= size || (all && av_audio_fifo_size(fifo_) > 0))) {
        const int n = std::min(size, av_audio_fifo_size(fifo_));
        // This also resets the frame's fields, so format, rate and layout are set again for each
        // block.
        av_frame_unref(aframe_);
        aframe_->format = AV_SAMPLE_FMT_FLTP;
        aframe_->sample_rate = kAudioRate;
        aframe_->nb_samples = n;
        av_channel_layout_default(&aframe_->ch_layout, 2);
        if (!ok(av_frame_get_buffer(aframe_, 0), "encoding the sound")) return;
        if (av_audio_fifo_read(fifo_, reinterpret_cast<void**>(aframe_->data), n) != n) {
            ok(AVERROR(ENOMEM), "encoding the sound");
            return;
        }
        // Counted in frames at kAudioRate, which is the encoder's time base.
        aframe_->pts = audio_pts_;
        audio_pts_ += n;
        encode_audio(aframe_);
    }
}

void VideoWriter::resample(const int16_t* lr, int n)
{
    if (error_) return;
    // Made at the first frames, since the codec's rate is known only once the time line has
    // started. Silence for a run without sound goes in at kAudioRate.
    if (!swr_) {
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        const int in_rate = timeline_.started() ? int(timeline_.rate()) : kAudioRate;
        if (!ok(swr_alloc_set_opts2(&swr_, &stereo, AV_SAMPLE_FMT_FLTP, kAudioRate, &stereo, AV_SAMPLE_FMT_S16,
                                    in_rate, 0, nullptr),
                "starting the resampler") ||
            !ok(swr_init(swr_), "starting the resampler"))
            return;
    }
    const int room = int(swr_get_out_samples(swr_, n));
    uint8_t** out = nullptr;
    if (!ok(av_samples_alloc_array_and_samples(&out, nullptr, 2, std::max(room, 1), AV_SAMPLE_FMT_FLTP, 0),
            "resampling the sound"))
        return;
    const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(lr)};
    // A null input makes the resampler give out the frames it still holds back.
    int got = swr_convert(swr_, out, room, lr ? in : nullptr, lr ? n : 0);
    if (ok(got, "resampling the sound") && got > 0 && av_audio_fifo_write(fifo_, reinterpret_cast<void**>(out), got) != got)
        ok(AVERROR(ENOMEM), "resampling the sound");
    // All channels lie in one block, so freeing the first plane frees the samples; the array of
    // pointers is separate.
    av_freep(&out[0]);
    av_freep(&out);
    drain_fifo(false);
}

void VideoWriter::audio_frames(const int16_t* lr, uint64_t n)
{
    while (n > 0 && !error_) {
        // Fills pending_ to exactly kChunk before resampling: with 4000 frames there and 200
        // coming, 96 complete the chunk and 104 start the next.
        uint64_t take = std::min<uint64_t>(n, kChunk - pending_.size() / 2);
        if (lr)
            pending_.insert(pending_.end(), lr, lr + 2 * take);
        else
            pending_.resize(pending_.size() + 2 * take, 0);
        n -= take;
        if (pending_.size() / 2 == size_t(kChunk)) {
            resample(pending_.data(), kChunk);
            pending_.clear();
        }
    }
}

void VideoWriter::sample(const AudioOut::Sample& s)
{
    if (!error_) timeline_.add(s);
}

// The order matters, as each stage can still push frames into the next: time line, pending_,
// resampler, FIFO, then the AAC encoder. The trailer comes after both encoders are flushed and the
// held picture is written.
void VideoWriter::finish(Picos end)
{
    if (!error_) {
        timeline_.flush();
        if (!timeline_.started()) {
            // No sound played: a silent track as long as the run.
            uint64_t frames = (end - std::min(end, start_)) * uint64_t(kAudioRate) / kPicosPerSecond;
            std::vector<int16_t> zeros(2 * size_t(kChunk), 0);
            for (uint64_t done = 0; done < frames && !error_;) {
                int n = int(std::min<uint64_t>(frames - done, kChunk));
                resample(zeros.data(), n);
                done += uint64_t(n);
            }
        } else if (!pending_.empty()) {
            resample(pending_.data(), int(pending_.size() / 2));
        }
        pending_.clear();
        if (swr_) resample(nullptr, 0);
        drain_fifo(true);
        if (!error_) encode_audio(nullptr);
    }
    if (!error_) {
        encode_video(nullptr);
        if (have_held_ && !error_) {
            // The last picture has no successor, so the run's end gives its duration. The std::max
            // keeps the difference from going below zero.
            int64_t end_pts = av_rescale_q(int64_t((std::max(end, start_) - start_) / ms(1)), kVideoBase, vst_->time_base);
            put_video(held_, end_pts - held_->pts);
            have_held_ = false;
        }
    }
    if (!error_ && header_) ok(av_write_trailer(fmt_), "finishing the file");
    if (!error_) {
        // Bytes may still wait in the I/O buffer; a failure to write them shows only in
        // io_->error.
        avio_flush(io_);
        if (io_->error < 0) ok(io_->error, "writing");
    }
    if (error_) {
        file_->discard();
        throw IoError(*error_);
    }
    file_->commit();
}

}  // namespace kavio
