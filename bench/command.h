// Runs another program as a benchmark measures it: its wall time, its peak
// resident memory and what it printed.
#pragma once

#include <string>
#include <vector>

namespace kavio::bench {

struct CommandRun {
    int status = -1;        // exit status; -1 when it could not be started
    double seconds = 0;     // wall time
    double peak_mb = 0;     // peak resident memory
    std::string out, err;   // what it printed
};

// `argv[0]` is looked up on PATH when it has no slash. `env` entries
// ("NAME=value") are added to the environment.
CommandRun run_command(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// The virtual time at which a kavio-sim run ended, from its closing line.
double sim_virtual_seconds(const CommandRun& r);

}  // namespace kavio::bench
