// The text helpers must give exactly what CPython gives. Most checks ask the system interpreter
// itself (a fixed, seeded sample), the rest are anchors and the parser's refusals.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "models/json_reader.hpp"
#include "models/json_writer.hpp"
#include "models/pytext.hpp"

using orvs::Json;
namespace py = orvs::py;

namespace {

// append_utf8 adds to the end of its argument, so starting from an empty string yields the bytes
// of this one code point.
std::string utf8(char32_t cp) {
    std::string out;
    orvs::py::append_utf8(out, cp);
    return out;
}

// Runs a Python program with a JSON document on stdin and returns the JSON it prints.
Json run_python(const char* program, const Json& input) {
    QProcess proc;
    proc.start(QString::fromUtf8(ORVS_PYTHON_EXECUTABLE), {"-c", QString::fromUtf8(program)});
    EXPECT_TRUE(proc.waitForStarted(10000));
    const std::string text = input.dump();
    proc.write(text.data(), static_cast<qint64>(text.size()));
    // The programs read stdin to its end. Without closing the channel they would wait for more
    // input until the timeout below runs out.
    proc.closeWriteChannel();
    EXPECT_TRUE(proc.waitForFinished(60000));
    // Kept for the failure message, so that a Python traceback shows up in the test log along with
    // the exit code.
    const QByteArray err = proc.readAllStandardError();
    EXPECT_EQ(proc.exitCode(), 0) << err.toStdString();
    const QByteArray out = proc.readAllStandardOutput();
    return Json::parse(out.toStdString());
}

// Texts that exercise every rule: quotes, escapes, spaces of all kinds, combining marks,
// special casing, astral characters; then random mixes from the same pool.
std::vector<std::string> sample_texts() {
    // The em space entry is cut into several literals because a hex escape swallows every hex
    // digit after it: written in one piece, the e of "em" would become part of the escape.
    std::vector<std::string> texts = {
        "",
        "abc",
        "  a b  ",
        "\t\n\x0b\x0c\r x \x1c\x1d\x1e\x1f",
        "it's",
        "say \"hi\"",
        "both ' and \"",
        "back\\slash",
        "\x7f\x01\x1b",
        "Straße",
        "STRASSE",
        "ẞ",
        "İstanbul",
        "ΟΔΟΣ",
        "ﬁ ﬀ",
        "Ǆ ǅ ǆ",
        "e\xcc\x81",
        "\xc3\xa9",
        "Å",
        "\xe2\x80\x8b zero width",
        "\xc2\xa0nbsp\xc2\xa0",
        "\xe3\x80\x80ideo\xe3\x80\x80",
        "\xe2\x80\xa8\xe2\x80\xa9",
        "\xc2\x85next",
        "\xe1\x9a\x80ogham",
        "\xf0\x9f\x98\x80 emoji",
        "\xf3\xa0\x80\x81 tag",
        "\xee\x80\x80 private",
        "\xc2\xad soft hyphen",
        "Кухня  Свет",
        "\xd9\xa3 arabic three",
        "\xe2\x80\x83"
        "em\xe2\x80\x8a"
        "space",
        "\xe2\x81\x9f\xe2\x80\xaf",
        "ᾈ ῼ ŉ ǰ",
    };
    // No surrogates are in the pool, so each mix is valid UTF-8 and can travel to Python inside
    // JSON. Some entries matter through their neighbours: U+03A3 lowercases differently at the end
    // of a word, and U+0301 composes with the letter before it.
    const std::vector<char32_t> pool = {
        U'a',   U'Z',   U' ',   U'\t',  U'\n',   U'\'',   U'"',    U'\\',  0x7F,
        0x85,   0xA0,   0xAD,   0xDF,   0x130,   0x149,   0x1C5,   0x301,  0x3A3,
        0x3C2,  0x410,  0x44F,  0x1680, 0x2000,  0x200B,  0x2028,  0x202F, 0x3000,
        0xFB01, 0xFEFF, 0xE000, 0x1E9E, 0x1F600, 0x10400, 0xE0001, 0x1F88, 0x0663,
    };
    // The fixed seed makes a failure repeatable. The distributions are not specified bit for bit
    // by C++, so another standard library may draw different texts; the comparison still holds,
    // since Python is asked about the same texts.
    std::mt19937 rng(20240601);
    std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
    std::uniform_int_distribution<int> length(1, 12);
    for (int i = 0; i < 400; ++i) {
        std::string s;
        const int n = length(rng);
        for (int k = 0; k < n; ++k) s += utf8(pool[pick(rng)]);
        texts.push_back(s);
    }
    return texts;
}

}  // namespace

TEST(PyText, TextRulesMatchCPython) {
    const std::vector<std::string> texts = sample_texts();
    // Each text yields a list of eight results, read back below as want[0] to want[7]. A change in
    // the order or number of results here has to be made there as well.
    const Json got = run_python(
        "import json, re, sys, unicodedata\n"
        "texts = json.load(sys.stdin)\n"
        "print(json.dumps([[t.strip(), t.lower(), t.casefold(), unicodedata.normalize('NFC', t),"
        " repr(t), re.sub(r'\\s+', ' ', t), t.isdigit() and t.isascii(), t.split()]"
        " for t in texts]))\n",
        Json(texts));
    ASSERT_EQ(got.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& t = texts[i];
        const Json& want = got[i];
        // The repr form makes control characters and odd spaces visible in the failure message,
        // where the raw text would look blank.
        SCOPED_TRACE(py::repr_str(t));
        EXPECT_EQ(py::strip(t), want[0].get<std::string>());
        EXPECT_EQ(py::lower(t), want[1].get<std::string>());
        EXPECT_EQ(py::casefold(t), want[2].get<std::string>());
        EXPECT_EQ(py::nfc(t), want[3].get<std::string>());
        EXPECT_EQ(py::repr_str(t), want[4].get<std::string>());
        EXPECT_EQ(py::collapse_whitespace(t), want[5].get<std::string>());
        // The empty text must give false. An Arabic digit also gives false: isdigit accepts it in
        // Python, but isascii does not.
        EXPECT_EQ(py::is_ascii_digits(t), want[6].get<bool>());
        std::vector<std::string> words;
        for (const auto word : py::split(t)) words.emplace_back(word);
        // Splitting on whitespace runs leaves no empty pieces, so "  a b  " gives two words and
        // the empty text gives none.
        EXPECT_EQ(words, want[7].get<std::vector<std::string>>());
    }
}

TEST(PyText, WhitespaceAndPrintableSetsMatchCPython) {
    // Python's Unicode tables may be one version older than ICU's: characters that Python
    // does not know yet are left out of the printable comparison.
    const Json got = run_python(
        "import json, sys, unicodedata\n"
        "sys.stdin.read()\n"
        "spaces = [c for c in range(0x110000) if chr(c).isspace()]\n"
        "cps = [c for c in range(0, 0x110000, 3) if not 0xD800 <= c <= 0xDFFF]\n"
        "known = [c for c in cps if unicodedata.category(chr(c)) != 'Cn']\n"
        "print(json.dumps({'spaces': spaces, 'known': known,"
        " 'reprs': [repr(chr(c)) for c in known]}))\n",
        Json::object());
    std::vector<char32_t> spaces;
    for (char32_t c = 0; c < 0x110000; ++c) {
        if (py::is_space(c)) spaces.push_back(c);
    }
    // Both lists are built in ascending order, so comparing them as arrays also compares the sets:
    // one extra or one absent space fails the test.
    EXPECT_EQ(Json(spaces), got["spaces"]);
    const Json& known = got["known"];
    const Json& reprs = got["reprs"];
    for (std::size_t i = 0; i < known.size(); ++i) {
        const auto cp = known[i].get<char32_t>();
        // ASSERT stops at the first difference; one wrong range in the printable rule would
        // otherwise report a failure for a great many characters.
        ASSERT_EQ(py::repr_str(utf8(cp)), reprs[i].get<std::string>())
            << "U+" << std::hex << static_cast<std::uint32_t>(cp);
    }
}

TEST(PyText, FloatReprMatchesCPython) {
    // The list surrounds the points where Python changes notation: 9999999999999998.0 is written
    // in full but 1e16 becomes 1e+16, and 1e-4 gives 0.0001 while 1e-5 gives 1e-05. It also holds
    // the smallest and the largest positive double and both zeros.
    std::vector<double> values = {0.0,        -0.0,
                                  1.0,        -1.5,
                                  0.1,        1e16,
                                  1e15,       9999999999999998.0,
                                  1e-4,       1e-5,
                                  0.00012345, 123456789012345678.0,
                                  5e-324,     1.7976931348623157e308,
                                  2.5,        100.0,
                                  1e22,       1e100,
                                  3.14159};
    std::mt19937_64 rng(77);
    for (int i = 0; i < 3000; ++i) {
        // Random bit patterns spread over all exponents, which a uniform range of values would not
        // do. The pattern is copied with memcpy because reading it through a double pointer would
        // break the aliasing rules. Infinities and NaNs are dropped here and checked at the end.
        const std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (std::isfinite(d)) values.push_back(d);
    }
    std::uniform_int_distribution<int> exp10(-8, 20);
    std::uniform_int_distribution<int> mantissa(1, 99999);
    for (int i = 0; i < 2000; ++i) {
        // Adds numbers with few digits around both notation limits, such as 12345 times 10 to the
        // power -8. Rounding in the product does no harm, because the resulting double itself is
        // what both sides print.
        values.push_back(mantissa(rng) * std::pow(10.0, exp10(rng)));
    }
    Json hex = Json::array();
    for (const double d : values) {
        char buf[64];
        // Hex form carries a double exactly, so no decimal conversion can hide or cause a
        // difference: -1.5 travels as "-1.8p+0". to_chars writes no 0x prefix, which float.fromhex
        // accepts, and no terminating zero, so the string is built up to r.ptr.
        const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::hex);
        hex.push_back(std::string(buf, r.ptr));
    }
    const Json got = run_python(
        "import json, sys\n"
        "print(json.dumps([repr(float.fromhex(h)) for h in json.load(sys.stdin)]))\n",
        hex);
    ASSERT_EQ(got.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(py::float_repr(values[i]), got[i].get<std::string>()) << hex[i];
    }
    // The sample holds finite values alone, so the spellings of the other three are fixed here.
    EXPECT_EQ(py::float_repr(1.0 / 0.0), "inf");
    EXPECT_EQ(py::float_repr(-1.0 / 0.0), "-inf");
    EXPECT_EQ(py::float_repr(std::nan("")), "nan");
}

TEST(PyText, JsonDumpsMatchesCPython) {
    // The documents cover empty containers at several depths, key order, the difference between 1,
    // 1.0 and "1", the limits of signed and unsigned 64-bit integers, and escapes that must be
    // kept, shortened or undone, such as \/ becoming a plain slash.
    const std::vector<std::string> documents = {
        R"({})",
        R"([])",
        R"({"a": {}, "b": [], "c": [{}], "d": [[], {}]})",
        R"({"z": 1, "a": 1.0, "m": "1", "n": null, "t": true, "f": false})",
        R"([1e16, 1e15, 1e-05, 0.0001, -0.0, 123456789012345678901e-3, 5e-324, 1.5e300])",
        R"([9223372036854775807, -9223372036854775808, 18446744073709551615, -0])",
        R"({"text": "Лист 2 \u00e9 \ud83d\ude00 \u2028 \u007f", "ctl": "\u0000\u0001\b\f\n\r\t\"\\/"})",
        R"({"nested": {"deeper": {"list": [1, [2, [3, {"k": "v"}]]]}}, "after": "x"})",
    };
    // Each document goes through our reader and then our writer, so a failure may come from either
    // one; the Python side makes the same round trip.
    const std::vector<std::string> mine = [&] {
        std::vector<std::string> out;
        for (const auto& d : documents) out.push_back(py::json_dumps_indent2(py::json_loads(d)));
        return out;
    }();
    // The inner dumps uses ensure_ascii=False because the writer under test leaves Cyrillic and
    // emoji as they are. The outer one escapes them again just for transport.
    const Json got = run_python(
        "import json, sys\n"
        "docs = json.load(sys.stdin)\n"
        "print(json.dumps([json.dumps(json.loads(d), indent=2, ensure_ascii=False)"
        " for d in docs]))\n",
        Json(documents));
    ASSERT_EQ(got.size(), documents.size());
    for (std::size_t i = 0; i < documents.size(); ++i) {
        EXPECT_EQ(mine[i], got[i].get<std::string>()) << documents[i];
    }
}

// The reader accepts exactly what Python's json.loads accepts (with NaN, Infinity and numbers
// that overflow to infinity refused, as project files refuse them) and reads the same values.
TEST(PyText, JsonLoadsAgreesWithCPython) {
    // Some numbers sit on a limit: 2e-324 is under half the smallest double and reads as 0.0,
    // -1e-400 becomes -0.0, and 1.7976931348623159e308 rounds up to infinity and is refused, while
    // the same number ending in 157 is the largest double. The byte escapes near the end are an
    // overlong form, a surrogate and a code point past U+10FFFF, none of them valid UTF-8.
    const std::vector<std::string> documents = {
        "0",
        "-0",
        "1.0",
        "1E5",
        "1e+5",
        "-1.5e-3",
        "2e-324",
        "-1e-400",
        "1e400",
        "1.7976931348623157e308",
        "1.7976931348623159e308",
        "18446744073709551616",
        "-9223372036854775809",
        "01",
        "1.",
        ".5",
        "-",
        "--1",
        "1e",
        "1e+",
        "+1",
        "0x10",
        "1_000",
        "[1,]",
        "[,1]",
        "[1 2]",
        "{\"a\":1,}",
        "{\"a\" 1}",
        "{1: 2}",
        "{\"a\":}",
        "tru",
        "nul",
        "true false",
        "NaN",
        "-Infinity",
        " [ ] ",
        "\t{\"a\" : [ 1 , 2 ] }\r\n",
        "\"\\x\"",
        "\"\\u00e9\\u00E9\"",
        "\"\\ud83d\\ude00\"",
        "\"a\tb\"",
        "\"a\u007fb\"",
        "\"\\/\\b\\f\"",
        "\"\\u12\"",
        "\"unterminated",
        "[\"\xc3\xa9\", \"\xe2\x82\xac\", \"\xf0\x9f\x98\x80\"]",
        "\xef\xbb\xbf{}",
        "\"\xc0\xaf\"",
        "\"\xed\xa0\x80\"",
        "\"\xf4\x90\x80\x80\"",
        "{\"a\": 1, \"a\": 2}",
        "[[[[[[[[[[]]]]]]]]]]",
        "\"\\u0000\"",
        "",
        "   ",
    };
    // Several documents are not valid UTF-8 and could not be sent as JSON strings. Base64 carries
    // their bytes untouched, and Python's strict decode then refuses them in the same step as bad
    // JSON.
    Json texts = Json::array();
    for (const auto& d : documents)
        texts.push_back(QByteArray::fromStdString(d).toBase64().toStdString());
    // An accepted document comes back as a string and a refused one as null, so the two cannot be
    // confused. Python's float would turn 1e400 into infinity without an error, hence the finite
    // hook; integers do not pass through it.
    const Json got = run_python(
        "import base64, json, math, sys\n"
        "def finite(t):\n"
        "    v = float(t)\n"
        "    if not math.isfinite(v): raise ValueError(t)\n"
        "    return v\n"
        "def bad(name): raise ValueError(name)\n"
        "out = []\n"
        "for b in json.load(sys.stdin):\n"
        "    try:\n"
        "        text = base64.b64decode(b).decode('utf-8')\n"
        "        value = json.loads(text, parse_constant=bad, parse_float=finite)\n"
        "        out.append(json.dumps(value, indent=2, ensure_ascii=False))\n"
        "    except (ValueError, UnicodeDecodeError):\n"
        "        out.append(None)\n"
        "print(json.dumps(out))\n",
        texts);
    ASSERT_EQ(got.size(), documents.size());
    for (std::size_t i = 0; i < documents.size(); ++i) {
        SCOPED_TRACE(documents[i]);
        Json mine;
        bool ok = true;
        try {
            mine = py::json_loads(documents[i]);
        } catch (const py::JsonError&) {
            // Just JsonError counts as a refusal. Another kind of exception leaves the loop and
            // fails the test.
            ok = false;
        }
        // Python turns integers beyond 64 bits into exact integers; the project reader keeps
        // the nearest float instead, so only acceptance is compared for those.
        if (documents[i] == "18446744073709551616" || documents[i] == "-9223372036854775809") {
            EXPECT_TRUE(ok);
            continue;
        }
        // ASSERT, because when the two sides disagree on acceptance there is no pair of values
        // left to compare.
        ASSERT_EQ(ok, !got[i].is_null());
        if (ok) {
            EXPECT_EQ(py::json_dumps_indent2(mine), got[i].get<std::string>());
        }
    }
}

TEST(PyText, PythonValueForms) {
    const Json list = Json::parse(R"([1, 2.5, "it's", null, true, {"k": [false]}])");
    // Inside a container, strings appear in their repr form, so "it's" gets double quotes because
    // it holds a single one. A string on its own passes through str unchanged.
    EXPECT_EQ(py::str(list), R"([1, 2.5, "it's", None, True, {'k': [False]}])");
    EXPECT_EQ(py::str(Json("plain")), "plain");
    EXPECT_EQ(py::repr(Json("plain")), "'plain'");
    EXPECT_EQ(py::str(Json(1e16)), "1e+16");
    EXPECT_EQ(py::str(Json::object()), "{}");

    struct Truth {
        const char* json;
        bool truthy;
    };
    // Emptiness or zero decides, not content: the text "false" is true because it has characters,
    // and [0] is true because it has an element. The last row is the largest unsigned 64-bit
    // value, which has to count as non-zero too.
    for (const Truth& c : std::vector<Truth>{{"null", false},
                                             {"0", false},
                                             {"0.0", false},
                                             {"-0.0", false},
                                             {"\"\"", false},
                                             {"[]", false},
                                             {"{}", false},
                                             {"false", false},
                                             {"\"false\"", true},
                                             {"2", true},
                                             {"[0]", true},
                                             {"{\"a\": 0}", true},
                                             {"18446744073709551615", true}}) {
        EXPECT_EQ(py::truthy(Json::parse(c.json)), c.truthy) << c.json;
    }

    struct Eq {
        const char* a;
        const char* b;
        bool equal;
    };
    // Two rows guard against comparing after a cast. 9007199254740993 is 2 to the power 53 plus 1
    // and would round to 9007199254740992 as a double, and -1 cast to unsigned 64-bit becomes
    // 18446744073709551615. Objects are equal whatever their key order, and true equals 1, but
    // null differs from false.
    for (const Eq& c : std::vector<Eq>{
             {"1", "1.0", true},
             {"true", "1", true},
             {"false", "0.0", true},
             {"1", "\"1\"", false},
             {"9007199254740993", "9007199254740992.0", false},
             {"18446744073709551615", "18446744073709551615", true},
             {"-1", "18446744073709551615", false},
             {R"({"a": 1, "b": 2})", R"({"b": 2, "a": 1.0})", true},
             {R"({"a": 1})", R"({"a": 1, "b": 2})", false},
             {"[1, 2]", "[2, 1]", false},
             {"null", "false", false},
         }) {
        EXPECT_EQ(py::equal(Json::parse(c.a), Json::parse(c.b)), c.equal) << c.a << " " << c.b;
    }
}

TEST(PyText, DecimalIncrementWorksOnTextOfAnyLength) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The carry runs from the right and leading zeros keep their places, so "0099" becomes "0100".
    // The text grows by one digit when the carry leaves the front, as in "9" to "10". Thirty nines
    // are far beyond 64 bits, so no integer conversion can serve.
    for (const Case& c :
         std::vector<Case>{{"0", "1"},
                           {"9", "10"},
                           {"0099", "0100"},
                           {"199", "200"},
                           {"999999999999999999999999999999", "1000000000000000000000000000000"}}) {
        EXPECT_EQ(py::decimal_increment(c.in), c.out);
    }
}

TEST(PyText, JsonLoadsKeepsValuesAndRefusesWhatPythonWouldChange) {
    // Values and key order survive; a repeated key keeps its first place and its last value.
    const Json doc = py::json_loads(R"({"b": 1, "a": 1.0, "c": "1", "b": [2]})");
    EXPECT_EQ(py::json_dumps_indent2(doc),
              "{\n  \"b\": [\n    2\n  ],\n  \"a\": 1.0,\n  \"c\": \"1\"\n}");
    // The same rule in an object of forty keys, in case repeats are found differently in large
    // objects. The second k3 must leave the size at 40 and the key in fourth place, with "again"
    // as its value.
    std::string many = "{";
    for (int i = 0; i < 40; ++i)
        many += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    many += "\"k3\": \"again\"}";
    const Json big = py::json_loads(many);
    EXPECT_EQ(big.size(), 40u);
    EXPECT_EQ(big.begin().key(), "k0");
    EXPECT_EQ(big["k3"], "again");
    EXPECT_EQ(std::next(big.begin(), 3).key(), "k3");

    // Integers beyond 64 bits become the nearest float, as Python's readers of these files do.
    EXPECT_EQ(py::json_dumps_compact(
                  py::json_loads("[123456789012345678901234567890, -9223372036854775809]")),
              "[1.2345678901234568e+29,-9.223372036854776e+18]");

    // Nesting of exactly JSON_MAX_DEPTH is still accepted; the first refused text below goes one
    // level deeper.
    const std::string ok_depth(orvs::py::JSON_MAX_DEPTH, '[');
    EXPECT_NO_THROW(py::json_loads(ok_depth + std::string(orvs::py::JSON_MAX_DEPTH, ']')));

    for (const std::string& bad : {
             std::string(orvs::py::JSON_MAX_DEPTH + 1, '['),
             std::string(200000, '[') + std::string(200000, ']'),
             std::string("[1e400]"),
             std::string("[NaN]"),
             std::string("[Infinity]"),
             std::string("{\"a\": 1} trailing"),
             std::string(""),
             std::string("[\"\xff\xfe\"]"),
             std::string("[\"\\ud800\"]"),
             std::string("{\"a\" 1}"),
         }) {
        EXPECT_THROW(py::json_loads(bad), py::JsonError) << bad.substr(0, 40);
    }
}

TEST(PythonRules, KeywordsExpandtabsAndDedentAsPythonGivesThem) {
    const std::vector<std::string> texts = {"",
                                            "\t",
                                            "a\tb",
                                            "ab\tc\td",
                                            "abcd\te",
                                            "\t\tx",
                                            "x\n\ty",
                                            "x\r\ty\r\n\tz",
                                            "Лампа\tx",
                                            "\x0c\tx",
                                            "    a\n    b",
                                            "  a\n    b\n  c",
                                            "\ta\n\tb",
                                            "\ta\n    b",
                                            "  a\n\n    \n  b",
                                            "  \n  a\n   ",
                                            "a\n  b",
                                            "   a\r\n   b",
                                            "\t  x\n\t y",
                                            "  # c\n    d\n"};
    const Json got = run_python(R"(
import json, keyword, sys, textwrap
cases = json.load(sys.stdin)
print(json.dumps({"keywords": keyword.kwlist,
                  "expandtabs": [c.expandtabs(4) for c in cases],
                  "dedent": [textwrap.dedent(c) for c in cases]}))
)",
                                Json(texts));
    // Compared as arrays, so PYTHON_KEYWORDS has to list the words in the same order as Python's
    // kwlist, not just hold the same set.
    const std::vector<std::string> keywords(py::PYTHON_KEYWORDS.begin(), py::PYTHON_KEYWORDS.end());
    EXPECT_EQ(Json(keywords), got["keywords"]);
    // Ties the table to a fixed size, so an interpreter whose keyword list differs makes this test
    // fail and the table has to be looked at.
    EXPECT_EQ(keywords.size(), 35u);
    for (const char* word : {"True", "None", "nonlocal", "async"}) {
        EXPECT_TRUE(py::is_python_keyword(word)) << word;
    }
    // The words match, case and _ are special to Python only in certain places and may be used as
    // names, so they are not in kwlist. Case counts as well: None is a keyword, none is not.
    for (const char* word : {"match", "case", "_", "print", "none"}) {
        EXPECT_FALSE(py::is_python_keyword(word)) << word;
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // Columns count characters, not bytes: "Лампа" is five characters, so its tab becomes
        // three spaces to reach column 8, where its ten bytes would give two. A carriage return or
        // a newline starts the count again.
        EXPECT_EQ(py::expandtabs(texts[i], 4), got["expandtabs"][i].get<std::string>()) << i;
        // Only whitespace shared character for character is removed, so a tab on one line and four
        // spaces on the next leave the text as it is. Lines of whitespace alone do not limit the
        // margin and come out empty.
        EXPECT_EQ(py::dedent(texts[i]), got["dedent"][i].get<std::string>()) << i;
    }
}

TEST(PythonRules, PythonModeReadsWhatJsonLoadsReads) {
    // In this mode the special words and numbers that overflow are read as Python reads them, so
    // 1e400 becomes inf, where json_loads refuses it. Integers past 64 bits keep all their digits,
    // and -0 is an integer and prints as 0.
    const std::vector<std::string> texts = {
        "NaN",
        "Infinity",
        "-Infinity",
        "[1, NaN, -Infinity]",
        "123456789012345678901234567890",
        "-18446744073709551617",
        "18446744073709551615",
        "[1e400, -1e400, 1e-400]",
        "{\"a\": [1, \"x\", null, true, 2.5], \"b\": {\"k\": 12345678901234567890123}}",
        "-0",
        "9223372036854775808"};
    const Json got = run_python(R"(
import json, sys
print(json.dumps([str(json.loads(t)) for t in json.load(sys.stdin)]))
)",
                                Json(texts));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const Json value = py::JsonReader(texts[i], py::JsonReader::Mode::Python).document();
        // Comparing the str forms checks the kind of a value as well as its size: an integer that
        // had turned into a float would print with a point or an exponent.
        EXPECT_EQ(py::str(value), got[i].get<std::string>()) << texts[i];
    }
    // integers beyond 64 bits are written back as the numbers they are
    EXPECT_EQ(py::json_dumps_compact(
                  py::JsonReader("[123456789012345678901234567890]", py::JsonReader::Mode::Python)
                      .document()),
              "[123456789012345678901234567890]");
    // what Python refuses, and the strict mode keeps refusing the words
    for (const std::string& bad : {std::string(4301, '7'), std::string("nan"), std::string("-NaN"),
                                   std::string("Infinit"), std::string("[NaN")}) {
        EXPECT_THROW(py::JsonReader(bad, py::JsonReader::Mode::Python).document(), py::JsonError)
            << bad.substr(0, 20);
    }
    EXPECT_NO_THROW(
        py::JsonReader(std::string(4300, '7'), py::JsonReader::Mode::Python).document());
    // The reader used for project files is unaffected by Python mode and must still refuse the
    // word that the first row above accepts.
    EXPECT_THROW(py::json_loads("NaN"), py::JsonError);
}
