/*
 * Translates between Python objects and RuntimeValue through the Python C API. On the way in, type
 * checks run from the special to the general, and whatever matches none of them falls to
 * python_printed_text(). On the way out, the kind picks the Python type. Each failed API call is
 * followed by PyErr_Clear(), because an exception left pending would surface in some later,
 * unrelated call.
 */
#include "core/runtime_value_python.hpp"

namespace pyb = pybind11;

namespace orvs {
namespace {

// UTF-8 of a str; lone surrogates come out as backslash escapes.
std::string utf8_of_unicode(PyObject* text) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(text, &size)) return std::string(data, size);
    PyErr_Clear();
    PyObject* encoded = PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace");
    if (!encoded) {
        PyErr_Clear();
        return {};
    }
    std::string out(PyBytes_AS_STRING(encoded), PyBytes_GET_SIZE(encoded));
    Py_DECREF(encoded);
    return out;
}

// The macros do not check the type, so the caller must have made sure this is a bytes object. The
// explicit size keeps zero bytes inside the data.
std::string bytes_of(PyObject* bytes) {
    return std::string(PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes));
}

}  // namespace

std::string python_printed_text(pyb::handle value) {
    PyObject* printed = PyObject_Str(value.ptr());
    if (!printed) {
        PyErr_Clear();
        // An object whose __str__ raises may still have a working __repr__; only when both fail
        // does the fixed text stand in.
        printed = PyObject_Repr(value.ptr());
    }
    if (!printed) {
        PyErr_Clear();
        return "<unprintable>";
    }
    std::string out = PyUnicode_Check(printed) ? utf8_of_unicode(printed) : std::string();
    Py_DECREF(printed);
    return out;
}

RuntimeValue runtime_value_from_python(pyb::handle value) {
    PyObject* obj = value.ptr();
    if (obj == nullptr || obj == Py_None) return RuntimeValue::none();
    // Must come before the int check: bool is a subclass of int in Python, and True would become
    // Int 1.
    if (PyBool_Check(obj)) return RuntimeValue::from_bool(obj == Py_True);
    if (PyLong_Check(obj)) {
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(obj, &overflow);
        // -1 is both a valid result and the error mark, so PyErr_Occurred() tells them apart.
        // 2**63 - 1 still fits; 2**63 sets overflow and is kept as the text "9223372036854775808".
        if (overflow == 0 && !(n == -1 && PyErr_Occurred())) return RuntimeValue::from_int(n);
        PyErr_Clear();
        return RuntimeValue::other(python_printed_text(value));
    }
    if (PyFloat_Check(obj)) return RuntimeValue::from_float(PyFloat_AS_DOUBLE(obj));
    if (PyUnicode_Check(obj)) return RuntimeValue::text(utf8_of_unicode(obj));
    if (PyBytes_Check(obj)) return RuntimeValue::bytes(bytes_of(obj));
    if (PyByteArray_Check(obj)) {
        return RuntimeValue::bytes(
            std::string(PyByteArray_AS_STRING(obj), PyByteArray_GET_SIZE(obj)));
    }
    if (PyMemoryView_Check(obj)) {
        // tobytes() also copies views that are not contiguous. It raises on a released view, which
        // then falls through to the printed form.
        PyObject* bytes = PyObject_CallMethod(obj, "tobytes", nullptr);
        if (bytes && PyBytes_Check(bytes)) {
            RuntimeValue v = RuntimeValue::bytes(bytes_of(bytes));
            Py_DECREF(bytes);
            return v;
        }
        Py_XDECREF(bytes);
        PyErr_Clear();
    }
    return RuntimeValue::other(python_printed_text(value));
}

pyb::object runtime_value_to_python(const RuntimeValue& value) {
    switch (value.kind()) {
        case RuntimeValue::Kind::None:
            return pyb::none();
        case RuntimeValue::Kind::Bool:
            return pyb::bool_(value.as_bool());
        case RuntimeValue::Kind::Int:
            return pyb::int_(value.as_int());
        case RuntimeValue::Kind::Float:
            return pyb::float_(value.as_float());
        case RuntimeValue::Kind::Bytes:
            return pyb::bytes(value.as_string());
        case RuntimeValue::Kind::Text:
        case RuntimeValue::Kind::Other: {
            const std::string& s = value.as_string();
            // "replace" turns invalid UTF-8 into U+FFFD instead of raising.
            PyObject* text =
                PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
            if (!text) {
                PyErr_Clear();
                return pyb::str();
            }
            // The decoder returned a new reference, so it is stolen; borrowing it would leak the
            // string.
            return pyb::reinterpret_steal<pyb::object>(text);
        }
    }
    return pyb::none();
}

}  // namespace orvs
