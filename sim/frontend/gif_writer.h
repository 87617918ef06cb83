// An animated GIF of the panel (--gif FILE): one frame a picture, each shown
// for the virtual time until the next change, the last until the run's end.
// The palette is the panel's 16 greys, a frame's pixel the panel's grey level
// (0..15); a frame holds only the rectangle that changed. Delays are in the
// format's hundredths of a second, rounded on the run's time line, so that
// they add up to the run's length. The file loops.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <vector>

#include "film.h"
#include "files.h"

struct GifFileType;

namespace kavio {

class GifWriter : public FilmWriter {
public:
    // Starts the file (throws IoError when it cannot be created).
    explicit GifWriter(std::filesystem::path file);
    ~GifWriter() override;

    void picture(Picos t, const LcdPanel::Picture& p) override;
    void finish(Picos end) override;
    const std::string& name() const override { return name_; }

private:
    void put_held(Picos until);
    void put_frame(unsigned delay_cs);
    bool check(int gif_status, const char* what);
    static int output(GifFileType* gif, const unsigned char* bytes, int len);

    std::string name_;
    std::unique_ptr<NewFile> file_;
    GifFileType* gif_ = nullptr;
    bool started_ = false;
    Picos start_ = 0, held_at_ = 0;
    LcdPanel::Picture held_, shown_;   // waiting for its delay; the last one written
    bool have_held_ = false, have_shown_ = false;
    std::array<uint8_t, 16> global_{};   // the file's palette: the first picture's greys
};

}  // namespace kavio
