#pragma once

// The project search windows: the criteria and the results. Both are auxiliary windows of the
// main window; the criteria window stays open for further searches.

#include <QDialog>
#include <QString>
#include <vector>

#include "core/project_search.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace orvs {

class ProjectSearchCriteriaDialog : public QDialog {
    Q_OBJECT

public:
    // "en" gives English texts, anything else Russian.
    explicit ProjectSearchCriteriaDialog(QWidget* parent = nullptr,
                                         const QString& language = QStringLiteral("ru"));

    QCheckBox* title_box = nullptr;
    QLineEdit* title_edit = nullptr;
    QCheckBox* library_box = nullptr;
    QLineEdit* library_edit = nullptr;
    QCheckBox* link_id_box = nullptr;
    QLineEdit* link_id_edit = nullptr;
    QPushButton* search_btn = nullptr;

signals:
    void search_triggered(const orvs::SearchCriteria& criteria);

private:
    void request_search();

    bool english_ = false;
};

class ProjectSearchResultsDialog : public QDialog {
    Q_OBJECT

public:
    explicit ProjectSearchResultsDialog(QWidget* parent = nullptr,
                                        const QString& language = QStringLiteral("ru"));

    void set_hits(const std::vector<SearchHit>& hits);

    QLabel* summary_label = nullptr;
    QListWidget* results_list = nullptr;

signals:
    void result_activated(const QString& node_id);

private:
    std::vector<SearchHit> hits_;
    bool english_ = false;
};

}  // namespace orvs
