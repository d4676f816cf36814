// The window's operations on device rows, with real workers against one booted test device:
// the refusals before any connection, deployment from the upload button and F12, program stop
// and restart, the device test against the deployed player, the device settings with their log
// files and the project removal, the busy rules with operations held by the paused device, the
// host-key question, and a reboot. Without a device the device cases skip with the reason.

#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "canvas/canvas_scene.hpp"
#include "canvas/canvas_view.hpp"
#include "canvas/node_item.hpp"
#include "canvas/project_state.hpp"
#include "core/app_state.hpp"
#include "device_lab.hpp"
#include "help/help_panel.hpp"
#include "io/ssh_client.hpp"
#include "models/qt_text.hpp"
#include "qt_test_support.hpp"
#include "ui/bottom_log.hpp"
#include "ui/device_dialogs.hpp"
#include "ui/device_settings_dialog.hpp"
#include "ui/link_inject_dialog.hpp"
#include "ui/main_window.hpp"
#include "ui/right_sidebar.hpp"
#include "ui/window/device_operations_controller.hpp"
#include "ui/window/documents_controller.hpp"
#include "ui/window/help_controller.hpp"
#include "ui/window/links_controller.hpp"
#include "ui/window/panels_controller.hpp"
#include "ui/window/run_controller.hpp"
#include "ui/window_help.hpp"
#include "ui/window_texts.hpp"

using namespace orvs;
using orvs::test::DeviceLab;
using orvs::test::LabDevice;
using orvs::test::LabUnavailable;

namespace {

// The device rows the window asks for, as the devices panel keeps them.
struct Row {
    QString name;
    QString ip;
    QString mac;
    QString login = QStringLiteral("root");
    QString password;
    int count = -1;
};

class DeviceRows : public RightSidebar {
public:
    using RightSidebar::RightSidebar;
    std::map<QString, Row> rows;
    std::optional<QString> selected;

    std::optional<DeviceSshParams> device_ssh_connect_params(const QString& id) const override {
        const auto it = rows.find(id);
        if (it == rows.end() || it->second.ip.trimmed().isEmpty()) return std::nullopt;
        return DeviceSshParams{it->second.ip.trimmed(), 22, it->second.login, it->second.password};
    }
    std::optional<std::tuple<QString, QString, QString>> device_summary(
        const QString& id) const override {
        const auto it = rows.find(id);
        if (it == rows.end()) return std::nullopt;
        const auto dash = [](const QString& text) {
            return text.trimmed().isEmpty() ? QStringLiteral("—") : text;
        };
        return std::make_tuple(dash(it->second.name), dash(it->second.ip), dash(it->second.mac));
    }
    std::pair<QString, QString> device_network_dialog_defaults(const QString& id) const override {
        const auto it = rows.find(id);
        return it == rows.end() ? std::pair<QString, QString>{}
                                : std::pair{it->second.ip, it->second.mac};
    }
    int device_deployed_block_count(const QString& id) const override {
        const auto it = rows.find(id);
        return it == rows.end() ? -1 : it->second.count;
    }
    void set_device_deployed_block_count(const QString& id, int count) override {
        if (auto it = rows.find(id); it != rows.end()) it->second.count = count;
    }
    void apply_device_network_identity(const QString& id, const std::optional<QString>& ip,
                                       const QString& mac) override {
        if (auto it = rows.find(id); it != rows.end()) {
            it->second.mac = mac;
            if (ip && !ip->isEmpty()) it->second.ip = *ip;
        }
    }
    std::optional<QString> selected_device_row_id() const override { return selected; }
};

// Every message box: recorded when shown and answered by `answer` (by default its default
// button, else OK) on the next turn.
class Boxes : public QObject {
public:
    struct Seen {
        QString title;
        QString text;
        QMessageBox::StandardButton default_button = QMessageBox::NoButton;
        QStringList buttons;
    };
    std::vector<Seen> seen;
    std::function<QAbstractButton*(QMessageBox*, const Seen&)> answer;

    Boxes() { qApp->installEventFilter(this); }
    ~Boxes() override { qApp->removeEventFilter(this); }

    QStringList titles() const {
        QStringList out;
        for (const Seen& s : seen) out << s.title;
        return out;
    }
    bool has(const QString& title, const QString& text_part = {}) const {
        for (const Seen& s : seen)
            if (s.title == title && s.text.contains(text_part)) return true;
        return false;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* box = qobject_cast<QMessageBox*>(watched);
        if (box && event->type() == QEvent::Show) {
            Seen s{box->windowTitle(), box->text()};
            if (QAbstractButton* def = box->defaultButton())
                s.default_button = box->standardButton(def);
            for (QAbstractButton* b : box->buttons()) s.buttons << b->text().remove('&');
            seen.push_back(s);
            QPointer<QMessageBox> guard(box);
            QTimer::singleShot(0, box, [this, guard, s] {
                if (!guard) return;
                QAbstractButton* button = answer ? answer(guard, s) : nullptr;
                if (!button) button = guard->defaultButton();
                if (!button) button = guard->button(QMessageBox::Ok);
                if (button) button->click();
            });
        }
        return QObject::eventFilter(watched, event);
    }
};

// Answers a question box by its title: Yes for the titles given, No for any other.
std::function<QAbstractButton*(QMessageBox*, const Boxes::Seen&)> yes_for(QStringList titles) {
    return [titles](QMessageBox* box, const Boxes::Seen& s) -> QAbstractButton* {
        if (!box->button(QMessageBox::Yes)) return nullptr;
        return box->button(titles.contains(s.title) ? QMessageBox::Yes : QMessageBox::No);
    };
}

Project one_block_project() {
    Node node;
    node.id = "loop";
    node.title = "loop";
    node.block_type = "logic";
    node.code = "while True:\n    await wait(1)";
    Project project;
    project.name = "bench";
    project.nodes = {node};
    project.meta["sheet_names"] = std::vector<std::string>{"List_1"};
    project.meta["sheet_name"] = "List_1";
    return project;
}

// The device test's graph: a ticker on link "tick"; an echo that only injects feed (link "feed"
// never carries a value) and whose output comes back on "echo-out"; two TCP clients on the
// device, one to its own sshd (connected) and one to a port nothing listens on.
Project device_test_project() {
    const auto block = [](const std::string& id, std::vector<std::string> inputs,
                          std::vector<std::string> outputs, const std::string& code,
                          const std::string& type = "logic") {
        return Json{{"id", id},         {"block_type", type}, {"title", id},
                    {"inputs", inputs}, {"outputs", outputs}, {"code", code}};
    };
    const auto tcp = [](const std::string& id, int port) {
        return Json{{"id", id},
                    {"block_type", "connection"},
                    {"title", id},
                    {"inputs", {"tx", "connect"}},
                    {"outputs", {"rx", "status"}},
                    {"params",
                     {{"connection_type", "tcp"},
                      {"address", "127.0.0.1"},
                      {"port", std::to_string(port)},
                      {"interval", "0.2"}}}};
    };
    const auto wire = [](const std::string& id, const std::string& source,
                         const std::string& source_port, const std::string& target,
                         const std::string& target_port) {
        return Json{{"id", id},
                    {"source_node_id", source},
                    {"source_port", source_port},
                    {"target_node_id", target},
                    {"target_port", target_port}};
    };
    const std::string ticker =
        "async def tick():\n    ctx.outputs['out_1'] = 'tick'\nawait repeat(0.1, tick)\n";
    Json project = {
        {"version", "1.0"},
        {"name", "Device test"},
        {"meta", {{"sheet_names", {"List_1"}}, {"sheet_name", "List_1"}}},
        {"nodes",
         {block("start", {}, {"out_1"}, "", "init"),
          block("ticker", {"in_1"}, {"out_1", "never"}, ticker),
          block("echo", {"in_1"}, {"out_1"}, "ctx.outputs['out_1'] = ctx.inputs.get('in_1')"),
          block("sink", {"tick", "echo", "up", "down"}, {}, "pass"), tcp("up", 22),
          tcp("down", 9)}},
        {"links",
         {wire("start-ticker", "start", "out_1", "ticker", "in_1"),
          wire("tick", "ticker", "out_1", "sink", "tick"),
          wire("feed", "ticker", "never", "echo", "in_1"),
          wire("echo-out", "echo", "out_1", "sink", "echo"),
          wire("up-rx", "up", "rx", "sink", "up"), wire("down-rx", "down", "rx", "sink", "down")}}};
    return Project::from_dict(project);
}

}  // namespace

class MainWindowDevicesTest : public QObject {
    Q_OBJECT

    std::unique_ptr<orvs_test::IsolatedUserFolders> folders_;
    QTemporaryDir resources_;
    QTemporaryDir known_hosts_;
    std::unique_ptr<MainWindow> window_;
    DeviceRows* rows_ = nullptr;
    std::unique_ptr<Boxes> boxes_;
    // Every text the window showed or logged, for the password check.
    QStringList shown_;

    static inline DeviceLab* lab_ = nullptr;
    static inline std::optional<LabDevice> device_;
    static inline std::string boot_error_;

    MainWindow& window() { return *window_; }
    DeviceOperationsController& ops() { return *window_->devices(); }

    QStringList log_lines() {
        QStringList lines;
        for (const QString& line :
             window().bottom_log->log_output->toPlainText().split('\n', Qt::SkipEmptyParts))
            lines << (line.startsWith('[') ? line.mid(line.indexOf(QStringLiteral("] ")) + 2)
                                           : line);
        return lines;
    }
    bool wait_logged(const QString& line, int ms = 60000) {
        return QTest::qWaitFor([&] { return log_lines().contains(line); }, ms);
    }
    bool logged_starting(const QString& prefix) {
        for (const QString& line : log_lines())
            if (line.startsWith(prefix)) return true;
        return false;
    }
    bool wait_idle(int ms = 90000) {
        return QTest::qWaitFor([&] { return !ops().any_running(); }, ms);
    }
    void load(const Project& project) {
        window().documents()->project_state()->set_project(project, std::nullopt);
        window().scene->clear_and_load_project(window().documents()->project_state()->project);
        window().documents()->project_state()->set_dirty(false);
    }
    void on_workspace(bool yes) {
        window().app_state->set_screen(yes ? Screen::WORKSPACE : Screen::START);
    }
    void trust_device() {
        std::ofstream(known_hosts_.filePath("known_hosts").toStdString(), std::ios::trunc)
            << (device_ ? device_->known_hosts : std::string());
    }
    void forget_keys() {
        std::ofstream(known_hosts_.filePath("known_hosts").toStdString(), std::ios::trunc);
    }
    QString known_hosts_text() {
        QFile file(known_hosts_.filePath("known_hosts"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    QString device_ip() const { return device_ ? QString::fromStdString(device_->address) : ""; }
    void add_device_row(const QString& id) {
        rows_->rows[id] =
            Row{QStringLiteral("lab"), device_ip(), QString::fromStdString(device_->mac),
                QStringLiteral("root"), QString::fromStdString(device_->password("root"))};
    }
    std::string device_shell(const std::string& command) {
        return lab_->shell(device_->name, command).out;
    }
    bool need_device() {
        if (!boot_error_.empty()) {
            qWarning("%s", boot_error_.c_str());
            return false;
        }
        return device_.has_value();
    }
    // Closes each settings dialog once its log list has ended; counts them in "closed".
    std::unique_ptr<QTimer> close_settings_dialogs() {
        auto timer = std::make_unique<QTimer>();
        timer->setProperty("closed", 0);
        timer->setInterval(50);
        QTimer* raw = timer.get();
        connect(raw, &QTimer::timeout, this, [this, raw] {
            DeviceNetworkSettingsDialog* dialog = ops().device_settings_dialog();
            if (!dialog || !dialog->isVisible() || ops()._device_logs_list_thread) return;
            if (QApplication::activeModalWidget() != dialog) return;
            raw->setProperty("closed", raw->property("closed").toInt() + 1);
            dialog->reject();
        });
        timer->start();
        return timer;
    }
    // Answers every save-file dialog with `path`, after `seen` has looked at it. The name is
    // typed into the name field: selectFile() leaves a field that has the focus as it is.
    std::unique_ptr<QTimer> save_files_to(const QString& path,
                                          std::function<void(QFileDialog*)> seen = {}) {
        auto timer = std::make_unique<QTimer>();
        timer->setInterval(30);
        connect(timer.get(), &QTimer::timeout, this, [path, seen] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible()) return;
            auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            if (!name) return;
            if (seen) seen(dialog);
            dialog->setDirectory(QFileInfo(path).absolutePath());
            name->setText(QFileInfo(path).fileName());
            static_cast<QDialog*>(dialog)->accept();
        });
        timer->start();
        return timer;
    }
    // A key pressed on the window once it is active again: a shortcut fires only in an active
    // window, and without a window manager a closed dialog leaves none active.
    bool press(Qt::Key key) {
        window_->activateWindow();
        if (!QTest::qWaitForWindowActive(window_.get())) return false;
        QTest::keyClick(window_.get(), key);
        return true;
    }
    void keep_shown() {
        shown_ << log_lines();
        for (const Boxes::Seen& s : boxes_->seen) shown_ << s.title << s.text;
    }

private slots:
    void initTestCase() {
        // The resource root holds the shipped resources and receives "prog1.py".
        for (const QFileInfo& entry : QDir(QString::fromStdString(orvs_test::SHIPPED_RESOURCES))
                                          .entryInfoList(QDir::NoDotAndDotDot | QDir::AllEntries))
            QFile::link(entry.absoluteFilePath(), resources_.filePath(entry.fileName()));
        folders_ =
            std::make_unique<orvs_test::IsolatedUserFolders>(resources_.path().toStdString());
        KnownHostsStore::set_folder_override(known_hosts_.path().toStdString());
        install_window_help();
        clear_missed_window_text_keys();
        MainWindow::set_right_sidebar_factory([this](QWidget* parent) {
            rows_ = new DeviceRows(parent);
            return rows_;
        });
        lab_ = new DeviceLab;
        if (!lab_->unavailable().empty()) {
            qWarning("device cases skipped: %s", lab_->unavailable().c_str());
            return;
        }
        try {
            device_ = lab_->up("win");
        } catch (const LabUnavailable& error) {
            qWarning("device cases skipped: %s", error.what());
        } catch (const std::exception& error) {
            boot_error_ = error.what();
        }
    }

    void cleanupTestCase() {
        QCOMPARE(missed_window_text_keys(), std::vector<std::string>{});
        // The row's password never showed in a box or a log line.
        if (device_) {
            const QString password = QString::fromStdString(device_->password("root"));
            for (const QString& text : shown_) QVERIFY2(!text.contains(password), qPrintable(text));
            lab_->down(device_->name);
        }
        MainWindow::set_right_sidebar_factory({});
        KnownHostsStore::set_folder_override(std::nullopt);
        delete lab_;
    }

    void init() {
        QSettings settings(QStringLiteral("ORVS"), QStringLiteral("Desktop"));
        settings.clear();
        settings.sync();
        trust_device();
        boxes_ = std::make_unique<Boxes>();
        window_ = std::make_unique<MainWindow>();
        window_->resize(1200, 800);
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
        window_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window_.get()));
        on_workspace(true);
        window_->stack->setCurrentWidget(window_->canvas);
        window_->bottom_log->log_output->clear();
    }

    void cleanup() {
        if (device_) lab_->resume_sshd(device_->name);
        (void)wait_idle();
        keep_shown();
        boxes_.reset();
        window_->setAttribute(Qt::WA_DeleteOnClose, false);
        window_.reset();
    }

    // Each request on a row it cannot reach ends in its box before any worker starts; the
    // boxes of a deployment from a row are Russian in both languages.
    void refusals_without_ssh_data() {
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("workspace");
        QTest::addColumn<QString>("row_ip");  // "none": no such row
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        const QString no_ssh_en = "The device has no SSH IP or the row is unavailable.";
        QTest::newRow("F12 on the start page") << "f12"
                                               << "en" << false << "10.0.0.1"
                                               << "Deploy"
                                               << "Open the project workspace before uploading "
                                                  "the scenario to a device.";
        QTest::newRow("F12 without a row")
            << "f12"
            << "ru" << true << "none"
            << "Деплой"
            << "Выберите строку устройства во вкладке «Устройства» (один щелчок по имени/IP/MAC).";
        QTest::newRow("F12 on a row without IP")
            << "f12"
            << "en" << true << "  "
            << "Deploy"
            << "The device has no IP address or the row is unavailable.";
        QTest::newRow("upload on the start page")
            << "upload"
            << "en" << false << "10.0.0.1"
            << "Деплой"
            << "Откройте рабочую область проекта перед выгрузкой сценария на устройство.";
        QTest::newRow("upload without IP") << "upload"
                                           << "en" << true << ""
                                           << "Деплой"
                                           << "У устройства не задан IP-адрес или запись "
                                              "недоступна.";
        QTest::newRow("upload on a row no longer there")
            << "upload"
            << "en" << true << "none"
            << "Деплой"
            << "У устройства не задан IP-адрес или запись недоступна.";
        QTest::newRow("reboot") << "reboot"
                                << "en" << true << "  "
                                << "Reboot" << no_ssh_en;
        QTest::newRow("restart") << "restart"
                                 << "ru" << true << ""
                                 << "Перезапуск программы"
                                 << "У устройства не задан IP-адрес для SSH или запись "
                                    "недоступна.";
        QTest::newRow("stop") << "stop"
                              << "en" << true << "none"
                              << "Stop program" << no_ssh_en;
        QTest::newRow("removal") << "remove"
                                 << "en" << true << ""
                                 << "Remove project" << no_ssh_en;
        QTest::newRow("settings") << "settings"
                                  << "en" << true << ""
                                  << "Device settings" << no_ssh_en;
        // The device test's boxes are Russian in both languages.
        QTest::newRow("Test on the start page")
            << "test"
            << "en" << false << "10.0.0.1"
            << "Тест устройства"
            << "Откройте рабочую область проекта и выберите устройство в таблице справа.";
        QTest::newRow("F11 without a row")
            << "f11"
            << "en" << true << "none"
            << "Тест устройства"
            << "Выберите строку устройства во вкладке «Устройства» (один щелчок по имени/IP/MAC).";
        QTest::newRow("Test on a row without IP") << "test"
                                                  << "en" << true << "  "
                                                  << "Тест устройства"
                                                  << "У устройства не задан IP или запись "
                                                     "недоступна.";
    }
    void refusals_without_ssh() {
        QFETCH(QString, request);
        QFETCH(QString, language);
        QFETCH(bool, workspace);
        QFETCH(QString, row_ip);
        QFETCH(QString, title);
        QFETCH(QString, text);
        window().panels()->apply_language(language);
        on_workspace(workspace);
        const QString id = QStringLiteral("row-1");
        if (row_ip != "none") rows_->rows[id] = Row{"dev", row_ip, "aa:bb:cc:dd:ee:ff"};
        const bool no_row = row_ip == "none" && (request == "f12" || request == "f11");
        rows_->selected = no_row ? std::nullopt : std::optional<QString>(id);
        if (request == "f12") QVERIFY(press(Qt::Key_F12));
        if (request == "f11") QVERIFY(press(Qt::Key_F11));
        if (request == "test") window().action_test->trigger();
        if (request == "upload") emit rows_->device_deploy_requested(id);
        if (request == "reboot") emit rows_->device_reboot_requested(id);
        if (request == "restart") emit rows_->device_program_restart_requested(id);
        if (request == "stop") emit rows_->device_program_stop_requested(id);
        if (request == "remove") ops()._on_device_deployed_project_remove_requested(id);
        if (request == "settings") emit rows_->device_network_interfaces_requested(id);
        QTRY_COMPARE(boxes_->seen.size(), size_t(1));
        QCOMPARE(boxes_->seen[0].title, title);
        QCOMPARE(boxes_->seen[0].text, text);
        QVERIFY(!ops().any_running());
        QVERIFY(!ops().network_probe_ctx());
        QVERIFY(!window().runs()->remote_test_thread());
    }

    // F11 while a local run exists is refused with its line.
    void f11_during_a_local_run_is_refused() {
        window().panels()->apply_language("en");
        QThread run;
        run.start();
        window().runs()->_adopt_runtime(&run);
        QVERIFY(press(Qt::Key_F11));
        window().runs()->_adopt_runtime(nullptr);
        run.quit();
        run.wait();
        QVERIFY(log_lines().contains("Stop local Run first (Stop)."));
        QVERIFY(!window().runs()->remote_test_thread());
        QVERIFY(boxes_->seen.empty());
    }

    // Only plain names from a device's listing reach a log worker; any other is refused with a
    // line and starts nothing.
    void log_file_names_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("plain");
        QTest::newRow("plain") << "orvs_2024.log" << true;
        QTest::newRow("255 bytes") << QString(255, 'a') << true;
        QTest::newRow("climbing out") << "../../etc/shadow" << false;
        QTest::newRow("folder") << "a/b" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("blank") << " " << false;
        QTest::newRow("line break") << "a\nb.log" << false;
        QTest::newRow("NUL") << QString("a") + QChar(0) + "b" << false;
        QTest::newRow("dot") << "." << false;
        QTest::newRow("dot dot") << ".." << false;
        QTest::newRow("300 characters") << QString(300, 'x') << false;
        QTest::newRow("128 two-byte characters") << QString(128, QChar(0x44F)) << false;
    }
    void log_file_names() {
        QFETCH(QString, name);
        QFETCH(bool, plain);
        QCOMPARE(is_plain_log_file_name(name), plain);
        if (plain) return;
        // With a settings dialog open, a refused name is logged and nothing starts.
        DeviceNetworkSettingsDialog dialog(DeviceNetworkSettingsArgs{}, window_.get());
        ops()._device_settings_dialog = &dialog;
        ops()._device_logs_ssh_params = DeviceSshParams{"127.0.0.1", 1, "root", "secret-pw"};
        ops()._on_device_log_download_requested(name);
        ops()._on_device_log_delete_requested(name);
        ops()._device_settings_dialog = nullptr;
        ops()._device_logs_ssh_params.reset();
        QVERIFY(!ops().any_running());
        QVERIFY(boxes_->seen.empty());
        int refused = 0;
        for (const QString& line : log_lines())
            if (line.startsWith(QStringLiteral("Log-файлы на устройстве: имя «"))) ++refused;
        QCOMPARE(refused, 2);
        // Nothing of a control character reaches the log line.
        for (const QString& line : log_lines()) QVERIFY(!line.contains(QChar(0)));
    }

    // A downloaded log goes where the user chose through a save file; a blank name proposes
    // "orvs.log"; a payload that is not bytes writes an empty file.
    void downloaded_log_is_saved_where_chosen() {
        QTemporaryDir target;
        QString proposed;
        int dialogs = 0;
        const auto answer_save = [&](const QString& name) {
            return save_files_to(target.filePath(name), [&](QFileDialog* dialog) {
                ++dialogs;
                proposed = dialog->selectedFiles().value(0);
            });
        };
        auto saver = answer_save("saved.log");
        ops()._on_device_log_downloaded("  ", QVariant(QByteArray("line 1\nline 2\n")));
        QCOMPARE(dialogs, 1);
        QCOMPARE(QFileInfo(proposed).fileName(), QStringLiteral("orvs.log"));
        QFile saved(target.filePath("saved.log"));
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), QByteArray("line 1\nline 2\n"));
        QVERIFY(log_lines().contains("Log-файл сохранён: " + target.filePath("saved.log")));

        saver = answer_save("other.panels()->log");
        ops()._on_device_log_downloaded("app.log", QVariant(QStringLiteral("not bytes")));
        QCOMPARE(dialogs, 2);
        QCOMPARE(QFileInfo(proposed).fileName(), QStringLiteral("app.log"));
        QVERIFY(QFileInfo::exists(target.filePath("other.panels()->log")));
        QCOMPARE(QFileInfo(target.filePath("other.panels()->log")).size(), 0);

        // A folder that cannot be written: a box with the error, nothing left behind.
        QVERIFY(QDir(target.path()).mkdir("locked"));
        QFile::setPermissions(target.filePath("locked"),
                              QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        saver = answer_save("locked/x.log");
        ops()._on_device_log_downloaded("x.log", QVariant(QByteArray("x")));
        saver.reset();
        QFile::setPermissions(target.filePath("locked"), QFileDevice::ReadOwner |
                                                             QFileDevice::WriteOwner |
                                                             QFileDevice::ExeOwner);
        if (::geteuid() != 0) {
            QVERIFY(boxes_->has("Сохранить log-файл"));
            QVERIFY(QDir(target.filePath("locked")).isEmpty());
        }
    }

    // A read-back snapshot of the wrong type changes nothing.
    void wrong_snapshot_type_is_ignored() {
        rows_->rows["r"] = Row{"dev", "10.0.0.9", "aa:bb:cc:dd:ee:ff"};
        rows_->rows["r"].count = 4;
        ops()._deployed_project_fetch_row_id = QStringLiteral("r");
        ops()._on_device_deployed_snapshot_fetched(QVariant(QStringLiteral("snapshot")));
        ops()._on_device_deployed_snapshot_fetched(QVariant(7));
        ops()._deployed_project_fetch_row_id.reset();
        QCOMPARE(rows_->rows["r"].count, 4);
    }

    // F12: cancelling the confirmation starts nothing; an invalid project gives the validation
    // box titled "Deploy" with its Help button, which opens help; the upload button on the same
    // project ends in the worker's failure "Деплой на устройство" with the report.
    void f12_confirms_and_validates_but_the_upload_button_does_not() {
        window().panels()->apply_language("en");
        load(Project{});
        rows_->rows["r"] = Row{"dev", "127.0.0.1", "aa:bb:cc:dd:ee:ff"};
        rows_->selected = QStringLiteral("r");

        auto cancel = orvs_test::answer_next_modal([](QWidget* modal) -> QAbstractButton* {
            auto* dialog = qobject_cast<DeviceDeployConfirmDialog*>(modal);
            return dialog ? dialog->cancel_button() : nullptr;
        });
        QVERIFY(press(Qt::Key_F12));
        QTRY_VERIFY(cancel->answered);
        QCOMPARE(cancel->class_name, QStringLiteral("orvs::DeviceDeployConfirmDialog"));
        QVERIFY(boxes_->seen.empty());
        QVERIFY(!ops().any_running());

        boxes_->answer = [](QMessageBox* box, const Boxes::Seen&) -> QAbstractButton* {
            for (QAbstractButton* b : box->buttons())
                if (box->buttonRole(b) == QMessageBox::HelpRole) return b;
            return nullptr;
        };
        auto upload = orvs_test::answer_next_modal([](QWidget* modal) -> QAbstractButton* {
            auto* dialog = qobject_cast<DeviceDeployConfirmDialog*>(modal);
            return dialog ? dialog->upload_button() : nullptr;
        });
        QVERIFY(press(Qt::Key_F12));
        QTRY_VERIFY(upload->answered);
        QTRY_COMPARE(boxes_->seen.size(), size_t(1));
        QCOMPARE(boxes_->seen[0].title, QStringLiteral("Deploy"));
        QVERIFY(boxes_->seen[0].text.contains(QStringLiteral("Проект не содержит блоков.")));
        QVERIFY(boxes_->seen[0].buttons.contains(QStringLiteral("Help")));
        QVERIFY(log_lines().contains(QStringLiteral("Deploy: 1 validation error(s)")));
        QTRY_VERIFY(window().help()->help_panel() && window().help()->help_panel()->isVisible());
        QVERIFY(!ops().any_running());

        boxes_->answer = nullptr;
        emit rows_->device_deploy_requested("r");
        QVERIFY(ops().deploy_running());
        QVERIFY(wait_idle(30000));
        QTRY_COMPARE(boxes_->seen.size(), size_t(2));
        QCOMPARE(boxes_->seen[1].title, QStringLiteral("Деплой на устройство"));
        QVERIFY(boxes_->seen[1].text.contains(QStringLiteral("Проект не содержит блоков.")));
        QVERIFY(
            log_lines().contains(QStringLiteral("Deploy: preparing prog1.py in the background…")));
        QCOMPARE(rows_->rows["r"].count, -1);
    }

    // A real deployment: its lines, "prog1.py" in the resource root, the block count recorded;
    // a second upload meanwhile is refused. Then the program's stop and restart as the device's
    // systemd sees them, each after its question (No stops).
    void deployment_then_program_stop_and_restart() {
        if (!need_device()) QSKIP("no test device");
        window().panels()->apply_language("en");
        load(one_block_project());
        add_device_row("d");
        QFile::remove(resources_.filePath("prog1.py"));

        emit rows_->device_deploy_requested("d");
        emit rows_->device_deploy_requested("d");
        QCOMPARE(log_lines().count("Deploy: another upload is already in progress."), 1);
        QVERIFY(wait_idle());
        QVERIFY2(boxes_->seen.empty(), qPrintable(boxes_->titles().join(", ")));
        QCOMPARE(rows_->rows["d"].count, 1);
        QFile copy(resources_.filePath("prog1.py"));
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QVERIFY(copy.readAll().contains("_ORVS_PROJECT_B64"));
        QCOMPARE(
            QString::fromStdString(device_shell("systemctl is-active orv_prog1.service")).trimmed(),
            QStringLiteral("active"));

        // No: nothing is sent.
        boxes_->answer = yes_for({});
        emit rows_->device_program_stop_requested("d");
        QCOMPARE(boxes_->seen.size(), size_t(1));
        QCOMPARE(boxes_->seen[0].title, QStringLiteral("Stop program"));
        QCOMPARE(boxes_->seen[0].default_button, QMessageBox::No);
        QCOMPARE(boxes_->seen[0].text,
                 "Run «sudo systemctl stop orv_prog1.service» over SSH on " + device_ip() +
                     "?\nThe program will not run until the device reboots or you start the "
                     "service manually.");
        QVERIFY(!ops().any_running());

        boxes_->answer = yes_for({"Stop program", "Restart program"});
        emit rows_->device_program_stop_requested("d");
        QVERIFY(log_lines().contains("Device program: SSH " + device_ip() +
                                     ":22, stop orv_prog1.service…"));
        QVERIFY(wait_idle());
        QVERIFY(wait_logged(
            "Stop program: «sudo systemctl stop orv_prog1.service» completed over SSH."));
        QVERIFY(boxes_->has("Stop program", "The command was sent."));
        QCOMPARE(
            QString::fromStdString(device_shell("systemctl is-active orv_prog1.service")).trimmed(),
            QStringLiteral("inactive"));

        device_shell("systemctl start orv_prog1.service");
        const std::string pid_before = device_shell("systemctl show -p MainPID --value orv_prog1");
        emit rows_->device_program_restart_requested("d");
        QVERIFY(wait_idle());
        QVERIFY(wait_logged("Restart program: orv_prog1.service stop/start completed over SSH."));
        QVERIFY(boxes_->has("Restart program", "Commands were sent."));
        const std::string pid_after = device_shell("systemctl show -p MainPID --value orv_prog1");
        QVERIFY(pid_after != pid_before);
        QVERIFY(pid_after != "0\n");
    }

    // The device test against the deployed player: its lines, link values on the monitor, the
    // status ports green and red, an inject from the dialog that comes back from the player, F10
    // refused meanwhile; Stop and F11 with their lines and the clean-up; a send after the test
    // has ended gives "TCP send"; closing the window during a test stops it within its wait.
    void device_test_follows_the_deployed_player() {
        if (!need_device()) QSKIP("no test device");
        window().panels()->apply_language("en");
        load(device_test_project());
        add_device_row("d");
        rows_->selected = QStringLiteral("d");
        emit rows_->device_deploy_requested("d");
        QVERIFY(wait_idle());
        QVERIFY2(boxes_->seen.empty(), qPrintable(boxes_->titles().join(", ")));
        // The restarted player serves its debug stream once it has started.
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return device_shell("ss -Htln").find("127.0.0.1:9799") !=
                                std::string::npos;
                     },
                     60000),
                 device_shell("journalctl -u orv_prog1.service -n 30 --no-pager").c_str());

        const QString connected = QStringLiteral("Device test: TCP connected, log stream active.");
        const QString disconnecting = QStringLiteral("Device test: disconnecting TCP…");
        const QString done = QStringLiteral("Device test: session finished.");
        QVERIFY(press(Qt::Key_F11));
        QVERIFY(log_lines().contains("Device test: preparing graph in the background…"));
        QVERIFY(
            log_lines().contains("Device test: checking " + device_ip() + " (SSH + TCP debug)…"));
        QVERIFY(!window().action_test->isEnabled() && window().action_stop->isEnabled());
        QVERIFY2(wait_logged(connected), qPrintable(log_lines().join('\n')));
        QVERIFY(QTest::qWaitFor([&] { return rows_->has_incoming_log("tick"); }, 30000));
        const auto colour = [&](const char* id) {
            return window().scene->node_items().at(id)->port_runtime_color("status");
        };
        QVERIFY(
            QTest::qWaitFor([&] { return colour("up") == NodeItem::PORT_CONNECTED_COLOR; }, 30000));
        QVERIFY(QTest::qWaitFor([&] { return colour("down") == NodeItem::PORT_DISCONNECTED_COLOR; },
                                30000));

        QVERIFY(press(Qt::Key_F10));
        QVERIFY(log_lines().contains("Stop device test first (Stop)."));
        QVERIFY(!window().runs()->runtime_thread());

        window().links()->open_link_inject_dialog("feed");
        QCOMPARE(window().links()->link_inject_dialogs().size(), 1);
        QPointer<LinkInjectDialog> dialog = window().links()->link_inject_dialogs().value(0);
        dialog->value_field()->setText(QStringLiteral("from the window"));
        QTest::mouseClick(dialog->send_button(), Qt::LeftButton);
        QCOMPARE(window().status->currentMessage(), QStringLiteral("To device: echo.in_1"));
        QVERIFY(QTest::qWaitFor(
            [&] {
                for (const RuntimeValue& value : rows_->incoming_log_values("echo-out"))
                    if (value == RuntimeValue::text("from the window")) return true;
                return false;
            },
            30000));
        QVERIFY(boxes_->seen.empty());

        window().action_stop->trigger();
        QVERIFY(log_lines().contains(disconnecting));
        QVERIFY(wait_logged(done, 30000));
        QVERIFY(!window().runs()->remote_test_thread());
        QVERIFY(window().action_test->isEnabled() && !window().action_stop->isEnabled());
        QVERIFY(window().links()->remote_target_input_cache().empty());
        QVERIFY(!colour("up"));

        // The dialog stays bound to the ended test.
        QVERIFY(dialog);
        QTest::mouseClick(dialog->send_button(), Qt::LeftButton);
        QTRY_VERIFY(boxes_->has("TCP send", "Could not send command (no debug TCP session)."));
        dialog->close();

        // F11 starts and stops.
        QVERIFY(press(Qt::Key_F11));
        QVERIFY(QTest::qWaitFor([&] { return log_lines().count(connected) == 2; }, 60000));
        QVERIFY(press(Qt::Key_F11));
        QCOMPARE(log_lines().count(disconnecting), 2);
        QVERIFY(QTest::qWaitFor([&] { return log_lines().count(done) == 2; }, 30000));

        // Closing the window during a test stops it; the close waits at most 12 s for it.
        QVERIFY(press(Qt::Key_F11));
        QVERIFY(QTest::qWaitFor([&] { return log_lines().count(connected) == 3; }, 60000));
        const int left_before = MainWindow::threads_left_running_at_exit();
        QElapsedTimer closing;
        closing.start();
        QVERIFY(window_->close());
        QVERIFY(closing.elapsed() < 13000);
        QCOMPARE(MainWindow::threads_left_running_at_exit(), left_before);
        QVERIFY(!window().runs()->remote_test_thread());
        QCOMPARE(log_lines().count(done), 2);
    }

    // The settings dialog opens once, after the probe and the read-back; its log files list,
    // download, delete (after its question) and clear; the removal from inside it updates it and
    // leaves the logs on the device.
    void settings_dialog_logs_and_removal() {
        if (!need_device()) QSKIP("no test device");
        window().panels()->apply_language("ru");
        load(one_block_project());
        add_device_row("d");
        rows_->rows["d"].count = 1;
        // The player is stopped so that the folder holds only these two files.
        device_shell(
            "systemctl stop orv_prog1.service; rm -rf /com/programms/logs; "
            "mkdir -p /com/programms/logs && printf 'abc' > /com/programms/logs/a.log "
            "&& printf 'defg' > /com/programms/logs/b.log && test -e "
            "/com/programms/prog1.py");

        int opened = 0;
        QPointer<DeviceNetworkSettingsDialog> dialog;
        QTemporaryDir target;
        auto saver = save_files_to(target.filePath("got.log"));
        QStringList steps;
        // Runs inside the dialog's modal loop.
        QTimer driver;
        driver.setInterval(50);
        QElapsedTimer since;
        since.start();
        connect(&driver, &QTimer::timeout, this, [&] {
            // A step that never comes must not hold the dialog open for good.
            if (since.elapsed() > 120000 && dialog && QApplication::activeModalWidget() == dialog) {
                steps << "timed out with " + QString::number(dialog->logs_table()->rowCount()) +
                             " rows: " + dialog->logs_total_label()->text();
                dialog->reject();
                return;
            }
            if (!dialog && ops().device_settings_dialog()) {
                dialog = ops().device_settings_dialog();
                ++opened;
            }
            if (!dialog || !dialog->isVisible() || QApplication::activeModalWidget() != dialog)
                return;
            if (ops()._device_logs_list_thread || ops()._device_log_op_thread ||
                ops()._device_remove_project_thread)
                return;
            const QString total = dialog->logs_total_label()->text();
            if (steps.isEmpty()) {
                if (dialog->logs_table()->rowCount() != 2) return;
                steps << "listed";
                emit dialog->log_download_requested("b.log");
            } else if (steps.size() == 1) {
                if (!QFile::exists(target.filePath("got.log"))) return;
                steps << "downloaded";
                boxes_->answer = yes_for({"Удаление log-файла", "Удаление проекта с устройства"});
                emit dialog->log_delete_requested("a.log");
            } else if (steps.size() == 2) {
                if (dialog->logs_table()->rowCount() != 1) return;
                steps << "deleted";
                emit dialog->remove_deployed_project_requested();
            } else if (steps.size() == 3) {
                if (!boxes_->has("Удаление проекта", "Проект удалён с устройства.")) return;
                steps << "removed " + dialog->project_label()->text() +
                             QString::fromStdString(device_shell(
                                 "test -e /com/programms/logs/b.log && echo logs-kept"));
                emit dialog->logs_clear_requested();
            } else if (steps.size() == 4) {
                if (dialog->logs_table()->rowCount() != 0) return;
                steps << "cleared";
                dialog->reject();
            }
            Q_UNUSED(total);
        });
        driver.start();
        emit rows_->device_network_interfaces_requested("d");
        QVERIFY(
            log_lines().contains("Сеть: чтение параметров с устройства " + device_ip() + ":22…"));
        QTRY_VERIFY_WITH_TIMEOUT(steps.size() == 5 || (dialog && !dialog->isVisible()), 150000);
        driver.stop();
        QVERIFY2(steps.size() == 5, qPrintable(steps.join(" | ")));
        QCOMPARE(opened, 1);
        QVERIFY2(!steps[3].contains("bench"), qPrintable(steps[3]));
        QVERIFY2(steps[3].contains("logs-kept"), qPrintable(steps[3]));
        QFile got(target.filePath("got.log"));
        QVERIFY(got.open(QIODevice::ReadOnly));
        QCOMPARE(got.readAll(), QByteArray("defg"));
        QVERIFY(boxes_->has("Удаление log-файла", "Удалить log-файл a.log на устройстве?"));
        QVERIFY(log_lines().contains("Удаление проекта: завершено."));
        QCOMPARE(rows_->rows["d"].count, -1);
        QCOMPARE(device_shell("test -e /com/programms/prog1.py || echo gone"), "gone\n");
        QCOMPARE(device_shell("test -e /etc/systemd/system/orv_prog1.service || echo gone"),
                 "gone\n");
        QVERIFY(wait_idle());
        QVERIFY(!ops().device_settings_dialog());
    }

    // The busy rules, each running operation held by the paused device: refused with its line,
    // or started; the limits hold across rows.
    void busy_rules_hold_window_wide() {
        if (!need_device()) QSKIP("no test device");
        window().panels()->apply_language("en");
        load(Project{});
        add_device_row("a");
        add_device_row("b");
        rows_->rows["b"].name = "second";
        boxes_->answer = yes_for(
            {"Restart program", "Reboot device", "Remove project from device", "Stop program"});
        auto closer = close_settings_dialogs();
        lab_->pause_sshd(device_->name);

        // A program restart runs on row a.
        emit rows_->device_program_restart_requested("a");
        QVERIFY(ops()._device_program_thread);
        const int asked = int(boxes_->seen.size());
        struct Case {
            const char* what;
            std::function<void()> request;
            const char* refusal;
        };
        const std::vector<Case> refused = {
            {"stop on b", [&] { emit rows_->device_program_stop_requested("b"); },
             "Stop program: command is already running."},
            {"reboot on b", [&] { emit rows_->device_reboot_requested("b"); },
             "Reboot: command is already running."},
            {"removal on a", [&] { ops()._on_device_deployed_project_remove_requested("a"); },
             "Remove project: another SSH command is already running."},
        };
        for (const Case& c : refused) {
            c.request();
            QVERIFY2(log_lines().contains(QString::fromLatin1(c.refusal)), c.what);
        }
        QCOMPARE(int(boxes_->seen.size()), asked);  // a refusal asks nothing

        // A settings request starts beside it; a second one is refused while its probe runs.
        emit rows_->device_network_interfaces_requested("b");
        QVERIFY(ops()._network_probe_thread);
        emit rows_->device_network_interfaces_requested("a");
        QVERIFY(log_lines().contains(
            "Network: reading parameters from the device is already in progress."));
        // A deployment starts beside both (it fails on the empty project by itself).
        emit rows_->device_deploy_requested("b");
        QVERIFY(ops().deploy_running());
        lab_->resume_sshd(device_->name);
        QVERIFY(wait_idle());
        QVERIFY(wait_logged("Restart program: orv_prog1.service stop/start completed over SSH.") ||
                logged_starting("Restart program (SSH): failed"));
        // The settings dialog of row b opened once both of its workers had ended.
        QTRY_COMPARE(closer->property("closed").toInt(), 1);
        QVERIFY(!ops().network_probe_ctx());
    }

    // An unknown host key: one question with host, port and fingerprint (No the default); No
    // stores nothing and shows the failure; Yes stores the key and runs the operation; the two
    // workers of one settings request ask once; a changed key is refused without a question.
    void unknown_host_key_is_asked_once() {
        if (!need_device()) QSKIP("no test device");
        window().panels()->apply_language("en");
        add_device_row("d");
        forget_keys();
        int questions = 0;
        connect(&ops(), &DeviceOperationsController::host_key_question_shown, this,
                [&] { ++questions; });
        auto closer = close_settings_dialogs();
        boxes_->answer = yes_for({"Restart program"});
        emit rows_->device_program_restart_requested("d");
        QVERIFY(wait_idle());
        QTRY_COMPARE(questions, 1);
        QVERIFY(logged_starting("Restart program (SSH): failed — "));
        QVERIFY(boxes_->has("Restart program"));
        bool key_box = false;
        for (const Boxes::Seen& s : boxes_->seen) {
            if (s.title != "Device SSH host key") continue;
            key_box = true;
            QCOMPARE(s.default_button, QMessageBox::No);
            QVERIFY(s.text.contains(device_ip() + ":22"));
            QVERIFY(s.text.contains(QString::fromStdString(device_->fingerprint)));
        }
        QVERIFY(key_box);
        QVERIFY(known_hosts_text().trimmed().isEmpty());
        QVERIFY(!logged_starting("Restart program: orv_prog1.service stop/start completed"));

        // A settings request: its probe and read-back meet the key; one question, Yes.
        boxes_->seen.clear();
        boxes_->answer = yes_for({"Device SSH host key"});
        emit rows_->device_network_interfaces_requested("d");
        QTRY_VERIFY_WITH_TIMEOUT(boxes_->has("Device SSH host key"), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(closer->property("closed").toInt() == 1, 60000);
        QCOMPARE(questions, 2);
        QVERIFY(wait_idle());
        QVERIFY(known_hosts_text().contains(QString::fromStdString(device_->address)));
        QVERIFY(logged_starting("SSH: key of " + device_ip() + ":22 stored"));

        // A device test meets the key: one question; Yes stores it and the test starts again
        // (and ends on the device that holds no project by now, with a text of its own).
        load(one_block_project());
        forget_keys();
        boxes_->seen.clear();
        rows_->selected = QStringLiteral("d");
        window().runs()->test_project();
        const QString checking = "Device test: checking " + device_ip() + " (SSH + TCP debug)…";
        QVERIFY(QTest::qWaitFor(
            [&] {
                return log_lines().count(checking) == 2 &&
                       log_lines().count("Device test: session finished.") == 2;
            },
            60000));
        QCOMPARE(questions, 3);
        QTRY_VERIFY(boxes_->has("Device test"));
        QVERIFY(known_hosts_text().contains(QString::fromStdString(device_->address)));
        QVERIFY(!boxes_->has("Device test", QString::fromStdString(device_->fingerprint)));

        // A changed key: refused with the worker's text, never asked.
        device_ = lab_->rekey(device_->name);
        boxes_->seen.clear();
        boxes_->answer = yes_for({"Restart program"});
        emit rows_->device_program_restart_requested("d");
        QVERIFY(wait_idle());
        QTRY_VERIFY(logged_starting("Restart program (SSH): failed"));
        QCOMPARE(questions, 3);
        QVERIFY(!boxes_->has("Device SSH host key"));
    }

    // A reboot after its question: its lines and box; the device goes down, then boots again.
    void reboot_takes_the_device_down() {
        if (!need_device()) QSKIP("no test device");
        window().panels()->apply_language("en");
        add_device_row("d");
        trust_device();
        boxes_->answer = yes_for({"Reboot device"});
        emit rows_->device_reboot_requested("d");
        QVERIFY(boxes_->has("Reboot device", "Send «sudo reboot» over SSH to " + device_ip() +
                                                 "?\nThe device will restart."));
        QVERIFY(log_lines().contains("Reboot: SSH " + device_ip() + ":22, sudo reboot…"));
        QVERIFY(wait_idle());
        QVERIFY(wait_logged("Reboot: «sudo reboot» sent over SSH."));
        QVERIFY(boxes_->has("Reboot", "The command was sent."));
        QCOMPARE(lab_->wait_stopped(device_->name, 60), 133);
        device_ = lab_->boot(device_->name);
    }
};

ORVS_QTEST_MAIN(MainWindowDevicesTest, true)

#include "test_main_window_devices.moc"
