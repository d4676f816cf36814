#include "ui/project_search_dialog.hpp"

namespace orvs {

ProjectSearchCriteriaDialog::ProjectSearchCriteriaDialog(QWidget* parent, const QString&)
    : QDialog(parent) {}

ProjectSearchResultsDialog::ProjectSearchResultsDialog(QWidget* parent, const QString&)
    : QDialog(parent) {}

void ProjectSearchResultsDialog::set_hits(const std::vector<SearchHit>& hits) { hits_ = hits; }

}  // namespace orvs
