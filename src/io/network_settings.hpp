#pragma once

// A device's network files, "/etc/network/interfaces" (ifupdown) and "/etc/resolv.conf": their
// texts for a static or a DHCP set-up with the checks of every field, and the reading of the
// settings probe's output.

#include <QMetaType>
#include <QString>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log_catalogue.hpp"
#include "io/device_program.hpp"
#include "io/device_ssh_worker.hpp"
#include "io/device_time.hpp"

namespace orvs {

// What the settings probe read; empty texts where nothing was found.
struct DeviceSettingsProbe {
    std::string gateway;
    std::string nameserver;
    std::string timezone;
    std::string system_datetime;
    std::string rtc_datetime;
    // The MAC of the interface of the default route (else of eth0), in MAC key form.
    std::string mac;
    // When the probe's command was sent: the device printed its clock just after.
    std::optional<std::chrono::steady_clock::time_point> read_at;
};

inline constexpr const char* TARGET_REMOTE = "/etc/network/interfaces";
inline constexpr const char* TARGET_RESOLV_REMOTE = "/etc/resolv.conf";
// The names of the two uploads inside the write's private folder on the device.
inline constexpr const char* TMP_REMOTE_NAME = "orvs_network_interfaces.orvs";
inline constexpr const char* TMP_RESOLV_REMOTE_NAME = "orvs_resolv.conf.orvs";
// The shell text of the deferred reboot, run as one word of "sudo bash -c".
inline constexpr const char* DEFERRED_REBOOT_SHELL =
    "nohup bash -c 'sleep 5; /sbin/reboot' </dev/null >/dev/null 2>&1 &";

// The validation texts, Russian and English.
inline const BilingualText IFACE_NAME_ERROR{"Некорректное имя интерфейса (например eth0).",
                                            "Invalid interface name (for example eth0)."};
inline const BilingualText MAC_ERROR{
    "MAC должен быть в виде шести октетов, например 3e:47:74:c2:f9:d9",
    "The MAC must be six octets, for example 3e:47:74:c2:f9:d9"};
inline const BilingualText ADDRESS_REQUIRED{"Укажите IP-адрес.", "Enter the IP address."};
inline const BilingualText GATEWAY_REQUIRED{"Укажите шлюз.", "Enter the gateway."};
inline const BilingualText NETMASK_REQUIRED{"Укажите маску сети.", "Enter the netmask."};
inline const BilingualText NAMESERVER_REQUIRED{"Укажите DNS (nameserver).",
                                               "Enter the DNS server (nameserver)."};
// The invalid value of a field follows the colon of these.
inline const BilingualText ADDRESS_INVALID{"Некорректный адрес", "Invalid address"};
inline const BilingualText GATEWAY_INVALID{"Некорректный шлюз", "Invalid gateway"};
inline const BilingualText NETMASK_INVALID{"Некорректная маска сети", "Invalid netmask"};
inline const BilingualText NAMESERVER_INVALID{"Некорректный DNS (nameserver)",
                                              "Invalid DNS server (nameserver)"};
inline const BilingualText CONTROL_CHARACTER{"недопустимый управляющий символ.",
                                             "control character not allowed."};

// The trimmed name: 1 to 15 characters, an ASCII letter first, then letters, digits, ".", "_"
// or "-". Else SettingsValidationError.
std::string validate_iface_name(std::string_view text);

// The MAC in MAC key form, six two-digit lower-case hexadecimal octets joined by ":".
std::string validate_mac_for_interfaces(std::string_view text);

// The interface name and MAC come validated. Address, gateway, netmask and name server are
// required in this order; a control character, an address or gateway token that is no IPv4
// address, a netmask that is neither an IPv4 address nor a prefix length, and a name server
// that is no IPv4 or IPv6 address are refused. The fields are written trimmed, as typed.
std::string build_interfaces_static(std::string_view iface, std::string_view mac,
                                    std::string_view address, std::string_view gateway,
                                    std::string_view netmask, std::string_view nameserver);
std::string build_interfaces_dhcp(std::string_view iface, std::string_view mac);

// The comment line, then one "nameserver" line per address of the field (quotes removed).
std::string build_resolv_conf(std::string_view nameserver);

// Eight groups of one to four hexadecimal digits, "::" for a run of zero groups at most once,
// the last two groups perhaps in dotted form; no zone index.
bool is_ipv6_address(std::string_view text);

// The one command of the settings probe: the MAC of the device's interface, the network part,
// then the time fragment.
std::string settings_probe_command();

// The probe's readings from what the command printed (standard output, a line feed, the error
// output).
DeviceSettingsProbe parse_settings_probe_output(std::string_view output);

// The log lines of a probe's readings, in the language given.
std::vector<std::string> probe_log_lines(const DeviceSettingsProbe& probe,
                                         Language language = Language::RU);

// Reads the device's gateway, name server, time zone and clocks with one command.
class OrvNetworkSettingsProbeWorker final : public DeviceSshWorker {
    Q_OBJECT

public:
    // "en" gives English log lines, anything else Russian.
    OrvNetworkSettingsProbeWorker(const QString& host, int port, const QString& username,
                                  const QString& password,
                                  const QString& language = QStringLiteral("ru"),
                                  QObject* parent = nullptr);

signals:
    void finished(const orvs::DeviceSettingsProbe& probe);

protected:
    void work(SshConnection& ssh) override;
    void emit_result() override;
    std::optional<std::string> failure_line(const DeviceSshFailure& failure) const override;

private:
    DeviceSettingsProbe probe_;
};

// Writes the interfaces file, the resolver file when given and the time when given, then
// schedules the device's reboot; `finished` when the reboot is scheduled. Each file goes through a
// private upload folder and is installed root-owned, mode 644, by a rename over the old one.
class OrvNetworkInterfacesWorker final : public DeviceCommandWorker {
    Q_OBJECT

public:
    // An empty resolver text counts as none.
    OrvNetworkInterfacesWorker(const QString& host, int port, const QString& username,
                               const QString& password, const QString& interfaces_text,
                               const std::optional<QString>& resolv_text,
                               const std::optional<DeviceTimeApply>& time_apply,
                               const QString& language = QStringLiteral("ru"),
                               QObject* parent = nullptr);

protected:
    void prepare() override;
    void work(SshConnection& ssh) override;
    void emit_result() override;
    std::string failure_text(const std::string& exc) const override;

private:
    // The apply's command step: logged, run, its outputs logged; "Command failed (N): …" (in
    // Russian for a Russian interface). Gives
    // the trimmed output.
    std::string apply_step(SshConnection& ssh, const std::string& command,
                           const char* success_key = nullptr, const LogValues& values = {});
    void install(SshConnection& ssh, const std::string& folder, const char* name,
                 const std::string& bytes, const char* target, const char* removed_key);
    void schedule_reboot(SshConnection& ssh);

    std::string interfaces_;
    std::string resolv_;
    std::optional<DeviceTimeApply> time_apply_;
};

}  // namespace orvs

Q_DECLARE_METATYPE(orvs::DeviceSettingsProbe)
