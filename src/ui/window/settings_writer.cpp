/*
 * Collects settings values under a mutex and lets one worker thread write them in batches. Callers
 * put values into a waiting map and wake the worker, which takes the whole map and writes it
 * unlocked. One condition variable serves both the worker and flush, so every wake-up goes to all
 * waiters.
 */
#include "ui/window/settings_writer.hpp"

#include <QSettings>

namespace orvs {

SettingsWriter::SettingsWriter(QString organization, QString application)
    : organization_(std::move(organization)), application_(std::move(application)) {}

SettingsWriter::~SettingsWriter() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SettingsWriter::set_values(std::vector<std::pair<QString, QVariant>> values) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [key, value] : values) waiting_[key] = std::move(value);
        // Started under the lock, so simultaneous first calls cannot start two threads.
        if (!thread_.joinable()) thread_ = std::thread([this] { write_loop(); });
    }
    changed_.notify_all();
}

void SettingsWriter::flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    // An empty map is not enough: the worker empties it before it writes, and writing_ covers that
    // gap.
    changed_.wait(lock, [this] { return waiting_.empty() && !writing_; });
}

void SettingsWriter::write_loop() {
    // In this thread for its whole life: a settings object belongs to the thread that made it.
    QSettings settings(organization_, application_);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return ending_ || !waiting_.empty(); });
        // Ending alone does not stop the loop; values still waiting are written first.
        if (waiting_.empty()) return;
        std::map<QString, QVariant> values;
        values.swap(waiting_);
        writing_ = true;
        // Unlocked during the file write, so set_values does not wait for it.
        lock.unlock();
        for (const auto& [key, value] : values) settings.setValue(key, value);
        settings.sync();
        lock.lock();
        writing_ = false;
        changed_.notify_all();
    }
}

}  // namespace orvs
