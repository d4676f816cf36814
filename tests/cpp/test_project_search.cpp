// Project search: the LinkID normal form, the search over a project of awkward titles, sheets and
// port names, and the result line.

#include <QtTest>

#include "core/project_search.hpp"
#include "memory_module_store.hpp"
#include "models/qt_text.hpp"
#include "qt_test_support.hpp"

using namespace orvs;

namespace {

// Blocks in project order; their sheets, titles and ports cover the ordering and the LinkID rules.
const char* const PROJECT = R"({"nodes": [
    {"id": "p1", "title": "Pump_1", "sheet_name": "b", "inputs": ["in_7"]},
    {"id": "p2", "title": "MainPUMP", "sheet_name": "A", "outputs": ["out_07"]},
    {"id": "p3", "title": "Valve", "sheet_name": "A", "library_source_id": "TCP_Client",
     "inputs": ["in_007"]},
    {"id": "p4", "title": "Sensor", "sheet_name": "A",
     "inputs": ["In_7", "in_x", "in_", "out_", "in_٣", "IN_5"]},
    {"id": "p5", "title": "pump", "sheet_name": " b ", "block_type": "module",
     "params": {"module_name": "Drive"}, "inputs": ["in_99999999999999999999"]},
    {"id": "p6", "title": "Straße", "sheet_name": "  ", "inputs": ["in_x5"],
     "outputs": ["out_05", "out_5"]},
    {"id": "p7", "title": "VALVE", "sheet_name": "a", "inputs": ["in_0"]}]})";

// One table row of search_data. It is filled by position, so the order title, library, link_id and
// then the three boxes must stay in step with every brace list below.
struct Criteria {
    QString title, library, link_id;
    // The boxes default to on, so a row that gives just three texts, such as "all three" or "blank
    // texts", asks for all the checks at once.
    bool use_title = true, use_library = true, use_link_id = true;
};

// The hits as "id sheet: summary".
QStringList describe(const std::vector<SearchHit>& hits) {
    QStringList lines;
    for (const SearchHit& hit : hits) {
        // The three-argument form of arg() fills all places in one pass, so a percent sign inside
        // a sheet name or summary is not taken for a placeholder.
        lines << QStringLiteral("%1 %2: %3").arg(hit.node_id, hit.sheet_name, hit.match_summary);
    }
    return lines;
}

}  // namespace

// Lets QVariant hold a Criteria, which addColumn and QFETCH rely on. The macro has to stand at
// global scope and before its first use in the class.
Q_DECLARE_METATYPE(Criteria)

class ProjectSearchTest : public QObject {
    Q_OBJECT

    orvs_test::IsolatedUserFolders folders_;
    test_support::MemoryModuleStore store_;
    Project project_;

private slots:
    // Qt Test runs this once before the other slots. Module Drive goes into the store because
    // block p5 names it, and project_ is then only read by the searches.
    void initTestCase() {
        store_.put("Drive", Json::parse(R"({"nodes": []})"));
        project_ = Project::from_dict(Json::parse(PROJECT));
    }

    // Qt Test pairs this slot with link_id_normal_form through the _data suffix and runs that slot
    // once per row. The rows fix the steps: trim blanks, drop one in_ or out_ prefix in any case,
    // trim again, then drop leading zeros if what remains is ASCII digits.
    void link_id_normal_form_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("in_010") << "in_010"
                                << "10";
        QTest::newRow("x12") << "x12"
                             << "x12";
        QTest::newRow("in_ alone") << "in_"
                                   << "";
        QTest::newRow("000") << "000"
                             << "0";
        // Twenty nines do not fit in 64 bits, so the number has to be handled as text and never
        // converted to an integer.
        QTest::newRow("20 digits") << "out_00099999999999999999999"
                                   << "99999999999999999999";
        // Trimming gives "OUT_ 42", dropping the prefix leaves " 42", and the second trim gives
        // "42".
        QTest::newRow("any case, blanks") << "  OUT_ 42 "
                                          << "42";
        QTest::newRow("In_7") << "In_7"
                              << "7";
        QTest::newRow("other script digits") << "in_٣"
                                             << "٣";
        QTest::newRow("in_x") << "in_x"
                              << "x";
        QTest::newRow("prefix once") << "in_out_3"
                                     << "out_3";
        QTest::newRow("blank") << " \t"
                               << "";
    }
    void link_id_normal_form() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(normalize_link_id(text), expected);
    }

    void search_data() {
        QTest::addColumn<Criteria>("criteria");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QStringList>("expected");
        // The other two boxes are off, so a hit depends on the LinkID alone; the title helper
        // below does the same for titles.
        const auto link = [](const QString& query) {
            return Criteria{{}, {}, query, false, false, true};
        };
        const auto title = [](const QString& query) {
            return Criteria{query, {}, {}, true, false, false};
        };
        // Sheet A sorts before b, and within A MainPUMP sorts before Valve, so p1 comes last
        // although it is first in the project. Block p4 is absent: the query prefix may be in any
        // case, but a port has to start with lowercase in_ or out_.
        const QStringList seven{"p2 A: LinkID 7 (out_07)", "p3 A: LinkID 7 (in_007)",
                                "p1 b: LinkID 7 (in_7)"};
        QTest::newRow("out_007 finds in_7, out_07, in_007") << link("out_007") << "ru" << seven;
        QTest::newRow("7") << link("7") << "en" << seven;
        QTest::newRow("In_7 is 7, a port In_7 never matches") << link(" In_7 ") << "ru" << seven;
        // The query normalizes to an empty text, which finds nothing even though p4 has ports
        // named exactly "in_" and "out_".
        QTest::newRow("in_ alone") << link("in_") << "ru" << QStringList{};
        QTest::newRow("x12") << link("x12") << "ru" << QStringList{};
        QTest::newRow("other script digits") << link("in_٣") << "ru" << QStringList{};
        // In p6 the input in_x5 is not a number, so the search goes on to the outputs and reports
        // out_05, the first of two that match. The blank sheet name is shown as List_1.
        QTest::newRow("first port in inputs, then outputs")
            << link("5") << "ru" << QStringList{"p6 List_1: LinkID 5 (out_05)"};
        QTest::newRow("zero") << link("in_000") << "ru" << QStringList{"p7 a: LinkID 0 (in_0)"};
        QTest::newRow("20 digits") << link("099999999999999999999") << "ru"
                                   << QStringList{
                                          "p5 b: LinkID 99999999999999999999 "
                                          "(in_99999999999999999999)"};
        // Block p5 has twenty nines, so this query would be a part of its number. LinkIDs must be
        // equal as a whole, unlike titles and library names, where a part is enough.
        QTest::newRow("19 nines") << link("9999999999999999999") << "ru" << QStringList{};
        // Sheets a and A share a key, so do the titles Valve and VALVE: project order stays.
        QTest::newRow("pump, sorted by sheet then title")
            << title("pump") << "ru" << QStringList{"p2 A: имя", "p5 b: имя", "p1 b: имя"};
        QTest::newRow("equal keys keep project order")
            << title(" valve ") << "en" << QStringList{"p3 A: name", "p7 a: name"};
        // Folding turns ß into ss, so Straße and STRASSE meet; plain lowercasing would keep the ß
        // and miss the block.
        QTest::newRow("full case folding")
            << title("STRASSE") << "en" << QStringList{"p6 List_1: name"};
        // Block p5 has no library_source_id; its library name is taken from module_name in its
        // params.
        QTest::newRow("library of a module instance")
            << Criteria{{}, "DRIVE", {}, false, true, false} << "ru"
            << QStringList{"p5 b: библиотека"};
        QTest::newRow("library entry")
            << Criteria{{}, "tcp_", {}, false, true, false} << "en" << QStringList{"p3 A: library"};
        QTest::newRow("title and library must both match")
            << Criteria{"pump", "drive", {}, true, true, false} << "en"
            << QStringList{"p5 b: name, library"};
        QTest::newRow("all three") << Criteria{"pump", "drive", "in_99999999999999999999"} << "ru"
                                   << QStringList{
                                          "p5 b: имя, библиотека, LinkID "
                                          "99999999999999999999 (in_99999999999999999999)"};
        // With all boxes on but no text to look for, the result is empty, not the whole project.
        QTest::newRow("blank texts") << Criteria{" ", "\t", "  "} << "ru" << QStringList{};
        QTest::newRow("texts with the boxes off")
            << Criteria{"pump", "pump", "7", false, false, false} << "ru" << QStringList{};
        QTest::newRow("a blank check is no check")
            << Criteria{"  ", {}, "7", true, false, true} << "ru" << seven;
        QTest::newRow("10,000-character query")
            << title(QString(10000, QLatin1Char('p'))) << "ru" << QStringList{};
    }
    void search() {
        QFETCH(Criteria, criteria);
        QFETCH(QString, language);
        QFETCH(QStringList, expected);
        // Fields are copied by name, so SearchCriteria may order its members differently from
        // Criteria.
        SearchCriteria asked;
        asked.use_title = criteria.use_title;
        asked.title_query = criteria.title;
        asked.use_library_name = criteria.use_library;
        asked.library_name_query = criteria.library;
        asked.use_link_id = criteria.use_link_id;
        asked.link_id_query = criteria.link_id;
        QCOMPARE(describe(search_project(project_, asked, store_, language)), expected);
    }

    void hit_carries_the_block_and_its_label() {
        SearchCriteria asked;
        asked.use_title = true;
        asked.title_query = QStringLiteral("valve");
        const std::vector<SearchHit> hits = search_project(project_, asked, store_);
        QCOMPARE(hits.size(), std::size_t{2});
        QCOMPARE(hits[0].title, QStringLiteral("Valve"));
        QCOMPARE(hits[0].library_name, QStringLiteral("TCP_Client"));
        // Block p7 gives neither a library entry nor a module, so its label falls back to Custom.
        QCOMPARE(hits[1].library_name, QStringLiteral("Custom"));
        QCOMPARE(search_project(Project{}, asked, store_).size(), std::size_t{0});
    }

    void hit_line_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("expected");
        QTest::newRow("ru") << "ru"
                            << "имя, LinkID 5 (out_05)"
                            << "Насос <b>1</b> · Pump · List_1 · имя, LinkID 5 (out_05)";
        QTest::newRow("en") << "en"
                            << "name"
                            << "Насос <b>1</b> · Pump · List_1 · name";
    }
    void hit_line() {
        QFETCH(QString, language);
        QFETCH(QString, summary);
        QFETCH(QString, expected);
        // The id n1 does not appear in the expected line. The markup in the title must come
        // through unchanged, neither escaped nor stripped.
        const SearchHit hit{"n1", QStringLiteral("Насос <b>1</b>"), "Pump", "List_1", summary};
        QCOMPARE(format_hit_line(hit, language), expected);
    }
};

// A Q_OBJECT class defined in a .cpp file needs its generated moc code included after the class,
// hence the include below.
ORVS_QTEST_MAIN(ProjectSearchTest, false)

#include "test_project_search.moc"
