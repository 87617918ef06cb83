// The films of a run: writers of the panel's pictures over virtual time
// (and of the codec's sound), fed by the run's recorder whenever the panel
// may have changed. Each writes one new file (a temporary name, then a
// rename) and checks every write. Errors arrive inside the run, so they are
// kept (error()) and thrown by finish().
#pragma once

#include <optional>
#include <string>

#include "board/audio.h"
#include "board/panel.h"
#include "core/time.h"

namespace kavio {

class FilmWriter {
public:
    // How often the recorder looks at the panel for a film: a new picture
    // shows from the look that first sees it.
    static constexpr Picos kLook = ms(20);

    virtual ~FilmWriter() = default;
    // The panel as it is at virtual time `t` (t never goes back; the first
    // call is the film's start). A picture equal to the last is no change.
    virtual void picture(Picos t, const LcdPanel::Picture& p) = 0;
    // A sample the codec played (films without sound ignore it).
    virtual void sample(const AudioOut::Sample&) {}
    // Ends the film at virtual time `end` and puts the file in place;
    // throws IoError (the file is removed).
    virtual void finish(Picos end) = 0;
    const std::optional<std::string>& error() const { return error_; }
    virtual const std::string& name() const = 0;

protected:
    std::optional<std::string> error_;
};

}  // namespace kavio
