#pragma once

// Runtime values as JSON, and the report lines, for the test tools that print debug-stream reports:
// {"kind": "none" | "bool" | "int" | "float" | "text" | "bytes" | "other", ...}, texts and bytes in
// Base64, floats as Python's repr.
#include <sys/resource.h>

#include <QByteArray>
#include <chrono>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>

#include "core/runtime_events.hpp"
#include "models/pytext.hpp"

namespace orvs::test {

inline std::string b64(const std::string& bytes) {
    return QByteArray::fromStdString(bytes).toBase64().toStdString();
}

inline Json value_json(const RuntimeValue& value) {
    switch (value.kind()) {
        case RuntimeValue::Kind::None:
            return {{"kind", "none"}};
        case RuntimeValue::Kind::Bool:
            return {{"kind", "bool"}, {"value", value.as_bool()}};
        case RuntimeValue::Kind::Int:
            return {{"kind", "int"}, {"value", value.as_int()}};
        case RuntimeValue::Kind::Float:
            return {{"kind", "float"}, {"repr", py::float_repr(value.as_float())}};
        case RuntimeValue::Kind::Text:
            return {{"kind", "text"}, {"b64", b64(value.as_string())}};
        case RuntimeValue::Kind::Bytes:
            return {{"kind", "bytes"}, {"b64", b64(value.as_string())}};
        default:
            return {{"kind", "other"}, {"b64", b64(value.as_string())}};
    }
}

inline RuntimeValue value_of(const Json& v) {
    const std::string kind = v.value("kind", "none");
    const auto bytes = [&] {
        return QByteArray::fromBase64(QByteArray::fromStdString(v.value("b64", ""))).toStdString();
    };
    if (kind == "bool") return RuntimeValue::from_bool(v.at("value").get<bool>());
    if (kind == "int") return RuntimeValue::from_int(v.at("value").get<std::int64_t>());
    if (kind == "float")
        return RuntimeValue::from_float(std::stod(v.at("repr").get<std::string>()));
    if (kind == "text") return RuntimeValue::text(bytes());
    if (kind == "bytes") return RuntimeValue::bytes(bytes());
    return RuntimeValue::none();
}

// Prints one report line on standard output with "t", the monotonic clock in seconds; callable
// from any thread.
// The process's peak resident size so far, in KiB.
inline long max_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

inline void report(Json event) {
    static std::mutex out_mutex;
    event["t"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    std::lock_guard lock(out_mutex);
    std::cout << event.dump(-1, ' ', true, Json::error_handler_t::replace) << "\n" << std::flush;
}

using InjectCommand =
    std::function<bool(const std::string& node, const std::string& port, const RuntimeValue& value,
                       bool pulse, double gap, bool test_mode)>;

// Takes commands from standard input until it ends, or until a stop when `stop_ends`:
// {"cmd": "stop"} and {"cmd": "inject", "node", "port", "value", "pulse", "gap", "test_mode"},
// reporting "stop_requested" and "inject_result".
inline void serve_commands(const std::function<void()>& stop, const InjectCommand& inject,
                           bool stop_ends) {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        const Json command = Json::parse(line);
        const std::string cmd = command.value("cmd", "");
        if (cmd == "stop") {
            stop();
            report({{"event", "stop_requested"}});
            if (stop_ends) return;
        } else if (cmd == "inject") {
            const bool ok = inject(
                command.at("node").get<std::string>(), command.at("port").get<std::string>(),
                value_of(command.value("value", Json::object())), command.value("pulse", false),
                command.value("gap", 0.05), command.value("test_mode", false));
            report({{"event", "inject_result"}, {"ok", ok}});
        }
    }
}

}  // namespace orvs::test
