// Every catalogue key the canvas hands to its logger: the scene is driven through each line it
// writes, and each key must be in the interface log catalogue in both languages with exactly
// the placeholders the canvas fills. Every key written in the canvas sources must be met.

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>
#include <set>

#include "canvas/undo_commands.hpp"
#include "canvas_test_support.hpp"
#include "core/ui_log_i18n.hpp"

using namespace orvs;
using orvs::testing::CanvasFixture;
using orvs::testing::make_link;
using orvs::testing::make_node;

namespace {

// Walks the table row by row and stops at the first row with this key. An absent key gives
// nullopt, while a row whose text has no placeholders gives an empty set, so the caller can tell
// the two apart. As a set, the result ignores order and repeats.
std::optional<std::set<QString>> placeholders(const LogTable& table, const QString& key) {
    for (const auto& [row_key, templ] : table) {
        if (QString::fromStdString(row_key) != key) continue;
        std::set<QString> names;
        for (const LogPlaceholder& p : parse_log_placeholders(templ))
            names.insert(QString::fromStdString(p.name));
        return names;
    }
    return std::nullopt;
}

// The "log_" keys written in the canvas sources (as messages, in QStringLiteral).
std::set<QString> keys_in_sources() {
    std::set<QString> keys;
    const QDir dir(QStringLiteral(ORVS_SOURCE_ROOT "/src/canvas"));
    // Group 1 is the key alone, without the macro and quotes around it. A file that cannot be
    // opened is skipped, and a missing folder leaves the set empty, which fails the last
    // comparison of the test.
    const QRegularExpression literal(QStringLiteral("QStringLiteral\\(\"(log_[a-z_]+)\"\\)"));
    for (const QString& name : dir.entryList({"*.cpp", "*.hpp"}, QDir::Files)) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly)) continue;
        const QString text = QString::fromUtf8(file.readAll());
        for (const QRegularExpressionMatch& m : literal.globalMatch(text))
            keys.insert(m.captured(1));
    }
    return keys;
}

}  // namespace

class CanvasLogKeysTest : public QObject {
    Q_OBJECT

private slots:
    void every_key_is_in_the_catalogue_with_its_values();
};

void CanvasLogKeysTest::every_key_is_in_the_catalogue_with_its_values() {
    CanvasFixture f;
    Project project;
    Node a = make_node("a", 0, 0, {"in_1", "in_2"}, {"out_1", "out_2"});
    // out_2 gives Str and in_2 takes Int, so joining them is the type mismatch; the link ab serves
    // both the duplicate attempt and the deletion.
    a.output_types = {{"out_2", "Str"}};
    a.input_types = {{"in_2", "Int"}};
    project.nodes = {a, make_node("b", 400, 0)};
    project.links = {make_link("ab", "a", "b")};
    f.load(project);

    // Output to output within one block, a repeat of ab, and Str into Int are refused, each with
    // its own key. The committed drag and the deletion bring the other two keys.
    f.scene.link_drag().edit_rules().can_connect("a", "out_1", "a", "out_2");
    f.scene.link_drag().edit_rules().can_connect("a", "out_1", "b", "in_1");
    f.scene.link_drag().edit_rules().can_connect("a", "out_2", "a", "in_2");
    f.scene.link_drag().start_temp_link("a", "out_1", QPointF());
    f.scene.link_drag().commit_temp_link("a", "in_1");
    // QUndoStack::push runs the command's redo at once, so the deletion is logged here; the stack
    // then owns the command.
    f.stack.push(new DeleteLinksCommand(&f.state, {"ab"}, f.log.fn()));

    std::set<QString> met;
    for (const testing::LogLine& line : f.log.lines) {
        if (!line.message.startsWith(QLatin1String("log_"))) continue;
        met.insert(line.message);
        // Comparing whole sets catches both a placeholder the canvas leaves unfilled and a value
        // the text has no place for.
        const std::set<QString> given(line.values.keyBegin(), line.values.keyEnd());
        const auto ru = placeholders(ui_log_i18n::LOG_RU, line.message);
        const auto en = placeholders(ui_log_i18n::LOG_EN, line.message);
        QVERIFY2(ru && en, qPrintable(line.message));
        QVERIFY2(*ru == given, qPrintable(line.message));
        QVERIFY2(*en == given, qPrintable(line.message));
        // Rendering with those values fills every placeholder.
        LogValues values;
        for (auto it = line.values.begin(); it != line.values.end(); ++it)
            values.emplace_back(it.key().toStdString(),
                                LogArg(it.value().toString().toStdString()));
        QVERIFY(!QString::fromStdString(
                     ui_log_i18n::log_text(Language::EN, line.message.toStdString(), values))
                     .contains('{'));
    }
    const std::set<QString> expected = {"log_link_internal_out_to_in_only",
                                        "log_link_already_exists", "log_link_incompatible_types",
                                        "log_links_created", "log_links_deleted"};
    // A key that is logged but not listed fails the first comparison; one written in the sources
    // but not driven above fails the second.
    QCOMPARE(met, expected);
    QCOMPARE(keys_in_sources(), expected);
}

QTEST_MAIN(CanvasLogKeysTest)
#include "tst_canvas_log_keys.moc"
