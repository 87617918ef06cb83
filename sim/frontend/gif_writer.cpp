#include "gif_writer.h"

#include <gif_lib.h>

#include <algorithm>

namespace kavio {

namespace {
constexpr unsigned kWidth = LcdPanel::kWidth, kHeight = LcdPanel::kHeight;
constexpr unsigned kMaxDelay = 65535;   // the format's largest delay, in hundredths of a second

// Hundredths of a second since the film's start, rounded.
uint64_t centis(Picos t) { return (t + ms(5)) / ms(10); }

struct ColorMap {
    ColorMapObject* map;
    explicit ColorMap(const std::array<uint8_t, 16>& grey)
    {
        GifColorType colors[16];
        for (int k = 0; k < 16; k++) colors[k] = {grey[k], grey[k], grey[k]};
        map = GifMakeMapObject(16, colors);
    }
    ~ColorMap() { GifFreeMapObject(map); }
};
}  // namespace

int GifWriter::output(GifFileType* gif, const unsigned char* bytes, int len)
{
    auto* self = static_cast<GifWriter*>(gif->UserData);
    if (self->error_) return 0;
    try {
        self->file_->write(bytes, size_t(len));
    } catch (const IoError& e) {
        self->error_ = e.what();
        return 0;
    }
    return len;
}

GifWriter::GifWriter(std::filesystem::path file) : name_(file.string()), file_(std::make_unique<NewFile>(file))
{
    int err = 0;
    gif_ = EGifOpen(this, &GifWriter::output, &err);
    if (!gif_) throw IoError(name_ + ": cannot start the GIF: " + GifErrorString(err));
    EGifSetGifVersion(gif_, true);
}

GifWriter::~GifWriter()
{
    if (gif_) EGifCloseFile(gif_, nullptr);
}

bool GifWriter::check(int gif_status, const char* what)
{
    if (gif_status == GIF_OK) return true;
    if (!error_) error_ = name_ + ": " + what + ": " + (GifErrorString(gif_->Error) ? GifErrorString(gif_->Error) : "failed");
    return false;
}

void GifWriter::put_frame(unsigned delay_cs)
{
    const LcdPanel::Picture& p = held_;
    // The rectangle that differs from the frame shown before (a frame of
    // other greys is written whole: the pixels around it would change too).
    unsigned x0 = 0, y0 = 0, x1 = kWidth, y1 = kHeight;
    if (have_shown_ && shown_.grey == p.grey) {
        x0 = kWidth, y0 = kHeight, x1 = 0, y1 = 0;
        for (unsigned y = 0; y < kHeight; y++)
            for (unsigned x = 0; x < kWidth; x++)
                if (p.level[y * kWidth + x] != shown_.level[y * kWidth + x]) {
                    x0 = std::min(x0, x), x1 = std::max(x1, x + 1);
                    y0 = std::min(y0, y), y1 = std::max(y1, y + 1);
                }
        if (x1 == 0) x0 = y0 = 0, x1 = y1 = 1;   // no change: a frame that only waits
    }
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSE_DO_NOT;
    gcb.UserInputFlag = false;
    gcb.DelayTime = int(delay_cs);
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    GifByteType ext[4];
    size_t len = EGifGCBToExtension(&gcb, ext);
    if (!check(EGifPutExtension(gif_, GRAPHICS_EXT_FUNC_CODE, int(len), ext), "writing a frame's delay")) return;
    std::optional<ColorMap> local;
    if (p.grey != global_) local.emplace(p.grey);
    // giflib keeps a copy of a frame's own palette and, given none for the
    // next frame, forgets it without freeing it.
    if (!local && gif_->Image.ColorMap) {
        GifFreeMapObject(gif_->Image.ColorMap);
        gif_->Image.ColorMap = nullptr;
    }
    if (!check(EGifPutImageDesc(gif_, int(x0), int(y0), int(x1 - x0), int(y1 - y0), false, local ? local->map : nullptr),
               "writing a frame"))
        return;
    std::vector<GifPixelType> row(x1 - x0);
    for (unsigned y = y0; y < y1; y++) {
        std::copy_n(p.level.begin() + y * kWidth + x0, x1 - x0, row.begin());
        if (!check(EGifPutLine(gif_, row.data(), int(row.size())), "writing a frame")) return;
    }
    // Later frames are compared with what this one shows.
    shown_ = p;
    have_shown_ = true;
}

void GifWriter::put_held(Picos until)
{
    uint64_t delay = centis(until - start_) - centis(held_at_ - start_);
    // A delay longer than the format holds is split into frames that only wait.
    do {
        unsigned d = unsigned(std::min<uint64_t>(delay, kMaxDelay));
        put_frame(d);
        if (error_) return;
        delay -= d;
    } while (delay > 0);
}

void GifWriter::picture(Picos t, const LcdPanel::Picture& p)
{
    if (error_) return;
    if (!started_) {
        started_ = true;
        start_ = t;
        ColorMap global(p.grey);
        if (!check(EGifPutScreenDesc(gif_, kWidth, kHeight, 4, 0, global.map), "writing the header")) return;
        // Loops for ever (the application extension every viewer knows).
        static const GifByteType kLoop[3] = {1, 0, 0};
        if (!check(EGifPutExtensionLeader(gif_, APPLICATION_EXT_FUNC_CODE), "writing the header") ||
            !check(EGifPutExtensionBlock(gif_, 11, "NETSCAPE2.0"), "writing the header") ||
            !check(EGifPutExtensionBlock(gif_, 3, kLoop), "writing the header") ||
            !check(EGifPutExtensionTrailer(gif_), "writing the header"))
            return;
        global_ = p.grey;
    }
    if (have_held_ && p.level == held_.level && p.grey == held_.grey) return;
    if (have_held_) {
        // Two changes within one hundredth of a second: the later one holds.
        if (centis(t - start_) == centis(held_at_ - start_)) {
            held_ = p;
            return;
        }
        put_held(t);
    }
    held_ = p;
    held_at_ = t;
    have_held_ = true;
}

void GifWriter::finish(Picos end)
{
    if (have_held_ && !error_) put_held(std::max(end, held_at_));
    int err = 0;
    int status = gif_ ? EGifCloseFile(gif_, &err) : GIF_OK;
    gif_ = nullptr;
    if (status != GIF_OK && !error_) error_ = name_ + ": finishing the GIF: " + GifErrorString(err);
    if (error_) {
        file_->discard();
        throw IoError(*error_);
    }
    file_->commit();
}

}  // namespace kavio
