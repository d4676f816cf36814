#pragma once

// The help window: a topic filter, the topic tree and the page of the selected topic.

#include <QPointer>
#include <QSettings>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "help/catalog.hpp"
#include "models/project.hpp"
#include "ui/window_help.hpp"

class QLineEdit;
class QSplitter;
class QTextBrowser;
class QTreeWidget;
class QTreeWidgetItem;
class QUrl;

namespace orvs {

// Hands a link of a help page to the system (the web browser or the mail program). Tests
// replace it; the previous opener is returned.
using HelpLinkOpener = std::function<void(const QUrl&)>;
HelpLinkOpener set_help_link_opener(HelpLinkOpener opener);

// Gives the main window this panel and the block topics (the window's help seam).
void install_window_help();

class HelpPanel : public WindowHelpPanel {
    Q_OBJECT

public:
    explicit HelpPanel(QWidget* parent, const std::string& language = "ru");

    void set_language(const std::string& language) override;
    void set_context_node(const std::optional<Node>& node) override;
    std::optional<std::string> current_topic_id() const override;
    void rebuild_tree() override;
    void navigate_to(const std::optional<std::string>& topic_id) override;
    void show_help(const std::optional<std::string>& topic_id, QWidget* anchor) override;

    // For the window and tests: the dialog the panel is attached to, or nullptr.
    QWidget* anchor() const override { return anchor_; }
    QLineEdit* filter_line() const { return filter_; }
    QTreeWidget* tree() const { return tree_; }
    QTextBrowser* page_view() const { return view_; }
    QSplitter* splitter() const { return splitter_; }
    const std::string& language() const { return language_; }
    // The Markdown of the page shown last.
    const std::string& shown_markdown() const { return shown_markdown_; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void apply_texts();
    void apply_style();
    void enter_tool_window_mode();
    void enter_anchored_mode(QWidget* anchor);
    void release_anchor();
    void show_topic(const std::string& topic_id);
    void on_selection_changed();
    void on_filter_changed(const QString& text);
    void on_link_clicked(const QUrl& url);
    void restore_layout();
    void store_layout();
    void add_tree_items(QTreeWidgetItem* parent, const HelpTreeNode& node);

    std::string language_ = "ru";
    std::optional<Node> context_node_;
    std::map<std::string, QTreeWidgetItem*> topic_items_;
    // Plain pointer: it must still name the anchor while the anchor is being destroyed.
    QWidget* anchor_ = nullptr;
    QPointer<QWidget> host_;
    bool layout_restored_ = false;
    bool showing_selection_ = true;
    QSettings settings_;
    std::string shown_markdown_;

    QLineEdit* filter_ = nullptr;
    QSplitter* splitter_ = nullptr;
    QTreeWidget* tree_ = nullptr;
    QTextBrowser* view_ = nullptr;
};

}  // namespace orvs
