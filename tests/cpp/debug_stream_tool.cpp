// The desktop's debug-stream client as a process for the Python tests: connects to a player,
// prints every report as one JSON line on standard output and takes commands as JSON lines on
// standard input.
//
//   debug_stream_tool <host> <port> [language]
//
// Reports: {"event": "log_plain" | "log" | "connected" | "connection_failed" | "link_wire" |
// "port_output" | "inject_result" | "ended", "t": <monotonic seconds>, ...}; a value is
// {"kind": "none" | "bool" | "int" | "float" | "text" | "bytes" | "other", ...}.
// Commands: {"cmd": "inject", "node": ..., "port": ..., "value": <value>, "pulse": false,
// "gap": 0.05, "test_mode": false} and {"cmd": "stop"}.
#include <QByteArray>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "io/player_debug_stream.hpp"
#include "models/pytext.hpp"

namespace {

using orvs::Json;
using orvs::RuntimeValue;

std::mutex out_mutex;

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string b64(const std::string& bytes) {
    return QByteArray::fromStdString(bytes).toBase64().toStdString();
}

Json value_json(const RuntimeValue& value) {
    switch (value.kind()) {
        case RuntimeValue::Kind::None:
            return {{"kind", "none"}};
        case RuntimeValue::Kind::Bool:
            return {{"kind", "bool"}, {"value", value.as_bool()}};
        case RuntimeValue::Kind::Int:
            return {{"kind", "int"}, {"value", value.as_int()}};
        case RuntimeValue::Kind::Float:
            return {{"kind", "float"}, {"repr", orvs::py::float_repr(value.as_float())}};
        case RuntimeValue::Kind::Text:
            return {{"kind", "text"}, {"b64", b64(value.as_string())}};
        case RuntimeValue::Kind::Bytes:
            return {{"kind", "bytes"}, {"b64", b64(value.as_string())}};
        default:
            return {{"kind", "other"}, {"b64", b64(value.as_string())}};
    }
}

RuntimeValue value_of(const Json& v) {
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

void report(Json event) {
    event["t"] = now_seconds();
    std::lock_guard lock(out_mutex);
    std::cout << event.dump(-1, ' ', true, Json::error_handler_t::replace) << "\n" << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: debug_stream_tool <host> <port> [language]\n";
        return 2;
    }
    const std::string host = argv[1];
    const int port = std::stoi(argv[2]);
    const orvs::Language language = orvs::language_from_setting(argc > 3 ? argv[3] : "en");

    orvs::PlayerDebugHandlers handlers;
    handlers.log_plain = [](const std::string& text) {
        report({{"event", "log_plain"}, {"text_b64", b64(text)}});
    };
    handlers.log_category = [](const std::string& message, const std::string& category) {
        report({{"event", "log"}, {"msg_b64", b64(message)}, {"cat", category}});
    };
    handlers.connected = [] { report({{"event", "connected"}}); };
    handlers.connection_failed = [](const std::string& error) {
        report({{"event", "connection_failed"}, {"error", error}});
    };
    handlers.link_wire_updated = [](const std::string& link_id, const RuntimeValue& value) {
        report({{"event", "link_wire"}, {"link_id", link_id}, {"value", value_json(value)}});
    };
    handlers.port_output_updated = [](const std::string& node_id, const std::string& port,
                                      const RuntimeValue& value) {
        report({{"event", "port_output"},
                {"node_id", node_id},
                {"port", port},
                {"value", value_json(value)}});
    };
    orvs::PlayerDebugStreamClient client(std::make_unique<orvs::TcpDebugByteStream>(host, port),
                                         host, port, language, handlers);
    std::thread loop([&] {
        client.run();
        report({{"event", "ended"}});
    });

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        const Json command = Json::parse(line);
        const std::string cmd = command.value("cmd", "");
        if (cmd == "stop") {
            report({{"event", "stop_requested"}});
            client.request_stop();
            break;
        }
        if (cmd == "inject") {
            const bool ok = client.send_inject_link(
                command.at("node").get<std::string>(), command.at("port").get<std::string>(),
                value_of(command.value("value", Json::object())), command.value("pulse", false),
                command.value("gap", 0.05), command.value("test_mode", false));
            report({{"event", "inject_result"}, {"ok", ok}});
        }
    }
    client.request_stop();
    loop.join();
    return 0;
}
