// Films of a run on the real player: the animated GIF holds the panel's
// levels at every moment of the run, the video its pictures and the codec's
// sound on the run's time line; both are new files written safely.
#include <gtest/gtest.h>

#include <gif_lib.h>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "board/board.h"
#include "firmware_fixture.h"
#include "frontend/headless.h"
#include "frontend/keyscript.h"
#include "frontend/media_loader.h"
#include "frontend/films.h"
#include "scratch_dir.h"

namespace kavio::test {
namespace {

namespace fs = std::filesystem;

// Menus, a song playing with its progress, the song list, the slideshow.
const char kScript[] = "3.5 tap 1\n+1 tap 1\n+3 tap 0\n+1 tap 2\n+1 tap 1\n";
constexpr Picos kEnd = seconds(12);

struct PlayerRun {
    Board board;
    std::vector<KeyAction> script = parse_key_script(kScript);
    PlayerRun()
    {
        board.load(firmware_path("kavio.elf"));
        load_media(board, default_media_dir());
    }
};

HeadlessResult film(const fs::path& video, const fs::path& gif, const fs::path& out = {})
{
    PlayerRun run;
    HeadlessOptions o;
    o.script = run.script;
    o.end = kEnd;
    o.video = video;
    o.gif = gif;
    o.out_dir = out;
    return run_headless(run.board, o);
}

// A decoded GIF: each frame as the whole picture it shows (the rectangles
// drawn over what was there), its palette and its start in hundredths.
struct GifFrame {
    std::vector<uint8_t> index;
    std::vector<uint8_t> grey;
    unsigned start_cs, delay_cs;
};

std::vector<GifFrame> read_gif(const fs::path& p)
{
    int err = 0;
    GifFileType* g = DGifOpenFileName(p.c_str(), &err);
    EXPECT_TRUE(g) << GifErrorString(err);
    if (!g) return {};
    EXPECT_EQ(DGifSlurp(g), GIF_OK);
    EXPECT_EQ(g->SWidth, 320);
    EXPECT_EQ(g->SHeight, 240);
    std::vector<GifFrame> frames;
    std::vector<uint8_t> canvas(320 * 240, 0);
    unsigned t = 0;
    for (int i = 0; i < g->ImageCount; i++) {
        const SavedImage& im = g->SavedImages[i];
        GraphicsControlBlock gcb{};
        EXPECT_EQ(DGifSavedExtensionToGCB(g, i, &gcb), GIF_OK);
        EXPECT_EQ(gcb.DisposalMode, DISPOSE_DO_NOT);
        const ColorMapObject* map = im.ImageDesc.ColorMap ? im.ImageDesc.ColorMap : g->SColorMap;
        const GifImageDesc& d = im.ImageDesc;
        for (int y = 0; y < d.Height; y++)
            for (int x = 0; x < d.Width; x++)
                canvas[size_t(d.Top + y) * 320 + size_t(d.Left + x)] = im.RasterBits[size_t(y) * size_t(d.Width) + size_t(x)];
        GifFrame f{canvas, {}, t, unsigned(gcb.DelayTime)};
        for (int k = 0; k < map->ColorCount; k++) {
            EXPECT_EQ(map->Colors[k].Red, map->Colors[k].Green);
            EXPECT_EQ(map->Colors[k].Red, map->Colors[k].Blue);
            f.grey.push_back(map->Colors[k].Red);
        }
        t += unsigned(gcb.DelayTime);
        frames.push_back(std::move(f));
    }
    DGifCloseFile(g, &err);
    return frames;
}

// Every 20 ms of a second run of the same script, the GIF's frame of that
// moment is the panel: the same level in every pixel, the same grey for it.
TEST(Films, GifFramesAreThePanelAtTheirTimes)
{
    ScratchDir tmp("kavio-film");
    fs::path gif = tmp / "run.gif";
    HeadlessResult r = film({}, gif);
    ASSERT_EQ(r.exit, kExitDone) << r.reason;
    EXPECT_EQ(r.films, std::vector<std::string>{gif.string()});
    std::vector<GifFrame> frames = read_gif(gif);
    ASSERT_GT(frames.size(), 10u);
    EXPECT_EQ(frames.back().start_cs + frames.back().delay_cs, kEnd / ms(10)) << "the delays add up to the run";

    PlayerRun ref;
    HeadlessOptions o;
    o.script = ref.script;
    Recorder keys(ref.board, o);   // presses the script's keys, writes nothing
    size_t at = 0, checked = 0, seen = 0;
    std::vector<bool> shown(frames.size(), false);
    for (Picos t = 0; t < kEnd; t += ms(20)) {
        ref.board.run_until(t);
        while (at + 1 < frames.size() && frames[at + 1].start_cs * ms(10) <= t) at++;
        LcdPanel::Picture p = ref.board.panel().picture();
        ASSERT_EQ(p.level, frames[at].index) << "at " << to_seconds(t) << " s, frame " << at;
        for (uint8_t level : {0, 5, 10, 15}) EXPECT_EQ(p.grey[level], frames[at].grey[level]);
        seen += !shown[at];
        shown[at] = true;
        checked++;
    }
    EXPECT_EQ(checked, size_t(kEnd / ms(20)));
    EXPECT_EQ(seen, frames.size()) << "every frame is shown at some moment";
}

struct Probe {
    int streams = 0;
    AVCodecID video = AV_CODEC_ID_NONE, audio = AV_CODEC_ID_NONE;
    int width = 0, height = 0, rate = 0;
    double duration = 0, video_s = 0, audio_s = 0;
    std::vector<double> frame_times;
    std::vector<uint8_t> last_luma;   // the last picture, decoded
};

Probe probe(const fs::path& p)
{
    Probe out;
    AVFormatContext* fmt = nullptr;
    EXPECT_EQ(avformat_open_input(&fmt, p.c_str(), nullptr, nullptr), 0);
    if (!fmt) return out;
    EXPECT_GE(avformat_find_stream_info(fmt, nullptr), 0);
    out.streams = int(fmt->nb_streams);
    out.duration = double(fmt->duration) / AV_TIME_BASE;
    AVCodecContext* dec = nullptr;
    int vindex = -1;
    for (unsigned i = 0; i < fmt->nb_streams; i++) {
        AVStream* st = fmt->streams[i];
        double len = double(st->duration) * av_q2d(st->time_base);
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            out.video = st->codecpar->codec_id;
            out.width = st->codecpar->width;
            out.height = st->codecpar->height;
            out.video_s = len;
            vindex = int(i);
            const AVCodec* c = avcodec_find_decoder(st->codecpar->codec_id);
            dec = avcodec_alloc_context3(c);
            avcodec_parameters_to_context(dec, st->codecpar);
            EXPECT_EQ(avcodec_open2(dec, c, nullptr), 0);
        } else if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            out.audio = st->codecpar->codec_id;
            out.rate = st->codecpar->sample_rate;
            out.audio_s = len;
        }
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto take = [&] {
        while (avcodec_receive_frame(dec, frame) == 0) {
            out.frame_times.push_back(double(frame->pts) * av_q2d(fmt->streams[vindex]->time_base));
            out.last_luma.resize(320 * 240);
            for (int y = 0; y < 240; y++) std::memcpy(&out.last_luma[size_t(y) * 320], frame->data[0] + y * frame->linesize[0], 320);
        }
    };
    while (dec && av_read_frame(fmt, pkt) == 0) {
        if (pkt->stream_index == vindex) {
            avcodec_send_packet(dec, pkt);
            take();
        }
        av_packet_unref(pkt);
    }
    if (dec) {
        avcodec_send_packet(dec, nullptr);
        take();
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
    return out;
}

// The video has one picture stream of the panel's size and one sound
// stream; both last the run, the sound exactly as long as audio.wav; every
// picture starts on the 20 ms grid, and the last shows the panel's greys.
TEST(Films, VideoHoldsThePanelAndTheSoundOfTheRun)
{
    for (const char* name : {"run.mp4", "run.mkv"}) {
        SCOPED_TRACE(name);
        ScratchDir tmp("kavio-film");
        fs::path video = tmp / name, out = tmp / "captures";
        PlayerRun run;
        HeadlessOptions o;
        o.script = run.script;
        o.end = kEnd;
        o.video = video;
        o.out_dir = out;
        HeadlessResult r = run_headless(run.board, o);
        ASSERT_EQ(r.exit, kExitDone) << r.reason;
        std::vector<uint8_t> last = run.board.panel().luminance();

        std::ifstream wav(out / "audio.wav", std::ios::binary);
        std::string w((std::istreambuf_iterator<char>(wav)), std::istreambuf_iterator<char>());
        ASSERT_GT(w.size(), 44u);
        uint32_t rate, data;
        std::memcpy(&rate, w.data() + 24, 4);
        std::memcpy(&data, w.data() + 40, 4);
        const double wav_s = double(data / 4) / rate;
        ASSERT_GT(wav_s, 5.0);

        Probe p = probe(video);
        EXPECT_EQ(p.streams, 2);
        EXPECT_EQ(p.video, AV_CODEC_ID_H264);
        EXPECT_EQ(p.audio, AV_CODEC_ID_AAC);
        EXPECT_EQ(p.width, 320);
        EXPECT_EQ(p.height, 240);
        EXPECT_EQ(p.rate, 48000);
        EXPECT_NEAR(p.duration, to_seconds(kEnd), 0.03);
        if (std::string(name) == "run.mp4") {
            EXPECT_GT(p.video_s, 0);
            EXPECT_GT(p.audio_s, 0);
        }
        if (p.video_s > 0) {
            EXPECT_NEAR(p.video_s, to_seconds(kEnd), 0.002);
        }
        // One AAC frame of 1024 samples is the sound's granularity.
        if (p.audio_s > 0) {
            EXPECT_NEAR(p.audio_s, wav_s, 1024.0 / 48000 + 0.001);
        }
        ASSERT_GT(p.frame_times.size(), 10u);
        for (size_t i = 0; i < p.frame_times.size(); i++) {
            // A container may shift the whole time line by the sound's priming.
            double grid = (p.frame_times[i] - p.frame_times[0]) / 0.02;
            EXPECT_NEAR(grid, std::round(grid), 1e-3) << p.frame_times[i];
            if (i) {
                EXPECT_GT(p.frame_times[i], p.frame_times[i - 1]);
            }
        }
        ASSERT_EQ(p.last_luma.size(), last.size());
        // The compression's error; another picture is tens of steps away.
        double err = 0;
        for (size_t i = 0; i < last.size(); i++) err += std::abs((16 + last[i] * 219.0 / 255) - p.last_luma[i]);
        EXPECT_LT(err / double(last.size()), 4.0) << "mean luma error of the last picture";
    }
}

// A film started during the run (the window's film key) begins at the next
// look at the panel: its pictures and its sound both start there.
TEST(Films, AFilmStartedDuringTheRunStartsItsSoundWithIt)
{
    ScratchDir tmp("kavio-film");
    fs::path video = tmp / "later.mp4";
    PlayerRun run;
    HeadlessOptions o;
    o.script = run.script;
    o.end = kNever;
    Recorder rec(run.board, o);
    auto to = [&](Picos t) {
        while (run.board.now() < t) {
            run.board.run_until(rec.next_stop(t));
            rec.after_run();
        }
    };
    to(seconds(6) + us(7));   // the song plays
    Picos start = rec.film_start();
    EXPECT_EQ(start % FilmWriter::kLook, 0u);
    EXPECT_GE(start, run.board.now());
    auto w = make_video_writer(video, run.board.audio_out(), start);
    const FilmWriter* f = w.get();
    rec.start_film(std::move(w));
    to(start + seconds(2));
    EXPECT_EQ(rec.stop_film(f), video.string());
    EXPECT_EQ(rec.stop_film(f), std::nullopt) << "stopped once";

    Probe p = probe(video);
    EXPECT_EQ(p.streams, 2);
    EXPECT_NEAR(p.video_s, 2.0, 0.002);
    EXPECT_NEAR(p.audio_s, 2.0, 1024.0 / 48000 + 0.001);
}

struct Ran {
    int status;
    std::string err;
};

Ran sim(const std::string& args)
{
    ScratchDir tmp("kavio-film");
    fs::path err = tmp / "sim.err";
    std::string cmd = "SIM='" + std::string(KAVIO_SIM) + "'; { " + args + "; } >/dev/null 2>" + err.string() + " </dev/null";
    int raw = std::system(cmd.c_str());
    std::ifstream in(err);
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw),
            std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())};
}

// A name that gives no video format is bad input before the run; a file that
// cannot be written is an I/O error (4) naming it, leaving no temporary;
// a link at the name is replaced, never written through.
TEST(Films, BadNamesAndFailedWritesAreRefused)
{
    ScratchDir tmp("kavio-film");
    fs::path dir = tmp / "io";
    fs::create_directories(dir);
    const std::string d = dir.string();
    const struct {
        std::string line;
        int status;
        std::string says;
    } cases[] = {
        {"$SIM -q -t 1 --video " + d + "/run.txt", 2, "run.txt: not a name for a video with sound"},
        {"$SIM -q -t 1 --video " + d + "/run.wmv", 2, "run.wmv: not a name for a video with sound: end it in .mp4"},
        {"$SIM -q -t 1 --video " + d + "/same.gif --gif " + d + "/same.gif", 2, "name the same file"},
        {"$SIM -q -t 1 --video " + d + "/missing/run.mp4", 4, "missing/run.mp4: cannot create"},
        {"$SIM -q -t 1 --gif " + d + "/missing/run.gif", 4, "missing/run.gif: cannot create"},
        // The file size limit stands in for a full disk.
        {"trap '' XFSZ; ulimit -f 40; $SIM -q -t 12 --video " + d + "/full.mp4", 4, "full.mp4: write error"},
        {"trap '' XFSZ; ulimit -f 40; $SIM -q --tour -t 40 --gif " + d + "/full.gif", 4, "full.gif"},
        // A session's record: only from the window, and its folder checked before the window opens.
        {"$SIM -q -t 1 --record " + d + "/run.keys", 2, "--record is an option of the window"},
        {"DISPLAY= $SIM -q --window --record " + d + "/missing/run.keys", 4, "missing/run.keys: cannot create"},
    };
    for (const auto& c : cases) {
        Ran r = sim(c.line);
        EXPECT_EQ(r.status, c.status) << c.line << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.line << ": " << r.err;
        EXPECT_EQ(r.err.find(" written"), std::string::npos) << r.err;
    }
    for (const auto& e : fs::directory_iterator(dir)) ADD_FAILURE() << "left behind: " << e.path();

    // A pipe or a folder at the name (a device such as /dev/null for a run
    // as root) is refused before the run, never replaced by the film.
    ASSERT_EQ(::mkfifo((dir / "pipe.mp4").c_str(), 0644), 0);
    fs::create_directory(dir / "folder.gif");
    for (const auto& [option, name, says] :
         {std::tuple{"--video ", "pipe.mp4", "pipe.mp4: not replaced: it is a device, pipe or socket"},
          std::tuple{"--gif ", "folder.gif", "folder.gif: not replaced: it is a folder"}}) {
        Ran odd = sim("$SIM -q -t 1 " + std::string(option) + d + "/" + name);
        EXPECT_EQ(odd.status, 4) << odd.err;
        EXPECT_NE(odd.err.find(says), std::string::npos) << odd.err;
    }
    EXPECT_TRUE(fs::is_fifo(dir / "pipe.mp4"));
    EXPECT_TRUE(fs::is_directory(dir / "folder.gif"));

    fs::path victim = dir / "victim.txt";
    std::ofstream(victim) << "precious\n";
    fs::create_symlink("victim.txt", dir / "link.gif");
    Ran r = sim("$SIM -q -t 2 --gif " + d + "/link.gif");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("link.gif written"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::is_symlink(dir / "link.gif"));
    std::ifstream in(victim);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "precious\n");
}

// The film writers are loaded only for a film, and only from the program's
// own folder: a kavio-sim without them runs, and a film asked of it is
// refused before the run, naming what is missing, even when the current
// folder holds a module of that name.
TEST(Films, WithoutTheirModuleRunsWorkAndFilmsAreRefused)
{
    ScratchDir tmp("kavio-film");
    fs::path dir = tmp / "alone";
    fs::create_directories(dir);
    fs::path lone = dir / "kavio-sim";
    std::error_code ec;
    fs::create_hard_link(KAVIO_SIM, lone, ec);
    if (ec) fs::copy_file(KAVIO_SIM, lone);
    const std::string build = fs::path(KAVIO_SIM).parent_path().string(), d = dir.string();
    ASSERT_TRUE(fs::exists(build + "/kavio-films.so"));
    const struct {
        std::string line;
        int status;
        std::string says;
    } cases[] = {
        {"cd " + build + " && " + lone.string() + " -q -t 0.5 --out " + d + "/out", 0, "the run reached its end"},
        {"cd " + build + " && " + lone.string() + " -q -t 0.5 --gif " + d + "/run.gif", 2,
         d + "/run.gif: cannot load the film writers (" + d + "/kavio-films.so)"},
        {"cd " + build + " && " + lone.string() + " -q -t 0.5 --video " + d + "/run.mp4", 2,
         "run.mp4: cannot load the film writers"},
    };
    for (const auto& c : cases) {
        Ran r = sim(c.line);
        EXPECT_EQ(r.status, c.status) << c.line << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.line << ": " << r.err;
    }
    EXPECT_FALSE(fs::exists(dir / "run.gif"));
    EXPECT_FALSE(fs::exists(dir / "run.mp4"));
}

}  // namespace
}  // namespace kavio::test
