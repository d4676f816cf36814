// The naming rule of block code and the editor's code check, both against the embedded
// interpreter that runs block code.

#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <QtTest>
#include <optional>
#include <string>

#include "blocks/python_identifier.hpp"
#include "core/block_code_check.hpp"
#include "models/pytext.hpp"
#include "qt_test_support.hpp"

namespace pyb = pybind11;
using namespace orvs;

// Holds is_valid_python_name, is_python_identifier_text and check_block_user_code to fixed tables
// and to the answers of Python itself. A slot ending in _data fills the rows that QTest feeds, one
// at a time, to the slot of the same name, and the metatypes declared here let std::string and
// std::optional<std::string> travel in those columns. The direct comparisons with Python take the
// GIL for as long as they hold Python objects. The slots share no state, so they can run in any
// order.
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(std::optional<std::string>)

namespace {

std::string utf8(char32_t cp) {
    std::string out;
    py::append_utf8(out, cp);
    return out;
}

// str.isidentifier() also accepts keywords such as "class", so the keyword module is asked as
// well. The GIL guard is declared first and therefore released last, after the Python string is
// destroyed. The string is built from pointer and size, which keeps a NUL inside the name. The
// bytes must be valid UTF-8, or no Python string can be made from them.
bool python_says_valid_name(const std::string& name) {
    pyb::gil_scoped_acquire gil;
    const pyb::str text(name.data(), name.size());
    return text.attr("isidentifier")().cast<bool>() &&
           !pyb::module_::import("keyword").attr("iskeyword")(text).cast<bool>();
}

}  // namespace

// Q_OBJECT inside a .cpp file needs the .moc include at the end of the file; without it the slots
// have no meta-object code and the program does not link.
class BlockCodeRulesTest : public QObject {
    Q_OBJECT

private slots:
    void valid_names_data() {
        QTest::addColumn<std::string>("name");
        QTest::addColumn<bool>("valid");
        QTest::newRow("letters") << std::string("in_1") << true;
        QTest::newRow("underscore alone") << std::string("_") << true;
        // Python treats match and case as keywords only where the grammar expects them, so
        // iskeyword() is false for both and they stay usable as names.
        QTest::newRow("soft keyword match") << std::string("match") << true;
        QTest::newRow("soft keyword case") << std::string("case") << true;
        QTest::newRow("built-in name") << std::string("print") << true;
        QTest::newRow("Cyrillic") << std::string("уровень_2") << true;
        // U+0301 may continue an identifier but not start one. The row "combining mark first"
        // checks the other half of that rule.
        QTest::newRow("combining mark inside") << std::string("e\xcc\x81t") << true;
        QTest::newRow("keyword class") << std::string("class") << false;
        QTest::newRow("keyword for") << std::string("for") << false;
        QTest::newRow("keyword None") << std::string("None") << false;
        QTest::newRow("keyword async") << std::string("async") << false;
        QTest::newRow("keyword in other case") << std::string("Class") << true;
        QTest::newRow("empty") << std::string() << false;
        QTest::newRow("leading digit") << std::string("1in") << false;
        QTest::newRow("bare number") << std::string("1") << false;
        QTest::newRow("blank inside") << std::string("a b") << false;
        QTest::newRow("hyphen") << std::string("a-b") << false;
        QTest::newRow("hash key") << std::string("#ip") << false;
        // The length 3 is needed: built from the bare literal, the string would end at the NUL and
        // become "a", a valid name.
        QTest::newRow("NUL inside") << std::string("a\0b", 3) << false;
        QTest::newRow("invalid UTF-8") << std::string("a\xff") << false;
        // The literal is split because a hex escape takes every hex digit that follows: "\x81a"
        // would be read as one escape, not as the byte 0x81 and the letter a.
        QTest::newRow("combining mark first") << std::string(
                                                     "\xcc\x81"
                                                     "a")
                                              << false;
    }

    void valid_names() {
        QFETCH(std::string, name);
        QFETCH(bool, valid);
        QCOMPARE(is_valid_python_name(name), valid);
        // The byte 0xFF never occurs in UTF-8, so the row holding it cannot become a Python string
        // and is compared with the expected value alone.
        if (name.find('\xff') == std::string::npos) QCOMPARE(python_says_valid_name(name), valid);
    }

    void keyword_list_is_the_interpreters() {
        pyb::gil_scoped_acquire gil;
        const auto kwlist =
            pyb::module_::import("keyword").attr("kwlist").cast<std::vector<std::string>>();
        // Comparing vectors checks the order too, so PYTHON_HARD_KEYWORDS must list its words in
        // the order of keyword.kwlist, not merely hold the same set.
        QCOMPARE(std::vector<std::string>(PYTHON_HARD_KEYWORDS.begin(), PYTHON_HARD_KEYWORDS.end()),
                 kwlist);
    }

    // Every code point as a first and as a later character; only characters that the
    // interpreter's older Unicode table does not know yet may differ.
    void every_character_follows_the_interpreter() {
        std::string starts;
        std::string continues;
        {
            pyb::gil_scoped_acquire gil;
            pyb::dict scope;
            // Builds one "1" or "0" per code point for the first position and one for a position
            // after "a", while known lists the code points themselves in the same order.
            // Surrogates are skipped because they have no UTF-8 form, and category Cn because the
            // interpreter has no data on unassigned characters.
            pyb::exec(R"(
import unicodedata
starts = []
continues = []
for cp in range(0x110000):
    if 0xD800 <= cp <= 0xDFFF:
        continue
    c = chr(cp)
    if unicodedata.category(c) == "Cn":
        continue
    starts.append("1" if c.isidentifier() else "0")
    continues.append("1" if ("a" + c).isidentifier() else "0")
starts = "".join(starts)
continues = "".join(continues)
known = [cp for cp in range(0x110000)
         if not 0xD800 <= cp <= 0xDFFF and unicodedata.category(chr(cp)) != "Cn"]
)",
                      scope);
            starts = scope["starts"].cast<std::string>();
            continues = scope["continues"].cast<std::string>();
            const auto known = scope["known"].cast<std::vector<long>>();
            // The loop uses one index for known, starts and continues. A failed QCOMPARE returns
            // from the test, so unequal lengths never reach the indexing.
            QCOMPARE(known.size(), starts.size());
            int differences = 0;
            std::string first;
            for (std::size_t i = 0; i < known.size(); ++i) {
                const char32_t cp = static_cast<char32_t>(known[i]);
                const bool start = is_python_identifier_text(utf8(cp));
                const bool cont = is_python_identifier_text("a" + utf8(cp));
                if (start != (starts[i] == '1') || cont != (continues[i] == '1')) {
                    // Remembers the first difference and counts the rest, so that one failure
                    // message covers a scan of more than a million code points.
                    if (differences++ == 0) first = std::to_string(known[i]);
                }
            }
            QVERIFY2(differences == 0, ("first differing code point " + first).c_str());
        }
    }

    void code_check_data() {
        QTest::addColumn<std::string>("code");
        QTest::addColumn<bool>("english");
        QTest::addColumn<std::optional<std::string>>("message");
        const std::optional<std::string> passes;
        QTest::newRow("empty") << std::string() << false << passes;
        QTest::newRow("blank lines") << std::string("  \n\t\n") << false << passes;
        QTest::newRow("await and return")
            << std::string("await wait(0.1)\nif ctx.inputs.get('in_1'):\n    return\n") << false
            << passes;
        QTest::newRow("CRLF line ends") << std::string("x = 1\r\ny = 2\r\n") << true << passes;
        QTest::newRow("soft keyword as a name") << std::string("match = 1\n") << false << passes;
        // The caret stands under the second "=", at offset 4 of the line. With the four blanks of
        // indentation that makes eight blanks before it.
        QTest::newRow("syntax error, Russian")
            << std::string("x = = 1") << false
            << std::optional<std::string>(
                   "Ошибка в коде, строка 1: invalid syntax\n    x = = 1\n        ^");
        QTest::newRow("syntax error, English")
            << std::string("x = = 1") << true
            << std::optional<std::string>(
                   "Code error at line 1: invalid syntax\n    x = = 1\n        ^");
        QTest::newRow("error on a CRLF line")
            << std::string("y = 1\r\nz = (\r\n") << true
            << std::optional<std::string>(
                   "Code error at line 2: '(' was never closed\n    z = (\n        ^");
        QTest::newRow("NUL") << std::string("a\0b", 3) << false
                             << std::optional<std::string>(
                                    "Ошибка в коде: source code string cannot contain null bytes");
    }

    void code_check() {
        QFETCH(std::string, code);
        QFETCH(bool, english);
        QFETCH(std::optional<std::string>, message);
        QCOMPARE(check_block_user_code(code, english), message);
    }

    // Code the compiler cannot take apart is refused with a message, never passed or crashed on.
    void code_check_refuses_what_is_nested_too_deeply_data() {
        QTest::addColumn<std::string>("code");
        QTest::newRow("brackets") << std::string(200000, '(') + "1" + std::string(200000, ')');
        QTest::newRow("unary operators") << std::string(200000, '-') + "1";
        // The call of the lambda binds tighter than the plus, so this joins "a" with the finished
        // chain. The text has no brackets, yet every ".b" wraps the expression before it, giving a
        // tree 200000 levels deep.
        QTest::newRow("attribute chain") << "a" + [] {
            std::string chain;
            for (int i = 0; i < 200000; ++i) chain += ".b";
            return chain;
        }();
        // Addition groups to the left, so this flat looking sum also becomes a tree 200000 levels
        // deep.
        QTest::newRow("sum") << "x = " + [] {
            std::string sum;
            for (int i = 0; i < 200000; ++i) sum += "1+";
            return sum + "1";
        }();
    }

    void code_check_refuses_what_is_nested_too_deeply() {
        QFETCH(std::string, code);
        const std::optional<std::string> message = check_block_user_code(code, false);
        QVERIFY(message.has_value());
        // rfind with position 0 is a prefix test. The rest of the text is left open because it
        // differs with the construct that was refused.
        QVERIFY2(message->rfind("Ошибка в коде", 0) == 0, message->c_str());
    }

    // The counterpart of the nesting test: length alone is no reason to refuse code. The line has
    // 46 bytes, so the loop stops after 22796 lines, each of them shallow.
    void a_megabyte_of_code_passes() {
        std::string code;
        while (code.size() < 1024 * 1024) code += "ctx.outputs['out_1'] = ctx.inputs.get('in_1')\n";
        QCOMPARE(check_block_user_code(code, false), std::optional<std::string>());
    }
};

ORVS_QTEST_MAIN(BlockCodeRulesTest, true)
#include "test_block_code_rules.moc"
