#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <memory>

#include "core/embedded_python.hpp"

// One interpreter per test program, as in the application: started before the first test,
// ended after the last.
class EmbeddedPythonEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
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
    std::unique_ptr<orvs::EmbeddedPython> python_;
    std::unique_ptr<QCoreApplication> app_;
};

inline ::testing::Environment* const embedded_python_environment =
    ::testing::AddGlobalTestEnvironment(new EmbeddedPythonEnvironment);
