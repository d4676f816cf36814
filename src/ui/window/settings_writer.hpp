#pragma once

// Writes settings values on a thread of its own: the settings file is written whole at every
// change, and with a long value in it (the devices list) that write would hold the interface
// thread. The thread starts at the first values handed in.

#include <QString>
#include <QVariant>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace orvs {

class SettingsWriter {
public:
    SettingsWriter(QString organization, QString application);
    // Writes what is still waiting first.
    ~SettingsWriter();
    SettingsWriter(const SettingsWriter&) = delete;
    SettingsWriter& operator=(const SettingsWriter&) = delete;

    // Returns at once; the latest value handed in for a key is the one written.
    void set_values(std::vector<std::pair<QString, QVariant>> values);
    // Returns once every value handed in before is in the file.
    void flush();

private:
    void write_loop();

    const QString organization_;
    const QString application_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<QString, QVariant> waiting_;
    bool writing_ = false;
    bool ending_ = false;
    std::thread thread_;
};

}  // namespace orvs
