/*
 * Checks what a user enters for a device's network, renders it as the text of two configuration
 * files, and reads the current settings back from the output of one shell command. The static and
 * resolver builders check their fields and throw SettingsValidationError at the first bad one, so
 * no partial text comes back. The interface name and MAC must already have passed their
 * validators, as the builders insert them unchecked. The probe command and its parser agree only
 * through the "---NAME---" marker lines and their order, so both have to change together. Nothing
 * here keeps state between calls.
 */
#include "io/network_settings.hpp"

#include <QRegularExpression>
#include <QString>

#include "io/discovery.hpp"
#include "models/pytext.hpp"

namespace orvs {
namespace {

// Plain ranges, unlike isalpha, do not depend on the locale and accept a negative char as input.
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, "\xC2\x80" to "\xC2\x9F" in UTF-8).
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // In UTF-8 a C1 control is the lead byte C2 with a second byte from 80 to 9F. A no-break
        // space, C2 A0, shares the lead byte but passes.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

// "0" or a number without leading zeros from 0 to `max`.
bool is_decimal_up_to(std::string_view text, int max) {
    // At most three digits means the sum below stays under 1000 and cannot overflow. "33" with a
    // maximum of 32 gets through here and fails at the final comparison, while "08" fails on its
    // leading zero.
    if (text.empty() || text.size() > 3 || !py::is_ascii_digits(text)) return false;
    if (text.size() > 1 && text.front() == '0') return false;
    int value = 0;
    for (const char c : text) value = value * 10 + (c - '0');
    return value <= max;
}

// Empty parts are kept, so n separators always give n + 1 parts: "a::b" gives "a", "" and "b", and
// an empty text gives one empty part. Callers rely on this to notice stray colons. The parts are
// views into `text`, which must outlive them.
std::vector<std::string_view> split_at(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// "<what>: <detail>" in both languages.
BilingualText with_detail(const BilingualText& what, const BilingualText& detail) {
    return {what.ru + ": " + detail.ru, what.en + ": " + detail.en};
}

BilingualText with_value(const BilingualText& what, std::string_view value) {
    return {what.ru + ": " + std::string(value), what.en + ": " + std::string(value)};
}

// The field trimmed; a control character fails with "<what>: <control character>".
std::string checked_field(std::string_view field, const BilingualText& required,
                          const BilingualText& what) {
    // Trimming comes first, so a field of blanks counts as missing rather than invalid. The
    // control character check then refuses an inner line feed, which would otherwise start a line
    // of its own in the written file.
    std::string value = py::strip(field);
    if (value.empty()) throw SettingsValidationError(required);
    if (has_control_character(value)) {
        throw SettingsValidationError(with_detail(what, CONTROL_CHARACTER));
    }
    return value;
}

// Several addresses separated by blanks pass if each one is a dotted quad, and the error names the
// first token that is not. No tokens at all would pass too, so callers run checked_field first to
// rule out an empty value.
void require_ipv4_tokens(const std::string& value, const BilingualText& what) {
    for (const std::string_view token : py::split(value)) {
        if (!is_strict_dotted_quad(token)) {
            throw SettingsValidationError(with_value(what, token));
        }
    }
}

// Removes whole runs of `c` at both ends; a text made only of `c` becomes empty.
std::string strip_chars(std::string_view text, char c) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && text[begin] == c) ++begin;
    while (end > begin && text[end - 1] == c) --end;
    return std::string(text.substr(begin, end - begin));
}

// The addresses of a name server field: trimmed, without double and then single quotes at both
// ends, split at blanks; each an IPv4 or IPv6 address.
std::vector<std::string> nameserver_addresses(std::string_view field) {
    const std::string trimmed = py::strip(field);
    if (has_control_character(trimmed)) {
        throw SettingsValidationError(with_detail(NAMESERVER_INVALID, CONTROL_CHARACTER));
    }
    const std::string unquoted = strip_chars(strip_chars(trimmed, '"'), '\'');
    std::vector<std::string> addresses;
    for (const std::string_view token : py::split(unquoted)) {
        if (!is_strict_dotted_quad(token) && !is_ipv6_address(token)) {
            throw SettingsValidationError(with_value(NAMESERVER_INVALID, token));
        }
        addresses.emplace_back(token);
    }
    // Reached with no tokens when the field is blank or holds nothing but quotes, which is
    // reported as missing, not as invalid.
    if (addresses.empty()) throw SettingsValidationError(NAMESERVER_REQUIRED);
    return addresses;
}

// Each entry gets its own line feed, the last one included, and an empty entry becomes a blank
// line.
std::string lines_text(std::initializer_list<std::string> lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// The text before the first `marker` and the text after it; without it, all and nothing.
std::pair<std::string_view, std::string_view> cut_at(std::string_view text,
                                                     std::string_view marker) {
    const std::size_t at = text.find(marker);
    if (at == std::string_view::npos) return {text, {}};
    return {text.substr(0, at), text.substr(at + marker.size())};
}

std::string gateway_from_route_part(std::string_view route) {
    static const QRegularExpression default_via(QStringLiteral("\\bdefault\\b.*?\\bvia\\s+(\\S+)"),
                                                QRegularExpression::CaseInsensitiveOption);
    for (const std::string_view raw : py::split_lines_lf(route)) {
        const std::string line = py::strip(raw);
        if (line.empty() || line.front() == '#') continue;
        const QRegularExpressionMatch match = default_via.match(QString::fromStdString(line));
        if (match.hasMatch()) {
            const std::string gateway = strip_chars(match.captured(1).toStdString(), ',');
            if (!gateway.empty()) return gateway;
        }
        const auto fields = py::split(line);
        if (fields.size() >= 2 && fields[0] == "0.0.0.0" && fields[1] != "0.0.0.0") {
            return std::string(fields[1]);
        }
    }
    return {};
}

// The token after the first word of the first line whose first word passes `wanted`.
template <typename Wanted>
std::string value_after_first_word(std::string_view part, Wanted wanted) {
    for (const std::string_view raw : py::split_lines_lf(part)) {
        const auto words = py::split(raw);
        // A line with the keyword but no value is passed over, and a later line can still supply
        // it. The size test also has to come before words[0], as blank lines have no words.
        if (words.size() >= 2 && wanted(words[0])) return std::string(words[1]);
    }
    return {};
}

// Only `word` is folded, so `lower` must already be lower-case.
bool ascii_lower_equals(std::string_view word, std::string_view lower) {
    if (word.size() != lower.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = word[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

}  // namespace

std::string validate_iface_name(std::string_view text) {
    const std::string name = py::strip(text);
    // Linux allows at most 15 bytes in an interface name. The empty test must precede front().
    // "eth0.100" and "br-lan" pass, "0eth" does not.
    if (name.empty() || name.size() > 15 || !is_ascii_letter(name.front())) {
        throw SettingsValidationError(IFACE_NAME_ERROR);
    }
    for (const char c : name) {
        if (!is_ascii_letter(c) && !is_digit(c) && c != '.' && c != '_' && c != '-') {
            throw SettingsValidationError(IFACE_NAME_ERROR);
        }
    }
    return name;
}

std::string validate_mac_for_interfaces(std::string_view text) {
    const std::string mac = normalize_mac(text);
    const auto octets = split_at(mac, ':');
    bool valid = octets.size() == 6;
    for (const std::string_view octet : octets) {
        // The size test guards the two index accesses, since split_at can return empty parts. A
        // trailing colon adds a seventh, empty part and so fails the count as well.
        valid = valid && octet.size() == 2 && is_hex_digit(octet[0]) && is_hex_digit(octet[1]);
    }
    // normalize_mac lower-cases, so hexadecimal digits here are lower-case ones.
    if (!valid) throw SettingsValidationError(MAC_ERROR);
    return mac;
}

bool is_ipv6_address(std::string_view text) {
    if (text.empty()) return false;
    std::string_view rest = text;
    int groups = 0;
    // A dotted IPv4 tail stands for the last two groups.
    const std::size_t last_colon = rest.rfind(':');
    if (last_colon != std::string_view::npos &&
        rest.substr(last_colon + 1).find('.') != std::string_view::npos) {
        if (!is_strict_dotted_quad(rest.substr(last_colon + 1))) return false;
        groups = 2;
        const bool after_gap = last_colon > 0 && rest[last_colon - 1] == ':';
        rest = rest.substr(0, after_gap ? last_colon + 1 : last_colon);
    }
    const std::size_t gap = rest.find("::");
    // Searching from gap + 1 rather than gap + 2 also refuses ":::".
    if (gap != std::string_view::npos && rest.find("::", gap + 1) != std::string_view::npos) {
        return false;
    }
    const auto count_groups = [](std::string_view side, int& count) {
        // A side may be empty, as in "::1" or "fe80::". A lone colon at an end, as in "1::2:",
        // still yields an empty group and is refused below.
        if (side.empty()) return true;
        for (const std::string_view group : split_at(side, ':')) {
            if (group.empty() || group.size() > 4) return false;
            for (const char c : group) {
                if (!is_hex_digit(c)) return false;
            }
            ++count;
        }
        return true;
    };
    if (gap == std::string_view::npos) {
        if (!count_groups(rest, groups)) return false;
        return groups == 8;
    }
    if (!count_groups(rest.substr(0, gap), groups) || !count_groups(rest.substr(gap + 2), groups)) {
        return false;
    }
    // The gap must stand for at least one group, so at most seven may be written out.
    return groups <= 7;
}

std::string build_interfaces_static(std::string_view iface, std::string_view mac,
                                    std::string_view address, std::string_view gateway,
                                    std::string_view netmask, std::string_view nameserver) {
    const std::string address_value = checked_field(address, ADDRESS_REQUIRED, ADDRESS_INVALID);
    require_ipv4_tokens(address_value, ADDRESS_INVALID);
    const std::string gateway_value = checked_field(gateway, GATEWAY_REQUIRED, GATEWAY_INVALID);
    require_ipv4_tokens(gateway_value, GATEWAY_INVALID);
    const std::string netmask_value = checked_field(netmask, NETMASK_REQUIRED, NETMASK_INVALID);
    if (!is_strict_dotted_quad(netmask_value) && !is_decimal_up_to(netmask_value, 32)) {
        throw SettingsValidationError(with_value(NETMASK_INVALID, netmask_value));
    }
    const std::string nameserver_value =
        checked_field(nameserver, NAMESERVER_REQUIRED, NAMESERVER_INVALID);
    // Called for its checks alone: the returned list is dropped and the trimmed text is written.
    nameserver_addresses(nameserver_value);
    const std::string name(iface);
    // In this format the option lines belong to the "iface" line above them, so hwaddress to
    // dns-nameserver must stay after it.
    return lines_text({"auto lo", "iface lo inet loopback", "", "allow-hotplug " + name,
                       "auto " + name, "iface " + name + " inet static",
                       "hwaddress ether " + std::string(mac), "address " + address_value,
                       "gateway " + gateway_value, "netmask " + netmask_value,
                       "dns-nameserver " + nameserver_value});
}

std::string build_interfaces_dhcp(std::string_view iface, std::string_view mac) {
    const std::string name(iface);
    return lines_text({"auto lo", "iface lo inet loopback", "", "auto " + name,
                       "iface " + name + " inet dhcp", "hwaddress ether " + std::string(mac)});
}

std::string build_resolv_conf(std::string_view nameserver) {
    std::string text = "# Generated by NetworkManager\n";
    for (const std::string& address : nameserver_addresses(nameserver)) {
        text += "nameserver " + address + "\n";
    }
    return text;
}

// The interface is taken from the first default route, or is eth0 when there is none. Each section
// discards its error output, so a missing tool or file leaves that section empty and the later
// ones still run. `route -n` runs only when the `ip` command fails.
std::string settings_probe_command() {
    // The interface's own record first: in a container /sys may show another network's.
    return "echo '---MAC---'; i=$(ip -4 route show default 2>/dev/null | sed -n "
           "'s/.* dev \\([^ ]*\\).*/\\1/p' | head -n 1); i=${i:-eth0}; (ip -o link show dev "
           "\"$i\" 2>/dev/null | sed -n 's/.* link\\/ether \\([0-9a-fA-F:]*\\).*/\\1/p'; cat "
           "\"/sys/class/net/$i/address\" 2>/dev/null) | head -n 1; "
           "echo '---ROUTE---'; (ip -4 route show default 2>/dev/null || route -n 2>/dev/null) "
           "|| true; echo '---RESOLV---'; cat /etc/resolv.conf 2>/dev/null || true; echo "
           "'---INTERFACES---'; cat /etc/network/interfaces 2>/dev/null || true; " +
           build_time_probe_shell_fragment();
}

DeviceSettingsProbe parse_settings_probe_output(std::string_view output) {
    DeviceSettingsProbe probe;
    const std::size_t route_at = output.find("---ROUTE---");
    if (route_at != std::string_view::npos) {
        // 11 is the length of "---ROUTE---", as 9 is that of "---MAC---" below. No marker closes
        // the interfaces section, so it runs to the end of the output, and the lookups in it go by
        // the first word of a line.
        const auto [route, after_route] = cut_at(output.substr(route_at + 11), "---RESOLV---");
        const auto [resolv, interfaces] = cut_at(after_route, "---INTERFACES---");
        probe.gateway = gateway_from_route_part(route);
        // The live route takes precedence; the configured gateway only fills in when no route gave
        // one.
        if (probe.gateway.empty()) {
            probe.gateway = value_after_first_word(
                interfaces, [](std::string_view word) { return word == "gateway"; });
        }
        probe.nameserver = value_after_first_word(
            resolv, [](std::string_view word) { return ascii_lower_equals(word, "nameserver"); });
        // The interfaces file is the fallback here too, including the "dns-nameserver" line that
        // build_interfaces_static writes.
        if (probe.nameserver.empty()) {
            probe.nameserver = value_after_first_word(interfaces, [](std::string_view word) {
                return ascii_lower_equals(word, "dns-nameserver") ||
                       ascii_lower_equals(word, "nameserver");
            });
        }
    }
    const std::size_t mac_at = output.find("---MAC---");
    if (mac_at != std::string_view::npos) {
        const std::string_view mac_part = cut_at(output.substr(mac_at + 9), "---ROUTE---").first;
        // An empty or odd section makes the validator throw. Catching it here lets the other
        // readings survive.
        try {
            probe.mac = validate_mac_for_interfaces(py::strip(mac_part));
        } catch (const SettingsValidationError&) {
            // Not one address: no MAC from the device.
        }
    }
    const TimeProbeSections time = parse_time_probe_sections(output);
    probe.timezone = time.timezone;
    probe.system_datetime = time.datetime_text;
    probe.rtc_datetime = time.rtc_text;
    return probe;
}

// Gives one line, or two when the hardware clock was read. Missing values show as "(none)" in
// English, so an empty reading stays visible.
std::vector<std::string> probe_log_lines(const DeviceSettingsProbe& probe, Language language) {
    const bool en = language == Language::EN;
    const auto or_none = [en](const std::string& value) {
        return value.empty() ? std::string(en ? "(none)" : "(нет)") : value;
    };
    std::vector<std::string> lines{
        std::string(en ? "Network: from the device — gateway=" : "Сеть: с устройства — gateway=") +
        or_none(probe.gateway) + ", DNS=" + or_none(probe.nameserver) + ", TZ=" +
        or_none(probe.timezone) + (en ? ", time=" : ", время=") + or_none(probe.system_datetime)};
    if (!probe.rtc_datetime.empty()) lines.push_back("RTC (" + probe.rtc_datetime + ")");
    return lines;
}

}  // namespace orvs
