#pragma once

// Helpers of the QtTest programs: private user folders, a settings file of their own and a main
// that starts the embedded interpreter before the application, as the program does.

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <string>

#include "core/embedded_python.hpp"
#include "storage/paths.hpp"

namespace orvs_test {

inline const std::string SHIPPED_RESOURCES = ORVS_SOURCE_ROOT "/resources";

// Settings, configuration and user library folders inside one temporary folder; the resource
// root is the shipped one unless another is given. Undone when it goes.
class IsolatedUserFolders {
public:
    explicit IsolatedUserFolders(const std::string& resource_root = SHIPPED_RESOURCES) {
        const QByteArray base = temp_.path().toUtf8();
        qputenv("XDG_CONFIG_HOME", base + "/config");
        qputenv("XDG_DATA_HOME", base + "/data");
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           temp_.path() + QStringLiteral("/settings"));
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope,
                           temp_.path() + QStringLiteral("/settings"));
        orvs::set_storage_roots(orvs::StorageRoots{resource_root, exe_dir()});
    }
    ~IsolatedUserFolders() { orvs::set_storage_roots(std::nullopt); }
    IsolatedUserFolders(const IsolatedUserFolders&) = delete;
    IsolatedUserFolders& operator=(const IsolatedUserFolders&) = delete;

    std::string path() const { return temp_.path().toStdString(); }
    std::string exe_dir() const { return path() + "/exe"; }
    std::string custom_dir() const { return exe_dir() + "/block_lib/custom"; }

private:
    QTemporaryDir temp_;
};

}  // namespace orvs_test

// A main for a test class; with_python starts the one embedded interpreter first.
#define ORVS_QTEST_MAIN(TestClass, with_python)                             \
    int main(int argc, char** argv) {                                       \
        std::unique_ptr<orvs::EmbeddedPython> python;                       \
        if (with_python) python = std::make_unique<orvs::EmbeddedPython>(); \
        QApplication app(argc, argv);                                       \
        TestClass test;                                                     \
        return QTest::qExec(&test, argc, argv);                             \
    }
