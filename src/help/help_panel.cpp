/*
 * Shows help topics in a window with a filter line, a topic tree and a page view. Selecting a tree
 * item, calling navigate_to and changing the language all end in show_topic, which builds the page
 * for the current language and puts its Markdown in the view. The tree and the topic_items_ index
 * are rebuilt together, because the index points at the tree's items. The window is either a free
 * tool window over its host or anchored to another widget; switching reparents it, which hides it,
 * so it has to be shown again afterwards. Size and splitter positions are loaded and saved only
 * while it is free.
 */
#include "help/help_panel.hpp"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QDialog>
#include <QLineEdit>
#include <QScrollBar>
#include <QShowEvent>
#include <QSplitter>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

#include "help/content.hpp"
#include "help/topics.hpp"
#include "models/pytext.hpp"
#include "ui/window_placement.hpp"

namespace orvs {

namespace {

// Returns a reference to the one opener shared by all panels, so set_help_link_opener can replace
// it in place. Until then links go to the desktop's handler.
HelpLinkOpener& link_opener() {
    static HelpLinkOpener opener = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    return opener;
}

// Column 0 holds the topic id under this role; an item without it has no page of its own.
constexpr int TOPIC_ROLE = Qt::UserRole;
const char* const GEOMETRY_KEY = "help_panel/geometry_xywh";
const char* const SPLITTER_KEY = "help_panel/splitter_sizes";

const char* const PANEL_STYLE = R"(
QTextBrowser#helpPageView { background: #1e232b; color: #e8eaed; border: none; padding: 8px; font-size: 10pt; }
QTreeWidget#helpTopicTree { background: #252a33; color: #e8eaed; border: none; outline: 0; }
QTreeWidget#helpTopicTree::item:selected { background: #3a4150; }
QLineEdit#helpFilterLine { background: #2b303b; color: #e8eaed; border: 1px solid #3a4150; padding: 4px 6px; }
)";

QString q(const std::string& text) { return QString::fromStdString(text); }

// Hides what does not match; true when the item stays visible.
bool filter_item(QTreeWidgetItem* item, const std::string& needle) {
    // The needle must already be case-folded, since only the item text is folded here.
    bool child_visible = false;
    for (int i = 0; i < item->childCount(); ++i) {
        // The recursive call stands first on purpose: with the operands swapped, || would skip the
        // siblings after the first visible child and leave their hidden state stale.
        child_visible = filter_item(item->child(i), needle) || child_visible;
    }
    const bool matches = needle.empty() || py::casefold(item->text(0).toStdString()).find(needle) !=
                                               std::string::npos;
    const bool visible = matches || child_visible;
    item->setHidden(!visible);
    // A match deep in the tree opens its ancestors; an empty needle leaves the expansion as it is.
    if (!needle.empty() && child_visible) item->setExpanded(true);
    return visible;
}

}  // namespace

void install_window_help() {
    set_window_help(WindowHelp{
        [](QWidget* parent, const std::string& language) -> WindowHelpPanel* {
            return new HelpPanel(parent, language);
        },
        [](const Node& node) { return help_topic_for_node(node); },
        std::string(APP_SHORTCUTS),
        [](const Project& project, const ValidationResult& result) {
            return help_topic_for_validation(project, result);
        },
        std::string(APP_VALIDATION),
    });
}

// Hands back the previous opener so a caller can put it back later. An empty opener is accepted:
// on_link_clicked tests for it and then opens nothing.
HelpLinkOpener set_help_link_opener(HelpLinkOpener opener) {
    HelpLinkOpener previous = std::move(link_opener());
    link_opener() = std::move(opener);
    return previous;
}

HelpPanel::HelpPanel(QWidget* parent, const std::string& language)
    : WindowHelpPanel(parent),
      host_(parent),
      settings_(QStringLiteral("ORVS"), QStringLiteral("Desktop")) {
    // Anything other than "en" falls back to "ru", so the rest of the class deals with two values
    // only.
    language_ = language == "en" ? "en" : "ru";
    resize(920, 620);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(8);
    filter_ = new QLineEdit(this);
    filter_->setObjectName(QStringLiteral("helpFilterLine"));
    layout->addWidget(filter_);
    splitter_ = new QSplitter(Qt::Horizontal, this);
    tree_ = new QTreeWidget(splitter_);
    tree_->setObjectName(QStringLiteral("helpTopicTree"));
    tree_->setHeaderHidden(true);
    view_ = new QTextBrowser(splitter_);
    view_->setObjectName(QStringLiteral("helpPageView"));
    // The browser must not follow links itself; anchorClicked still fires, and on_link_clicked
    // decides what is opened.
    view_->setOpenLinks(false);
    view_->setOpenExternalLinks(false);
    splitter_->addWidget(tree_);
    splitter_->addWidget(view_);
    splitter_->setStretchFactor(0, 0);
    splitter_->setStretchFactor(1, 1);
    splitter_->setSizes({280, 620});
    layout->addWidget(splitter_, 1);

    connect(filter_, &QLineEdit::textChanged, this, &HelpPanel::on_filter_changed);
    connect(tree_, &QTreeWidget::itemSelectionChanged, this, &HelpPanel::on_selection_changed);
    connect(view_, &QTextBrowser::anchorClicked, this, &HelpPanel::on_link_clicked);

    enter_tool_window_mode();
    apply_texts();
    rebuild_tree();
}

void HelpPanel::apply_texts() {
    const bool en = language_ == "en";
    setWindowTitle(en ? QStringLiteral("Help") : QStringLiteral("Справка"));
    filter_->setPlaceholderText(en ? QStringLiteral("Filter topics…")
                                   : QStringLiteral("Фильтр по темам…"));
}

void HelpPanel::apply_style() { setStyleSheet(QString::fromUtf8(PANEL_STYLE)); }

void HelpPanel::enter_tool_window_mode() {
#ifdef Q_OS_WIN
    const Qt::WindowFlags kind = Qt::Tool;
#else
    const Qt::WindowFlags kind = Qt::Window;
#endif
    // Changing parent and flags hides the window, so a caller that wants it on screen must call
    // show() afterwards.
    setParent(host_.data(),
              kind | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    apply_style();
}

void HelpPanel::enter_anchored_mode(QWidget* anchor) {
    // Drops the links to the former anchor, otherwise its closing would release the new one.
    if (anchor_ != nullptr) disconnect(anchor_, nullptr, this, nullptr);
    anchor_ = anchor;
    setParent(anchor, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowMaximizeButtonHint);
    apply_style();
    // The anchor is often deleted right after it finishes; the panel must not go with it.
    if (auto* dialog = qobject_cast<QDialog*>(anchor)) {
        connect(dialog, &QDialog::finished, this, &HelpPanel::release_anchor);
    }
    // Serves anchors that are not dialogs or that go away without finishing. When finished came
    // first, release_anchor has already cut this connection.
    connect(anchor, &QObject::destroyed, this, &HelpPanel::release_anchor);
}

void HelpPanel::release_anchor() {
    if (anchor_ == nullptr) return;
    // Read before enter_tool_window_mode, which hides the window and would make this false every
    // time.
    const bool was_visible = isVisible();
    disconnect(anchor_, nullptr, this, nullptr);
    anchor_ = nullptr;
    enter_tool_window_mode();
    if (was_visible) show();
}

void HelpPanel::set_language(const std::string& language) {
    language_ = language == "en" ? "en" : "ru";
    apply_texts();
    // Taken before rebuild_tree deletes the selected item. The navigate_to below then renders the
    // page again in the new language.
    const std::optional<std::string> noted = current_topic_id();
    rebuild_tree();
    navigate_to(noted ? noted : std::optional<std::string>(std::string(APP_SHORTCUTS)));
}

// Only stores the node; the page on screen stays as it is until the next show_topic.
void HelpPanel::set_context_node(const std::optional<Node>& node) { context_node_ = node; }

std::optional<std::string> HelpPanel::current_topic_id() const {
    const QList<QTreeWidgetItem*> selected = tree_->selectedItems();
    if (selected.isEmpty()) return std::nullopt;
    const QVariant topic = selected.first()->data(0, TOPIC_ROLE);
    if (!topic.isValid()) return std::nullopt;
    return topic.toString().toStdString();
}

void HelpPanel::add_tree_items(QTreeWidgetItem* parent, const HelpTreeNode& node) {
    for (const HelpTreeNode& child : node.children) {
        auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree_);
        item->setText(0, q(child.label));
        if (child.topic_id) {
            item->setData(0, TOPIC_ROLE, q(*child.topic_id));
            // emplace keeps the first item when a topic id occurs twice, so navigation lands on
            // the earliest one in the tree.
            topic_items_.emplace(*child.topic_id, item);
        }
        add_tree_items(item, child);
        if (!parent || !child.children.empty()) item->setExpanded(true);
    }
}

void HelpPanel::rebuild_tree() {
    const std::optional<std::string> noted = current_topic_id();
    tree_->clear();
    // clear() has deleted the items, so these pointers dangle and must go before anything looks
    // them up.
    topic_items_.clear();
    add_tree_items(nullptr, build_help_tree(language_));
    auto it = noted ? topic_items_.find(*noted) : topic_items_.end();
    if (it == topic_items_.end()) it = topic_items_.find(std::string(APP_SHORTCUTS));
    if (it != topic_items_.end()) tree_->setCurrentItem(it->second);
}

void HelpPanel::navigate_to(const std::optional<std::string>& topic_id) {
    std::string topic = topic_id ? py::strip(*topic_id) : std::string();
    if (topic.empty()) topic = std::string(APP_SHORTCUTS);
    const bool showing = showing_selection_;
    // Mutes on_selection_changed while the selection moves, so the page is built once, by the
    // explicit show_topic below. That call is needed anyway: selecting the already current item
    // emits no signal, and a topic may have no tree item.
    showing_selection_ = false;
    if (topic_items_.find(topic) == topic_items_.end()) rebuild_tree();
    if (const auto it = topic_items_.find(topic); it != topic_items_.end()) {
        tree_->setCurrentItem(it->second);
        tree_->scrollToItem(it->second);
    }
    showing_selection_ = showing;
    show_topic(topic);
}

void HelpPanel::show_help(const std::optional<std::string>& topic_id, QWidget* anchor) {
    // The mode is settled before show(), because reparenting hides the window. Passing the same
    // anchor again changes nothing, and a null anchor frees an anchored panel.
    if (anchor != nullptr && anchor != anchor_) {
        enter_anchored_mode(anchor);
    } else if (anchor == nullptr && anchor_ != nullptr) {
        release_anchor();
    }
    navigate_to(topic_id);
    show();
    raise();
    activateWindow();
}

void HelpPanel::on_selection_changed() {
    if (!showing_selection_) return;
    if (const std::optional<std::string> topic = current_topic_id()) show_topic(*topic);
}

void HelpPanel::show_topic(const std::string& topic_id) {
    // Only topics starting with "block:" or "module:" get the context node; for others the page is
    // built without it.
    const bool with_context = topic_id.rfind("block:", 0) == 0 || topic_id.rfind("module:", 0) == 0;
    const Node* context = with_context && context_node_ ? &*context_node_ : nullptr;
    const HelpPage page = build_help_page(topic_id, language_, context);
    const QString word = language_ == "en" ? QStringLiteral("Help") : QStringLiteral("Справка");
    setWindowTitle(word + QStringLiteral(" — ") + q(page.title));
    shown_markdown_ = page.markdown;
    view_->document()->setMarkdown(
        q(page.markdown), QTextDocument::MarkdownFeatures(QTextDocument::MarkdownDialectGitHub |
                                                          QTextDocument::MarkdownNoHTML));
    // A new page starts at its top, not where the previous one was scrolled to.
    view_->moveCursor(QTextCursor::Start);
    view_->verticalScrollBar()->setValue(0);
    view_->horizontalScrollBar()->setValue(0);
}

void HelpPanel::on_filter_changed(const QString& text) {
    // Folded and stripped once here for the whole walk. Input of spaces only becomes an empty
    // needle, which shows every topic again.
    const std::string needle = py::casefold(py::strip(text.toStdString()));
    for (int i = 0; i < tree_->topLevelItemCount(); ++i)
        filter_item(tree_->topLevelItem(i), needle);
}

void HelpPanel::on_link_clicked(const QUrl& url) {
    // Links with another scheme, or none, such as a relative path, are ignored.
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
        scheme == QLatin1String("mailto")) {
        if (link_opener()) link_opener()(url);
    }
}

void HelpPanel::restore_layout() {
    if (const auto geometry = stored_int_list(settings_.value(GEOMETRY_KEY), 4)) {
        const std::vector<int>& g = *geometry;
        // The order is x, y, width, height, as store_layout writes it. A stored size below 520 by
        // 360 is dropped whole: 500 by 400 fails on width, and the position is not used either.
        if (g[2] >= 520 && g[3] >= 360) set_geometry_on_screen(this, QRect(g[0], g[1], g[2], g[3]));
    }
    if (const auto sizes = stored_int_list(settings_.value(SPLITTER_KEY), 2)) {
        // Keeps both panes usable after one was collapsed: stored sizes 0 and 900 are requested as
        // 120 and 900.
        splitter_->setSizes({std::max((*sizes)[0], 120), std::max((*sizes)[1], 200)});
    }
}

void HelpPanel::store_layout() {
    const QRect g = geometry();
    settings_.setValue(GEOMETRY_KEY, QVariantList{g.x(), g.y(), g.width(), g.height()});
    QVariantList sizes;
    for (const int size : splitter_->sizes()) sizes.push_back(size);
    settings_.setValue(SPLITTER_KEY, sizes);
    settings_.sync();
}

void HelpPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Runs once, at the first show without an anchor. A panel first opened anchored keeps the flag
    // unset, so the layout is still restored when it is later shown free.
    if (!layout_restored_ && anchor_ == nullptr) {
        restore_layout();
        layout_restored_ = true;
    }
}

void HelpPanel::closeEvent(QCloseEvent* event) {
    // Geometry used beside an anchor is not saved, so it cannot overwrite the layout of the free
    // window.
    if (anchor_ == nullptr) store_layout();
    QWidget::closeEvent(event);
}

}  // namespace orvs
