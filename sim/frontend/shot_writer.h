// Screenshots encoded and written on a thread of their own, so that a
// headless run does not wait for them: each is handed over as the panel's
// light and the capture file it goes to, and is in place once finish() has
// returned. A write that fails is told by error() (the first one); the shots
// after it are dropped.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "files.h"

namespace kavio {

class ShotWriter {
public:
    ShotWriter();
    ~ShotWriter();   // finish()es, dropping nothing handed over
    ShotWriter(const ShotWriter&) = delete;
    ShotWriter& operator=(const ShotWriter&) = delete;

    void write(std::unique_ptr<NewFile> file, std::vector<uint8_t> luminance);
    std::optional<std::string> error();
    // Waits for every shot handed over.
    void finish();
    // The files of the shots that failed or were dropped, after finish().
    const std::vector<std::filesystem::path>& unwritten() const { return unwritten_; }

private:
    struct Shot {
        std::unique_ptr<NewFile> file;
        std::vector<uint8_t> luminance;
    };
    void loop();

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Shot> queue_;
    bool closing_ = false;
    std::optional<std::string> error_;
    std::vector<std::filesystem::path> unwritten_;
    std::thread thread_;
};

}  // namespace kavio
