// The board's two user LEDs on port B pins 9 (left) and 10 (right): lit
// while the pin is an output driven low.
#pragma once

#include <vector>

#include "core/time.h"
#include "soc/ports.h"

namespace kavio {

class StateWriter;
class StateReader;


class Leds {
public:
    struct Change {
        Picos time;
        bool left, right;
    };
    Leds(Scheduler& sched, Ports& ports);

    bool left() const { return left_; }
    bool right() const { return right_; }
    const std::vector<Change>& history() const { return history_; }
    void reset()
    {
        history_.clear();
        update();
    }
    // The state (state_io.h). Logs of what happened keep only their
    // length: a restore takes back what came after.
    void save(StateWriter& w) const;
    void load(StateReader& r);

private:
    // The plain fields save() and load() share, in their saved order.
    template <class Self, class Io>
    static void fields(Self& s, Io& io);
    void update();

    Scheduler& sched_;
    Ports& ports_;
    bool left_ = false, right_ = false;
    std::vector<Change> history_;
};

}  // namespace kavio
