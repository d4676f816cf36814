// The check of typed parameter values: which kind a parameter takes and what each kind accepts.

#include <QtTest>
#include <optional>
#include <string>

#include "blocks/param_edit_validate.hpp"
#include "models/json_reader.hpp"
#include "models/pytext.hpp"

using namespace orvs;

Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(std::optional<std::string>)

class ParamEditValidateTest : public QObject {
    Q_OBJECT

private slots:
    void constraint_data() {
        QTest::addColumn<std::string>("name");
        QTest::addColumn<std::string>("baseline_json");
        QTest::addColumn<std::string>("constraint");
        const auto row = [](const char* tag, const char* name, const char* baseline,
                            const char* constraint) {
            QTest::newRow(tag) << std::string(name) << std::string(baseline)
                               << std::string(constraint);
        };
        row("address by name", " Address ", "5", "ip");
        row("bind_address", "bind_address", "\"\"", "ip");
        row("remote_port", "remote_port", "\"x\"", "port");
        row("min_lev by name", "min_lev", "true", "float");
        row("listed int name", "time_display", "\"%H:%M\"", "int");
        row("_sec suffix", "node_timeout_sec", "\"\"", "int");
        row("_channel suffix", "ir_channel", "\"a\"", "int");
        row("port-like key", "out_3", "5", "none");
        row("port-like key with letters", "out_x", "5", "int");
        row("boolean baseline", "flag", "false", "bool");
        row("integer baseline", "count", "3", "int");
        row("real baseline", "ratio", "0.5", "float");
        row("map baseline", "cfg", "{\"a\":1}", "json");
        row("list baseline", "items", "[1]", "json");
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
        QCOMPARE(infer_param_constraint(name, py::json_loads(baseline_json)), constraint);
    }

    void check_data() {
        QTest::addColumn<std::string>("name");
        QTest::addColumn<std::string>("baseline_json");
        QTest::addColumn<std::string>("text");
        QTest::addColumn<bool>("english");
        QTest::addColumn<std::optional<std::string>>("message");
        const std::optional<std::string> ok;
        const auto row = [](const char* tag, const char* name, const char* baseline,
                            const char* text, bool english, std::optional<std::string> message) {
            QTest::newRow(tag) << std::string(name) << std::string(baseline) << std::string(text)
                               << english << message;
        };
        row("port not a number", "port", "\"80\"", "abc", false,
            "Параметр «port»: порт — целое число от 1 до 65535.");
        row("port blank", "port", "\"80\"", "  ", false,
            "Параметр «port»: укажите порт (1–65535).");
        row("port blank, English", "port", "\"80\"", "", true,
            "Parameter «port»: port is required (1–65535).");
        row("port too large", "local_port", "\"80\"", "65536", false,
            "Параметр «local_port»: порт — целое число от 1 до 65535.");
        row("port zero", "port", "\"80\"", "0", true,
            "Parameter «port»: port must be an integer from 1 to 65535.");
        row("port with sign", "port", "\"80\"", "+80", false,
            "Параметр «port»: порт — целое число от 1 до 65535.");
        row("port trimmed", "port", "\"80\"", " 8080 ", false, ok);
        row("module reference for a port", "port", "\"80\"", " #tcp_port ", false, ok);
        row("address blank", "address", "\"127.0.0.1\"", "", false,
            "Укажите корректный IPv4 или IPv6.");
        row("address blank, English", "address", "\"127.0.0.1\"", "", true,
            "Enter a valid IPv4 or IPv6 address.");
        row("address IPv6", "address", "\"\"", "::1", false, ok);
        row("address three parts", "address", "\"\"", "1.2.3", false,
            "Параметр «address»: некорректный IP-адрес.");
        row("address leading zero", "ip", "\"\"", "192.168.001.1", true,
            "Parameter «ip»: invalid IP address.");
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
        row("map refuses an array", "cfg", "{\"a\":1}", "[1]", false,
            "Параметр «cfg»: некорректный JSON object.");
        row("map accepts an object", "cfg", "{\"a\":1}", "{\"b\": [2]}", false, ok);
        row("list refuses an object", "items", "[1]", "{}", true,
            "Parameter «items»: invalid JSON array.");
        row("text JSON takes either", "mode", "\"[1]\"", "{\"a\":1}", false, ok);
        row("text JSON refuses broken JSON", "mode", "\"[1]\"", "{bad", false,
            "Параметр «mode»: некорректный JSON.");
        row("plain text takes anything", "mode", "\"GET\"", "  whatever ", false, ok);
        row("name quoted as passed", " Port ", "\"80\"", "x", false,
            "Параметр « Port »: порт — целое число от 1 до 65535.");
    }

    void check() {
        QFETCH(std::string, name);
        QFETCH(std::string, baseline_json);
        QFETCH(std::string, text);
        QFETCH(bool, english);
        QFETCH(std::optional<std::string>, message);
        QCOMPARE(validate_param_text(name, py::json_loads(baseline_json), text, english), message);
    }
};

QTEST_APPLESS_MAIN(ParamEditValidateTest)
#include "test_param_edit_validate.moc"
