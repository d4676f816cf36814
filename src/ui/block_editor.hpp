#pragma once

// The modal editor of one block: name, inputs, parameters and outputs in three tables, and the
// block's own code.

#include <QDialog>
#include <QList>
#include <QRect>
#include <QSettings>
#include <QVariant>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "models/project.hpp"
#include "storage/file_module_store.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QShortcut;
class QSplitter;
class QTableWidget;
class QWidget;

namespace orvs {

using BlockHelpCallback = std::function<void(const Node&)>;

class BlockEditorDialog : public QDialog {
    Q_OBJECT

public:
    BlockEditorDialog(const Node& node, std::set<std::string> reserved_block_names,
                      QWidget* parent = nullptr, const std::string& language = "ru",
                      std::optional<std::string> library_entry_name = std::nullopt,
                      BlockHelpCallback help_callback = {});

    // The edited block; meaningful after Save.
    Node build_updated_node() const;

    // The working copy the tables were loaded from.
    const Node& node() const { return node_; }

    // The widgets, for the window's tests and the gallery.
    QCheckBox* structure_edit_check() const { return structure_check_; }
    QLineEdit* name_edit() const { return name_edit_; }
    QTableWidget* inputs_table() const { return inputs_table_; }
    QTableWidget* params_table() const { return params_table_; }
    QTableWidget* outputs_table() const { return outputs_table_; }
    QPlainTextEdit* code_edit() const { return code_edit_; }
    QLabel* code_label() const { return code_label_; }
    QLabel* params_hint() const { return params_hint_; }
    QLabel* error_label() const { return error_label_; }
    QPushButton* help_button() const { return help_button_; }
    QPushButton* save_button() const { return save_button_; }
    QPushButton* cancel_button() const { return cancel_button_; }
    QPushButton* add_button(QTableWidget* table) const;
    QPushButton* remove_button(QTableWidget* table) const;
    QSplitter* main_splitter() const { return main_splitter_; }
    QSplitter* tables_splitter() const { return tables_splitter_; }
    QWidget* tables_area() const { return tables_area_; }
    const std::vector<QShortcut*>& table_shortcuts() const { return table_shortcuts_; }

    // The checks of Save in order: the first message, or nothing when everything passes.
    std::optional<std::string> first_save_problem() const;

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void done(int result) override;

private:
    struct Section {
        QTableWidget* table = nullptr;
        QPushButton* add = nullptr;
        QPushButton* remove = nullptr;
    };

    void build_widgets();
    QWidget* build_section(Section& section, QLabel* label, QLabel* hint, int columns);
    void load_tables();
    void make_tables_compact();
    void install_table_shortcuts();
    void apply_structure_edit_mode();
    bool structure_edit_on() const;

    void add_row(QTableWidget* table);
    void remove_selected_rows(QTableWidget* table);
    void remove_last_row(QTableWidget* table);
    void insert_port_row(QTableWidget* table, int row, const std::string& name,
                         const std::string& alias);
    void show_port_context_menu(QTableWidget* table, const QPoint& pos);
    QTableWidget* table_with_focus() const;

    bool is_locked_enable_row(int row) const;
    bool is_locked_spacer_row(int row) const;
    int name_column(const QTableWidget* table) const;
    int alias_column(const QTableWidget* table) const;
    std::string cell_text(const QTableWidget* table, int row, int column) const;
    bool cell_checked(const QTableWidget* table, int row, int column) const;
    std::vector<std::string> names_in_use(const QTableWidget* table) const;
    std::vector<std::string> aliases_in_use(const QTableWidget* table) const;
    std::string new_port_name_from_row(const QTableWidget* table, int row) const;
    std::string new_alias_from_row(const QTableWidget* table, int row,
                                   const std::string& port_name) const;

    void on_save();
    void on_help();
    void restore_layout();
    void store_layout();

    Node node_;
    std::set<std::string> reserved_block_names_;
    std::string language_ = "ru";
    std::optional<std::string> library_entry_name_;
    BlockHelpCallback help_callback_;
    std::optional<std::string> port_clipboard_;
    QSettings settings_;
    bool layout_restored_ = false;
    FileModuleStore module_store_;
    bool module_instance_ = false;
    std::set<std::string> hidden_keys_;

    QCheckBox* structure_check_ = nullptr;
    QLabel* name_label_ = nullptr;
    QLineEdit* name_edit_ = nullptr;
    QSplitter* main_splitter_ = nullptr;
    QSplitter* tables_splitter_ = nullptr;
    QWidget* tables_area_ = nullptr;
    Section inputs_;
    Section params_;
    Section outputs_;
    QTableWidget* inputs_table_ = nullptr;
    QTableWidget* params_table_ = nullptr;
    QTableWidget* outputs_table_ = nullptr;
    QLabel* inputs_label_ = nullptr;
    QLabel* params_label_ = nullptr;
    QLabel* outputs_label_ = nullptr;
    QLabel* params_hint_ = nullptr;
    QLabel* code_label_ = nullptr;
    QPlainTextEdit* code_edit_ = nullptr;
    QLabel* error_label_ = nullptr;
    QPushButton* help_button_ = nullptr;
    QPushButton* save_button_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
    std::vector<QShortcut*> table_shortcuts_;
};

// Runs the editor modally on the block (older parameter names migrated first): the edited block
// after Save, nothing after Cancel, Esc or closing the window.
std::optional<Node> edit_node_with_dialog(
    const Node& node, const std::set<std::string>& reserved_block_names, QWidget* parent = nullptr,
    const std::string& language = "ru",
    const std::optional<std::string>& library_entry_name = std::nullopt,
    BlockHelpCallback help_callback = {});

// The stored window geometry of the editor when it is usable: four integers, the width at least
// 400 and the height at least 320.
std::optional<QRect> stored_editor_geometry(const QVariant& value);
// Stored splitter sizes: exactly count integers, each raised to at least 40.
std::optional<QList<int>> stored_editor_splitter_sizes(const QVariant& value, int count);

// The naming rules of new rows: the name itself when it is free, else continued from a trailing
// "_<digits>" or numbered from "_1".
std::string derived_name(const std::string& name, const std::vector<std::string>& in_use);
// prefix + "_" + the smallest free number from 1.
std::string next_numbered_name(const std::string& prefix, const std::vector<std::string>& in_use);

}  // namespace orvs
