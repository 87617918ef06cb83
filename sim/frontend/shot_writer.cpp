/*
 * Turns captured panel light into PNG files on a worker thread. write() queues a shot under the
 * mutex and wakes loop(), which takes shots in order and lets go of the lock while it encodes and
 * writes. finish() sets the closing flag and joins, after which the worker no longer touches
 * unwritten_.
 */
#include "shot_writer.h"

#include "board/panel.h"

namespace kavio {

// The worker may enter loop() at once; thread_ is declared last, so the members loop() uses are
// built by then.
ShotWriter::ShotWriter() : thread_([this] { loop(); }) {}

ShotWriter::~ShotWriter() { finish(); }

void ShotWriter::write(std::unique_ptr<NewFile> file, std::vector<uint8_t> luminance)
{
    {
        std::lock_guard<std::mutex> lock(m_);
        queue_.push_back(Shot{std::move(file), std::move(luminance)});
    }
    cv_.notify_one();
}

std::optional<std::string> ShotWriter::error()
{
    std::lock_guard<std::mutex> lock(m_);
    return error_;
}

void ShotWriter::finish()
{
    {
        std::lock_guard<std::mutex> lock(m_);
        if (!thread_.joinable()) return;
        closing_ = true;
    }
    cv_.notify_one();
    thread_.join();
}

void ShotWriter::loop()
{
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        // Nothing queued here means closing_ is set: shots handed over earlier are taken first.
        if (queue_.empty()) return;
        Shot shot = std::move(queue_.front());
        queue_.pop_front();
        if (error_) {   // dropped: the run already failed
            unwritten_.push_back(shot.file->target());
            continue;
        }
        lock.unlock();
        std::optional<std::string> failed;
        try {
            std::vector<uint8_t> png = LcdPanel::encode_png(shot.luminance);
            shot.file->write(png.data(), png.size());
            shot.file->commit();
        } catch (const IoError& e) {
            failed = e.what();
        } catch (const std::exception& e) {
            failed = shot.file->target().string() + ": " + e.what();
        }
        const std::filesystem::path target = shot.file->target();
        shot.file.reset();
        lock.lock();
        if (failed) {
            unwritten_.push_back(target);
            if (!error_) error_ = failed;
        }
    }
}

}  // namespace kavio
