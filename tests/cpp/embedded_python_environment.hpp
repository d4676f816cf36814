#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "core/embedded_python.hpp"

// One interpreter per test program, as in the application: started before the first test,
// ended after the last.
class EmbeddedPythonEnvironment : public ::testing::Environment {
public:
    void SetUp() override { python_ = std::make_unique<orvs::EmbeddedPython>(); }
    void TearDown() override { python_.reset(); }

private:
    std::unique_ptr<orvs::EmbeddedPython> python_;
};

inline ::testing::Environment* const embedded_python_environment =
    ::testing::AddGlobalTestEnvironment(new EmbeddedPythonEnvironment);
