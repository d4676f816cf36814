// The reply parsing, the strict IPv4 form and the reachability probe on loopback; the broadcast
// itself and connect time-outs run in network namespaces (tests/python/test_discovery_lan.py).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QStringList>
#include <chrono>
#include <string>
#include <vector>

#include "io/discovery.hpp"
#include "models/json_reader.hpp"

namespace orvs {
namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time cannot upset a time limit in a
// test.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A TCP listener on 127.0.0.1 at a port the system picks, counting what it accepts.
class LoopbackListener {
public:
    // The zeroed address leaves the port at 0, which asks the system for a free one; getsockname
    // then reads back the number. Once listen has run, the kernel completes connections by itself,
    // so a probe can succeed before accept_waiting is called.
    LoopbackListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 64);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~LoopbackListener() { ::close(fd_); }

    int port() const { return port_; }

    // Accepts every connection waiting; for each, whether the peer sent nothing before closing.
    std::vector<bool> accept_waiting() {
        std::vector<bool> silent;
        pollfd waiting{fd_, POLLIN, 0};
        // Waits up to 200 ms for each further connection and ends at the first quiet interval, so
        // an empty result means that none arrived in that time.
        while (::poll(&waiting, 1, 200) > 0) {
            const int peer = ::accept(fd_, nullptr, nullptr);
            if (peer < 0) break;
            char byte = 0;
            // recv blocks until the peer sends or closes. It returns 0 only for an orderly close
            // without data; a received byte or an error is recorded as false.
            silent.push_back(::recv(peer, &byte, 1, 0) == 0);
            ::close(peer);
        }
        return silent;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A loopback port with nothing listening: bound once to learn a free number, then closed.
int closed_loopback_port() {
    LoopbackListener listener;
    // The number is read before the listener's destructor closes the socket.
    return listener.port();
}

struct ProbeRun {
    ProbeResults results;
    QStringList lines;
    // Counted instead of flagged, so that a second finished signal would show up as 2.
    int finished_count = 0;
};

// Calls run() directly on the test's thread. The lambdas are connected without a receiver object,
// so they execute at the moment of the signal, and the collected lines and results can be read
// once run() returns. Messages are Russian unless a test passes another language.
ProbeRun run_probe(const QStringList& hosts, int port, Language language = Language::RU) {
    ProbeRun run;
    DeviceLanTcpProbeWorker worker(hosts, port, language);
    QObject::connect(&worker, &DeviceLanTcpProbeWorker::log_message,
                     [&](const QString& line) { run.lines << line; });
    QObject::connect(&worker, &DeviceLanTcpProbeWorker::finished, [&](const ProbeResults& results) {
        run.results = results;
        ++run.finished_count;
    });
    worker.run();
    return run;
}

TEST(Discovery, MacKeyFormTrimsLowersAndTurnsDashesIntoColons) {
    // The function only rewrites text and does not check for a real address: "Not-A-MAC" passes
    // through as "not:a:mac". Lowering also covers letters outside ASCII.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" AA-BB-CC-DD-EE-FF\t", "aa:bb:cc:dd:ee:ff"},
        {"aa:BB-cc", "aa:bb:cc"},
        {"Not-A-MAC", "not:a:mac"},
        {"ÄÖ-1", "äö:1"},
        {"   ", ""},
    };
    for (const auto& [text, key] : cases) EXPECT_EQ(normalize_mac(text), key) << text;
}

TEST(Discovery, ManualKeyIsManualAndThirtyTwoCharactersMore) {
    const std::string key = "manual0123456789abcdef0123456789abcdef";
    EXPECT_TRUE(is_manual_mac_key(key));
    EXPECT_TRUE(is_manual_mac_key(" MANUAL0123456789ABCDEF0123456789ABCDEF\n"));
    // Length counts characters, not bytes: the three umlauts take two bytes each, yet 32
    // characters follow the prefix. They also show that hex digits are not required.
    EXPECT_TRUE(is_manual_mac_key("manualäöü3456789abcdef0123456789abcdef"));
    // The key has 6 + 32 = 38 characters, so 37 is one too few and the next line's 39 one too
    // many.
    EXPECT_FALSE(is_manual_mac_key(key.substr(0, 37)));
    EXPECT_FALSE(is_manual_mac_key(key + "0"));
    // This one has the right length of 38, so only the wrong beginning can refuse it.
    EXPECT_FALSE(is_manual_mac_key("xmanual123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(is_manual_mac_key("aa:bb:cc:dd:ee:ff"));
}

TEST(Discovery, ReplyMembersAreTriedInOrderSkippingNullAndBlank) {
    struct Case {
        const char* reply;
        std::string mac;
        std::string ip;
    };
    // The order is that of the reader, not of the reply: "mac_address" wins although "mac" stands
    // first in the text. Values that are not strings become text, an object as compact JSON, and a
    // reply that is no object yields two empty strings. Each row checks both functions, so a
    // member of one kind must not leak into the other.
    const std::vector<Case> cases = {
        {R"({"MAC": "AA-BB-CC-DD-EE-FF", "IP": " 10.0.0.7 "})", "aa:bb:cc:dd:ee:ff", "10.0.0.7"},
        {R"({"mac_address": "  ", "mac": "11-22-33-44-55-66"})", "11:22:33:44:55:66", ""},
        {R"({"mac_address": null, "macAddress": "Aa-01"})", "aa:01", ""},
        {R"({"mac": "x", "mac_address": "first"})", "first", ""},
        {R"({"ip_address": "", "IPAddress": " ", "ip": null, "IP": "1.1.1.1", "address": "2.2.2.2"})",
         "", "1.1.1.1"},
        {R"({"address": "controller-1"})", "", "controller-1"},
        {R"({"ip": 167772167})", "", "167772167"},
        {R"({"ip": {"a": 1}})", "", R"({"a":1})"},
        {R"({"mac": true})", "true", ""},
        {R"({"ip": "a\u0000b"})", "", std::string("a\0b", 3)},
        {R"({"device_name": "only a name"})", "", ""},
        {R"(["mac", "ip"])", "", ""},
        {"17", "", ""},
    };
    for (const Case& c : cases) {
        const Json reply = py::json_loads(c.reply);
        EXPECT_EQ(payload_mac_normalized(reply), c.mac) << c.reply;
        EXPECT_EQ(payload_ip(reply), c.ip) << c.reply;
    }
}

TEST(Discovery, StrictDottedQuadRefusesEveryLooserForm) {
    for (const char* host : {"0.0.0.0", "10.0.0.5", "255.255.255.255", "192.168.100.1"}) {
        EXPECT_TRUE(is_strict_dotted_quad(host)) << host;
    }
    // Leading zeros, numbers above 255, a wrong count of parts, signs, hex and non-ASCII
    // characters are refused. So is surrounding white space: a caller has to trim first, as the
    // probe below does with its host.
    for (const char* host : {"",           "010.0.0.5",      "10.0.0.05",
                             "256.1.1.1",  "1.2.3",          "1.2.3.4.5",
                             "1.2.3.4.",   ".1.2.3",         "1..2.3",
                             "fe80::1",    "::ffff:1.2.3.4", "controller-1",
                             " 1.2.3.4",   "1.2.3.4\n",      "+1.2.3.4",
                             "1.2.3.-4",   "0x1.2.3.4",      "1.2.3.1000",
                             "4294967295", "127.1",          "\xef\xbc\x91.2.3.4"}) {
        EXPECT_FALSE(is_strict_dotted_quad(host)) << host;
    }
}

TEST(Discovery, ProbeOpensAndClosesWithoutSendingAndRefusedPortFailsAtOnce) {
    LoopbackListener listener;
    EXPECT_TRUE(tcp_probe_ipv4(" 127.0.0.1\n", listener.port()));
    // One entry means one connection, and true means that it closed without sending a byte.
    EXPECT_EQ(listener.accept_waiting(), std::vector<bool>{true});

    // A refused connect does not wait for its time-out.
    const auto start = Clock::now();
    EXPECT_FALSE(tcp_probe_ipv4("127.0.0.1", closed_loopback_port(), 5.0));
    // Half of the 5 s time-out: a probe that waited it out would fail here, while a slow machine
    // still has room.
    EXPECT_LT(seconds_since(start), 2.5);

    // The port has a live listener, so a failure comes from the form of the host. "localhost"
    // would connect if names were resolved, and the check after the loop confirms that no
    // connection was made.
    for (const char* host : {"", "localhost", "0127.0.0.1", "::1"}) {
        EXPECT_FALSE(tcp_probe_ipv4(host, listener.port())) << host;
    }
    EXPECT_TRUE(listener.accept_waiting().empty());
}

TEST(Discovery, ProbeWorkerProbesEachDistinctIpv4HostOnce) {
    LoopbackListener listener;
    const QStringList hosts = {
        " 127.0.0.1",    "127.0.0.1", "",      "0127.0.0.1", "fe80::1",  "controller-1",
        "\t127.0.0.2\n", "256.1.1.1", "1.2.3", "1.2.3.4.5",  "127.0.0.2"};
    DeviceLanTcpProbeWorker worker(hosts, listener.port());
    // The constructor trims, drops blanks and repeats and keeps the order of first appearance.
    // Hosts that are not IPv4 are still in this list; they are left out only when the worker runs.
    EXPECT_EQ(worker.hosts(),
              (std::vector<std::string>{"127.0.0.1", "0127.0.0.1", "fe80::1", "controller-1",
                                        "127.0.0.2", "256.1.1.1", "1.2.3", "1.2.3.4.5"}));

    const ProbeRun run = run_probe(hosts, listener.port(), Language::EN);
    EXPECT_EQ(run.finished_count, 1);
    ProbeResults expected;
    expected.insert(QStringLiteral("127.0.0.1"), true);
    expected.insert(QStringLiteral("127.0.0.2"), false);
    EXPECT_EQ(run.results, expected);
    EXPECT_EQ(listener.accept_waiting(), std::vector<bool>{true});
    // The count of 2 covers the hosts actually probed, not the eight that the worker holds.
    EXPECT_EQ(run.lines, (QStringList{QStringLiteral("TCP: connecting to 2 address(es) on port ") +
                                          QString::number(listener.port()) + QStringLiteral("…"),
                                      QStringLiteral("TCP: 1 of 2 responded.")}));
}

TEST(Discovery, ProbeWorkerWithoutIpv4HostsEndsAtOnceWithAnEmptyMap) {
    for (const auto& [language, line] :
         {std::pair{Language::RU, QStringLiteral("TCP: нет IPv4-адресов для проверки.")},
          std::pair{Language::EN, QStringLiteral("TCP: no IPv4 addresses to probe.")}}) {
        // The blank host is dropped by the constructor and the other two by the IPv4 check, so
        // nothing is left to connect to.
        const ProbeRun run = run_probe(
            {QStringLiteral("controller-1"), QStringLiteral("fe80::1"), QStringLiteral(" ")},
            closed_loopback_port(), language);
        EXPECT_EQ(run.finished_count, 1);
        EXPECT_TRUE(run.results.isEmpty());
        EXPECT_EQ(run.lines, QStringList{line});
    }
    // An empty list takes the same way out: finished still arrives once, so a caller waiting for
    // it is not left hanging.
    const ProbeRun empty = run_probe({}, DEVICE_DISCOVERY_TCP_PORT);
    EXPECT_EQ(empty.finished_count, 1);
    EXPECT_TRUE(empty.results.isEmpty());
}

TEST(Discovery, ProbeWorkerReportsEveryOneOfAThousandHosts) {
    const int port = closed_loopback_port();
    QStringList hosts;
    for (int i = 0; i < 1000; ++i) {
        hosts << QStringLiteral("127.0.%1.%2").arg(i / 250).arg(i % 250 + 1);
    }
    const ProbeRun run = run_probe(hosts, port);
    EXPECT_EQ(run.finished_count, 1);
    ASSERT_EQ(run.results.size(), 1000);
    // Looks up the hosts reported as reachable; with the port closed there must be none.
    EXPECT_TRUE(run.results.keys(true).isEmpty());
    EXPECT_EQ(run.lines.last(), QStringLiteral("TCP: ответили 0 из 1000."));
}

}  // namespace
}  // namespace orvs
