// Shots of the project explorer, the two search windows and the linked-blocks window, in both
// languages. The explorer's probes sit on rows whose places are known only once it is laid out,
// so its shots are taken when the list is made.

#include <QCheckBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionButton>
#include <memory>

#include "gallery.hpp"
#include "storage/linked_blocks.hpp"
#include "ui/left_library.hpp"
#include "ui/linked_blocks_dialog.hpp"
#include "ui/project_search_dialog.hpp"

namespace gallery {
namespace {

using Blocks = QList<QPair<QString, QString>>;

// The order of the vectors matters to explorer_shot, which finds rows by index: the first document
// gives heading 0 and the second gives heading 1, while the pump sheet is second in its list and
// so is read as child 1. Adding a document or sheet in front of these moves the rows that the
// probes expect.
std::vector<orvs::ExplorerProjectSnapshot> two_documents() {
    orvs::ExplorerProjectSnapshot plant;
    plant.doc_id = QStringLiteral("d1");
    plant.title = QStringLiteral("Насосная станция");
    plant.is_active = true;
    plant.is_dirty = true;
    plant.sheet_names = {QStringLiteral("List_1"), QStringLiteral("Насосы"),
                         QStringLiteral("Аварии")};
    plant.active_sheet_name = QStringLiteral("Насосы");
    // The keys repeat the names in sheet_names. One title carries tag characters, so the picture
    // shows how a row treats markup in a title.
    plant.nodes_by_sheet = {
        {QStringLiteral("List_1"), Blocks{{"n1", "Start"}, {"n2", "TCP_Client_1"}}},
        {QStringLiteral("Насосы"),
         Blocks{{"n3", "Насос_1"}, {"n4", "Насос_2"}, {"n5", "<b>Давление</b>"}}},
        {QStringLiteral("Аварии"), Blocks{{"n6", "Gate_OUT"}}}};
    orvs::ExplorerProjectSnapshot hall;
    hall.doc_id = QStringLiteral("d2");
    hall.title = QStringLiteral("hall_b");
    hall.sheet_names = {QStringLiteral("Main")};
    hall.active_sheet_name = QStringLiteral("Main");
    hall.nodes_by_sheet = {{QStringLiteral("Main"), Blocks{{"n7", "Lamp"}}}};
    return {plant, hall};
}

// A point near the right end of a row's first column, in the panel's coordinates.
QPoint row_point(const orvs::ProjectTree* tree, const QWidget* panel, const QTreeWidgetItem* row) {
    // The rectangle is in viewport coordinates, and a row under a collapsed parent has no useful
    // one, so the tree must be laid out with the row showing.
    const QRect rect = tree->visualItemRect(row);
    // Measured back from the right edge of the first column, past the text of a short title: a
    // column starting at 0 and 250 wide gives x = 244. A title long enough to reach that edge
    // would put its letters under the probe.
    const int x = tree->header()->sectionViewportPosition(0) + tree->header()->sectionSize(0) - 6;
    return tree->viewport()->mapTo(panel, QPoint(x, rect.center().y()));
}

// The panel lives only for this call, so the picture is finished here and the render function just
// hands back its own copy. The probes are worked out from the same panel, which keeps their points
// in step with the image.
Shot explorer_shot(const QString& language) {
    orvs::LeftLibraryPanel panel;
    panel.set_language(language);
    panel.update_open_projects_tree(two_documents());
    orvs::ProjectTree* tree = panel.project_tree;
    // The iterator also visits rows inside collapsed parents, and expanding a row adds or removes
    // no items, so it can be done during the walk.
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        if ((*it)->type() == orvs::ProjectTree::BLOCKS_ROW) (*it)->setExpanded(true);
    }
    // This first image is dropped. The one that is kept comes from a second grab at the same size,
    // and the row points are read after it, so points and picture describe one layout.
    grab_shown(panel, QSize(320, 640));
    const QTreeWidgetItem* plant = tree->topLevelItem(0);
    // child(0) is the row between the document heading and its sheets; child(1) under it is the
    // second sheet, the one named as active in two_documents.
    const QTreeWidgetItem* pumps = plant->child(0)->child(1);
    const QTreeWidgetItem* hall = tree->topLevelItem(1);
    const QImage image = grab_shown(panel, QSize(320, 640));
    // The heading colours come from the tree's own palette, read after it was shown, because a
    // style sheet can change the palette when the widget is first polished. The sheet rows are
    // compared with the explorer's own constants instead.
    const QColor highlight = tree->palette().color(QPalette::Highlight);
    const QColor base = tree->palette().color(QPalette::Base);
    return {QStringLiteral("explorer_%1.png").arg(language),
            [image] { return image; },
            {{row_point(tree, &panel, pumps), QColor(orvs::_SHEET_ACTIVE_BG),
              QStringLiteral("highlighted sheet row")},
             {row_point(tree, &panel, plant->child(0)->child(0)), QColor(orvs::_SHEET_ROW_BG),
              QStringLiteral("other sheet row")},
             {row_point(tree, &panel, plant), highlight, QStringLiteral("active heading")},
             {row_point(tree, &panel, hall), base, QStringLiteral("other heading")}}};
}

// Builds a new dialog on each call. Its size and its ticked title box must stay the same as in
// criteria_shot, which measures the probe point on a separate dialog.
QImage criteria_window(const QString& language) {
    orvs::ProjectSearchCriteriaDialog dialog(nullptr, language);
    dialog.title_box->setChecked(true);
    dialog.title_edit->setText(QStringLiteral("насос"));
    return grab_shown(dialog, QSize(460, 220));
}

// The dialog made here serves only to find where the tick box lands; the picture comes later from
// criteria_window. The search text is set only there, so it must not shift the box.
Shot criteria_shot(const QString& language) {
    orvs::ProjectSearchCriteriaDialog dialog(nullptr, language);
    dialog.title_box->setChecked(true);
    grab_shown(dialog, QSize(460, 220));
    QStyleOptionButton option;
    // initFrom copies the box's current rectangle and state, so it has to follow the grab that
    // laid the dialog out. The style then answers in the box's own coordinates, which mapTo turns
    // into the dialog's.
    option.initFrom(dialog.title_box);
    const QRect indicator = dialog.title_box->style()->subElementRect(QStyle::SE_CheckBoxIndicator,
                                                                      &option, dialog.title_box);
    const QPoint checked = dialog.title_box->mapTo(&dialog, indicator.center());
    // The probe leaves its tolerance at zero, so the centre pixel of the indicator has to match
    // exactly. The empty list before the flag says that no user text is expected in the shot.
    return {QStringLiteral("search_criteria_%1.png").arg(language),
            [language] { return criteria_window(language); },
            {{checked, QColor(0x0E, 0x63, 0x9C), QStringLiteral("checked box")}},
            {},
            true};
}

QImage results_window(const QString& language) {
    orvs::ProjectSearchResultsDialog dialog(nullptr, language);
    // Only this word follows the interface language. The titles and sheet names in the hits stay
    // the same in both shots and are declared as user text by explorer_shots.
    const QString name =
        language == QStringLiteral("en") ? QStringLiteral("name") : QStringLiteral("имя");
    dialog.set_hits({{"n3", "Насос_1", "Custom", "Насосы", name},
                     {"n4", "Насос_2", "Custom", "Насосы", name + ", LinkID 7 (in_07)"},
                     {"n8", "Насос резервный", "Pump", "Резерв", name}});
    return grab_shown(dialog, QSize(620, 360));
}

QImage linked_window(const QString& language) {
    // The pressure sensor feeds Gate_IN and Gate_IN feeds the siren through link records. Gate_OUT
    // has no link record at all: what it shares with Gate_IN is the link_name, and the two
    // spellings differ in the case of the first letter.
    const orvs::Project project = orvs::Project::from_dict(orvs::Json::parse(R"({"nodes": [
        {"id": "src", "title": "Датчик давления", "sheet_name": "Насосы", "outputs": ["out_1"]},
        {"id": "me", "title": "Gate_IN", "params": {"gate_role": "gate_in", "link_name": "авария"},
         "inputs": ["in_1"], "outputs": ["out_1"]},
        {"id": "siren", "title": "Сирена", "inputs": ["in_1"]},
        {"id": "go", "title": "Gate_OUT", "sheet_name": "Аварии",
         "params": {"gate_role": "gate_out", "link_name": "Авария"}}],
      "links": [
        {"id": "1", "source_node_id": "src", "target_node_id": "me", "source_port": "out_1", "target_port": "in_1"},
        {"id": "2", "source_node_id": "me", "target_node_id": "siren", "source_port": "out_1", "target_port": "in_1"}]})"));
    orvs::LinkedBlocksDialog dialog(nullptr, language);
    dialog.set_snapshot(QStringLiteral("Gate_IN"),
                        orvs::linked_blocks_for_node(project, "me", [](const orvs::Node& node) {
                            // The type name is chosen by node id: "go" gives Gate_OUT and the
                            // other three nodes give Custom.
                            return node.id == "go" ? std::string("Gate_OUT")
                                                   : std::string("Custom");
                        }));
    return grab_shown(dialog, QSize(760, 520));
}

}  // namespace

// explorer_shot and criteria_shot create widgets while the list is being built, so the application
// object must exist before this call. The other two kinds create theirs only when rendered.
std::vector<Shot> explorer_shots() {
    std::vector<Shot> shots;
    for (const QString language : {QStringLiteral("ru"), QStringLiteral("en")}) {
        shots.push_back(explorer_shot(language));
        shots.push_back(criteria_shot(language));
        // Block titles and sheet names as the user gave them.
        const QStringList typed = {"Насос резервный", "Насос_1",         "Насос_2", "Насосы",
                                   "Резерв",          "Датчик давления", "Сирена",  "Аварии"};
        // The language is captured by value because the loop variable is gone by the time the shot
        // is rendered. Both shots below share one list of typed texts, though neither shows all of
        // them.
        shots.push_back({QStringLiteral("search_results_%1.png").arg(language),
                         [language] { return results_window(language); },
                         {},
                         typed});
        shots.push_back({QStringLiteral("linked_blocks_%1.png").arg(language),
                         [language] { return linked_window(language); },
                         {},
                         typed});
    }
    return shots;
}

}  // namespace gallery
