/*
 * Converts between time zone names, the text a device prints about its clock and the shell
 * commands that set it. A zone typed by a user or read from a device is matched with
 * STANDARD_TIMEZONE_ROWS, by name first and then by its present offset in whole hours. The probe
 * functions cut the output of one shell fragment into zone, date and RTC texts. For setting the
 * time, check_device_time_zone() must succeed before write_device_time() changes anything, and
 * apply_device_time() keeps that order.
 */
#include "io/device_time.hpp"

#include <QByteArray>
#include <QFileInfo>
#include <QTimeZone>
#include <cmath>

#include "models/pytext.hpp"

namespace orvs {
namespace {

constexpr std::string_view LABEL_SEPARATOR = " — ";

bool starts_with(std::string_view text, std::string_view prefix) {
    // substr() clamps the length, so a text shorter than the prefix simply compares unequal.
    return text.substr(0, prefix.size()) == prefix;
}

bool is_zone_segment_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '+' || c == '-';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Does not check its input: callers pass only digits that has_datetime_shape() accepted, four at
// most, so the value cannot overflow.
int digits_value(std::string_view text) {
    int value = 0;
    for (const char c : text) value = value * 10 + (c - '0');
    return value;
}

// "DDDD-DD-DD" then " " or "T" then "DD:DD:DD" at `at`.
bool has_datetime_shape(std::string_view line, std::size_t at) {
    static constexpr std::string_view SHAPE = "dddd-dd-dd?dd:dd:dd";
    // `at` must not exceed line.size(), or this unsigned subtraction wraps round; the search loop
    // that calls it stays below the end.
    if (line.size() - at < SHAPE.size()) return false;
    for (std::size_t k = 0; k < SHAPE.size(); ++k) {
        const char c = line[at + k];
        switch (SHAPE[k]) {
            case 'd':
                if (!is_digit(c)) return false;
                break;
            case '?':
                if (c != ' ' && c != 'T') return false;
                break;
            default:
                if (c != SHAPE[k]) return false;
        }
    }
    return true;
}

// Prefers the error output, then the normal output; a command that printed nothing gives "code 5"
// for status 5, so the message is never blank.
std::string failure_detail(const RemoteCommandResult& result, int status, Language language) {
    std::string detail = py::strip(result.err);
    if (detail.empty()) detail = py::strip(result.out);
    if (detail.empty())
        detail = (language == Language::EN ? "code " : "код ") + std::to_string(status);
    return detail;
}

}  // namespace

bool has_zone_id_form(std::string_view text) {
    if (text.empty()) return false;
    // True at the start and after each slash, so a leading, doubled or trailing slash is refused:
    // "Europe/Moscow" passes, "/etc", "a//b" and "a/" do not. A dot is not a segment character,
    // which also rules out "../".
    bool segment_empty = true;
    for (const char c : text) {
        if (c == '/') {
            if (segment_empty) return false;
            segment_empty = true;
        } else if (is_zone_segment_char(c)) {
            segment_empty = false;
        } else {
            return false;
        }
    }
    return !segment_empty;
}

std::optional<int> current_offset_hours(std::string_view zone_id, const QDateTime& now) {
    // Only ids of the database's form reach it, so a device's text never names a file to read.
    if (!has_zone_id_form(zone_id)) return std::nullopt;
    // The length is passed because a string_view need not end in a zero byte.
    const QByteArray id(zone_id.data(), static_cast<qsizetype>(zone_id.size()));
    // Qt also reads a name without a database entry ("Moscow") as a POSIX rule at UTC: only an
    // id that Qt lists or that names a file of the system's zone folder counts as known.
    if (!QTimeZone::isTimeZoneIdAvailable(id) &&
        !QFileInfo(QString::fromLatin1(ZONEINFO_DIR + id)).isFile()) {
        return std::nullopt;
    }
    const QTimeZone zone(id);
    if (!zone.isValid()) return std::nullopt;
    // The offset is the one in force at `now`, so daylight saving counts: Europe/London gives 0 in
    // winter and 1 in summer.
    const double hours = zone.offsetFromUtc(now) / 3600.0;
    // The default rounding mode sends halves to the even hour (+4:30 gives 4, +5:30 gives 6).
    return static_cast<int>(std::nearbyint(hours));
}

const std::vector<std::pair<std::string, std::string>>& build_timezone_combo_entries() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const std::vector<std::pair<std::string, std::string>> entries = [] {
        std::vector<std::pair<std::string, std::string>> built;
        built.reserve(STANDARD_TIMEZONE_ROWS.size());
        for (const TimezoneRow& row : STANDARD_TIMEZONE_ROWS) {
            built.emplace_back(std::string(row.display), std::string(row.iana));
        }
        return built;
    }();
    return entries;
}

std::string resolve_iana_to_catalog(std::string_view zone_id, const QDateTime& now) {
    const std::string id = py::strip(zone_id);
    if (id.empty()) return id;
    for (const TimezoneRow& row : STANDARD_TIMEZONE_ROWS) {
        if (row.iana == id) return id;
    }
    // An id outside the catalogue is replaced by the first row with the same rounded offset, so
    // the order of the rows decides between zones that share one. If the offset is unknown or no
    // row has it, the trimmed id comes back unchanged.
    if (const auto offset = current_offset_hours(id, now)) {
        for (const TimezoneRow& row : STANDARD_TIMEZONE_ROWS) {
            if (row.offset_hours == *offset) return std::string(row.iana);
        }
    }
    return id;
}

std::string timezone_display_for_id(std::string_view zone_id, const QDateTime& now) {
    const std::string resolved = resolve_iana_to_catalog(zone_id, now);
    for (const TimezoneRow& row : STANDARD_TIMEZONE_ROWS) {
        if (row.iana == resolved) return std::string(row.display);
    }
    const std::string id = py::strip(zone_id);
    if (const auto offset = current_offset_hours(id, now)) {
        for (const TimezoneRow& row : STANDARD_TIMEZONE_ROWS) {
            if (row.offset_hours == *offset) return std::string(row.display);
        }
    }
    // An id that matches no row by name or offset is shown as it stands, trimmed.
    return id;
}

std::string parse_timezone_input(std::string_view text, const QDateTime& now) {
    const std::string trimmed = py::strip(text);
    if (trimmed.empty()) throw SettingsValidationError(TIMEZONE_INPUT_ERROR);
    for (const TimezoneRow& row : STANDARD_TIMEZONE_ROWS) {
        // The prefix test also accepts a full label with more text after it; where several rows
        // fit, the first one wins.
        if (trimmed == row.display || trimmed == row.iana || starts_with(trimmed, row.display)) {
            return std::string(row.iana);
        }
    }
    // Text in the form of an id ends here even if no such zone is known; only text with other
    // characters, such as blanks or Cyrillic, goes on to the label search. The result is therefore
    // a catalogue id or a name made of letters, digits, "_", "+", "-" and "/", and later goes into
    // shell commands without quotes.
    if (has_zone_id_form(trimmed)) return resolve_iana_to_catalog(trimmed, now);
    // Keeps what stands before the separator. find() gives npos when there is none, and min()
    // turns that into the whole text.
    const std::string head = py::strip(std::string_view(trimmed).substr(
        0, std::min(trimmed.find(LABEL_SEPARATOR), trimmed.size())));
    if (!head.empty()) {
        for (const TimezoneRow& row : STANDARD_TIMEZONE_ROWS) {
            // The head may stand anywhere inside a label, so part of a name is enough; the first
            // row that contains it is taken.
            if (row.display.find(head) != std::string_view::npos) return std::string(row.iana);
        }
    }
    throw SettingsValidationError(TIMEZONE_INPUT_ERROR);
}

std::string validate_timezone(std::string_view text, const QDateTime& now) {
    return parse_timezone_input(text, now);
}

std::string build_time_probe_shell_fragment() {
    // The markers must match those in parse_time_probe_sections(), in the same order.
    // /etc/timezone is tried first and the target of the /etc/localtime link second, and each "||
    // true" keeps a missing file or clock from failing the whole probe.
    return std::string(
               "echo '---TZ---'; (cat /etc/timezone 2>/dev/null || readlink -f "
               "/etc/localtime 2>/dev/null || true); echo '---DATE---'; date '+%Y-%m-%d "
               "%H:%M:%S %Z' 2>/dev/null || date; echo '---RTC---'; hwclock -f ") +
           RTC_HWCLOCK_DEVICE + " -r 2>/dev/null || true";
}

TimeProbeSections parse_time_probe_sections(std::string_view output) {
    TimeProbeSections sections;
    const std::size_t tz_at = output.find("---TZ---");
    if (tz_at == std::string_view::npos) return sections;
    // 8, 10 and 9 are the lengths of the three markers. If output breaks off before a marker, the
    // fields that depend on it stay empty and the earlier ones are still filled.
    std::string_view tz_section = output.substr(tz_at + 8);
    const std::size_t date_at = tz_section.find("---DATE---");
    if (date_at != std::string_view::npos) {
        std::string_view rest = tz_section.substr(date_at + 10);
        tz_section = tz_section.substr(0, date_at);
        const std::size_t rtc_at = rest.find("---RTC---");
        if (rtc_at == std::string_view::npos) {
            sections.datetime_text = py::strip(rest);
        } else {
            sections.datetime_text = py::strip(rest.substr(0, rtc_at));
            sections.rtc_text = py::strip(rest.substr(rtc_at + 9));
        }
    }
    sections.timezone = parse_timezone_from_probe(tz_section);
    return sections;
}

std::string parse_timezone_from_probe(std::string_view section) {
    const std::string trimmed = py::strip(section);
    if (trimmed.empty()) return {};
    static constexpr std::string_view ZONEINFO = "/usr/share/zoneinfo/";
    for (const std::string_view raw : py::split_lines_lf(trimmed)) {
        std::string line = py::strip(raw);
        if (line.empty() || line.front() == '#') continue;
        for (char& c : line) {
            if (c == '\\') c = '/';
        }
        if (line.front() == '/') {
            // This is the link target from readlink: "/usr/share/zoneinfo/Europe/Moscow" gives
            // "Europe/Moscow". A path outside that folder names no zone and is skipped.
            const std::size_t at = line.find(ZONEINFO);
            if (at == std::string::npos) continue;
            const std::string zone = py::strip(std::string_view(line).substr(at + ZONEINFO.size()));
            if (!zone.empty()) return zone;
            continue;
        }
        // A slash and a single word are required, so a message with blanks in it is not mistaken
        // for a zone.
        if (line.find('/') != std::string::npos && py::split(line).size() == 1) return line;
    }
    // No line looked like a zone with a slash, so the first one is returned as it is, which lets
    // "UTC" through. With no line break, npos makes substr() take the whole text.
    const std::size_t line_end = trimmed.find('\n');
    return py::strip(std::string_view(trimmed).substr(0, line_end));
}

std::optional<QDateTime> parse_datetime_from_probe(std::string_view text) {
    for (const std::string_view raw : py::split_lines_lf(text)) {
        const std::string line = py::strip(raw);
        if (line.empty()) continue;
        // Tries each position, so the date may follow other words; reaching the end of the line
        // means that there is none.
        std::size_t at = 0;
        while (at < line.size() && !has_datetime_shape(line, at)) ++at;
        if (at == line.size()) continue;
        const std::string_view v = std::string_view(line).substr(at);
        // Offsets into the fixed shape: in "2024-05-01T12:30:45" the year starts at 0, the month
        // at 5, the day at 8, and the time parts at 11, 14 and 17.
        const QDate date(digits_value(v.substr(0, 4)), digits_value(v.substr(5, 2)),
                         digits_value(v.substr(8, 2)));
        const QTime time(digits_value(v.substr(11, 2)), digits_value(v.substr(14, 2)),
                         digits_value(v.substr(17, 2)));
        // The shape alone lets month 13 or hour 25 through; such a line is passed over and the
        // next one tried.
        if (!date.isValid() || !time.isValid()) continue;
        // The printed digits are kept as they are. UTC is only a label here, and a zone name or
        // offset after the time is ignored.
        return QDateTime(date, time, Qt::UTC);
    }
    return std::nullopt;
}

std::string format_device_datetime(const QDateTime& when) {
    return when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
}

std::string_view command_failure_prefix(Language language) {
    return language == Language::EN ? "Command failed (" : "Команда завершилась с ошибкой (";
}

std::string run_checked_command(const RemoteCommandRunner& run, const std::string& command,
                                const DeviceLogFunction& log, Language language) {
    const RemoteCommandResult result = run(command);
    const std::string out = py::strip(result.out);
    const std::string err = py::strip(result.err);
    // Only a known status other than 0 is a failure; a result without a status passes. The throw
    // comes before the output is logged, so the detail appears only in the exception.
    if (result.exit_status && *result.exit_status != 0) {
        throw std::runtime_error(std::string(command_failure_prefix(language)) +
                                 std::to_string(*result.exit_status) +
                                 "): " + failure_detail(result, *result.exit_status, language));
    }
    if (!out.empty()) log(out);
    // A command that prints the same text to both streams has it logged once.
    if (!err.empty() && err != out) log(err);
    return out;
}

namespace {

std::string exec_line(const std::string& command, Language language) {
    return (language == Language::EN ? "SSH exec: " : "SSH: выполнение: ") + command;
}

}  // namespace

std::string check_device_time_zone(const RemoteCommandRunner& run, const DeviceTimeApply& apply,
                                   const DeviceLogFunction& log, Language language) {
    const std::string zone = validate_timezone(apply.timezone);
    const std::string zone_file = ZONEINFO_DIR + zone;
    // A link to a zone file the device lacks would leave it silently on UTC: check first.
    const std::string check = "test -f " + zone_file;
    log(exec_line(check, language));
    // Called directly and not through run_checked_command(), so that the error can name the
    // missing zone file: `test` prints nothing itself.
    const RemoteCommandResult checked = run(check);
    if (checked.exit_status && *checked.exit_status != 0) {
        throw std::runtime_error(
            std::string(command_failure_prefix(language)) + std::to_string(*checked.exit_status) +
            (language == Language::EN ? "): no time zone file " : "): нет файла часового пояса ") +
            zone_file);
    }
    return zone;
}

void write_device_time(const RemoteCommandRunner& run, const std::string& zone,
                       const DeviceTimeApply& apply, const DeviceLogFunction& log,
                       Language language) {
    // Logs the command, then runs it; a failure throws, so the steps after it are not carried out.
    const auto step = [&](const std::string& command) {
        log(exec_line(command, language));
        run_checked_command(run, command, log, language);
    };
    // May fail without harm, for instance where timedatectl is absent, since the next two steps
    // set the zone through the files.
    step("timedatectl set-timezone " + zone + " 2>/dev/null || true");
    // Each file is written beside itself, flushed and renamed over the old one, then the folder
    // is flushed: a power cut leaves the old zone or the new one, never an empty file.
    step("echo " + zone + " | sudo tee /etc/timezone.orvs-new >/dev/null && sudo sync " +
         "/etc/timezone.orvs-new && sudo mv -f /etc/timezone.orvs-new /etc/timezone && " +
         "sudo sync /etc");
    // -n and -T make ln and mv treat an existing link as the thing to replace and not as a folder
    // to put the new one into.
    step("sudo ln -sfn " + std::string(ZONEINFO_DIR) + zone + " /etc/localtime.orvs-new && " +
         "sudo mv -Tf /etc/localtime.orvs-new /etc/localtime && sudo sync /etc");
    QDateTime when = apply.when;
    if (apply.when_taken_at) {
        const auto elapsed = std::chrono::steady_clock::now() - *apply.when_taken_at;
        // Adds the time spent since `when` was read, including the commands above: 12:00:00 taken
        // 2.5 seconds ago is written as 12:00:02, as the format drops the fraction. The steady
        // clock is not affected by changes to the wall clock.
        when =
            when.addMSecs(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    }
    const std::string date = format_device_datetime(when);
    // `date` reads this text as local time in the device's zone, so the zone steps have to come
    // first.
    step("sudo date -s '" + date + "'");
    // Copies the system clock to the RTC, so it must follow the step that sets the system clock.
    step(std::string("sudo hwclock -f ") + RTC_HWCLOCK_DEVICE + " -w");
    if (language == Language::EN) {
        log("Time written: " + date + ", zone " + zone + ", RTC " + RTC_HWCLOCK_DEVICE + ".");
    } else {
        log("Время записано: " + date + ", зона " + zone + ", RTC " + RTC_HWCLOCK_DEVICE + ".");
    }
}

void apply_device_time(const RemoteCommandRunner& run, const DeviceTimeApply& apply,
                       const DeviceLogFunction& log, Language language) {
    // The check is an argument, so it finishes before the writing begins; if it throws, the device
    // is left unchanged.
    write_device_time(run, check_device_time_zone(run, apply, log, language), apply, log, language);
}

}  // namespace orvs
