/*
 * Declares two dialogs that don't know each other; their user carries criteria from one and hits
 * to the other.
 */
#pragma once

// The project search windows: the criteria and the results.

#include <QDialog>
#include <QString>
#include <vector>

#include "core/project_search.hpp"

namespace orvs {

class ProjectSearchCriteriaDialog : public QDialog {
    Q_OBJECT

public:
    explicit ProjectSearchCriteriaDialog(QWidget* parent = nullptr,
                                         const QString& language = QStringLiteral("ru"));

signals:
    // Sent only when at least one ticked criterion has a value that isn't blank.
    void search_triggered(const orvs::SearchCriteria& criteria);
};

class ProjectSearchResultsDialog : public QDialog {
    Q_OBJECT

public:
    explicit ProjectSearchResultsDialog(QWidget* parent = nullptr,
                                        const QString& language = QStringLiteral("ru"));

    void set_hits(const std::vector<SearchHit>& hits);

signals:
    // Sent on a single click, never with an empty id.
    void result_activated(const QString& node_id);

private:
    std::vector<SearchHit> hits_;
};

}  // namespace orvs
