#pragma once

// The Custom library and stored modules from the window: blocks placed from the sidebar's
// library, Custom entries edited and deleted, a canvas block added to Custom, Save block and
// Save block as, module documents written back into their module and opened for editing.

#include <QObject>
#include <QString>
#include <QStringList>
#include <map>
#include <optional>
#include <string>

#include "models/project.hpp"
#include "ui/library_browser.hpp"
#include "ui/open_project_document.hpp"

namespace orvs {

struct LibrarySyncApplyResult;
struct ProjectLibraryBundle;
enum class SyncAction;
struct WindowContext;

class LibraryController : public QObject {
    Q_OBJECT

public:
    LibraryController(const WindowContext& context, QObject* parent);

    // ---- the Custom library ----
    void add_block_from_right_library(const QString& library_name);
    void _on_library_block_edit_from_panel(const QString& entry_name);
    void _on_library_block_delete_from_panel(const QStringList& entry_names);
    void _on_custom_blocks_library_changed();
    void _on_custom_library_replaced_on_import(const orvs::ReplacedLibraryEntries& replacements);
    void _on_add_node_to_library_request(const std::string& node_id);

    // ---- modules ----
    void _open_module_library_editor(const QString& module_name);
    void _on_save_module_block();
    void _on_save_module_block_as();
    // Save block as of that document, whichever document is active once its dialog returns.
    void _save_module_document_as(QString doc_id);
    // Save of a module document with unsaved changes; false after a refusal.
    bool _persist_module_edit_document(const OpenProjectDocument* document);
    bool _confirm_and_persist_module_edit_on_close(const OpenProjectDocument& document);
    const OpenProjectDocument* _open_module_project_document(const Project& project);
    const OpenProjectDocument* _find_open_library_module_doc(const QString& module_name) const;
    // Brings the open document of a module forward on the workspace; false when none is open.
    bool _show_open_module_document(const QString& module_name);

    // ---- the library a file brings ----
    // The project without its pending library, after the library embedded in a project file
    // was merged into Custom (the user asked about conflicts) and reported.
    Project _sync_embedded_library_on_open(Project project, const QString& path);
    // The module file's own library merged into Custom, with the user asked about conflicts.
    void _sync_morv_embedded_library(const QString& path);
    void _apply_library_bundle_sync(const QString& path, const ProjectLibraryBundle& bundle);
    std::map<std::string, SyncAction> _resolve_library_bundle_conflicts(
        const ProjectLibraryBundle& bundle);

signals:
    // Custom entries or modules were added, changed or removed.
    void custom_library_changed();
    // The block editor's Help button.
    void help_for_node_requested(const orvs::Node& node);
    // An open module document was brought forward: the workspace and its panels show.
    void workspace_requested();

private:
    // The library sync of steps shared by projects and module files, logged with their wording.
    struct BundleLogKeys {
        const char* imported;
        const char* replaced;
    };
    LibrarySyncApplyResult _sync_library_bundle(const QString& path,
                                                const ProjectLibraryBundle& bundle,
                                                const BundleLogKeys& keys);
    // The sidebar's block list follows a change of the Custom library, and so does whoever listens.
    void _custom_library_changed();
    // Writes a module document back into its stored module and updates the instances in the
    // other open documents; false after a refusal, which keeps the document's changes.
    bool _persist_module_library_edit(const OpenProjectDocument& document,
                                      const QString& module_name);
    // The active project without its module-edit marker.
    Project _project_payload_for_module_save(const OpenProjectDocument& document) const;
    // The written file's path, or nothing after a refusal shown in a box with that title.
    std::optional<QString> _write_module_to_custom(const QString& name, const Project& payload,
                                                   const QString& title);
    bool _workspace_shown_for_module_save(const QString& title);
    std::optional<QString> _ask_module_name(const QString& title, const QString& suggested,
                                            const QString& hint);
    std::optional<QString> _checked_module_name(const QString& name, const QString& title,
                                                bool allow_existing_module);

    const WindowContext& context_;
};

}  // namespace orvs
