/*
 * Declares two pages that hold no project state: texts and recent paths are pushed in through the
 * setters, and what the user asks for leaves as signals. The child widgets are made in the
 * constructors and belong to Qt's parent tree, so the raw pointers are not deleted here.
 */
#pragma once

// The start page and the about page, two pages of the main window's central stack.

#include <QStringList>
#include <QWidget>

class QLabel;
class QListWidget;
class QPushButton;

namespace orvs {

class StartScreen : public QWidget {
    Q_OBJECT
public:
    explicit StartScreen(QWidget* parent = nullptr);

    // Replaces the whole list; the label is used only when there are no paths.
    void set_recent_projects(const QStringList& paths, const QString& empty_label);
    void set_language(const QString& create_text, const QString& open_text,
                      const QString& about_text, const QString& recent_title);

signals:
    void create_project_requested();
    void open_project_requested();
    void show_about_requested();
    // Carries at least one path.
    void project_files_dropped(const QStringList& paths);
    // The path may no longer exist on disk.
    void recent_project_requested(const QString& path);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // Must follow a change of button text, as the width comes from the size hints.
    void update_column_width();

    QWidget* column_ = nullptr;
    QPushButton* create_button_ = nullptr;
    QPushButton* open_button_ = nullptr;
    QPushButton* about_button_ = nullptr;
    QLabel* recent_title_ = nullptr;
    QLabel* recent_empty_ = nullptr;
    QListWidget* recent_list_ = nullptr;
};

class AboutScreen : public QWidget {
    Q_OBJECT
public:
    explicit AboutScreen(QWidget* parent = nullptr);

    void set_language(const QString& title, const QString& body, const QString& back_text);

signals:
    void back_requested();

private:
    QLabel* title_ = nullptr;
    QLabel* body_ = nullptr;
    QPushButton* back_button_ = nullptr;
};

}  // namespace orvs
