#pragma once

// A device's time zone and clocks: the probe fragment and its parsers, the catalogue of 27 zones
// offered by the settings dialog with the rules that map any zone id or typed text onto it, and
// the time write over an open SSH session.

#include <QDateTime>
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/language.hpp"

namespace orvs {

// The failure of a device settings check (network fields, time zone); its text is what the user
// is shown.
class SettingsValidationError : public BilingualError {
public:
    using BilingualError::BilingualError;
    explicit SettingsValidationError(const BilingualText& text)
        : BilingualError(text.ru, text.en) {}
};

inline constexpr const char* RTC_HWCLOCK_DEVICE = "/dev/rtc1";
inline constexpr const char* ZONEINFO_DIR = "/usr/share/zoneinfo/";

// A time write. `when` is a calendar date and time of day read field by field (its time zone
// has no meaning); it is set as the device's local time. With `when_taken_at`, `when` is the
// clock as it stood at that monotonic instant and moves on with it until the clock is written.
struct DeviceTimeApply {
    std::string timezone;
    QDateTime when;
    std::optional<std::chrono::steady_clock::time_point> when_taken_at;
};

struct TimezoneRow {
    std::string_view display;
    std::string_view iana;
    int offset_hours;
};

// Labels in English only: U+2212 before the hours, U+2014 before the description.
inline constexpr std::array<TimezoneRow, 27> STANDARD_TIMEZONE_ROWS{{
    {"UTC−12:00 — International Date Line West", "Etc/GMT+12", -12},
    {"UTC−11:00 (NUT) — American Samoa, Midway", "Pacific/Pago_Pago", -11},
    {"UTC−10:00 (HST) — Hawaii-Aleutian Time (Honolulu)", "Pacific/Honolulu", -10},
    {"UTC−09:00 (AKST) — Alaska Time (Anchorage)", "America/Anchorage", -9},
    {"UTC−08:00 (PST) — Pacific Time (Los Angeles, Vancouver)", "America/Los_Angeles", -8},
    {"UTC−07:00 (MST) — Mountain Time (Denver, Calgary)", "America/Denver", -7},
    {"UTC−06:00 (CST) — Central Time (Chicago, Mexico City)", "America/Chicago", -6},
    {"UTC−05:00 (EST) — Eastern Time (New York, Toronto)", "America/New_York", -5},
    {"UTC−04:00 (AST) — Atlantic Time (Havana, San Juan)", "America/Havana", -4},
    {"UTC−03:00 (ART, BRT) — Buenos Aires, Rio de Janeiro", "America/Argentina/Buenos_Aires", -3},
    {"UTC−02:00 (GST) — South Georgia, Mid-Atlantic Ridge", "Atlantic/South_Georgia", -2},
    {"UTC−01:00 (AZOT) — Azores, Cape Verde", "Atlantic/Azores", -1},
    {"UTC±00:00 (GMT, WET) — Greenwich Mean Time (London, Lisbon)", "Europe/London", 0},
    {"UTC+01:00 (CET, WAT) — Central European Time (Paris, Berlin, Rome)", "Europe/Paris", 1},
    {"UTC+02:00 (EET, SAST) — Eastern European Time (Athens, Cairo, Kaliningrad)", "Europe/Athens",
     2},
    {"UTC+03:00 (MSK, EAT) — Moscow Time (Moscow, Istanbul, Nairobi)", "Europe/Moscow", 3},
    {"UTC+04:00 (SAMT, MUT) — Samara Time (Dubai, Baku, Samara)", "Europe/Samara", 4},
    {"UTC+05:00 (YEKT) — Yekaterinburg Time (Tashkent, Yekaterinburg)", "Asia/Yekaterinburg", 5},
    {"UTC+06:00 (OMSK) — Omsk Time (Astana, Omsk)", "Asia/Omsk", 6},
    {"UTC+07:00 (KRAT) — Krasnoyarsk Time (Bangkok, Krasnoyarsk, Novosibirsk)", "Asia/Krasnoyarsk",
     7},
    {"UTC+08:00 (IRKT, CST) — Irkutsk Time (Beijing, Singapore, Irkutsk)", "Asia/Irkutsk", 8},
    {"UTC+09:00 (YAKT) — Yakutsk Time (Tokyo, Seoul, Yakutsk)", "Asia/Tokyo", 9},
    {"UTC+10:00 (VLAT) — Vladivostok Time (Sydney, Vladivostok)", "Asia/Vladivostok", 10},
    {"UTC+11:00 (SRET) — Magadan Time (Solomon Islands)", "Asia/Magadan", 11},
    {"UTC+12:00 (PETT, NZST) — Kamchatka Time, New Zealand (Auckland)", "Asia/Kamchatka", 12},
    {"UTC+13:00 (NZDT) — Tonga, Fiji, Samoa", "Pacific/Tongatapu", 13},
    {"UTC+14:00 (LINT) — Line Islands (Kiribati)", "Pacific/Kiritimati", 14},
}};

inline const BilingualText TIMEZONE_INPUT_ERROR{
    "Выберите часовой пояс из списка (например, «UTC+03:00 Moscow Time»).",
    "Select a timezone from the list (e.g. UTC+03:00 Moscow Time)."};

// Path segments of ASCII letters, digits, "_", "+" and "-" joined by single "/": the form of a
// zone id. Only such texts are looked up in the time-zone database.
bool has_zone_id_form(std::string_view text);

// The zone's UTC offset at `now` in whole hours, halves to the even hour; nothing when the
// operating system's time-zone database does not know the id.
std::optional<int> current_offset_hours(std::string_view zone_id,
                                        const QDateTime& now = QDateTime::currentDateTimeUtc());

// (label, id) of each catalogue row in table order; built once.
const std::vector<std::pair<std::string, std::string>>& build_timezone_combo_entries();

std::string resolve_iana_to_catalog(std::string_view zone_id,
                                    const QDateTime& now = QDateTime::currentDateTimeUtc());
std::string timezone_display_for_id(std::string_view zone_id,
                                    const QDateTime& now = QDateTime::currentDateTimeUtc());

// A zone id for a typed or chosen text; SettingsValidationError with TIMEZONE_INPUT_ERROR when
// nothing matches.
std::string parse_timezone_input(std::string_view text,
                                 const QDateTime& now = QDateTime::currentDateTimeUtc());
std::string validate_timezone(std::string_view text,
                              const QDateTime& now = QDateTime::currentDateTimeUtc());

std::string build_time_probe_shell_fragment();

struct TimeProbeSections {
    std::string timezone;
    std::string datetime_text;
    std::string rtc_text;
};

TimeProbeSections parse_time_probe_sections(std::string_view output);
std::string parse_timezone_from_probe(std::string_view section);
// The first valid "YYYY-MM-DD HH:MM:SS" (or with "T") of the text, its fields in a QDateTime.
std::optional<QDateTime> parse_datetime_from_probe(std::string_view text);

// "yyyy-MM-dd HH:mm:ss" of the fields.
std::string format_device_datetime(const QDateTime& when);

// What a remote command gave: an exit status (none counts as success) and its two outputs.
struct RemoteCommandResult {
    std::optional<int> exit_status;
    std::string out;
    std::string err;
};

using RemoteCommandRunner = std::function<RemoteCommandResult(const std::string& command)>;
using DeviceLogFunction = std::function<void(const std::string& line)>;

// Runs one command: a non-zero exit status throws std::runtime_error with
// `command_failure_prefix`, the status, "): " and the trimmed error output, else the output,
// else "code " ("код ") and the status, in `language`; otherwise the output is logged when not
// empty and the error output when not empty and different. Gives the trimmed output.
std::string run_checked_command(const RemoteCommandRunner& run, const std::string& command,
                                const DeviceLogFunction& log, Language language);

// The time write over a session: the zone file is checked on the device first, then the zone,
// the clock and the hardware clock are set. Throws SettingsValidationError for a zone that does
// not validate and std::runtime_error for the first failing command.
// The log lines and the failure texts are in `language`.
void apply_device_time(const RemoteCommandRunner& run, const DeviceTimeApply& apply,
                       const DeviceLogFunction& log, Language language = Language::RU);
// Its two halves: the zone validated and its file checked on the device (gives the zone), and
// the five commands that write it.
std::string check_device_time_zone(const RemoteCommandRunner& run, const DeviceTimeApply& apply,
                                   const DeviceLogFunction& log, Language language = Language::RU);
void write_device_time(const RemoteCommandRunner& run, const std::string& zone,
                       const DeviceTimeApply& apply, const DeviceLogFunction& log,
                       Language language = Language::RU);

// "Command failed (" / "Команда завершилась с ошибкой (": the failure of a device command,
// followed by its status.
std::string_view command_failure_prefix(Language language);

}  // namespace orvs
