#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <memory>

#include "core/diagnostics.hpp"
#include "core/embedded_python.hpp"
#include "storage/paths.hpp"

// One interpreter per test program, as in the application: started before the first test,
// ended after the last. The diagnostics log goes to a temporary folder, never into the checkout.
class EmbeddedPythonEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        log_dir_ = std::make_unique<QTemporaryDir>();
        const std::string resource_root = orvs::orvs_repo_root();
        orvs::set_storage_roots(orvs::StorageRoots{resource_root, log_dir_->path().toStdString()});
        orvs::append_log_line("test program started");
        orvs::set_storage_roots(std::nullopt);
        python_ = std::make_unique<orvs::EmbeddedPython>();
        static int argc = 1;
        static char name[] = "test";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QCoreApplication>(argc, argv);
    }
    void TearDown() override {
        app_.reset();
        python_.reset();
    }

private:
    std::unique_ptr<QTemporaryDir> log_dir_;
    std::unique_ptr<orvs::EmbeddedPython> python_;
    std::unique_ptr<QCoreApplication> app_;
};

inline ::testing::Environment* const embedded_python_environment =
    ::testing::AddGlobalTestEnvironment(new EmbeddedPythonEnvironment);
