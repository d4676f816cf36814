// The check of typed parameter values: which kind a parameter takes and what each kind accepts.

#include <QtTest>
#include <optional>
#include <string>

#include "blocks/param_edit_validate.hpp"
#include "models/json_reader.hpp"
#include "models/json_writer.hpp"
#include "models/pytext.hpp"

using namespace orvs;

// Qt Test keeps table cells as meta-type values, so the two standard types used as column types
// are declared here; bool and QString are known to Qt already.
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(std::optional<std::string>)

class ParamEditValidateTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this slot first and then calls constraint() once per row, matching the two by
    // the _data suffix. Cells must be streamed in the order and with the types of the columns
    // added here.
    void constraint_data() {
        QTest::addColumn<std::string>("name");
        QTest::addColumn<std::string>("baseline_json");
        QTest::addColumn<std::string>("constraint");
        // The casts to std::string are needed: Qt Test would store a streamed const char* as a
        // QString, which does not match the column type. The baseline is JSON text, so "5" is a
        // number and "\"5\"" a string.
        const auto row = [](const char* tag, const char* name, const char* baseline,
                            const char* constraint) {
            QTest::newRow(tag) << std::string(name) << std::string(baseline)
                               << std::string(constraint);
        };
        // The name is matched trimmed and without regard to case, and it outranks the value: a
        // baseline of 5 would otherwise give "int".
        row("address by name", " Address ", "5", "ip");
        row("bind_address", "bind_address", "\"\"", "ip");
        row("remote_port", "remote_port", "\"x\"", "port");
        // A listed name wins over the type of the baseline here too, so true does not make this
        // parameter a bool.
        row("min_lev by name", "min_lev", "true", "float");
        row("listed int name", "time_display", "\"%H:%M\"", "int");
        row("_sec suffix", "node_timeout_sec", "\"\"", "int");
        row("_channel suffix", "ir_channel", "\"a\"", "int");
        // With the same baseline 5, out_3 is left unchecked as a port-like key, while out_x has no
        // number after the prefix and falls through to its integer baseline.
        row("port-like key", "out_3", "5", "none");
        row("port-like key with letters", "out_x", "5", "int");
        // From here the names carry no rule, so the JSON type of the baseline decides.
        row("boolean baseline", "flag", "false", "bool");
        row("integer baseline", "count", "3", "int");
        row("real baseline", "ratio", "0.5", "float");
        row("map baseline", "cfg", "{\"a\":1}", "json");
        row("list baseline", "items", "[1]", "json");
        // A text baseline is judged by what it spells: " Yes " reads as a bool after trimming,
        // "-12" as an integer, ".5e3" and "5." as reals, "[1,2]" as JSON. Other text, such as
        // "GET", sets no constraint.
        row("text yes", "mode", "\" Yes \"", "bool");
        row("text integer", "mode", "\"-12\"", "int");
        row("text real", "mode", "\".5e3\"", "float");
        row("text point only", "mode", "\"5.\"", "float");
        row("text JSON", "mode", "\"[1,2]\"", "json");
        row("text plain", "mode", "\"GET\"", "none");
        row("null baseline", "mode", "null", "none");
    }

    void constraint() {
        QFETCH(std::string, name);
        QFETCH(std::string, baseline_json);
        QFETCH(std::string, constraint);
        // The baseline is parsed before the call because the rule depends on the JSON type, which
        // the raw text does not carry.
        QCOMPARE(infer_param_constraint(name, py::json_loads(baseline_json)), constraint);
    }

    void check_data() {
        QTest::addColumn<std::string>("name");
        QTest::addColumn<std::string>("baseline_json");
        QTest::addColumn<std::string>("text");
        QTest::addColumn<bool>("english");
        QTest::addColumn<std::optional<std::string>>("message");
        // An empty optional stands for accepted text; a refusal carries the whole message, so
        // wording, language and quoted name are all compared.
        const std::optional<std::string> ok;
        const auto row = [](const char* tag, const char* name, const char* baseline,
                            const char* text, bool english, std::optional<std::string> message) {
            QTest::newRow(tag) << std::string(name) << std::string(baseline) << std::string(text)
                               << english << message;
        };
        row("port not a number", "port", "\"80\"", "abc", false,
            "Параметр «port»: порт — целое число от 1 до 65535.");
        // A blank port has a message of its own, unlike a blank integer or bool, which is accepted
        // further down as clearing the value.
        row("port blank", "port", "\"80\"", "  ", false,
            "Параметр «port»: укажите порт (1–65535).");
        row("port blank, English", "port", "\"80\"", "", true,
            "Parameter «port»: port is required (1–65535).");
        // 65536 is one past the upper bound; the next row takes 0, one below the lower bound.
        row("port too large", "local_port", "\"80\"", "65536", false,
            "Параметр «local_port»: порт — целое число от 1 до 65535.");
        row("port zero", "port", "\"80\"", "0", true,
            "Parameter «port»: port must be an integer from 1 to 65535.");
        row("port with sign", "port", "\"80\"", "+80", false,
            "Параметр «port»: порт — целое число от 1 до 65535.");
        row("port trimmed", "port", "\"80\"", " 8080 ", false, ok);
        // Text that starts with # after trimming and has something behind it passes as a
        // reference, although it is no number. The bare # further down is refused.
        row("module reference for a port", "port", "\"80\"", " #tcp_port ", false, ok);
        // The blank address message does not quote the parameter name, unlike the one for a
        // malformed address.
        row("address blank", "address", "\"127.0.0.1\"", "", false,
            "Укажите корректный IPv4 или IPv6.");
        row("address blank, English", "address", "\"127.0.0.1\"", "", true,
            "Enter a valid IPv4 or IPv6 address.");
        row("address IPv6", "address", "\"\"", "::1", false, ok);
        row("address three parts", "address", "\"\"", "1.2.3", false,
            "Параметр «address»: некорректный IP-адрес.");
        row("address leading zero", "ip", "\"\"", "192.168.001.1", true,
            "Parameter «ip»: invalid IP address.");
        // The length 9 counts seven characters of address, the NUL and the x. The row helper takes
        // a const char* and would cut the text at the NUL, leaving the valid address 1.2.3.4.
        QTest::newRow("address with NUL")
            << std::string("ip") << std::string("\"\"") << std::string("1.2.3.4\0x", 9) << false
            << std::optional<std::string>("Параметр «ip»: некорректный IP-адрес.");
        row("int rejects a fraction", "timeout_ms", "\"100\"", "1.5", false,
            "Параметр «timeout_ms»: ожидается целое число.");
        row("hold_time rejects a fraction", "hold_time", "\"300\"", "1.5", true,
            "Parameter «hold_time»: expected an integer.");
        row("_sec rejects a fraction", "node_timeout_sec", "\"60\"", "1.5", false,
            "Параметр «node_timeout_sec»: ожидается целое число.");
        row("int takes a sign", "count", "3", "-7", false, ok);
        row("int clears", "count", "3", "", false, ok);
        row("port-like key takes anything", "out_3", "5", "anything at all", false, ok);
        row("in_ key takes anything", "in_1", "\"0\"", "x y", false, ok);
        // The integer baseline 1 would suggest whole numbers, yet the name "value" accepts 1.5;
        // the row after it shows that it still has to be a number.
        row("value takes a fraction", "value", "1", "1.5", false, ok);
        row("value rejects a word", "value", "1", "abc", false,
            "Параметр «value»: ожидается число.");
        row("real with exponent", "ratio", "\"1e3\"", "2.5E-3", false, ok);
        row("real without exponent digits", "ratio", "\"1e3\"", "1e", true,
            "Parameter «ratio»: expected a number.");
        row("text bool accepts capitals", "mode", "\"true\"", "YES", false, ok);
        row("text bool rejects a word", "mode", "\"true\"", "maybe", false,
            "Параметр «mode»: укажите true/false, 1/0, yes/no.");
        row("bool clears", "flag", "true", "", false, ok);
        // A real map or list as baseline fixes the container kind, so [1] is refused for a map and
        // {} for a list. A baseline that is text spelling JSON accepts either kind.
        row("map refuses an array", "cfg", "{\"a\":1}", "[1]", false,
            "Параметр «cfg»: некорректный JSON object.");
        row("map accepts an object", "cfg", "{\"a\":1}", "{\"b\": [2]}", false, ok);
        row("list refuses an object", "items", "[1]", "{}", true,
            "Parameter «items»: invalid JSON array.");
        row("text JSON takes either", "mode", "\"[1]\"", "{\"a\":1}", false, ok);
        row("text JSON refuses broken JSON", "mode", "\"[1]\"", "{bad", false,
            "Параметр «mode»: некорректный JSON.");
        row("plain text takes anything", "mode", "\"GET\"", "  whatever ", false, ok);
        // The port rule is found through the trimmed lower-case name, but the message quotes the
        // name with its blanks and capitals as passed in.
        row("name quoted as passed", " Port ", "\"80\"", "x", false,
            "Параметр « Port »: порт — целое число от 1 до 65535.");
        // A stored 0 does not make a typed 0 acceptable: the range applies whatever the baseline
        // is.
        row("local port zero", "local_port", "0", "0", false,
            "Параметр «local_port»: порт — целое число от 1 до 65535.");
        row("local port zeros", " Local_Port ", "\"\"", "00", true,
            "Parameter « Local_Port »: port must be an integer from 1 to 65535.");
        row("remote port zero", "remote_port", "5", "0", false,
            "Параметр «remote_port»: порт — целое число от 1 до 65535.");
        row("port trimmed blanks", "port", "\"\"", " 80 ", false, ok);
        row("port hexadecimal", "port", "\"\"", "0x10", false,
            "Параметр «port»: порт — целое число от 1 до 65535.");
        // The digit is a decimal digit in Unicode but not ASCII, so a Unicode-aware digit test
        // would wrongly let it through.
        row("port other script digit", "port", "\"\"", "٣", false,
            "Параметр «port»: порт — целое число от 1 до 65535.");
        row("hash alone is no reference", "port", "\"\"", "#", true,
            "Parameter «port»: port must be an integer from 1 to 65535.");
        row("hash alone as plain text", "mode", "\"GET\"", "#", false, ok);
        // 1e999 overflows a double and is refused. The opposite case, 1e-999, underflows to zero
        // and is accepted, and the largest finite double still passes while 1.8e308 does not.
        row("real too large", "value", "1.5", "1e999", false, "Параметр «value»: ожидается число.");
        row("real too large, negative", "ratio", "0.5", "-1e999", true,
            "Parameter «ratio»: expected a number.");
        row("real too small reads as zero", "ratio", "0.5", "1e-999", false, ok);
        row("real largest double", "ratio", "0.5", "1.7976931348623157e308", false, ok);
        row("real just past the largest", "ratio", "0.5", "1.8e308", false,
            "Параметр «ratio»: ожидается число.");
        row("real nan", "ratio", "0.5", "nan", false, "Параметр «ratio»: ожидается число.");
        row("real inf", "ratio", "0.5", "inf", true, "Parameter «ratio»: expected a number.");
        row("real hexadecimal", "ratio", "0.5", "0x10", false,
            "Параметр «ratio»: ожидается число.");
        // Python's int() would read 1_000 as 1000; this check takes no separators.
        row("int digit separators", "count", "3", "1_000", false,
            "Параметр «count»: ожидается целое число.");
        row("int other script digit", "count", "3", "٣", true,
            "Parameter «count»: expected an integer.");
        // The check looks at the form of an integer and not at its size. Storing is stricter:
        // read_back keeps a number beyond 64 bits as text.
        row("int beyond 64 bits", "count", "3", "99999999999999999999999", false, ok);
        row("IPv4 short form", "address", "\"\"", "127.1", false,
            "Параметр «address»: некорректный IP-адрес.");
        row("IPv4 leading zero", "address", "\"\"", "01.2.3.4", true,
            "Parameter «address»: invalid IP address.");
        row("IPv6 with zone", "address", "\"\"", "fe80::1%eth0", false,
            "Параметр «address»: некорректный IP-адрес.");
        row("IPv4 trimmed", "bind_address", "\"\"", " 10.0.0.255 ", false, ok);
        row("JSON unfinished", "items", "[1]", "[1,2", false,
            "Параметр «items»: некорректный JSON array.");
        // The brackets balance, so the refusal comes from the depth of nesting alone. The text
        // baseline "[1]" permits both containers, hence the message that names neither.
        QTest::newRow("JSON nested 1,000 deep")
            << std::string("cfg") << std::string("\"[1]\"")
            << std::string(1000, '[') + std::string(1000, ']') << false
            << std::optional<std::string>("Параметр «cfg»: некорректный JSON.");
        // 1 << 20 is 1,048,576 characters. Neither plain text nor digits have a length limit here,
        // so both must be handled without overflow or deep recursion.
        QTest::newRow("a megabyte of text") << std::string("mode") << std::string("\"GET\"")
                                            << std::string(1 << 20, 'x') << false << ok;
        QTest::newRow("a megabyte of digits")
            << std::string("count") << std::string("3") << std::string(1 << 20, '7') << false << ok;
    }

    void check() {
        QFETCH(std::string, name);
        QFETCH(std::string, baseline_json);
        QFETCH(std::string, text);
        QFETCH(bool, english);
        QFETCH(std::optional<std::string>, message);
        // Comparing optionals fails a row both when the wording differs and when text is accepted
        // or refused against the table.
        QCOMPARE(validate_param_text(name, py::json_loads(baseline_json), text, english), message);
    }
    // Previous value (JSON), typed text, stored value (JSON; its text tells 2, 2.0 and "2" apart).
    void read_back_data() {
        QTest::addColumn<std::string>("previous_json");
        QTest::addColumn<std::string>("text");
        QTest::addColumn<std::string>("stored_json");
        // The text is a std::string here, not a const char*, so that a row can pass one built at
        // run time.
        const auto row = [](const char* tag, const char* previous, std::string text,
                            const char* stored) {
            QTest::newRow(tag) << std::string(previous) << text << std::string(stored);
        };
        row("bool off", "true", " off ", "false");
        row("bool capitals", "false", "YES", "true");
        row("bool digit", "false", "1", "true");
        // Blank text keeps the previous bool, integer, real, map or list. Only a previous text or
        // null turns into an empty string.
        row("bool cleared keeps it", "true", "  ", "true");
        // Text that does not fit the type of the previous value is stored as text and not dropped.
        row("bool other word stays text", "true", "maybe", "\"maybe\"");
        row("int", "5", " -7 ", "-7");
        row("int with plus", "5", "+7", "7");
        row("int cleared keeps it", "5", "", "5");
        row("int fraction stays text", "5", "1.5", "\"1.5\"");
        // This is the lowest signed 64-bit value; the next row is one above the highest,
        // 9223372036854775807, and therefore stays text.
        row("int smallest", "5", "-9223372036854775808", "-9223372036854775808");
        row("int beyond 64 bits stays text", "5", "9223372036854775808", "\"9223372036854775808\"");
        row("int other script digit stays text", "5", "٣", "\"٣\"");
        // The previous value is a real, so a typed 2 is stored as 2.0 and the parameter keeps its
        // type.
        row("real", "0.5", "2", "2.0");
        row("real exponent", "0.5", "1e3", "1000.0");
        row("real cleared keeps it", "0.5", "", "0.5");
        row("real too large stays text", "0.5", "1e999", "\"1e999\"");
        row("real nan stays text", "0.5", "nan", "\"nan\"");
        row("real inf stays text", "0.5", "-inf", "\"-inf\"");
        row("map", "{\"a\":1}", " {\"b\": [2]} ", "{\"b\":[2]}");
        row("map given a list stays text", "{\"a\":1}", "[1]", "\"[1]\"");
        row("map cleared keeps it", "{\"a\":1}", "", "{\"a\":1}");
        // The temporary behind c_str() lives until the end of this statement, and the helper
        // copies it into a std::string before that.
        row("map nested too deep stays text", "{\"a\":1}",
            std::string(600, '[') + std::string(600, ']'),
            ("\"" + std::string(600, '[') + std::string(600, ']') + "\"").c_str());
        row("list", "[1]", "[2,3]", "[2,3]");
        row("list given a map stays text", "[1]", "{}", "\"{}\"");
        row("list broken stays text", "[1]", "[1,2", "\"[1,2\"");
        // Storing goes by the type of the previous value, not by what it spells: the check treats
        // the text "true" as a bool, yet YES is stored unchanged as text.
        row("text true stays text", "\"true\"", "YES", "\"YES\"");
        row("text trimmed", "\"GET\"", "  POST ", "\"POST\"");
        row("text cleared", "\"GET\"", "", "\"\"");
        row("nothing becomes text", "null", "", "\"\"");
        row("nothing typed", "null", " 5 ", "\"5\"");
    }

    void read_back() {
        QFETCH(std::string, previous_json);
        QFETCH(std::string, text);
        QFETCH(std::string, stored_json);
        const Json stored = read_back_param_text(py::json_loads(previous_json), text);
        // Both sides pass through the same writer, so spacing in the table does not matter while 2
        // and 2.0 still differ.
        QCOMPARE(py::json_dumps_compact(stored),
                 py::json_dumps_compact(py::json_loads(stored_json)));
    }

    void display_data() {
        QTest::addColumn<std::string>("value_json");
        QTest::addColumn<QString>("shown");
        QTest::newRow("nothing") << std::string("null") << QString();
        QTest::newRow("text") << std::string("\" a b \"") << QStringLiteral(" a b ");
        // Inside a container the JSON spelling true is kept, whereas a lone boolean in the next
        // row is shown Python style as True.
        QTest::newRow("booleans") << std::string("[true,false]") << QStringLiteral("[true,false]");
        QTest::newRow("true") << std::string("true") << QStringLiteral("True");
        QTest::newRow("integer") << std::string("8080") << QStringLiteral("8080");
        QTest::newRow("real") << std::string("1.5") << QStringLiteral("1.5");
        QTest::newRow("whole real") << std::string("2.0") << QStringLiteral("2.0");
        // Reals follow Python's repr: a whole real keeps its .0, and 1e16 is the point where the
        // exponent form starts.
        QTest::newRow("large real") << std::string("1e16") << QStringLiteral("1e+16");
        QTest::newRow("map") << std::string("{\"a\": 1, \"é\": [1, \"ж\"]}")
                             << QStringLiteral("{\"a\":1,\"é\":[1,\"ж\"]}");
    }

    void display() {
        QFETCH(std::string, value_json);
        QFETCH(QString, shown);
        QCOMPARE(QString::fromStdString(param_display_text(py::json_loads(value_json))), shown);
    }
};

// No application object is created, as the slots need no event loop. The .moc include below
// supplies the meta-object code for a Q_OBJECT class defined in a .cpp file.
QTEST_APPLESS_MAIN(ParamEditValidateTest)
#include "test_param_edit_validate.moc"
