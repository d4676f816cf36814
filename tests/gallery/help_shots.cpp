// Shots of the block editor and the help panel in both languages, and the built Markdown of
// every application page and shipped block page, written for a person to read.

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTableWidget>
#include <QTemporaryDir>
#include <memory>
#include <string>

#include "gallery.hpp"
#include "help/catalog.hpp"
#include "help/content.hpp"
#include "help/help_panel.hpp"
#include "help/topics.hpp"
#include "models/json_reader.hpp"
#include "models/pytext.hpp"
#include "ui/block_editor.hpp"

namespace gallery {
namespace {

// The probe that uses this colour allows no difference, so it must equal the painted background
// exactly.
const QColor TREE_BACKGROUND(0x25, 0x2a, 0x33);

// The editor and the panel keep their layouts in the settings store; the gallery uses its own.
void use_own_settings() {
    // Both statics last until the program ends: the folder has to outlive the widgets that store
    // layouts in it, and it is removed when it is destroyed at exit.
    static QTemporaryDir folder;
    static bool done = false;
    if (done) return;
    done = true;
    // setPath affects only QSettings objects created afterwards, so callers run this before they
    // construct a dialog or panel. The paths are process-wide, not per window.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder.path());
}

orvs::Node node_from(const char* json) { return orvs::Node::from_dict(orvs::py::json_loads(json)); }

const char* const LOGIC_BLOCK = R"({"id": "g1", "title": "Hall_volume", "block_type": "logic",
    "inputs": ["enable", "in_1", "Volume", "Mute"], "outputs": ["out_1", "Level"],
    "alias_inputs": {"in_1": "Кнопка", "Volume": "Громкость", "Mute": ""},
    "alias_outputs": {"out_1": "", "Level": "Уровень зала"},
    "log_inputs": {"in_1": true, "Volume": true}, "log_outputs": {"Level": true},
    "store_in_db": ["Volume"],
    "params": {"step": 2, "limits": {"min": -60, "max": 6}, "label": "Зал Б", "on": true},
    "code": "level = ctx.state.get(\u0022level\u0022, 0)\nif ctx.inputs.get(\u0022in_1\u0022):\n    level = min(level + int(ctx.node.params[\u0022step\u0022]), 6)\nctx.state[\u0022level\u0022] = level\nctx.outputs[\u0022Level\u0022] = level\n"})";

// The inner project is present but has no nodes. The address and port are ordinary parameters
// here, without the sign that starts such keys in MODULE_PARAMS.
const char* const MODULE_INSTANCE = R"({"id": "m1", "title": "Zone_2", "block_type": "module",
    "inputs": ["enable", "in_1", "scene"], "outputs": ["out_1", "ready"],
    "alias_inputs": {"scene": "Сцена"}, "alias_outputs": {"ready": "Готово"},
    "params": {"module_name": "Zone", "_module_inner_project": {"nodes": []},
               "ip_address_tcp": "192.168.1.40", "tcp_port": "23"},
    "code": "pass"})";

const char* const MODULE_PARAMS = R"({"id": "p1", "title": "Params", "block_type": "logic",
    "inputs": [], "outputs": [],
    "params": {"module_role": "module_params", "\u0023ip_address_tcp": "192.168.1.40",
               "\u0023tcp_port": "23", "\u0023volume_step": "2"}})";

// With a null code_error the block's own code stays in place and nothing is saved.
QImage editor_shot(const char* json, const std::string& language, const char* code_error) {
    use_own_settings();
    orvs::BlockEditorDialog dialog(node_from(json), {}, nullptr, language);
    if (code_error != nullptr) {
        dialog.code_edit()->setPlainText(QString::fromUtf8(code_error));
        // click() runs the connected handlers before it returns, even though the dialog is not
        // shown yet, so the grab below shows the dialog as it stands after the attempt to save.
        dialog.save_button()->click();
    }
    return grab_shown(dialog, QSize(1320, 720));
}

QImage panel_shot(const std::string& language, const std::string& topic, const QString& filter) {
    use_own_settings();
    // Declared before the panel so that it is destroyed after it. The panel then detaches itself
    // from its parent first; in the other order the host would try to delete a panel that lives on
    // the stack.
    QWidget host;
    orvs::HelpPanel panel(&host, language);
    // The topic is opened before the filter is typed, so the page is chosen while the tree is
    // still unfiltered.
    panel.navigate_to(topic);
    panel.filter_line()->setText(filter);
    return grab_shown(panel, QSize(920, 620));
}

// The colon after the condition is left out, which makes this a Python syntax error. Unlike the
// JSON above, this is an ordinary literal, so its \n is already a line break.
const char* const BROKEN_CODE =
    "level = ctx.inputs.get(\"in_1\", 0)\nif level > 3\n    ctx.outputs[\"out_1\"] = level\n";

// The aliases, values and captions the editor's blocks were given.
const QStringList EDITED_BLOCK_TEXTS = {"Кнопка", "Громкость", "Уровень зала",
                                        "Зал Б",  "Сцена",     "Готово"};

// Appends two shots that differ only in language: the stem help_block gives help_block_ru.png and
// help_block_en.png. The shared probes must therefore hold in both languages.
void add_pair(std::vector<Shot>& shots, const QString& stem,
              const std::function<QImage(const std::string&)>& render,
              const std::vector<PixelProbe>& probes = {}, const QStringList& user_texts = {},
              bool shows_indicators = false) {
    for (const std::string language : {"ru", "en"}) {
        // The render function is copied into the shot. The parameter refers to a temporary made at
        // the call, which is gone long before the shot is rendered.
        shots.push_back({stem + "_" + QString::fromStdString(language) + ".png",
                         [render, language] { return render(language); }, probes, user_texts,
                         shows_indicators});
    }
}

bool write_text(const QString& path, const std::string& text) {
    // The result is not looked at here, since a folder that could not be made shows up as a failed
    // open below. Opening for writing empties an existing file, and without the text flag the
    // bytes are written unchanged.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) &&
           file.write(text.data(), static_cast<qint64>(text.size())) ==
               static_cast<qint64>(text.size());
}

void collect_topics(const orvs::HelpTreeNode& node, std::vector<std::string>& topics) {
    // Nodes without a topic are passed over, but their children are still visited. A parent's
    // topic comes before those of its children.
    if (node.topic_id) topics.push_back(*node.topic_id);
    for (const orvs::HelpTreeNode& child : node.children) collect_topics(child, topics);
}

}  // namespace

std::vector<Shot> help_shots() {
    std::vector<Shot> shots;
    add_pair(
        shots, "block_editor_logic",
        [](const std::string& l) { return editor_shot(LOGIC_BLOCK, l, nullptr); }, {},
        EDITED_BLOCK_TEXTS, true);
    add_pair(
        shots, "block_editor_module_instance",
        [](const std::string& l) { return editor_shot(MODULE_INSTANCE, l, nullptr); }, {},
        EDITED_BLOCK_TEXTS);
    add_pair(
        shots, "block_editor_module_params",
        [](const std::string& l) { return editor_shot(MODULE_PARAMS, l, nullptr); }, {},
        EDITED_BLOCK_TEXTS);
    add_pair(
        shots, "block_editor_error",
        [](const std::string& l) { return editor_shot(LOGIC_BLOCK, l, BROKEN_CODE); }, {},
        EDITED_BLOCK_TEXTS);
    add_pair(shots, "help_shortcuts",
             [](const std::string& l) { return panel_shot(l, "app:shortcuts", QString()); });
    add_pair(shots, "help_block",
             [](const std::string& l) { return panel_shot(l, "block:include:repeat", QString()); });
    // The probe point lies 20 pixels above the bottom of the 620 pixel panel. It meets bare
    // background only while the filter leaves few enough topics to end above it.
    add_pair(shots, "help_filtered",
             [](const std::string& l) { return panel_shot(l, "block:network:TCP_Client", "tcp"); },
             {{QPoint(20, 600), TREE_BACKGROUND,
               QStringLiteral("empty tree below the filtered topics")}});
    return shots;
}

int write_help_pages(const QString& folder) {
    int failures = 0;
    for (const std::string language : {"ru", "en"}) {
        // The Python page is put in by hand, so it is written whether or not the tree lists it. If
        // the tree does list it, the same file is just written again.
        std::vector<std::string> topics = {std::string(orvs::PYTHON_API)};
        collect_topics(orvs::build_help_tree(language), topics);
        for (const std::string& topic : topics) {
            // rfind with position 0 can match only at the start, so this is a prefix test. Pages
            // of custom blocks and modules are left out.
            if (topic.rfind("block:custom:", 0) == 0 || topic.rfind("module:", 0) == 0) continue;
            std::string relative = topic;
            if (const auto block = orvs::parse_block_topic(topic)) {
                relative = "blocks/" + block->first + "/" + block->second;
            } else if (topic == orvs::PYTHON_API) {
                relative = "blocks/_python_api";
            } else {
                // Keeps what follows the first colon: app:shortcuts becomes app/shortcuts. A topic
                // without a colon is kept whole, because npos + 1 wraps round to 0.
                relative = "app/" + topic.substr(topic.find(':') + 1);
            }
            // Both values go in through one arg call, so a percent sign inside a topic name is not
            // taken for a place marker.
            const QString path = QDir(folder).filePath(
                QStringLiteral("help_pages/%1/%2.md")
                    .arg(QString::fromStdString(language), QString::fromStdString(relative)));
            // A page that fails is counted and the loop goes on, so one bad path does not hold
            // back the rest. The count covers both languages together.
            if (!write_text(path, orvs::build_help_page(topic, language).markdown)) ++failures;
        }
    }
    return failures;
}

}  // namespace gallery
