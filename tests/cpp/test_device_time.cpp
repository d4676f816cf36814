/*
 * Checks how a device's clock and zone are read and set: the fixed zone catalogue and the lookups
 * into it, the parsing of what a device prints, and the command sequence that writes zone and
 * time. Lookups are given an explicit instant, because one zone can land on different catalogue
 * rows in summer and winter. The write tests run against a fake device that records commands and
 * log lines in order and answers from a table, so no shell is involved.
 */
#include <gtest/gtest.h>

#include <QTimeZone>
#include <map>
#include <string>
#include <vector>

#include "io/device_time.hpp"

using orvs::DeviceTimeApply;
using orvs::RemoteCommandResult;
using orvs::SettingsValidationError;

namespace {

// UTF-8 bytes of the minus sign U+2212, not the ASCII hyphen. A macro, because the labels are
// built by joining adjacent literals; escapes are read before the joining, so digits in the next
// literal cannot run into \x92.
#define MINUS "\xe2\x88\x92"
#define DASH " \xe2\x80\x94 "

QDateTime utc(int y, int m, int d, int h = 12) {
    return QDateTime(QDate(y, m, d), QTime(h, 0), Qt::UTC);
}

// One instant on each side of the daylight-saving change; a southern zone such as
// Australia/Adelaide has its summer clock at WINTER.
const QDateTime SUMMER = utc(2024, 7, 1);
const QDateTime WINTER = utc(2024, 1, 15);

}  // namespace

TEST(TimezoneCatalogue, RowsAreTheTwentySevenLabelsByteForByteInOffsetOrder) {
    // Row i stands for the offset i - 12. The London label is split after \xb1 because a hex
    // escape takes in the hex digits behind it, here the 00.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"UTC" MINUS "12:00" DASH "International Date Line West", "Etc/GMT+12"},
        {"UTC" MINUS "11:00 (NUT)" DASH "American Samoa, Midway", "Pacific/Pago_Pago"},
        {"UTC" MINUS "10:00 (HST)" DASH "Hawaii-Aleutian Time (Honolulu)", "Pacific/Honolulu"},
        {"UTC" MINUS "09:00 (AKST)" DASH "Alaska Time (Anchorage)", "America/Anchorage"},
        {"UTC" MINUS "08:00 (PST)" DASH "Pacific Time (Los Angeles, Vancouver)",
         "America/Los_Angeles"},
        {"UTC" MINUS "07:00 (MST)" DASH "Mountain Time (Denver, Calgary)", "America/Denver"},
        {"UTC" MINUS "06:00 (CST)" DASH "Central Time (Chicago, Mexico City)", "America/Chicago"},
        {"UTC" MINUS "05:00 (EST)" DASH "Eastern Time (New York, Toronto)", "America/New_York"},
        {"UTC" MINUS "04:00 (AST)" DASH "Atlantic Time (Havana, San Juan)", "America/Havana"},
        {"UTC" MINUS "03:00 (ART, BRT)" DASH "Buenos Aires, Rio de Janeiro",
         "America/Argentina/Buenos_Aires"},
        {"UTC" MINUS "02:00 (GST)" DASH "South Georgia, Mid-Atlantic Ridge",
         "Atlantic/South_Georgia"},
        {"UTC" MINUS "01:00 (AZOT)" DASH "Azores, Cape Verde", "Atlantic/Azores"},
        {"UTC\xc2\xb1"
         "00:00 (GMT, WET)" DASH "Greenwich Mean Time (London, Lisbon)",
         "Europe/London"},
        {"UTC+01:00 (CET, WAT)" DASH "Central European Time (Paris, Berlin, Rome)", "Europe/Paris"},
        {"UTC+02:00 (EET, SAST)" DASH "Eastern European Time (Athens, Cairo, Kaliningrad)",
         "Europe/Athens"},
        {"UTC+03:00 (MSK, EAT)" DASH "Moscow Time (Moscow, Istanbul, Nairobi)", "Europe/Moscow"},
        {"UTC+04:00 (SAMT, MUT)" DASH "Samara Time (Dubai, Baku, Samara)", "Europe/Samara"},
        {"UTC+05:00 (YEKT)" DASH "Yekaterinburg Time (Tashkent, Yekaterinburg)",
         "Asia/Yekaterinburg"},
        {"UTC+06:00 (OMSK)" DASH "Omsk Time (Astana, Omsk)", "Asia/Omsk"},
        {"UTC+07:00 (KRAT)" DASH "Krasnoyarsk Time (Bangkok, Krasnoyarsk, Novosibirsk)",
         "Asia/Krasnoyarsk"},
        {"UTC+08:00 (IRKT, CST)" DASH "Irkutsk Time (Beijing, Singapore, Irkutsk)", "Asia/Irkutsk"},
        {"UTC+09:00 (YAKT)" DASH "Yakutsk Time (Tokyo, Seoul, Yakutsk)", "Asia/Tokyo"},
        {"UTC+10:00 (VLAT)" DASH "Vladivostok Time (Sydney, Vladivostok)", "Asia/Vladivostok"},
        {"UTC+11:00 (SRET)" DASH "Magadan Time (Solomon Islands)", "Asia/Magadan"},
        {"UTC+12:00 (PETT, NZST)" DASH "Kamchatka Time, New Zealand (Auckland)", "Asia/Kamchatka"},
        {"UTC+13:00 (NZDT)" DASH "Tonga, Fiji, Samoa", "Pacific/Tongatapu"},
        {"UTC+14:00 (LINT)" DASH "Line Islands (Kiribati)", "Pacific/Kiritimati"},
    };
    ASSERT_EQ(orvs::STANDARD_TIMEZONE_ROWS.size(), expected.size());
    const auto& entries = orvs::build_timezone_combo_entries();
    EXPECT_EQ(&entries, &orvs::build_timezone_combo_entries()) << "built once";
    EXPECT_EQ(entries, expected);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const orvs::TimezoneRow& row = orvs::STANDARD_TIMEZONE_ROWS[i];
        EXPECT_EQ(row.display, expected[i].first);
        EXPECT_EQ(row.iana, expected[i].second);
        EXPECT_EQ(row.offset_hours, static_cast<int>(i) - 12);
    }
    EXPECT_STREQ(orvs::RTC_HWCLOCK_DEVICE, "/dev/rtc1");
}

// Halves go to the even neighbour: 4.5 becomes 4, 5.5 becomes 6, -3.5 becomes -4 and -2.5 becomes
// -2. Other fractions go to the nearest hour, as 5.75 does to 6.
TEST(TimezoneCatalogue, CurrentOffsetsRoundToTheNearestHourWithHalvesToEven) {
    // Without zone data the cases below would fail one after another; this stops first and names
    // the cause.
    ASSERT_TRUE(QTimeZone(QByteArrayLiteral("Asia/Kolkata")).isValid())
        << "the operating system's time-zone database (tzdata) is missing";
    struct Case {
        const char* zone;
        QDateTime at;
        std::optional<int> hours;
    };
    // The last four texts are no zone ids and have to give no value, which differs from offset 0.
    const Case cases[] = {
        {"Europe/Dublin", SUMMER, 1},
        {"Europe/Dublin", WINTER, 0},
        {"Europe/Berlin", SUMMER, 2},
        {"Europe/Berlin", WINTER, 1},
        {"Asia/Kolkata", WINTER, 6},         // +5:30
        {"Asia/Kathmandu", WINTER, 6},       // +5:45
        {"Asia/Kabul", WINTER, 4},           // +4:30, not 5
        {"America/St_Johns", WINTER, -4},    // -3:30
        {"America/St_Johns", SUMMER, -2},    // -2:30
        {"Australia/Adelaide", WINTER, 10},  // +10:30 in the southern summer
        {"UTC", SUMMER, 0},
        {"Moscow", SUMMER, std::nullopt},
        {"../../etc/passwd", SUMMER, std::nullopt},
        {"Europe/Nowhere", SUMMER, std::nullopt},
        {"", SUMMER, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orvs::current_offset_hours(c.zone, c.at), c.hours)
            << c.zone << " at " << c.at.toString(Qt::ISODate).toStdString();
    }
}

// An id that is itself a row wins at once: London in July keeps its row although its clock is then
// at +1. Another valid zone goes to the row of its rounded offset at that instant, so Dublin gives
// Paris in July and London in January, and Kolkata at 5.5 rounds to 6 and gives Omsk.
TEST(TimezoneCatalogue, ZoneIdsMapOntoCatalogueRowsByIdThenByCurrentOffset) {
    struct Case {
        const char* id;
        QDateTime at;
        const char* resolved;
        std::string display;
    };
    // Havana with blanks around it shows that the id is trimmed first. Text that is no valid zone
    // comes back trimmed but otherwise unchanged, as id and as display text.
    const Case cases[] = {
        {"Europe/London", SUMMER, "Europe/London",
         "UTC\xc2\xb1"
         "00:00 (GMT, WET)" DASH "Greenwich Mean Time (London, Lisbon)"},
        {"Europe/Dublin", SUMMER, "Europe/Paris",
         "UTC+01:00 (CET, WAT)" DASH "Central European Time (Paris, Berlin, Rome)"},
        {"Europe/Dublin", WINTER, "Europe/London",
         "UTC\xc2\xb1"
         "00:00 (GMT, WET)" DASH "Greenwich Mean Time (London, Lisbon)"},
        {"Asia/Kolkata", WINTER, "Asia/Omsk", "UTC+06:00 (OMSK)" DASH "Omsk Time (Astana, Omsk)"},
        {"UTC", WINTER, "Europe/London",
         "UTC\xc2\xb1"
         "00:00 (GMT, WET)" DASH "Greenwich Mean Time (London, Lisbon)"},
        {" America/Havana ", WINTER, "America/Havana",
         "UTC" MINUS "04:00 (AST)" DASH "Atlantic Time (Havana, San Juan)"},
        {"America/Toronto", WINTER, "America/New_York",
         "UTC" MINUS "05:00 (EST)" DASH "Eastern Time (New York, Toronto)"},
        {"Etc/GMT+12", SUMMER, "Etc/GMT+12",
         "UTC" MINUS "12:00" DASH "International Date Line West"},
        {"  Moscow ", SUMMER, "Moscow", "Moscow"},
        {"Europe/Nowhere", SUMMER, "Europe/Nowhere", "Europe/Nowhere"},
        {"   ", SUMMER, "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orvs::resolve_iana_to_catalog(c.id, c.at), c.resolved) << c.id;
        EXPECT_EQ(orvs::timezone_display_for_id(c.id, c.at), c.display) << c.id;
    }
}

// Text shaped like an id is taken as an id before the labels are searched: a bare Moscow comes
// back as it stands although a label contains it, while Moscow Time, with its space, is found
// inside that label.
TEST(TimezoneCatalogue, TypedTextsGiveZoneIdsOrTheEnglishMessage) {
    const std::string moscow_label =
        "UTC+03:00 (MSK, EAT)" DASH "Moscow Time (Moscow, Istanbul, Nairobi)";
    struct Case {
        std::string text;
        QDateTime at;
        const char* zone;  // nullptr: refused
    };
    // When several labels contain the text the first row wins: "Time (" is missing from the first
    // two rows and gives Honolulu, the third. Berlin is no row, so its offset decides: +1 in
    // January gives Paris, +2 in July gives Athens. Malformed slashes are refused before any such
    // search succeeds.
    const Case cases[] = {
        {"Moscow Time", SUMMER, "Europe/Moscow"},
        {"Moscow", SUMMER, "Moscow"},
        {"Europe/Berlin", WINTER, "Europe/Paris"},
        {"Europe/Berlin", SUMMER, "Europe/Athens"},
        {"Time (", SUMMER, "Pacific/Honolulu"},
        {moscow_label, SUMMER, "Europe/Moscow"},
        {moscow_label + " and more text", SUMMER, "Europe/Moscow"},
        {"  Asia/Tokyo  ", SUMMER, "Asia/Tokyo"},
        {"UTC+03:00", SUMMER, "Europe/Moscow"},
        {"UTC+03:00 (MSK, EAT)" DASH "somewhere else", SUMMER, "Europe/Moscow"},
        {"Asia/Kolkata", SUMMER, "Asia/Omsk"},
        {"", SUMMER, nullptr},
        {"   ", SUMMER, nullptr},
        {"Europe//Paris", SUMMER, nullptr},
        {"/Europe/Paris", SUMMER, nullptr},
        {"Europe/Paris/", SUMMER, nullptr},
        {"$(reboot)", SUMMER, nullptr},
        {std::string(1000, 'x') + " y", SUMMER, nullptr},
    };
    for (const Case& c : cases) {
        if (c.zone) {
            EXPECT_EQ(orvs::validate_timezone(c.text, c.at), c.zone) << c.text;
            continue;
        }
        try {
            orvs::parse_timezone_input(c.text, c.at);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const SettingsValidationError& e) {
            EXPECT_EQ(e.message(orvs::Language::EN),
                      "Select a timezone from the list (e.g. UTC+03:00 Moscow Time).");
            EXPECT_EQ(e.message(orvs::Language::RU),
                      "Выберите часовой пояс из списка (например, «UTC+03:00 Moscow Time»).");
        }
    }
}

// The markers split one output into three parts. Each query has a fallback or ends in true, so a
// device without /etc/timezone or /dev/rtc1 still prints the rest, and the fragment ends with
// status 0.
TEST(TimeProbe, FragmentAndSectionsOfTheOutput) {
    EXPECT_EQ(orvs::build_time_probe_shell_fragment(),
              "echo '---TZ---'; (cat /etc/timezone 2>/dev/null || readlink -f /etc/localtime "
              "2>/dev/null || true); echo '---DATE---'; date '+%Y-%m-%d %H:%M:%S %Z' 2>/dev/null "
              "|| date; echo '---RTC---'; hwclock -f /dev/rtc1 -r 2>/dev/null || true");
    struct Case {
        const char* output;
        orvs::TimeProbeSections expected;
    };
    // Sections are trimmed, so CRLF line ends and a blank clock line leave nothing behind, and a
    // missing marker leaves its field empty. Markers count in the order zone, date, clock: a date
    // section in front of the zone is not read.
    const Case cases[] = {
        {"nothing here", {}},
        {"x\n---TZ---\nEurope/Moscow\n---DATE---\n2024-05-01 12:00:00 MSK\n---RTC---\n"
         "2024-05-01 09:00:00.5+00:00\n",
         {"Europe/Moscow", "2024-05-01 12:00:00 MSK", "2024-05-01 09:00:00.5+00:00"}},
        {"---TZ---\r\nUTC\r\n---DATE---\r\n2024-05-01 12:00:00 UTC\r\n---RTC---\r\n\r\n",
         {"UTC", "2024-05-01 12:00:00 UTC", ""}},
        {"---TZ---\n/usr/share/zoneinfo/Asia/Tokyo\n---DATE---\nWed May  1 12:00:00 JST 2024\n",
         {"Asia/Tokyo", "Wed May  1 12:00:00 JST 2024", ""}},
        {"---TZ---\nEurope/Berlin\n", {"Europe/Berlin", "", ""}},
        {"---DATE---\n2024-05-01 12:00:00\n---TZ---\nUTC\n", {"UTC", "", ""}},
        {"---TZ---\n---DATE---\n---RTC---\n", {}},
    };
    for (const Case& c : cases) {
        const auto got = orvs::parse_time_probe_sections(c.output);
        EXPECT_EQ(got.timezone, c.expected.timezone) << c.output;
        EXPECT_EQ(got.datetime_text, c.expected.datetime_text) << c.output;
        EXPECT_EQ(got.rtc_text, c.expected.rtc_text) << c.output;
    }
}

// The text is a file's content or a link target, so the zoneinfo prefix is cut off and backslashes
// become slashes. Lines are tried in turn: a comment or /etc/localtime gives way to an id on a
// later line. When no line holds an id, the first line comes back whole.
TEST(TimeProbe, ZoneSectionGivesTheZoneIdOrItsFirstLine) {
    const std::pair<const char*, const char*> cases[] = {
        {"Europe/Moscow\n", "Europe/Moscow"},
        {"/usr/share/zoneinfo/Europe/Moscow", "Europe/Moscow"},
        {"\\usr\\share\\zoneinfo\\Europe\\Moscow", "Europe/Moscow"},
        {"Europe\\Moscow", "Europe/Moscow"},
        {"# set by hand\n\n  America/Argentina/Buenos_Aires  ", "America/Argentina/Buenos_Aires"},
        {"/etc/localtime\nAsia/Tokyo", "Asia/Tokyo"},
        {"UTC", "UTC"},
        {"/etc/localtime", "/etc/localtime"},
        {"/usr/share/zoneinfo/", "/usr/share/zoneinfo/"},
        {"Etc/UTC extra words", "Etc/UTC extra words"},
        {"", ""},
        {"  \n\n ", ""},
    };
    for (const auto& [section, zone] : cases) {
        EXPECT_EQ(orvs::parse_timezone_from_probe(section), zone) << section;
    }
}

// A candidate needs date, time and seconds and must exist in the calendar: February 30th on the
// first line is passed over for the valid second line, and hour 24 is refused. The zone behind the
// time is ignored.
TEST(TimeProbe, DatesAreTakenOnlyWhenTheCalendarHasThem) {
    const std::pair<const char*, QDateTime> cases[] = {
        {"2024-05-01 12:00:00 MSK", QDateTime(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC)},
        {"2024-05-01T12:00:00", QDateTime(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC)},
        {"2024-02-30 10:00:00\n2024-03-01 10:00:05",
         QDateTime(QDate(2024, 3, 1), QTime(10, 0, 5), Qt::UTC)},
        {"\n  Wed 2024-02-29 23:59:59 +0300",
         QDateTime(QDate(2024, 2, 29), QTime(23, 59, 59), Qt::UTC)},
        {"2023-02-29 10:00:00", QDateTime()},
        {"2024-05-01 24:00:00", QDateTime()},
        {"2024-05-01 12:00", QDateTime()},
        {"Wed May  1 12:00:00 MSK 2024", QDateTime()},
        {"", QDateTime()},
    };
    for (const auto& [text, expected] : cases) {
        const auto got = orvs::parse_datetime_from_probe(text);
        if (!expected.isValid()) {
            EXPECT_FALSE(got.has_value()) << text;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << text;
        EXPECT_EQ(orvs::format_device_datetime(*got), orvs::format_device_datetime(expected));
    }
}

namespace {

// A device that answers each command from a table (status 0 otherwise) and records them.
struct FakeDevice {
    std::vector<std::string> commands;
    std::vector<std::chrono::steady_clock::time_point> sent_at;
    // Keyed by the whole command text; a command that differs in one character gets status 0.
    std::map<std::string, RemoteCommandResult> answers;
    std::vector<std::string> log;

    // The returned function holds a pointer to this object, which has to outlive it. Recording
    // comes before the lookup, so failing commands are listed too.
    orvs::RemoteCommandRunner runner() {
        return [this](const std::string& command) {
            commands.push_back(command);
            sent_at.push_back(std::chrono::steady_clock::now());
            const auto found = answers.find(command);
            return found == answers.end() ? RemoteCommandResult{0, "", ""} : found->second;
        };
    }
    orvs::DeviceLogFunction logger() {
        return [this](const std::string& line) { log.push_back(line); };
    }
};

const QDateTime MAY_DAY(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC);

}  // namespace

// The order matters on the device. The zone file is tested before anything is written. The zone
// precedes the clock because date -s reads its text in the zone then in force, and hwclock -w
// comes last because it copies the system clock.
TEST(TimeWrite, ChecksTheZoneFileThenWritesZoneClockAndHardwareClockInOrder) {
    struct Case {
        orvs::Language language;
        std::string exec;
        std::string written;
    };
    const Case cases[] = {
        {orvs::Language::RU, "SSH: выполнение: ",
         "Время записано: 2024-05-01 12:00:00, зона Europe/Moscow, RTC /dev/rtc1."},
        {orvs::Language::EN,
         "SSH exec: ", "Time written: 2024-05-01 12:00:00, zone Europe/Moscow, RTC /dev/rtc1."},
    };
    for (const Case& c : cases) {
        FakeDevice device;
        device.answers["sudo hwclock -f /dev/rtc1 -w"] = {0, "", "hwclock: using /dev/rtc1"};
        // An answer without an exit status is not taken as a failure, and the run goes on. Output
        // and error text are trimmed and, being equal, logged once.
        device.answers
            ["echo Europe/Moscow | sudo tee /etc/timezone.orvs-new >/dev/null && sudo sync "
             "/etc/timezone.orvs-new && sudo mv -f /etc/timezone.orvs-new /etc/timezone && sudo "
             "sync /etc"] = {std::nullopt, " same ", " same "};
        orvs::apply_device_time(device.runner(), DeviceTimeApply{"Moscow Time", MAY_DAY, {}},
                                device.logger(), c.language);
        // Both files are prepared under a .orvs-new name and renamed over the old ones, so a
        // reader finds either the old or the new content. The -T of mv makes it replace the
        // /etc/localtime link itself instead of moving into what that points at.
        const std::vector<std::string> commands = {
            "test -f /usr/share/zoneinfo/Europe/Moscow",
            "timedatectl set-timezone Europe/Moscow 2>/dev/null || true",
            "echo Europe/Moscow | sudo tee /etc/timezone.orvs-new >/dev/null && sudo sync "
            "/etc/timezone.orvs-new && sudo mv -f /etc/timezone.orvs-new /etc/timezone && sudo "
            "sync /etc",
            "sudo ln -sfn /usr/share/zoneinfo/Europe/Moscow /etc/localtime.orvs-new && sudo mv -Tf "
            "/etc/localtime.orvs-new /etc/localtime && sudo sync /etc",
            "sudo date -s '2024-05-01 12:00:00'",
            "sudo hwclock -f /dev/rtc1 -w",
        };
        EXPECT_EQ(device.commands, commands);
        const std::vector<std::string> log = {
            c.exec + commands[0],
            c.exec + commands[1],
            c.exec + commands[2],
            "same",
            c.exec + commands[3],
            c.exec + commands[4],
            c.exec + commands[5],
            "hwclock: using /dev/rtc1",
            c.written,
        };
        EXPECT_EQ(device.log, log);
    }
}

// The run stops at the failing command, which commands_run includes. Moscow passes as an id, so
// the device's own file test refuses it at command 1, before any setting has been touched.
TEST(TimeWrite, FailuresStopAtTheirCommandAndAZoneTheDeviceLacksChangesNothing) {
    struct Case {
        const char* zone;
        std::string failing;
        RemoteCommandResult answer;
        std::size_t commands_run;
        std::string message;
    };
    // The message ends with the trimmed error text, with the output when there is no error text,
    // or with the status when both are empty. A missing zone file has its own wording.
    const Case cases[] = {
        {"Moscow",
         "test -f /usr/share/zoneinfo/Moscow",
         {1, "", ""},
         1,
         "Команда завершилась с ошибкой (1): нет файла часового пояса /usr/share/zoneinfo/Moscow"},
        {"Europe/Paris",
         "echo Europe/Paris | sudo tee /etc/timezone.orvs-new >/dev/null && sudo sync "
         "/etc/timezone.orvs-new && sudo mv -f /etc/timezone.orvs-new /etc/timezone && sudo sync "
         "/etc",
         {1, "", "sudo: a password is required"},
         3,
         "Команда завершилась с ошибкой (1): sudo: a password is required"},
        {"Europe/Paris",
         "sudo date -s '2024-05-01 12:00:00'",
         {2, " bad date ", ""},
         5,
         "Команда завершилась с ошибкой (2): bad date"},
        {"Europe/Paris",
         "sudo hwclock -f /dev/rtc1 -w",
         {4, "", ""},
         6,
         "Команда завершилась с ошибкой (4): код 4"},
    };
    for (const Case& c : cases) {
        FakeDevice device;
        device.answers[c.failing] = c.answer;
        try {
            orvs::apply_device_time(device.runner(), DeviceTimeApply{c.zone, MAY_DAY, {}},
                                    device.logger());
            ADD_FAILURE() << "no failure at " << c.failing;
        } catch (const SettingsValidationError&) {
            ADD_FAILURE() << "not a command failure";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        EXPECT_EQ(device.commands.size(), c.commands_run) << c.failing;
        EXPECT_EQ(device.commands.back(), c.failing);
        EXPECT_TRUE(device.log.back().rfind("SSH: выполнение: ", 0) == 0) << "no closing line";
    }
    {
        FakeDevice device;
        device.answers["test -f /usr/share/zoneinfo/Moscow"] = {1, "", ""};
        try {
            orvs::apply_device_time(device.runner(), DeviceTimeApply{"Moscow", MAY_DAY, {}},
                                    device.logger(), orvs::Language::EN);
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(),
                         "Command failed (1): no time zone file /usr/share/zoneinfo/Moscow");
        }
    }

    // The zone is written into shell commands, so text that is no zone has to be refused before
    // the first one is sent.
    FakeDevice device;
    EXPECT_THROW(orvs::apply_device_time(device.runner(), DeviceTimeApply{"$(reboot)", MAY_DAY, {}},
                                         device.logger()),
                 SettingsValidationError);
    EXPECT_TRUE(device.commands.empty());
}

// A reading taken 90 seconds ago is old when it is written, so the elapsed steady time is added:
// noon becomes 12:01:30, or a little later if earlier commands took time.
TEST(TimeWrite, ClockTakenAtAnInstantMovesOnUntilTheDateCommandIsSent) {
    FakeDevice device;
    const auto started = std::chrono::steady_clock::now();
    const auto taken_at = started - std::chrono::seconds(90);
    orvs::apply_device_time(device.runner(), DeviceTimeApply{"UTC", MAY_DAY, taken_at},
                            device.logger());
    ASSERT_EQ(device.commands.size(), 6u);
    const auto seconds_since = [&](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::seconds>(t - taken_at).count();
    };
    // The text sudo date -s ' is 14 characters long, and the date and time behind it take 19.
    const QString written = QString::fromStdString(device.commands[4]).mid(14, 19);
    QDateTime at = QDateTime::fromString(written, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    ASSERT_TRUE(at.isValid()) << device.commands[4];
    // fromString gives a local time. Changing the time spec keeps the digits and reads them as
    // UTC, like MAY_DAY, so the difference holds no zone offset.
    at.setTimeSpec(Qt::UTC);
    const qint64 advanced = MAY_DAY.secsTo(at);
    // The lower bound is the 90 seconds gone at the start; the upper one is the moment the runner
    // received the date command, after its text was made.
    EXPECT_GE(advanced, seconds_since(started));
    EXPECT_LE(advanced, seconds_since(device.sent_at[4]));
    EXPECT_EQ(device.log.back(),
              "Время записано: " + written.toStdString() + ", зона Europe/London, RTC /dev/rtc1.");
}
