#pragma once

// Finding controllers on the LAN: one UDP broadcast whose JSON replies are collected for two
// seconds, and a TCP connect to each known IPv4 address to tell whether the device answers.
// Also the MAC key form every device row uses.

#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>
#include <string>
#include <string_view>
#include <vector>

#include "core/log_catalogue.hpp"
#include "models/language.hpp"
#include "models/pytext.hpp"

namespace orvs {

inline constexpr std::string_view DISCOVERY_PAYLOAD = "WHO ARE YOU ORV";
inline constexpr int DISCOVERY_PORT = 7888;
inline constexpr double LISTEN_SECONDS = 2.0;
inline constexpr int _READ_POLL_MS = 100;
inline constexpr int DEVICE_DISCOVERY_TCP_PORT = 7889;
inline constexpr double _TCP_CONNECT_TIMEOUT_SEC = 0.45;
inline constexpr int _MAX_WORKERS = 24;
// The largest payload of one IPv4 UDP datagram; nothing longer can arrive.
inline constexpr int DISCOVERY_MAX_DATAGRAM = 65507;
// Most devices one scan keeps (and the devices panel adds); replies of further devices are
// dropped and counted. A device's reply is a handful of members: a reply holding more names and
// values than DISCOVERY_REPLY_MAX_VALUES is skipped, so that the kept replies stay small.
inline constexpr std::size_t DISCOVERY_MAX_DEVICES = 1024;
inline constexpr std::size_t DISCOVERY_REPLY_MAX_VALUES = 256;

// The reply objects of one discovery, one per device key, in the order the keys first arrived.
using DiscoveryReplies = std::vector<Json>;
// Probed IPv4 host -> whether it accepted the connection.
using ProbeResults = QMap<QString, bool>;

// Trimmed, lower case, every "-" turned into ":"; nothing else is checked.
std::string normalize_mac(std::string_view text);

// A key of a row added by hand: trimmed and lower-cased, "manual" and 32 more characters.
bool is_manual_mac_key(std::string_view key);

// The reply's IP address (trimmed) or its MAC key, from the first member of its list whose value,
// as text, is not blank (null counts as absent); empty when there is none or the reply is no
// object.
std::string payload_ip(const Json& reply);
std::string payload_mac_normalized(const Json& reply);

// Four decimal numbers 0 to 255 joined by dots, without signs, blanks or leading zeros.
bool is_strict_dotted_quad(std::string_view host);

// Whether a TCP connection to the (trimmed) IPv4 host and port opens within the time-out.
// Nothing is sent or read; a host that is no strict dotted quad is unreachable without traffic.
bool tcp_probe_ipv4(std::string_view host, int port = DEVICE_DISCOVERY_TCP_PORT,
                    double timeout_sec = _TCP_CONNECT_TIMEOUT_SEC);

class OrvUdpDiscoveryWorker : public QObject {
    Q_OBJECT
public:
    explicit OrvUdpDiscoveryWorker(Language language = Language::RU, QObject* parent = nullptr);

public slots:
    // Broadcasts the payload and collects replies for LISTEN_SECONDS, a deadline for the whole
    // collection however fast replies arrive; ends with exactly one of finished and failed.
    // At most DISCOVERY_MAX_DEVICES devices are kept. Once that many are, a sender not heard
    // from yet still gets its device in, in place of the newest device of the sender that has
    // the most, so that one host answering for countless devices cannot hide the others;
    // every reply of a device not kept is counted and reported in one log line.
    virtual void run();

signals:
    void finished(const orvs::DiscoveryReplies& replies);
    void failed(const QString& message);
    void log_message(const QString& text);

private:
    void log(std::string_view key, const LogValues& values = {});

    Language language_;
};

class DeviceLanTcpProbeWorker : public QObject {
    Q_OBJECT
public:
    // The hosts are trimmed; blanks and repeats are dropped, first occurrences keeping their
    // order.
    explicit DeviceLanTcpProbeWorker(const QStringList& hosts, int port = DEVICE_DISCOVERY_TCP_PORT,
                                     Language language = Language::RU, QObject* parent = nullptr);

    const std::vector<std::string>& hosts() const { return hosts_; }

public slots:
    // Probes every IPv4 host on a pool of threads and returns once all have ended; always ends
    // with finished.
    virtual void run();

signals:
    void finished(const orvs::ProbeResults& results);
    void log_message(const QString& text);

private:
    std::vector<std::string> hosts_;
    int port_;
    Language language_;
};

}  // namespace orvs

Q_DECLARE_METATYPE(orvs::DiscoveryReplies)
