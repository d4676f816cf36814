#pragma once

#include <pybind11/pybind11.h>

#include "core/runtime_events.hpp"

namespace orvs {

// Converts a Python value into a RuntimeValue; the caller holds the GIL. bool, int (within 64
// bits), float, str, bytes keep their kind; bytearray and memoryview become bytes; anything else
// (and an int beyond 64 bits) keeps its str() text. Never throws; Python errors are cleared.
RuntimeValue runtime_value_from_python(pybind11::handle value);

// The Python value for a RuntimeValue (Other becomes its text); the caller holds the GIL.
pybind11::object runtime_value_to_python(const RuntimeValue& value);

// Python's str() of an object as UTF-8; the caller holds the GIL. Never throws.
std::string python_printed_text(pybind11::handle value);

}  // namespace orvs
