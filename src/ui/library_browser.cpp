/*
 * Feeds the library list in two stages: the names of the chosen view are read into a pair of
 * cached lists, and the search text then filters that cache into the list widget. A view or
 * language change runs both stages, typing only the second. Item texts double as entry names, so
 * dragging, double clicks, the menu and export take their key from the text shown. Edits and
 * deletions leave as signals, while import and export work on .oblib files here and carry on past
 * a file that fails.
 */
#include "ui/library_browser.hpp"

#include <QComboBox>
#include <QDir>
#include <QDrag>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

#include "branding.hpp"
#include "canvas/canvas_scene.hpp"
#include "core/diagnostics.hpp"
#include "core/error_boundary.hpp"
#include "models/pytext.hpp"
#include "models/qt_text.hpp"
#include "storage/file_module_store.hpp"
#include "storage/library_catalog.hpp"
#include "storage/library_templates.hpp"
#include "ui/sidebar_icons.hpp"

namespace orvs {
namespace {

// Taken from CanvasScene so that the drag source and the canvas cannot drift apart on the type's
// name.
const QString BLOCK_MIME_TYPE = to_qstring(CanvasScene::MIME_TYPE);

// One row of the view box. The key is stored as the row's data and does not depend on the
// language, so a view can be found again after the labels change.
struct ViewItem {
    const char* ru;
    const char* en;
    std::string_view key;
};

// The order matters: _fill_view_box falls back to the last row, so the All view has to stay at the
// end.
const ViewItem VIEW_ITEMS[] = {
    {"Networks (подключения)", "Networks (connections)", LIBRARY_VIEW_NETWORKS},
    {"Include (Встроенные)", "Include (Built-in)", LIBRARY_VIEW_BUILTIN},
    {"Custom (Пользовательские)", "Custom (User)", LIBRARY_VIEW_CUSTOM_USER},
    {"All (Все)", "All", LIBRARY_VIEW_ALL},
};

constexpr int COPY_NAME_CANDIDATES = 500;

}  // namespace

// The returned object has no parent, so the caller owns it until it is handed on; startDrag gives
// it to a QDrag, which takes ownership.
QMimeData* block_drag_mime_data(const QString& entry_name) {
    auto* data = new QMimeData();
    data->setData(BLOCK_MIME_TYPE, entry_name.toUtf8());
    return data;
}

// With base " PID " and "PID" and "PID_1" occupied, number 0 gives "PID", number 1 gives "PID_1",
// both are skipped, and "PID_2" is returned if the name check accepts it.
std::optional<std::string> _next_free_custom_display_name(const std::string& base,
                                                          const std::set<std::string>& occupied,
                                                          const ModuleStore& store) {
    const std::string trimmed = py::strip(base);
    for (int number = 0; number < COPY_NAME_CANDIDATES; ++number) {
        const std::string candidate =
            number == 0 ? trimmed : trimmed + "_" + std::to_string(number);
        if (occupied.count(candidate) != 0) continue;
        try {
            validate_custom_library_block_name(candidate, store);
        } catch (const LibraryError&) {
            // A free name that the check rejects ends the search at once; later numbers are not
            // tried. Exceptions other than LibraryError pass through to the caller.
            return std::nullopt;
        }
        return candidate;
    }
    return std::nullopt;
}

BlocksList::BlocksList(QWidget* parent) : QListWidget(parent) {
    setDragEnabled(true);
    setAcceptDrops(false);
    setDragDropMode(QAbstractItemView::DragOnly);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Makes a right click emit customContextMenuRequested, which LibraryBrowser connects to its
    // menu; the list itself shows none.
    setContextMenuPolicy(Qt::CustomContextMenu);
}

// Replaces the base class's drag, whose payload is Qt's own item format, with the block payload.
// Several items may be selected, yet only the current one travels, because the payload holds a
// single name.
void BlocksList::startDrag(Qt::DropActions) {
    QListWidgetItem* item = currentItem();
    if (item == nullptr) return;
    auto* drag = new QDrag(this);
    drag->setMimeData(block_drag_mime_data(item->text()));
    drag->exec(Qt::CopyAction);
}

// The fallback store means store_ is not null after construction, and the other methods
// dereference it without a check. The condition is evaluated before the move, so testing
// module_store and moving from it in one expression is sound.
LibraryBrowser::LibraryBrowser(std::shared_ptr<const ModuleStore> module_store, QWidget* parent)
    : QWidget(parent),
      store_(module_store ? std::move(module_store) : std::make_shared<FileModuleStore>()) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(3);

    view_box_ = new QComboBox(this);
    search_edit_ = new QLineEdit(this);
    blocks_list_ = new BlocksList(this);
    custom_footer_ = new QWidget(this);
    layout->addWidget(view_box_);
    layout->addWidget(search_edit_);
    layout->addWidget(blocks_list_, 1);
    layout->addWidget(custom_footer_);

    auto* footer = new QHBoxLayout(custom_footer_);
    footer->setContentsMargins(0, 2, 0, 0);
    footer->setSpacing(8);
    const auto [export_icon, import_icon] = _export_import_icons();
    export_button_ = new QPushButton(custom_footer_);
    import_button_ = new QPushButton(custom_footer_);
    for (const auto& [button, icon] :
         {std::pair{export_button_, export_icon}, std::pair{import_button_, import_icon}}) {
        button->setFlat(true);
        button->setStyleSheet(QString::fromLatin1(ICON_PUSH_BUTTON_STYLE));
        button->setIcon(icon);
        button->setIconSize(QSize(18, 18));
        button->setCursor(Qt::PointingHandCursor);
        button->setMinimumHeight(28);
        footer->addWidget(button);
    }
    footer->addStretch(1);

    // Has to follow the creation of custom_footer_, because filling the box also sets the footer's
    // visibility. The list is not filled by this step; the refresh at the end of the constructor
    // does that.
    _fill_view_box();
    search_edit_->setPlaceholderText(tr_text("Поиск блока...", "Search block..."));
    _apply_footer_texts();

    // The names are reloaded before the list is refreshed, since the refresh only filters what the
    // reload cached. The other order would show the previous view's blocks.
    connect(view_box_, &QComboBox::currentIndexChanged, this, [this] {
        _reload_view_names();
        _refresh_blocks_list();
        _update_custom_footer_visibility();
    });
    // Typing filters the cached names and does not read the library again.
    connect(search_edit_, &QLineEdit::textChanged, this, [this] { _refresh_blocks_list(); });
    connect(blocks_list_, &QListWidget::itemDoubleClicked, this,
            [this](QListWidgetItem* item) { emit block_double_clicked(item->text()); });
    connect(blocks_list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        run_logged("library menu", [&] { _show_blocks_context_menu(pos); });
    });
    connect(export_button_, &QPushButton::clicked, this,
            [this] { run_logged("library export", [this] { _export_selected_custom_blocks(); }); });
    connect(import_button_, &QPushButton::clicked, this,
            [this] { run_logged("library import", [this] { _import_custom_blocks(); }); });

    refresh_library_block_list();
    _update_custom_footer_visibility();
}

QString LibraryBrowser::tr_text(const char* ru, const char* en) const {
    return QString::fromUtf8(en_ ? en : ru);
}

void LibraryBrowser::set_language(const std::string& language) {
    en_ = language == "en";
    search_edit_->setPlaceholderText(tr_text("Поиск блока...", "Search block..."));
    _fill_view_box();
    // Refilling the box blocks its signals, so the view-change handler does not run and the list
    // has to be refreshed explicitly. The search text is left as typed and still applies.
    refresh_library_block_list();
    _apply_footer_texts();
}

// Rebuilds the rows in the current language and restores the view by its key, since the labels
// differ between languages.
void LibraryBrowser::_fill_view_box() {
    const QString previous = view_box_->currentData().toString();
    // Clearing the box and adding rows both move the current index; unblocked, each move would
    // reload the library and could do so for a view the user did not choose.
    const QSignalBlocker blocker(view_box_);
    view_box_->clear();
    for (const ViewItem& item : VIEW_ITEMS) {
        view_box_->addItem(tr_text(item.ru, item.en), to_qstring(item.key));
    }
    // On the first fill there is no previous key, so kept is -1 and the last of the four rows,
    // index 3, is chosen. If the Custom view was open, findData returns 2 and that row is selected
    // again.
    const int kept = previous.isEmpty() ? -1 : view_box_->findData(previous);
    view_box_->setCurrentIndex(kept >= 0 ? kept : view_box_->count() - 1);
    // The blocker is still active here, so the footer cannot rely on the index signal and is
    // updated by hand.
    _update_custom_footer_visibility();
}

// Only the Custom view shows the footer. Export and import test the same key again themselves,
// because they are public and can be called without the buttons.
void LibraryBrowser::_update_custom_footer_visibility() {
    custom_footer_->setVisible(current_view_key() == to_qstring(LIBRARY_VIEW_CUSTOM_USER));
}

void LibraryBrowser::_apply_footer_texts() {
    export_button_->setText(tr_text("Экспорт", "Export"));
    import_button_->setText(tr_text("Импорт", "Import"));
    export_button_->setToolTip(tr_text("Экспорт выбранных блоков в папку (.oblib)",
                                       "Export selected blocks to a folder (.oblib)"));
    import_button_->setToolTip(
        tr_text("Импорт блоков из файлов .oblib", "Import blocks from .oblib files"));
}

QString LibraryBrowser::current_view_key() const {
    const QString key = view_box_->currentData().toString();
    return key.isEmpty() ? to_qstring(LIBRARY_VIEW_ALL) : key;
}

void LibraryBrowser::refresh_library_block_list() {
    _reload_view_names();
    _refresh_blocks_list();
}

// Fills two parallel lists: view_names_lower_[i] is the lower-case form of view_names_[i], and the
// filter relies on the shared index. Any change to one list has to be made to the other.
void LibraryBrowser::_reload_view_names() {
    view_names_.clear();
    view_names_lower_.clear();
    std::vector<std::string> names;
    try {
        names = blocks_for_library_view(to_std_string(current_view_key()), *store_);
    } catch (const std::exception& error) {
        // After a failed read names is still empty, so the view turns up empty instead of keeping
        // the names of an earlier view; the only trace is this warning.
        append_log_line(std::string("library list could not be read: ") + error.what(),
                        DiagnosticsLevel::Warning);
    }
    view_names_.reserve(static_cast<qsizetype>(names.size()));
    view_names_lower_.reserve(static_cast<qsizetype>(names.size()));
    for (const std::string& name : names) {
        view_names_ << to_qstring(name);
        view_names_lower_ << to_qstring(py::lower(name));
    }
}

// Lower-cases the needle with the same function as the cached names, so a plain substring test
// ignores case. For example, " Tim " becomes "tim" and finds "Timer"; a search of blanks only
// counts as empty and shows the whole view.
void LibraryBrowser::_refresh_blocks_list() {
    const QString needle = to_qstring(py::lower(py::strip(to_std_string(search_edit_->text()))));
    QStringList shown;
    if (needle.isEmpty()) {
        shown = view_names_;
    } else {
        for (qsizetype i = 0; i < view_names_.size(); ++i) {
            if (view_names_lower_[i].contains(needle)) shown << view_names_[i];
        }
    }
    // Clearing deletes the items, so the selection, the current item and any QListWidgetItem
    // pointer held elsewhere are gone after each refresh.
    blocks_list_->clear();
    blocks_list_->addItems(shown);
}

// In a view that mixes kinds of blocks, names outside the custom store are dropped without notice,
// so the result can be shorter than the selection or empty. Callers have to handle the empty case.
std::vector<std::string> LibraryBrowser::_selected_custom_names() const {
    std::vector<std::string> names;
    for (const QListWidgetItem* item : blocks_list_->selectedItems()) {
        const std::string name = py::strip(to_std_string(item->text()));
        if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
        if (name_exists_in_custom_store(name, *store_)) names.push_back(name);
    }
    return names;
}

void LibraryBrowser::show_box(int icon, const QString& title, const QString& text) {
    QMessageBox box(static_cast<QMessageBox::Icon>(icon), title, text, QMessageBox::Ok, this);
    // Titles aside, the messages contain block and file names; plain text keeps markup characters
    // in them from being interpreted by the box.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void LibraryBrowser::_show_blocks_context_menu(const QPoint& viewport_pos) {
    QListWidgetItem* item = blocks_list_->itemAt(viewport_pos);
    if (item == nullptr) return;
    // NoUpdate moves the current item without touching the selection, so opening the menu does not
    // collapse a multiple selection that Remove is meant to act on.
    blocks_list_->setCurrentItem(item, QItemSelectionModel::NoUpdate);

    QMenu menu(this);
    QAction* edit = menu.addAction(tr_text("Редактировать", "Edit"));
    QAction* remove = menu.addAction(tr_text("Удалить из библиотеки", "Remove from library"));
    // The names for both actions are copied before the menu runs. Its nested event loop can let
    // the list be rebuilt, which would delete item. Edit concerns the item under the pointer,
    // Remove the selected custom names.
    const std::string current = py::strip(to_std_string(item->text()));
    edit->setEnabled(!current.empty() && name_exists_in_custom_store(current, *store_));
    const std::vector<std::string> removable = _selected_custom_names();
    remove->setEnabled(!removable.empty());

    // The position is relative to the viewport, so it is mapped through the viewport and not the
    // list. A dismissed menu returns null, which matches neither action.
    const QAction* chosen = menu.exec(blocks_list_->viewport()->mapToGlobal(viewport_pos));
    if (chosen == edit) {
        emit library_block_edit_requested(to_qstring(current));
    } else if (chosen == remove) {
        QStringList names;
        for (const std::string& name : removable) names << to_qstring(name);
        emit library_block_delete_requested(names);
    }
}

void LibraryBrowser::_export_selected_custom_blocks() {
    if (current_view_key() != to_qstring(LIBRARY_VIEW_CUSTOM_USER)) return;
    const QString title = tr_text("Экспорт", "Export");
    const std::vector<std::string> names = _selected_custom_names();
    if (names.empty()) {
        show_box(QMessageBox::Information, title,
                 tr_text("Выберите один или несколько пользовательских блоков в списке.",
                         "Select one or more custom blocks in the list."));
        return;
    }
    QFileDialog dialog(this, tr_text("Папка для экспорта .oblib", "Folder to export .oblib files"));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    if (dialog.exec() != QDialog::Accepted) return;
    const QStringList chosen = dialog.selectedFiles();
    // If the dialog reports no selection, the folder it was displaying is used instead.
    const QString destination = to_qstring(py::strip(
        to_std_string(chosen.isEmpty() ? dialog.directory().absolutePath() : chosen.first())));
    if (destination.isEmpty()) return;
    if (!QFileInfo(destination).isDir()) {
        show_box(QMessageBox::Warning, title,
                 tr_text("Укажите существующую папку.", "Choose an existing folder."));
        return;
    }
    QStringList failed;
    for (const std::string& name : names) {
        const std::optional<std::string> path = find_oblib_path(BlockLibKind::Custom, name);
        // A name can pass the custom-store test and still have no .oblib file to copy. It is then
        // listed among the failures and the remaining names are still exported.
        if (!path || !QFileInfo(to_qstring(*path)).isFile()) {
            failed << to_qstring(name);
            continue;
        }
        // The copy keeps the source file's own name, which is not derived from the entry name
        // here.
        const QString target = QDir(destination).filePath(QFileInfo(to_qstring(*path)).fileName());
        try {
            copy_file_atomic(*path, to_std_string(target));
        } catch (const std::exception& error) {
            append_log_line(std::string("library export: ") + error.what(),
                            DiagnosticsLevel::Warning);
            failed << to_qstring(name);
        }
    }
    // Failures are collected into a single message; an export without failures ends silently.
    if (!failed.isEmpty()) {
        show_box(QMessageBox::Warning, title,
                 tr_text("Не удалось экспортировать: ", "Could not export: ") +
                     failed.join(QStringLiteral(", ")));
    }
}

// Asks what to do with one imported block whose name is taken. Escape or closing the box counts as
// skip, so nothing is overwritten without an explicit click on Replace.
LibraryBrowser::ImportConflictChoice LibraryBrowser::_resolve_custom_import_conflict(
    const std::string& name) {
    QString text = tr_text("Блок «{name}» уже есть в пользовательской библиотеке.",
                           "The block «{name}» already exists in the custom library.");
    // Filled in after the language is chosen, so both texts must contain the literal {name}.
    text.replace(QStringLiteral("{name}"), to_qstring(name));
    QMessageBox box(QMessageBox::Question, tr_text("Библиотека", "Library"), text,
                    QMessageBox::NoButton, this);
    box.setTextFormat(Qt::PlainText);
    QPushButton* replace = box.addButton(tr_text("Заменить", "Replace"), QMessageBox::AcceptRole);
    QPushButton* copy = box.addButton(tr_text("Копия (_1)", "Add copy"), QMessageBox::ActionRole);
    box.addButton(tr_text("Пропустить", "Skip"), QMessageBox::RejectRole);
    box.exec();
    const QAbstractButton* clicked = box.clickedButton();
    if (clicked == replace) return ImportConflictChoice::replace;
    if (clicked == copy) return ImportConflictChoice::copy;
    return ImportConflictChoice::skip;
}

void LibraryBrowser::_import_custom_blocks() {
    if (current_view_key() != to_qstring(LIBRARY_VIEW_CUSTOM_USER)) return;
    QFileDialog dialog(this, tr_text("Импорт блоков (.oblib)", "Import blocks (.oblib)"),
                       QDir::currentPath());
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setNameFilter(QString::fromUtf8(APP_DISPLAY_NAME) +
                         QStringLiteral(" library (*.oblib)"));
    if (dialog.exec() != QDialog::Accepted) return;
    const QStringList paths = dialog.selectedFiles();
    if (paths.isEmpty()) return;

    const QString title = tr_text("Импорт", "Import");
    // Starts with the saved custom names and grows with each block written, so clashes inside one
    // batch are noticed too. If two files both hold "A" and "A" was free, the first is stored as
    // "A" and the second raises the question; a copy then becomes "A_1" if that is free.
    std::set<std::string> occupied;
    for (const std::string& name : list_saved_custom_block_names(*store_)) occupied.insert(name);
    int imported = 0;
    ReplacedLibraryEntries replaced;
    for (const QString& path : paths) {
        const QString file_name = QFileInfo(path).fileName();
        std::pair<std::string, Json> entry;
        try {
            entry = read_oblib_file(to_std_string(path));
        } catch (const std::exception&) {
            show_box(QMessageBox::Warning, title,
                     tr_text("Не удалось прочитать файл: ", "Could not read file: ") + file_name);
            continue;
        }
        // These are references into entry, which is declared inside the loop so that they stay
        // valid until the file has been written and recorded.
        const auto& [name, templ] = entry;
        if (py::strip(name).empty() || !templ.is_object() || templ.empty()) {
            show_box(QMessageBox::Warning, title,
                     tr_text("Некорректный .oblib (нет name/template): ",
                             "Invalid .oblib (missing name/template): ") +
                         file_name);
            continue;
        }
        try {
            validate_custom_library_block_name(name, *store_);
        } catch (const LibraryError& error) {
            show_box(QMessageBox::Warning, title,
                     file_name + QStringLiteral(": ") +
                         to_qstring(failure_text(error, en_ ? Language::EN : Language::RU)));
            continue;
        }
        std::string target = py::strip(name);
        bool replacing = false;
        if (occupied.count(target) != 0) {
            // Inside this switch, continue moves on to the next file, while break only leaves the
            // switch and goes on to the write.
            switch (_resolve_custom_import_conflict(target)) {
                case ImportConflictChoice::skip:
                    continue;
                case ImportConflictChoice::copy: {
                    const std::optional<std::string> copy =
                        _next_free_custom_display_name(target, occupied, *store_);
                    if (!copy) {
                        show_box(QMessageBox::Warning, title,
                                 tr_text("Не удалось подобрать свободное имя для копии: ",
                                         "Could not allocate a free name for copy: ") +
                                     to_qstring(target));
                        continue;
                    }
                    target = *copy;
                    break;
                }
                case ImportConflictChoice::replace:
                    replacing = true;
                    break;
            }
        }
        try {
            write_oblib(BlockLibKind::Custom, target, templ);
        } catch (const std::exception& error) {
            show_box(QMessageBox::Warning, title,
                     to_qstring(target) + QStringLiteral(": ") +
                         to_qstring(failure_text(error, en_ ? Language::EN : Language::RU)));
            continue;
        }
        // Recorded only after the write succeeded, so listeners are not told of a replacement that
        // failed. A name replaced twice in one batch appears twice, the later template last.
        if (replacing) replaced.emplace_back(target, templ);
        occupied.insert(target);
        ++imported;
    }
    // Replacements are announced before the general change signal, and both before the modal
    // message, so directly connected listeners have finished by the time it opens. This method
    // does not reread the list itself; new names show after refresh_library_block_list(). The
    // count includes replaced blocks and copies.
    if (!replaced.empty()) emit custom_library_replaced_on_import(replaced);
    if (imported > 0) {
        emit custom_blocks_library_changed();
        show_box(QMessageBox::Information, title,
                 tr_text("Добавлено блоков: {imported}.", "Imported blocks: {imported}.")
                     .replace(QStringLiteral("{imported}"), QString::number(imported)));
    }
}

}  // namespace orvs
