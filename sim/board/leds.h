// The board's two user LEDs on port B pins 9 (left) and 10 (right): lit
// while the pin is an output driven low.
#pragma once

#include <vector>

#include "core/time.h"
#include "soc/ports.h"

namespace kavio {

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

private:
    void update();

    Scheduler& sched_;
    Ports& ports_;
    bool left_ = false, right_ = false;
    std::vector<Change> history_;
};

}  // namespace kavio
