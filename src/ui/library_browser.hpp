#pragma once

// The sidebar's Library tab: the view box, the name filter, the block list that places blocks by
// drag or double click, its context menu for Custom entries, and the Custom footer that copies
// entries to and from .oblib files. It only reads the library and writes .oblib files; every
// other change goes out as a signal to the window.

#include <QListWidget>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "blocks/module_store.hpp"
#include "storage/oblib.hpp"

class QComboBox;
class QLineEdit;
class QMimeData;
class QPushButton;

namespace orvs {

// (entry name, template) of each Custom entry an import replaced, in import order.
using ReplacedLibraryEntries = std::vector<std::pair<std::string, Json>>;

// The payload of a block drag: the entry name in UTF-8 under the block MIME type.
QMimeData* block_drag_mime_data(const QString& entry_name);

// The next free copy name of (11): the trimmed base, then base_1 ... base_499, the first that is
// not occupied, when the name check accepts it; nothing otherwise.
std::optional<std::string> _next_free_custom_display_name(const std::string& base,
                                                          const std::set<std::string>& occupied,
                                                          const ModuleStore& store);

// The library list: extended selection, drags the current entry only, takes no drops.
class BlocksList : public QListWidget {
    Q_OBJECT

public:
    explicit BlocksList(QWidget* parent = nullptr);

protected:
    void startDrag(Qt::DropActions supported_actions) override;
};

class LibraryBrowser : public QWidget {
    Q_OBJECT

public:
    enum class ImportConflictChoice { replace, copy, skip };

    // Without a store the stored modules of the user Custom folder.
    explicit LibraryBrowser(std::shared_ptr<const ModuleStore> module_store = nullptr,
                            QWidget* parent = nullptr);

    // "en" English, anything else Russian: the view box (keeping the view), the search
    // placeholder, the footer texts, and the list read again.
    void set_language(const std::string& language);
    // Reads the current view's names again and rebuilds the list with the search text.
    void refresh_library_block_list();

    // The current view key, "lib:all" when the box has none.
    QString current_view_key() const;

    QComboBox* view_box() const { return view_box_; }
    QLineEdit* search_edit() const { return search_edit_; }
    BlocksList* blocks_list() const { return blocks_list_; }
    QWidget* custom_footer() const { return custom_footer_; }
    QPushButton* export_button() const { return export_button_; }
    QPushButton* import_button() const { return import_button_; }

    // The list's menu at a point of its viewport, run modally; nothing away from the items.
    void _show_blocks_context_menu(const QPoint& viewport_pos);
    void _export_selected_custom_blocks();
    void _import_custom_blocks();
    ImportConflictChoice _resolve_custom_import_conflict(const std::string& name);

signals:
    void block_double_clicked(const QString& entry_name);
    void library_block_edit_requested(const QString& entry_name);
    void library_block_delete_requested(const QStringList& entry_names);
    void custom_blocks_library_changed();
    void custom_library_replaced_on_import(const orvs::ReplacedLibraryEntries& entries);

private:
    QString tr_text(const char* ru, const char* en) const;
    void _fill_view_box();
    void _update_custom_footer_visibility();
    void _apply_footer_texts();
    void _reload_view_names();
    void _refresh_blocks_list();
    // The trimmed names of the selected items that are Custom entries or stored modules, each
    // once, in selection order.
    std::vector<std::string> _selected_custom_names() const;
    void show_box(int icon, const QString& title, const QString& text);

    std::shared_ptr<const ModuleStore> store_;
    bool en_ = false;
    QComboBox* view_box_;
    QLineEdit* search_edit_;
    BlocksList* blocks_list_;
    QWidget* custom_footer_;
    QPushButton* export_button_;
    QPushButton* import_button_;
    // The current view's names as last read, and their lower-case forms for the filter.
    QStringList view_names_;
    QStringList view_names_lower_;
};

}  // namespace orvs

Q_DECLARE_METATYPE(orvs::ReplacedLibraryEntries)
