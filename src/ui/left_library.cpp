#include "ui/left_library.hpp"

#include <QVBoxLayout>

namespace orvs {

ProjectTree::ProjectTree(QWidget* parent) : QTreeWidget(parent) { setHeaderHidden(true); }

void ProjectTree::rebuild_multi(const std::vector<ExplorerProjectSnapshot>&, const QString&) {}

void ProjectTree::set_active_sheet_row_highlight(const QString&, const QString&) {}

void ProjectTree::set_active_project_row_highlight(const QString&) {}

LeftLibraryPanel::LeftLibraryPanel(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    project_tree = new ProjectTree(this);
    layout->addWidget(project_tree);
}

void LeftLibraryPanel::set_language(const QString& language) { language_ = language; }

void LeftLibraryPanel::update_open_projects_tree(
    const std::vector<ExplorerProjectSnapshot>& snapshots) {
    project_tree->rebuild_multi(snapshots, language_);
}

}  // namespace orvs
