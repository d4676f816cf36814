// The window's operations on device rows, with real workers against one booted test device and
// the rows in the real devices panel: the refusals before any connection, deployment from the
// upload button and F12, program stop and restart, the device test against the deployed player
// (and held in its SSH phase), the device settings (the dialog after both of its results, their
// write, the log files and the project removal), the busy rules with operations held by the
// paused device, the host-key question, and a reboot. Without a device the device cases skip
// with the reason.

#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QDockWidget>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QtTest>
#include <chrono>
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
#include "io/credential_store.hpp"
#include "io/deploy.hpp"
#include "io/device_logs.hpp"
#include "io/network_settings.hpp"
#include "io/ssh_client.hpp"
#include "models/qt_text.hpp"
#include "qt_test_support.hpp"
#include "ui/bottom_log.hpp"
#include "ui/device_dialogs.hpp"
#include "ui/device_settings_dialog.hpp"
#include "ui/devices_panel.hpp"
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

// A device row as the test enters it into the devices panel.
struct Row {
    QString name;
    QString ip;
    QString mac;
    QString login = QStringLiteral("root");
    QString password;
    int count = -1;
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

// Calls `added` in the interface thread each time a child is added to `parent`: for a dialog
// made with the window as its parent, before its constructor returns.
class ChildAdded : public QObject {
public:
    ChildAdded(QObject* parent, std::function<void()> added) : added_(std::move(added)) {
        parent->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::ChildAdded) added_();
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> added_;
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
    // The rows entered into the window's devices panel; the panel keeps their passwords in
    // `store_`, the credential store it was made with.
    std::map<QString, Row> rows_;
    static inline MemoryCredentialStore* store_ = nullptr;
    std::unique_ptr<Boxes> boxes_;
    // Every text the window showed or logged, for the password check.
    QStringList shown_;

    static inline DeviceLab* lab_ = nullptr;
    static inline std::optional<LabDevice> device_;
    static inline std::string boot_error_;

    MainWindow& window() { return *window_; }
    DeviceOperationsController& ops() { return *window_->devices(); }
    DevicesPanel& panel() { return *window_->right_panel->devices_tab(); }

    // Enters the row into the devices panel as the stored list would hold it, with its password
    // in the panel's credential store.
    void put_row(const QString& id, const Row& row) {
        rows_[id] = row;
        Json list = Json::array();
        for (const auto& [row_id, entered] : rows_) {
            if (entered.password.isEmpty()) {
                store_->entries().remove(row_id);
            } else {
                store_->entries()[row_id] = entered.password;
            }
            list.push_back({{"row_id", to_std_string(row_id)},
                            {"mac_key", to_std_string(entered.mac)},
                            {"device_name", to_std_string(entered.name)},
                            {"ip_address", to_std_string(entered.ip)},
                            {"ssh_login", to_std_string(entered.login)},
                            {"deployed_block_count", entered.count}});
        }
        panel().load_devices_from_settings(list);
    }
    void select(const std::optional<QString>& id) { panel().set_selected_device_row_id(id); }
    int deployed_count(const QString& id) { return panel().device_deployed_block_count(id); }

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
        window().scene->reload();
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
    void add_device_row(const QString& id, const QString& name = QStringLiteral("lab")) {
        put_row(id, Row{name, device_ip(), QString::fromStdString(device_->mac),
                        QStringLiteral("root"), QString::fromStdString(device_->password("root"))});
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
    // Calls `seen` with each settings dialog once it is up (modal and shown), then closes it.
    std::unique_ptr<QTimer> on_each_settings_dialog(
        std::function<void(DeviceNetworkSettingsDialog*)> seen) {
        auto timer = std::make_unique<QTimer>();
        timer->setInterval(50);
        connect(timer.get(), &QTimer::timeout, this, [this, seen] {
            DeviceNetworkSettingsDialog* dialog = ops().device_settings_dialog();
            if (!dialog || !dialog->isVisible() || QApplication::activeModalWidget() != dialog)
                return;
            seen(dialog);
            dialog->reject();
        });
        timer->start();
        return timer;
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
        return save_files_as([path] { return path; }, std::move(seen));
    }
    // The same with the path of each dialog from `next_path`.
    std::unique_ptr<QTimer> save_files_as(std::function<QString()> next_path,
                                          std::function<void(QFileDialog*)> seen = {}) {
        auto timer = std::make_unique<QTimer>();
        timer->setInterval(30);
        connect(timer.get(), &QTimer::timeout, this, [next_path, seen] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible()) return;
            auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            if (!name) return;
            if (seen) seen(dialog);
            const QString path = next_path();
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
    // Closes the window during a device test: the close waits at most 12 s for the test and
    // leaves no thread behind.
    bool close_during_device_test() {
        const int left_before = MainWindow::threads_left_running_at_exit();
        QElapsedTimer closing;
        closing.start();
        return window_->close() && closing.elapsed() < 13000 &&
               MainWindow::threads_left_running_at_exit() == left_before &&
               !window().runs()->remote_test_thread();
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
        DevicesPanel::set_credential_store_factory([] {
            auto store = std::make_unique<MemoryCredentialStore>();
            store_ = store.get();
            return store;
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
        DevicesPanel::set_credential_store_factory({});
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

    // A case that failed may leave a device test running or an operation held by the paused
    // device: the test is stopped, and the held operations end by their own time limits before
    // the device answers again, so that none of them reaches it under a later case.
    void cleanup() {
        if (window().runs()->remote_test_thread()) window().runs()->stop_project();
        const bool test_ended =
            QTest::qWaitFor([&] { return !window().runs()->remote_test_thread(); }, 60000);
        (void)wait_idle();
        std::string lab_error;
        try {
            if (device_) lab_->resume_sshd(device_->name);
        } catch (const std::exception& error) {
            lab_error = error.what();
        }
        keep_shown();
        boxes_.reset();
        window_->setAttribute(Qt::WA_DeleteOnClose, false);
        // Destroying a running thread would abort the program: such a window is left alone.
        if (test_ended) {
            window_.reset();
        } else {
            (void)window_.release();
        }
        rows_.clear();
        QVERIFY2(test_ended, "the device test did not end");
        QVERIFY2(lab_error.empty(), lab_error.c_str());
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
            << "Deploy"
            << "Open the project workspace before uploading the scenario to a device.";
        QTest::newRow("upload on the start page, Russian")
            << "upload"
            << "ru" << false << "10.0.0.1"
            << "Деплой"
            << "Откройте рабочую область проекта перед выгрузкой сценария на устройство.";
        QTest::newRow("upload without IP") << "upload"
                                           << "ru" << true << ""
                                           << "Деплой"
                                           << "У устройства не задан IP-адрес или запись "
                                              "недоступна.";
        QTest::newRow("upload on a row no longer there")
            << "upload"
            << "en" << true << "none"
            << "Deploy"
            << "The device has no IP address or the row is unavailable.";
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
        // The device test's boxes in the interface language.
        QTest::newRow("Test on the start page")
            << "test"
            << "en" << false << "10.0.0.1"
            << "Device test"
            << "Open the project workspace and select a device in the table on the right.";
        QTest::newRow("Test on the start page, Russian")
            << "test"
            << "ru" << false << "10.0.0.1"
            << "Тест устройства"
            << "Откройте рабочую область проекта и выберите устройство в таблице справа.";
        QTest::newRow("F11 without a row")
            << "f11"
            << "ru" << true << "none"
            << "Тест устройства"
            << "Выберите строку устройства во вкладке «Устройства» (один щелчок по имени/IP/MAC).";
        QTest::newRow("F11 without a row, English")
            << "f11"
            << "en" << true << "none"
            << "Device test"
            << "Select a device row on the Devices tab (single click on name/IP/MAC).";
        QTest::newRow("Test on a row without IP") << "test"
                                                  << "en" << true << "  "
                                                  << "Device test"
                                                  << "The device has no IP address or the row "
                                                     "is unavailable.";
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
        if (row_ip != "none") put_row(id, Row{"dev", row_ip, "aa:bb:cc:dd:ee:ff"});
        const bool no_row = row_ip == "none" && (request == "f12" || request == "f11");
        select(no_row ? std::nullopt : std::optional<QString>(id));
        if (request == "f12") QVERIFY(press(Qt::Key_F12));
        if (request == "f11") QVERIFY(press(Qt::Key_F11));
        if (request == "test") window().action_test->trigger();
        if (request == "upload") emit panel().device_deploy_requested(id);
        if (request == "reboot") emit panel().device_reboot_requested(id);
        if (request == "restart") emit panel().device_program_restart_requested(id);
        if (request == "stop") emit panel().device_program_stop_requested(id);
        if (request == "remove") ops()._on_device_deployed_project_remove_requested(id);
        if (request == "settings") emit panel().device_network_interfaces_requested(id);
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
            if (line.startsWith(QStringLiteral("Лог-файлы на устройстве: имя «"))) ++refused;
        QCOMPARE(refused, 2);
        // Nothing of a control character reaches the log line.
        for (const QString& line : log_lines()) QVERIFY(!line.contains(QChar(0)));
    }

    // A downloaded log goes where the user chose through a save file; a blank name proposes
    // "orvs.log"; a payload that is neither bytes nor a downloaded file writes an empty file.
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
        QVERIFY(log_lines().contains("Лог-файл сохранён: " + target.filePath("saved.log")));

        saver = answer_save("other.panels()->log");
        ops()._on_device_log_downloaded("app.log", QVariant(QStringLiteral("not bytes")));
        QCOMPARE(dialogs, 2);
        QCOMPARE(QFileInfo(proposed).fileName(), QStringLiteral("app.log"));
        QVERIFY(QFileInfo::exists(target.filePath("other.panels()->log")));
        QCOMPARE(QFileInfo(target.filePath("other.panels()->log")).size(), 0);

        // A download held in a file of its own is copied where chosen; its file goes once the
        // download was handled.
        QTemporaryDir downloads;
        const QString part = downloads.filePath("part");
        {
            QFile written(part);
            QVERIFY(written.open(QIODevice::WriteOnly));
            written.write("from the device\n");
        }
        {
            DownloadedLog log(part);
            saver = answer_save("copied.log");
            ops()._on_device_log_downloaded("c.log", QVariant::fromValue(log));
        }
        QFile copied(target.filePath("copied.log"));
        QVERIFY(copied.open(QIODevice::ReadOnly));
        QCOMPARE(copied.readAll(), QByteArray("from the device\n"));
        QVERIFY(!QFileInfo::exists(part));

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
            QVERIFY(boxes_->has("Сохранить лог-файл"));
            QVERIFY(QDir(target.filePath("locked")).isEmpty());
        }
    }

    // A read-back snapshot of the wrong type changes nothing.
    void wrong_snapshot_type_is_ignored() {
        put_row("r", Row{"dev", "10.0.0.9", "aa:bb:cc:dd:ee:ff", "root", "", 4});
        ops()._deployed_project_fetch_row_id = QStringLiteral("r");
        ops()._on_device_deployed_snapshot_fetched(QVariant(QStringLiteral("snapshot")));
        ops()._on_device_deployed_snapshot_fetched(QVariant(7));
        ops()._deployed_project_fetch_row_id.reset();
        QCOMPARE(deployed_count("r"), 4);
    }

    // F12: cancelling the confirmation starts nothing; an invalid project gives the validation
    // box titled "Deploy" with its Help button, which opens help; the upload button on the same
    // project ends in the worker's failure "Deploy to device" with the report.
    void f12_confirms_and_validates_but_the_upload_button_does_not() {
        window().panels()->apply_language("en");
        load(Project{});
        put_row("r", Row{"dev", "127.0.0.1", "aa:bb:cc:dd:ee:ff"});
        select(QStringLiteral("r"));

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
        QVERIFY(boxes_->seen[0].text.contains(QStringLiteral("The project has no blocks.")));
        QVERIFY(boxes_->seen[0].buttons.contains(QStringLiteral("Help")));
        QVERIFY(log_lines().contains(QStringLiteral("Deploy: 1 validation error(s)")));
        QTRY_VERIFY(window().help()->help_panel() && window().help()->help_panel()->isVisible());
        QVERIFY(!ops().any_running());

        // The row's upload button on the Devices tab.
        boxes_->answer = nullptr;
        window().right_panel->tab_widget()->setCurrentWidget(&panel());
        QTRY_VERIFY(panel().table()->isVisible());
        QVERIFY(panel().dot_at(0));
        auto* upload_button = qobject_cast<QToolButton*>(panel().table()->cellWidget(0, 4));
        QVERIFY(upload_button);
        QTRY_VERIFY(upload_button->isVisible());
        QTest::mouseClick(upload_button, Qt::LeftButton);
        QVERIFY(ops().deploy_running());
        QVERIFY(wait_idle(30000));
        QTRY_COMPARE(boxes_->seen.size(), size_t(2));
        QCOMPARE(boxes_->seen[1].title, QStringLiteral("Deploy to device"));
        QVERIFY(boxes_->seen[1].text.contains(QStringLiteral("The project has no blocks.")));
        QVERIFY(
            log_lines().contains(QStringLiteral("Deploy: preparing prog1.py in the background…")));
        QCOMPARE(deployed_count("r"), -1);
    }

    // A real deployment: its lines, "prog1.py" in the resource root, the block count recorded;
    // a second upload meanwhile is refused. The hidden Logs panel shows as it starts (once in the
    // window's life), the row is marked busy with each step in the status bar, and the result
    // stays there afterwards. Then the program's stop and restart as the device's systemd sees
    // them, each after its question (No stops), their results in the status bar too.
    void deployment_then_program_stop_and_restart() {
        if (!need_device()) QSKIP("no test device");
        window().panels()->apply_language("en");
        load(one_block_project());
        add_device_row("d");
        QFile::remove(resources_.filePath("prog1.py"));
        QVERIFY(!window().bottom_dock->isVisible());
        QStringList steps;
        QObject watch;
        connect(window().status, &QStatusBar::messageChanged, &watch, [&](const QString& text) {
            if (!text.isEmpty() && panel().device_busy_step("d") == text) steps << text;
        });

        emit panel().device_deploy_requested("d");
        QVERIFY(window().panel_action_logs->isChecked() && window().bottom_dock->isVisible());
        emit panel().device_deploy_requested("d");
        QCOMPARE(log_lines().count("Deploy: another upload is already in progress."), 1);
        QVERIFY(wait_idle());
        QVERIFY2(boxes_->seen.empty(), qPrintable(boxes_->titles().join(", ")));
        QCOMPARE(deployed_count("d"), 1);
        QCOMPARE(steps, QStringList({"Deploy: preparing prog1.py in the background…",
                                     "Preparing and validating project…", "Building prog1.py…",
                                     "Connection successful.", "Uploading the project…",
                                     "Upload completed successfully; the project service is "
                                     "running."}));
        QTRY_VERIFY(!panel().device_busy_step("d"));
        QCOMPARE(window().status->currentMessage(),
                 QStringLiteral("Upload completed successfully; the project service is running."));
        // Hidden by the user, the panel stays hidden for the next deployment.
        window().panel_action_logs->setChecked(false);
        emit panel().device_deploy_requested("d");
        QVERIFY(!window().bottom_dock->isVisible());
        QVERIFY(wait_idle());
        QFile copy(resources_.filePath("prog1.py"));
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QVERIFY(copy.readAll().contains("_ORVS_PROJECT_B64"));
        QCOMPARE(
            QString::fromStdString(device_shell("systemctl is-active orv_prog1.service")).trimmed(),
            QStringLiteral("active"));

        // No: nothing is sent.
        boxes_->answer = yes_for({});
        emit panel().device_program_stop_requested("d");
        QCOMPARE(boxes_->seen.size(), size_t(1));
        QCOMPARE(boxes_->seen[0].title, QStringLiteral("Stop program"));
        QCOMPARE(boxes_->seen[0].default_button, QMessageBox::No);
        QCOMPARE(boxes_->seen[0].text,
                 "Run «sudo systemctl stop orv_prog1.service» over SSH on " + device_ip() +
                     "?\nThe program will not run until the device reboots or you start the "
                     "service manually.");
        QVERIFY(!ops().any_running());

        boxes_->answer = yes_for({"Stop program", "Restart program"});
        emit panel().device_program_stop_requested("d");
        QVERIFY(log_lines().contains("Device program: SSH " + device_ip() +
                                     ":22, stop orv_prog1.service…"));
        QVERIFY(wait_idle());
        QVERIFY(wait_logged(
            "Stop program: «sudo systemctl stop orv_prog1.service» completed over SSH."));
        QVERIFY(boxes_->has("Stop program", "The command was sent."));
        QCOMPARE(window().status->currentMessage(),
                 "Stop program: «sudo systemctl stop orv_prog1.service» completed over SSH.");
        QCOMPARE(
            QString::fromStdString(device_shell("systemctl is-active orv_prog1.service")).trimmed(),
            QStringLiteral("inactive"));

        device_shell("systemctl start orv_prog1.service");
        const std::string pid_before = device_shell("systemctl show -p MainPID --value orv_prog1");
        emit panel().device_program_restart_requested("d");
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
        select(QStringLiteral("d"));
        emit panel().device_deploy_requested("d");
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
        QVERIFY(
            QTest::qWaitFor([&] { return window().right_panel->has_incoming_log("tick"); }, 30000));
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
                for (const RuntimeValue& value :
                     window().right_panel->incoming_log_values("echo-out"))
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
        QVERIFY2(QTest::qWaitFor([&] { return log_lines().count(connected) == 2; }, 60000),
                 qPrintable(log_lines().join('\n')));
        QVERIFY(press(Qt::Key_F11));
        QCOMPARE(log_lines().count(disconnecting), 2);
        QVERIFY(QTest::qWaitFor([&] { return log_lines().count(done) == 2; }, 30000));

        // Closing the window during a test stops it; the close waits at most 12 s for it.
        QVERIFY(press(Qt::Key_F11));
        QVERIFY2(QTest::qWaitFor([&] { return log_lines().count(connected) == 3; }, 60000),
                 qPrintable(log_lines().join('\n')));
        QVERIFY2(close_during_device_test(), "the close did not end the device test in time");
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
        panel().set_device_deployed_block_count("d", 1);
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
                boxes_->answer = yes_for({"Удаление лог-файла", "Удаление проекта с устройства"});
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
        emit panel().device_network_interfaces_requested("d");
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
        QVERIFY(boxes_->has("Удаление лог-файла", "Удалить лог-файл a.log на устройстве?"));
        QVERIFY(log_lines().contains("Удаление проекта: завершено."));
        QCOMPARE(deployed_count("d"), -1);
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
        add_device_row("b", QStringLiteral("second"));
        boxes_->answer = yes_for(
            {"Restart program", "Reboot device", "Remove project from device", "Stop program"});
        auto closer = close_settings_dialogs();
        lab_->pause_sshd(device_->name);

        // A program restart runs on row a.
        emit panel().device_program_restart_requested("a");
        QVERIFY(ops()._device_program_thread);
        const int asked = int(boxes_->seen.size());
        struct Case {
            const char* what;
            std::function<void()> request;
            const char* refusal;
        };
        const std::vector<Case> refused = {
            {"stop on b", [&] { emit panel().device_program_stop_requested("b"); },
             "Stop program: command is already running."},
            {"reboot on b", [&] { emit panel().device_reboot_requested("b"); },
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
        emit panel().device_network_interfaces_requested("b");
        QVERIFY(ops()._network_probe_thread);
        emit panel().device_network_interfaces_requested("a");
        QVERIFY(log_lines().contains(
            "Network: reading parameters from the device is already in progress."));
        // A deployment starts beside both (it fails on the empty project by itself).
        emit panel().device_deploy_requested("b");
        QVERIFY(ops().deploy_running());
        lab_->resume_sshd(device_->name);
        QVERIFY(wait_idle());
        QVERIFY(wait_logged("Restart program: orv_prog1.service stop/start completed over SSH.") ||
                logged_starting("Restart program (SSH): failed"));
        // The settings dialog of row b opened once both of its workers had ended.
        QTRY_COMPARE(closer->property("closed").toInt(), 1);
        QVERIFY(!ops().network_probe_ctx());
    }

    // The settings dialog opens once, when the probe and the read-back have both ended, in
    // either order; a failed probe leaves its readings empty; a second request while the first
    // read-back still runs opens with the recorded count and no device list. The device holds a
    // result back: the probe in its clock reading, the read-back on a pipe in place of the
    // script, until the test lets it go.
    void settings_dialog_waits_for_both_results_data() {
        QTest::addColumn<QString>("held");  // "probe" or "read-back"
        QTest::addColumn<bool>("probe_fails");
        QTest::addColumn<bool>("again");
        QTest::newRow("read-back first") << "probe" << false << false;
        QTest::newRow("probe first") << "read-back" << false << false;
        QTest::newRow("the probe fails") << "probe" << true << false;
        QTest::newRow("again during the read-back") << "read-back" << false << true;
    }
    void settings_dialog_waits_for_both_results() {
        QFETCH(QString, held);
        QFETCH(bool, probe_fails);
        QFETCH(bool, again);
        if (!need_device()) QSKIP("no test device");
        window().panels()->apply_language("en");
        load(one_block_project());
        add_device_row("d");
        if (device_shell("test -f /com/programms/prog1.py && echo there") != "there\n") {
            emit panel().device_deploy_requested("d");
            QVERIFY(wait_idle());
        }
        panel().set_device_deployed_block_count("d", 3);
        const std::string control = "/run/orvs-test-probe";
        const std::string script = "/com/programms/prog1.py";
        if (held == "probe") {
            device_shell("echo hold > " + control +
                         " && cat > /usr/local/sbin/hwclock <<'EOF'\n"
                         "#!/bin/sh\n"
                         "while [ \"$(cat " +
                         control +
                         ")\" = hold ]; do sleep 0.1; done\n"
                         "[ \"$(cat " +
                         control +
                         ")\" = fail ] && kill -9 \"$(cut -d' ' -f4 /proc/$PPID/stat)\"\n"
                         "exec /usr/local/bin/hwclock \"$@\"\n"
                         "EOF\n"
                         "chmod 755 /usr/local/sbin/hwclock");
        } else {
            device_shell("mv " + script + " " + script + ".held && mkfifo -m 644 " + script);
        }
        const auto release = [&] {
            if (held == "probe") {
                device_shell(std::string("echo ") + (probe_fails ? "fail" : "go") + " > " +
                             control);
            } else {
                device_shell("cat " + script + ".held > " + script + "; rm -f " + script +
                             " && mv " + script + ".held " + script);
            }
        };
        struct Seen {
            QString gateway, clock, rtc, project;
            // The instant the editor's clock stands for.
            std::optional<std::chrono::steady_clock::time_point> clock_taken_at;
        };
        std::vector<Seen> opened;
        auto closer = on_each_settings_dialog([&](DeviceNetworkSettingsDialog* dialog) {
            dialog->time_check()->setChecked(true);
            const std::optional<DeviceTimeApply> time = dialog->build_time_apply();
            opened.push_back({dialog->gateway_edit()->text(), dialog->device_clock_label()->text(),
                              dialog->rtc_label()->text(), dialog->project_label()->text(),
                              time ? time->when_taken_at : std::nullopt});
        });

        emit panel().device_network_interfaces_requested("d");
        // The other result arrives; the dialog waits for the held one.
        QVERIFY(QTest::qWaitFor(
            [&] {
                const auto& ctx = ops().network_probe_ctx();
                return ctx && (held == "probe" ? ctx->project_fetch_done : ctx->probe_done);
            },
            60000));
        const auto other_result_seen = std::chrono::steady_clock::now();
        // A dialog for the one result would be up, or posted, by now.
        QVERIFY(orvs_test::deliver_posted_events());
        QVERIFY(opened.empty());
        if (again) {
            // The probe is free again, the first read-back still runs.
            emit panel().device_network_interfaces_requested("d");
            QVERIFY(ops().network_probe_ctx() && ops().network_probe_ctx()->project_fetch_done);
            QTRY_COMPARE_WITH_TIMEOUT(opened.size(), size_t(1), 60000);
        }
        release();
        QVERIFY(wait_idle());
        QTRY_COMPARE_WITH_TIMEOUT(opened.size(), size_t(1), 60000);
        QVERIFY(orvs_test::deliver_posted_events());
        QCOMPARE(opened.size(), size_t(1));
        device_shell("rm -f /usr/local/sbin/hwclock " + control);
        const Seen& seen = opened.front();
        if (probe_fails) {
            QCOMPARE(seen.gateway, QString());
            QCOMPARE(seen.clock.right(1), QStringLiteral("—"));
            QCOMPARE(seen.rtc.right(1), QStringLiteral("—"));
        } else {
            QCOMPARE(seen.gateway, QStringLiteral("10.213.0.1"));
            QVERIFY2(!seen.clock.endsWith(QStringLiteral("—")), qPrintable(seen.clock));
            // The clock moves on from the probe's reading, not from the dialog's opening.
            QVERIFY(seen.clock_taken_at);
            if (held == "read-back" && !again) QVERIFY(*seen.clock_taken_at < other_result_seen);
        }
        if (again) {
            QVERIFY2(seen.project.contains("Project name unavailable") &&
                         seen.project.contains("comparison unavailable"),
                     qPrintable(seen.project));
        } else {
            QVERIFY2(seen.project.contains("bench"), qPrintable(seen.project));
        }
    }

    // A row added by hand has no MAC of its own: its settings show the device's MAC as the
    // probe read it, never the row's internal key; a row with a MAC keeps it.
    void a_hand_added_row_shows_the_devices_mac_in_its_settings() {
        if (!need_device()) QSKIP("no test device");
        window().panels()->apply_language("en");
        const QString password = QString::fromStdString(device_->password("root"));
        const QString by_hand = new_device_row_id();
        const QString known = new_device_row_id();
        put_row(by_hand, Row{"by hand", device_ip(), manual_mac_key(by_hand), "root", password});
        put_row(known, Row{"known", device_ip(), "02:00:00:00:00:aa", "root", password});
        QStringList shown;
        auto closer = on_each_settings_dialog(
            [&](DeviceNetworkSettingsDialog* dialog) { shown << dialog->mac_edit()->text(); });
        for (const QString& row : {by_hand, known}) {
            emit panel().device_network_interfaces_requested(row);
            QVERIFY(panel().device_busy_step(row));
            QTRY_COMPARE_WITH_TIMEOUT(int(shown.size()), row == by_hand ? 1 : 2, 60000);
            QVERIFY(wait_idle());
            QVERIFY(!panel().device_busy_step(row));
        }
        QCOMPARE(shown, QStringList(
                            {QString::fromStdString(device_->mac).toLower(), "02:00:00:00:00:aa"}));
    }

    // A deployment that fails after its script was made (the paused device lets no connection
    // through in time) keeps the script's copy and the row's recorded count, and shows its box.
    void a_failed_deployment_keeps_the_copy_and_the_count() {
        if (!need_device()) QSKIP("no test device");
        window().panels()->apply_language("en");
        load(one_block_project());
        add_device_row("d");
        panel().set_device_deployed_block_count("d", 5);
        QFile::remove(resources_.filePath("prog1.py"));
        lab_->pause_sshd(device_->name);
        emit panel().device_deploy_requested("d");
        QVERIFY(wait_idle());
        lab_->resume_sshd(device_->name);
        QTRY_VERIFY(boxes_->has("Deploy to device"));
        QCOMPARE(deployed_count("d"), 5);
        QFile copy(resources_.filePath("prog1.py"));
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QVERIFY(copy.readAll().contains("_ORVS_PROJECT_B64"));
    }

    // A device test held in its SSH phase by the paused device: Stop ends it, with its lines and
    // no box, and the controls come back; closing the window during such a test waits for it
    // within the close's bound and leaves no thread behind.
    void device_test_stops_in_its_ssh_phase() {
        if (!need_device()) QSKIP("no test device");
        window().panels()->apply_language("en");
        load(one_block_project());
        add_device_row("d");
        select(QStringLiteral("d"));
        lab_->pause_sshd(device_->name);
        QVERIFY(press(Qt::Key_F11));
        QVERIFY(
            log_lines().contains("Device test: checking " + device_ip() + " (SSH + TCP debug)…"));
        QVERIFY(window().runs()->remote_test_thread());
        window().action_stop->trigger();
        QVERIFY(log_lines().contains("Device test: disconnecting TCP…"));
        QVERIFY(wait_logged("Device test: session finished.", 30000));
        QVERIFY(!window().runs()->remote_test_thread());
        QVERIFY(window().action_test->isEnabled() && !window().action_stop->isEnabled());
        QVERIFY(orvs_test::deliver_posted_events());
        QVERIFY2(boxes_->seen.empty(), qPrintable(boxes_->titles().join(", ")));

        QVERIFY(press(Qt::Key_F11));
        QVERIFY(window().runs()->remote_test_thread());
        QVERIFY2(close_during_device_test(), "the close did not end the device test in time");
        lab_->resume_sshd(device_->name);
    }

    // A device test held after its connect (its fetch of prog1.py waits on the device, whose
    // sshd is then paused), in a window of its own process: closing the window stops the test
    // within the close's wait, and the process ends with status 0, no thread left running.
    void closing_the_window_during_a_held_fetch_ends_the_process_cleanly() {
        if (!need_device()) QSKIP("no test device");
        const std::string script = "/com/programms/prog1.py";
        device_shell("mkdir -p /com/programms && (test ! -e " + script + " || mv " + script + " " +
                     script + ".held) && mkfifo -m 644 " + script);
        QTemporaryDir folder;
        QProcess child;
        child.start(QStringLiteral(ORVS_DEVICE_TEST_CLOSE_CHILD), {folder.path()});
        QVERIFY(child.waitForStarted(10000));
        const Json request = {{"host", device_->address},
                              {"login", "root"},
                              {"password", device_->password("root")},
                              {"known_hosts_dir", known_hosts_.path().toStdString()}};
        child.write(QByteArray::fromStdString(request.dump() + "\n"));
        QByteArray out;
        QVERIFY(QTest::qWaitFor(
            [&] {
                out += child.readAllStandardOutput();
                return out.contains("started\n") || child.state() == QProcess::NotRunning;
            },
            30000));
        QVERIFY2(out.startsWith("started\n"), out.constData());
        // The fetch is on the device: its SFTP server waits on the script.
        QVERIFY(QTest::qWaitFor(
            [&] {
                return device_shell("pgrep -x sftp-server >/dev/null && echo held") == "held\n";
            },
            60000));
        lab_->pause_sshd(device_->name);
        QElapsedTimer closing;
        closing.start();
        child.write("close\n");
        const bool ended = child.waitForFinished(60000);
        const qint64 took = closing.elapsed();
        lab_->resume_sshd(device_->name);
        device_shell("pkill -x sftp-server; rm -f " + script + "; test ! -e " + script +
                     ".held || mv " + script + ".held " + script);
        out += child.readAllStandardOutput();
        const QByteArray err = child.readAllStandardError();
        QVERIFY2(ended, err.constData());
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QVERIFY2(child.exitCode() == 0, err.constData());
        QVERIFY2(!err.contains("QThread: Destroyed"), err.constData());
        QVERIFY2(took < 12000, qPrintable(QString::number(took)));
        QVERIFY2(out.contains("left 0\n"), out.constData());
    }

    // The busy rules inside an open settings dialog, as one table: each group holds an operation
    // on row a by the paused device, makes its requests in order (each started, refused with its
    // line, or ignored) and ends by resuming the device, or by waiting for the held connections to
    // time out where the operation must not reach it (a reboot, the network write). Rows a and b
    // are the same device: the limits hold for the window, not per row.
    void busy_rules_table_inside_the_settings_dialog() {
        if (!need_device()) QSKIP("no test device");
        window().panels()->apply_language("en");
        load(one_block_project());
        add_device_row("a");
        add_device_row("b", QStringLiteral("second"));
        device_shell(
            "systemctl stop orv_prog1.service; rm -rf /com/programms/logs; "
            "mkdir -p /com/programms/logs && printf 'abc' > /com/programms/logs/a.log "
            "&& printf 'defg' > /com/programms/logs/b.log");
        boxes_->answer = yes_for({"Reboot device", "Restart program", "Stop program",
                                  "Remove project from device", "Delete log file"});
        // Each download is saved under a name of its own.
        QTemporaryDir target;
        int saved = 0;
        auto saver = save_files_as(
            [&] { return target.filePath(QStringLiteral("got-%1.log").arg(++saved)); });

        enum Outcome { Started, Refused, Ignored };
        struct Step {
            const char* request;
            const char* row;
            Outcome outcome;
            const char* refusal = nullptr;
        };
        struct Group {
            const char* held;  // request on row a that holds its operation
            bool resume;       // false: the held connections time out
            std::vector<Step> steps;
        };
        const char* reboot_busy = "Reboot: command is already running.";
        const char* removal_busy = "Remove project: another SSH command is already running.";
        const std::vector<Group> groups = {
            {"list",  // the dialog's own list, held from its opening
             true,
             {{"delete", "", Started}, {"clear", "", Ignored}}},
            {"download",
             true,
             {{"reboot", "a", Refused, reboot_busy},
              {"stop", "b", Refused, "Stop program: command is already running."},
              {"removal", "b", Refused, removal_busy},
              {"delete", "", Ignored},
              {"clear", "", Ignored},
              {"deploy", "b", Started}}},
            {"reboot",
             false,
             {{"download", "", Started},
              {"restart", "b", Refused, "Restart program: command is already running."},
              {"removal", "a", Refused, removal_busy},
              {"reboot", "b", Refused, reboot_busy},
              {"deploy", "b", Started}}},
            {"deploy",
             true,
             {{"deploy", "b", Refused, "Deploy: another upload is already in progress."},
              {"removal", "b", Refused, removal_busy},
              {"restart", "b", Started},
              {"download", "", Started}}},
            {"removal",
             true,
             {{"removal", "b", Refused, removal_busy},
              {"stop", "a", Refused, "Stop program: command is already running."},
              {"reboot", "b", Refused, reboot_busy},
              {"deploy", "b", Started},
              {"download", "", Started}}},
        };

        QPointer<DeviceNetworkSettingsDialog> dialog;
        const auto running = [&](const QString& request) -> QThread* {
            if (request == "deploy") return ops()._deploy_thread;
            if (request == "settings") return ops()._network_probe_thread;
            if (request == "stop" || request == "restart") return ops()._device_program_thread;
            if (request == "reboot") return ops()._device_reboot_thread;
            if (request == "removal") return ops()._device_remove_project_thread;
            if (request == "list") return ops()._device_logs_list_thread;
            return ops()._device_log_op_thread;  // download, delete, clear
        };
        const auto make = [&](const QString& request, const QString& row) {
            if (request == "deploy") emit panel().device_deploy_requested(row);
            if (request == "settings") emit panel().device_network_interfaces_requested(row);
            if (request == "stop") emit panel().device_program_stop_requested(row);
            if (request == "restart") emit panel().device_program_restart_requested(row);
            if (request == "reboot") emit panel().device_reboot_requested(row);
            if (request == "removal") ops()._on_device_deployed_project_remove_requested(row);
            if (request == "download") emit dialog->log_download_requested("a.log");
            if (request == "delete") emit dialog->log_delete_requested("b.log");
            if (request == "clear") emit dialog->logs_clear_requested();
        };

        // The settings request; once its probe and read-back have both given their results, the
        // dialog is made, and the device pauses as it is, before the dialog starts its list: the
        // list then starts held.
        bool asked = false;
        bool paused = false;
        const ChildAdded pause_at_the_dialog(window_.get(), [&] {
            if (!asked || paused || ops().network_probe_ctx()) return;
            lab_->pause_sshd(device_->name);
            paused = true;
        });
        emit panel().device_network_interfaces_requested("a");
        QVERIFY(ops().network_probe_ctx());
        asked = true;

        QStringList problems;
        std::size_t group = 0;
        bool held = false;
        bool write_held = false;
        QElapsedTimer since;
        since.start();
        QTimer driver;
        driver.setInterval(50);
        connect(&driver, &QTimer::timeout, this, [&] {
            if (!dialog) dialog = ops().device_settings_dialog();
            if (!dialog || !dialog->isVisible() || QApplication::activeModalWidget() != dialog)
                return;
            if (since.elapsed() > 400000) {
                problems << "timed out in group " + QString::number(group);
                dialog->reject();
                return;
            }
            if (group == groups.size()) {
                // Last, the network write held: accepted with the device's own settings.
                if (ops().any_running()) return;
                lab_->pause_sshd(device_->name);
                dialog->static_radio()->setChecked(true);
                dialog->address_edit()->setText(device_ip());
                dialog->netmask_edit()->setText(QStringLiteral("255.255.255.0"));
                dialog->gateway_edit()->setText(QStringLiteral("10.213.0.1"));
                dialog->nameserver_edit()->setText(QStringLiteral("10.213.0.1"));
                write_held = true;
                dialog->write_button()->click();
                return;
            }
            const Group& g = groups[group];
            if (!held) {
                if (group == 0 && !paused) return;
                if (group > 0) {
                    if (ops().any_running()) return;
                    lab_->pause_sshd(device_->name);
                    make(g.held, "a");
                }
                held = true;
                if (!running(g.held)) problems << QString(g.held) + ": not held";
                for (const Step& step : g.steps) {
                    const QString what = QString(g.held) + " held, " + step.request + " on " +
                                         (*step.row ? step.row : "the dialog");
                    QThread* before = running(step.request);
                    const QStringList lines = log_lines();
                    const std::size_t asked = boxes_->seen.size();
                    make(step.request, step.row);
                    const QStringList after = log_lines();
                    if (step.outcome == Started && (before || !running(step.request)))
                        problems << what + ": not started";
                    if (step.outcome != Started && running(step.request) != before)
                        problems << what + ": started";
                    if (step.outcome == Refused &&
                        after.count(step.refusal) != lines.count(step.refusal) + 1)
                        problems << what + ": no refusal line";
                    if (step.outcome != Started && boxes_->seen.size() != asked)
                        problems << what + ": asked";
                    if (step.outcome == Ignored && after.size() != lines.size())
                        problems << what + ": logged " + after.mid(lines.size()).join(" | ");
                }
                if (g.resume) lab_->resume_sshd(device_->name);
                return;
            }
            if (ops().any_running()) return;
            if (!g.resume) lab_->resume_sshd(device_->name);
            // The deletion beside the held list refreshed it: a.log is left.
            if (group == 0 &&
                (dialog->logs_table()->rowCount() != 1 || !dialog->logs_table()->item(0, 0) ||
                 dialog->logs_table()->item(0, 0)->text() != "a.log"))
                problems << "the list after the deletion has " +
                                QString::number(dialog->logs_table()->rowCount()) + " rows (" +
                                dialog->logs_total_label()->text() + "); " +
                                log_lines().filter("Log").join(" | ");
            held = false;
            ++group;
        });
        driver.start();
        QTRY_VERIFY_WITH_TIMEOUT(write_held && (!dialog || !dialog->isVisible()), 420000);
        driver.stop();
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
        // The deletion beside the held list ran, and the list after it left a.log alone.
        QVERIFY(boxes_->has("Delete log file", "Delete log file b.log on the device?"));

        // The write runs, held; a settings request is refused, a deployment starts beside it.
        QVERIFY(ops()._iface_ssh_thread);
        const QString write_busy =
            "Network: writing /etc/network/interfaces is already in progress.";
        emit panel().device_network_interfaces_requested("b");
        QCOMPARE(log_lines().count(write_busy), 1);
        QVERIFY(!ops()._network_probe_thread);
        emit panel().device_deploy_requested("b");
        QVERIFY(ops().deploy_running());
        QVERIFY(wait_idle());
        lab_->resume_sshd(device_->name);
        // Nothing of the write reached the device: it still runs, as it was.
        QCOMPARE(device_shell("echo up"), "up\n");
        QCOMPARE(
            device_shell("cd /com/programms/logs && test -e a.log && test ! -e b.log && echo ok"),
            "ok\n");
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
        emit panel().device_program_restart_requested("d");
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
        // The first contact is logged as the question it is; the failure's lines come after No.
        const auto first_line = [&](const QString& part) {
            const QStringList lines = log_lines();
            for (qsizetype i = 0; i < lines.size(); ++i)
                if (lines[i].contains(part)) return i;
            return qsizetype(-1);
        };
        const QString fingerprint = QString::fromStdString(device_->fingerprint);
        const qsizetype asked =
            first_line("SSH: the device " + device_ip() + ":22 presents the key ssh-ed25519 " +
                       fingerprint + ", not in the known hosts yet; asking whether to trust it.");
        const qsizetype declined =
            first_line("SSH: the key of " + device_ip() + ":22 was not trusted");
        const QString unknown_line = QStringLiteral("the device's key is not known yet");
        const qsizetype failure = first_line(unknown_line);
        QVERIFY2(asked >= 0 && asked < declined && declined < failure,
                 qPrintable(log_lines().join('\n')));
        QCOMPARE(log_lines().filter(unknown_line).size(), 1);

        // A settings request: its probe and read-back meet the key; one question, Yes.
        boxes_->seen.clear();
        boxes_->answer = yes_for({"Device SSH host key"});
        emit panel().device_network_interfaces_requested("d");
        QTRY_VERIFY_WITH_TIMEOUT(boxes_->has("Device SSH host key"), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(closer->property("closed").toInt() == 1, 60000);
        QCOMPARE(questions, 2);
        QVERIFY(wait_idle());
        QVERIFY(known_hosts_text().contains(QString::fromStdString(device_->address)));
        QVERIFY(logged_starting("SSH: key of " + device_ip() + ":22 stored"));
        // Trusted: no failure line of the two workers that met the key.
        QCOMPARE(log_lines().filter(unknown_line).size(), 1);

        // A device test meets the key: one question; Yes stores it and the test starts again
        // (and ends on the device, which holds no project, with a text of its own).
        device_shell("systemctl stop orv_prog1.service; rm -f /com/programms/prog1.py");
        load(one_block_project());
        forget_keys();
        boxes_->seen.clear();
        select(QStringLiteral("d"));
        window().runs()->test_project();
        const QString checking = "Device test: checking " + device_ip() + " (SSH + TCP debug)…";
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return log_lines().count(checking) == 2 &&
                                log_lines().count("Device test: session finished.") == 2;
                     },
                     60000),
                 qPrintable(log_lines().join('\n')));
        QCOMPARE(questions, 3);
        QTRY_VERIFY(boxes_->has("Device test", "prog1.py not found on the device."));
        QVERIFY(known_hosts_text().contains(QString::fromStdString(device_->address)));
        QVERIFY(!boxes_->has("Device test", QString::fromStdString(device_->fingerprint)));

        // A changed key: refused with the worker's text, never asked.
        device_ = lab_->rekey(device_->name);
        boxes_->seen.clear();
        boxes_->answer = yes_for({"Restart program"});
        emit panel().device_program_restart_requested("d");
        QVERIFY(wait_idle());
        QTRY_VERIFY(logged_starting("Restart program (SSH): failed"));
        QCOMPARE(questions, 3);
        QVERIFY(!boxes_->has("Device SSH host key"));
    }

    // Accepted settings are written on the device, which then reboots: static ones write the
    // interfaces and resolver files and show the "Сеть" box naming both; DHCP writes no resolver
    // part. DHCP runs on a second device of the same root, which has no DHCP server to come back
    // with.
    void settings_write_reaches_the_device_data() {
        QTest::addColumn<bool>("dhcp");
        QTest::newRow("static") << false;
        QTest::newRow("DHCP") << true;
    }
    void settings_write_reaches_the_device() {
        QFETCH(bool, dhcp);
        if (!need_device()) QSKIP("no test device");
        window().panels()->apply_language("ru");
        LabDevice device = *device_;
        if (dhcp) {
            device = lab_->up("win2");
            std::ofstream(known_hosts_.filePath("known_hosts").toStdString(), std::ios::app)
                << device.known_hosts;
        }
        const QString ip = QString::fromStdString(device.address);
        put_row("d", Row{QStringLiteral("lab"), ip, QString::fromStdString(device.mac),
                         QStringLiteral("root"), QString::fromStdString(device.password("root"))});
        const auto shell = [&](const std::string& command) {
            return lab_->shell(device.name, command).out;
        };
        const std::string resolv_before = shell("cat /etc/resolv.conf");

        bool written = false;
        QTimer driver;
        driver.setInterval(50);
        connect(&driver, &QTimer::timeout, this, [&] {
            DeviceNetworkSettingsDialog* dialog = ops().device_settings_dialog();
            if (written || !dialog || !dialog->isVisible() ||
                QApplication::activeModalWidget() != dialog || ops()._device_logs_list_thread)
                return;
            dialog->iface_edit()->setText(QStringLiteral("eth0"));
            if (dhcp) {
                dialog->dhcp_radio()->setChecked(true);
            } else {
                dialog->static_radio()->setChecked(true);
                dialog->address_edit()->setText(ip);
                dialog->netmask_edit()->setText(QStringLiteral("255.255.255.0"));
                dialog->gateway_edit()->setText(QStringLiteral("10.213.0.1"));
                dialog->nameserver_edit()->setText(QStringLiteral("10.213.0.9"));
            }
            written = true;
            dialog->write_button()->click();
        });
        driver.start();
        emit panel().device_network_interfaces_requested("d");
        QTRY_VERIFY_WITH_TIMEOUT(written, 60000);
        QVERIFY(wait_idle());
        const QString box = dhcp ? "Файлы /etc/network/interfaces записаны;"
                                 : "Файлы /etc/network/interfaces и /etc/resolv.conf записаны;";
        QTRY_VERIFY2(boxes_->has("Сеть", box),
                     qPrintable(boxes_->seen.empty() ? QString() : boxes_->seen.back().text));
        const std::string interfaces = shell("cat /etc/network/interfaces");
        const std::string resolv = shell("cat /etc/resolv.conf");
        // The device reboots a few seconds after the write.
        QCOMPARE(lab_->wait_stopped(device.name, 90), 133);
        if (dhcp) {
            lab_->down(device.name);
            QVERIFY2(interfaces.find("iface eth0 inet dhcp") != std::string::npos,
                     interfaces.c_str());
            QCOMPARE(resolv, resolv_before);
        } else {
            device_ = lab_->boot(device.name);
            QVERIFY2(interfaces.find("iface eth0 inet static") != std::string::npos &&
                         interfaces.find("address " + device.address) != std::string::npos,
                     interfaces.c_str());
            QVERIFY2(resolv.find("nameserver 10.213.0.9") != std::string::npos, resolv.c_str());
        }
    }

    // An untouched clock is written as the device's reading moved on by the time since the
    // probe: the device answers a fixed time, its read-back holds the dialog back and the dialog
    // stays open a while. The time written differs from the reading by the time that passed on
    // the device between the probe's date and the write's: within its second, give or take how
    // long each date waited for its command to start; never by the seconds before the dialog.
    void untouched_clock_moves_on_from_the_devices_reading() {
        if (!need_device()) QSKIP("no test device");
        window().panels()->apply_language("en");
        add_device_row("d");
        // The probe's date reads a fixed time; each date is noted with the device's own clock.
        const std::string record = "/var/lib/orvs-clock-test.log";
        const std::string shim = R"SH(cat > /usr/local/sbin/date <<'EOF'
#!/bin/sh
if [ "$1" = '+%Y-%m-%d %H:%M:%S %Z' ]; then
    echo "read $(/usr/bin/date +%s.%N)" >> /var/lib/orvs-clock-test.log
    echo '2031-03-04 05:06:07 UTC'
    exit 0
fi
[ "$1" = -s ] && echo "set $(/usr/bin/date +%s.%N) $2" >> /var/lib/orvs-clock-test.log
exec /usr/local/bin/date "$@"
EOF
chmod 755 /usr/local/sbin/date)SH";
        const std::string script = "/com/programms/prog1.py";
        device_shell("rm -f " + record +
                     "; cp -P /etc/localtime /root/localtime.saved; cp /etc/timezone "
                     "/root/timezone.saved 2>/dev/null; mkdir -p /com/programms && (test ! -e " +
                     script + " || mv " + script + " " + script + ".held) && mkfifo -m 644 " +
                     script + " && " + shim);
        constexpr int held_ms = 5000, open_ms = 3000;
        bool written = false;
        QElapsedTimer open;
        QTimer driver;
        driver.setInterval(50);
        connect(&driver, &QTimer::timeout, this, [&] {
            DeviceNetworkSettingsDialog* dialog = ops().device_settings_dialog();
            if (written || !dialog || !dialog->isVisible() ||
                QApplication::activeModalWidget() != dialog)
                return;
            if (!open.isValid()) {
                open.start();
                dialog->iface_edit()->setText(QStringLiteral("eth0"));
                dialog->static_radio()->setChecked(true);
                dialog->address_edit()->setText(device_ip());
                dialog->netmask_edit()->setText(QStringLiteral("255.255.255.0"));
                dialog->gateway_edit()->setText(QStringLiteral("10.213.0.1"));
                dialog->nameserver_edit()->setText(QStringLiteral("10.213.0.1"));
                dialog->time_check()->setChecked(true);
            }
            if (open.elapsed() < open_ms || ops()._device_logs_list_thread) return;
            written = true;
            dialog->write_button()->click();
        });
        driver.start();
        emit panel().device_network_interfaces_requested("d");
        QVERIFY(QTest::qWaitFor(
            [&] { return ops().network_probe_ctx() && ops().network_probe_ctx()->probe_done; },
            60000));
        // The read-back stays on the pipe for a while after the probe.
        QTest::qWait(held_ms);
        device_shell("timeout 20 sh -c 'cat " + script + ".held 2>/dev/null > " + script +
                     "'; rm -f " + script + "; test ! -e " + script + ".held || mv " + script +
                     ".held " + script);
        QTRY_VERIFY_WITH_TIMEOUT(written, 60000);
        QVERIFY(wait_idle());
        QTRY_VERIFY2(boxes_->has("Network", " have been written; the device is rebooting"),
                     qPrintable(boxes_->seen.empty() ? QString() : boxes_->seen.back().text));
        // The write reboots the device.
        QCOMPARE(lab_->wait_stopped(device_->name, 90), 133);
        device_ = lab_->boot(device_->name);
        const std::string seen = device_shell("cat " + record);
        device_shell("rm -f /usr/local/sbin/date " + record +
                     "; cp -P /root/localtime.saved /etc/localtime; test ! -e "
                     "/root/timezone.saved || cp /root/timezone.saved /etc/timezone");
        double read_at = -1, set_at = -1;
        QString set_to;
        for (const QString& line : QString::fromStdString(seen).split('\n', Qt::SkipEmptyParts)) {
            const QStringList words = line.split(' ');
            QVERIFY2(words.size() >= 2, qPrintable(line));
            if (words[0] == "read" && read_at < 0) {
                read_at = words[1].toDouble();
            } else if (words[0] == "set") {
                QVERIFY2(set_at < 0, seen.c_str());
                set_at = words[1].toDouble();
                set_to = words.mid(2).join(' ');
            }
        }
        QVERIFY2(read_at > 0 && set_at > 0, seen.c_str());
        const QDateTime reading(QDate(2031, 3, 4), QTime(5, 6, 7), Qt::UTC);
        QDateTime set = QDateTime::fromString(set_to, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        set.setTimeSpec(Qt::UTC);
        QVERIFY2(set.isValid(), qPrintable(set_to));
        const double moved = reading.secsTo(set);
        const double passed = set_at - read_at;
        qInfo("clock moved on %.0f s, %.3f s passed on the device", moved, passed);
        QVERIFY2(passed >= (held_ms + open_ms) / 1000.0, seen.c_str());
        QVERIFY2(moved > passed - 2.0 && moved < passed + 2.0,
                 qPrintable(QStringLiteral("moved %1 s, %2 s passed").arg(moved).arg(passed)));
    }

    // A reboot after its question: its lines and box; the device goes down, then boots again.
    void reboot_takes_the_device_down() {
        if (!need_device()) QSKIP("no test device");
        window().panels()->apply_language("en");
        add_device_row("d");
        trust_device();
        boxes_->answer = yes_for({"Reboot device"});
        emit panel().device_reboot_requested("d");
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
