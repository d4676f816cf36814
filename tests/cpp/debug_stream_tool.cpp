// The desktop's debug-stream client as a process for the Python tests: connects to a player,
// prints every report as one JSON line on standard output and takes commands as JSON lines on
// standard input.
//
//   debug_stream_tool <host> <port> [language [token]]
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

#include "debug_value_json.hpp"
#include "io/player_debug_stream.hpp"
#include "models/pytext.hpp"

namespace {

using orvs::Json;
using orvs::RuntimeValue;
using orvs::test::b64;
using orvs::test::report;
using orvs::test::value_json;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: debug_stream_tool <host> <port> [language [token]]\n";
        return 2;
    }
    const std::string host = argv[1];
    const int port = std::stoi(argv[2]);
    const orvs::Language language = orvs::language_from_setting(argc > 3 ? argv[3] : "en");
    const std::string token = argc > 4 ? argv[4] : "";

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
                                         host, port, language, handlers, token);
    std::thread loop([&] {
        client.run();
        report({{"event", "ended"}});
    });

    orvs::test::serve_commands(
        [&] { client.request_stop(); },
        [&](const std::string& node, const std::string& port, const RuntimeValue& value, bool pulse,
            double gap, bool test_mode) {
            return client.send_inject_link(node, port, value, pulse, gap, test_mode);
        },
        true);
    client.request_stop();
    loop.join();
    return 0;
}
