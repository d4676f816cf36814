#include "ui/library_bundle_sync_dialog.hpp"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "models/qt_text.hpp"

namespace orvs {

LibraryBundleSyncDialog::LibraryBundleSyncDialog(const std::vector<LibraryBundleEntry>& entries,
                                                 const QString& language, QWidget* parent)
    : QDialog(parent), entries_(entries) {
    const bool en = language == QLatin1String("en");
    const auto tr = [en](const char* ru, const char* english) {
        return QString::fromUtf8(en ? english : ru);
    };
    setWindowTitle(tr("Конфликт библиотеки проекта", "Library sync conflict"));
    resize(720, 320);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(10);

    auto* intro = new QLabel(
        tr("Локальная библиотека Custom отличается от вложенной в проект. Выберите действие для "
           "каждой записи.",
           "Local Custom library differs from the project bundle. Choose an action for each item."),
        this);
    intro->setTextFormat(Qt::PlainText);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    auto* bulk = new QHBoxLayout();
    replace_all_ = new QPushButton(tr("Заменить все из проекта", "Replace all from project"), this);
    keep_all_ = new QPushButton(tr("Везде оставить локальные", "Keep all local"), this);
    bulk->addWidget(replace_all_);
    bulk->addWidget(keep_all_);
    bulk->addStretch(1);
    layout->addLayout(bulk);
    connect(replace_all_, &QPushButton::clicked, this, [this] { set_every_action(1); });
    connect(keep_all_, &QPushButton::clicked, this, [this] { set_every_action(0); });

    table_ = new QTableWidget(static_cast<int>(entries_.size()), 4, this);
    table_->setHorizontalHeaderLabels(
        {tr("Имя", "Name"), tr("Тип", "Type"), tr("Исп.", "Uses"), tr("Действие", "Action")});
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    const QString module_kind = tr("модуль", "module");
    const QString block_kind = tr("блок", "block");
    action_boxes_.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const LibraryBundleEntry& entry = entries_[i];
        const int row = static_cast<int>(i);
        table_->setItem(row, 0, new QTableWidgetItem(to_qstring(entry.name)));
        table_->setItem(row, 1,
                        new QTableWidgetItem(entry.kind == LIBRARY_ENTRY_KIND_MODULE ? module_kind
                                                                                     : block_kind));
        table_->setItem(row, 2, new QTableWidgetItem(QString::number(entry.use_count)));
        auto* box = new QComboBox(table_);
        box->addItem(tr("Оставить локальный", "Keep local"), QStringLiteral("keep_local"));
        box->addItem(tr("Заменить из проекта", "Replace from project"), QStringLiteral("replace"));
        box->setCurrentIndex(0);
        table_->setCellWidget(row, 3, box);
        action_boxes_.push_back(box);
    }
    table_->resizeColumnsToContents();
    layout->addWidget(table_, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

void LibraryBundleSyncDialog::set_every_action(int index) {
    for (QComboBox* box : action_boxes_) box->setCurrentIndex(index);
}

QMap<QString, QString> LibraryBundleSyncDialog::resolutions() const {
    QMap<QString, QString> out;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const bool replace = action_boxes_[i]->currentData().toString() == QLatin1String("replace");
        out[to_qstring(entries_[i].name)] =
            replace ? QStringLiteral("replace") : QStringLiteral("keep_local");
    }
    return out;
}

}  // namespace orvs
