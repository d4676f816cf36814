// Local runs of the shown window on the real engine: Play, the log lines and the running block,
// Stop and F10, the clean-up, closing during a run, the event drain, the node time limit, the
// runtime state file and the connection-status colours against a real TCP peer; and the order in
// which a device test's reports reach the log.

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QDockWidget>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QSettings>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "canvas/canvas_scene.hpp"
#include "canvas/canvas_view.hpp"
#include "canvas/node_item.hpp"
#include "canvas/project_state.hpp"
#include "canvas/run_marks.hpp"
#include "core/app_state.hpp"
#include "core/runtime_events.hpp"
#include "core/runtime_worker.hpp"
#include "io/remote_player_test.hpp"
#include "library_fixtures.hpp"
#include "models/qt_text.hpp"
#include "qt_test_support.hpp"
#include "ui/bottom_log.hpp"
#include "ui/main_window.hpp"
#include "ui/window/documents_controller.hpp"
#include "ui/window/panels_controller.hpp"
#include "ui/window/run_controller.hpp"
#include "ui/window_texts.hpp"

using namespace orvs;
using K = RuntimeUiEventKind;
using orvs_test::answer_next_modal;

namespace {

using orvs::testing_support::wire;

Node logic(const std::string& id, std::vector<std::string> inputs, std::vector<std::string> outputs,
           const std::string& code, double x = 0) {
    Node node;
    node.id = id;
    node.title = id;
    node.block_type = "logic";
    node.x = x;
    node.inputs = std::move(inputs);
    node.outputs = std::move(outputs);
    node.code = code;
    return node;
}

Node tcp_client(const std::string& id, quint16 port, double x = 0) {
    Node node;
    node.id = id;
    node.title = id;
    node.block_type = "connection";
    node.x = x;
    node.params =
        Json{{"connection_type", "tcp"}, {"address", "127.0.0.1"}, {"port", std::to_string(port)},
             {"interval", "0.2"},        {"keepalive", "5"},       {"read_timeout", "5"},
             {"idle_timeout", "0"}};
    node.inputs = {"tx", "connect"};
    node.outputs = {"rx", "status"};
    return node;
}

Project project_of(std::vector<Node> nodes, std::vector<Link> links = {}) {
    Project project;
    project.nodes = std::move(nodes);
    project.links = std::move(links);
    project.meta["sheet_names"] = std::vector<std::string>{"List_1"};
    project.meta["sheet_name"] = "List_1";
    return project;
}

RuntimeUiEvent log_event(const QString& text, const char* category = "status") {
    return RuntimeUiEvent(K::LOG,
                          {RuntimeValue::text(to_std_string(text)), RuntimeValue::text(category)});
}

// A port nothing listens on.
quint16 closed_port() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

// A plain TCP peer on 127.0.0.1 that accepts and holds connections until stopped.
class Peer : public QObject {
public:
    Peer() {
        server_.listen(QHostAddress::LocalHost);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) sockets_.push_back(socket);
        });
    }
    quint16 port() const { return server_.serverPort(); }
    void stop() {
        server_.close();
        for (QTcpSocket* socket : sockets_) socket->abort();
    }

private:
    QTcpServer server_;
    std::vector<QPointer<QTcpSocket>> sockets_;
};

// A thread busy in run() for a while: quit() cannot end it early.
class SleepingThread : public QThread {
public:
    explicit SleepingThread(int ms, QObject* parent) : QThread(parent), ms_(ms) {}

protected:
    void run() override { msleep(ms_); }

private:
    int ms_;
};

// A device test's thread that plays a script of its worker's reports in place of a device.
class ScriptedReportThread : public QThread {
public:
    ScriptedReportThread(std::function<void()> script, QObject* parent)
        : QThread(parent), script_(std::move(script)) {}

protected:
    void run() override { script_(); }

private:
    std::function<void()> script_;
};

// Every message box shown while it lives, by its Show event; with `close_them` each is closed
// as soon as it shows.
class MessageBoxes : public QObject {
public:
    explicit MessageBoxes(bool close_them = false) : close_them_(close_them) {
        qApp->installEventFilter(this);
    }
    ~MessageBoxes() override { qApp->removeEventFilter(this); }
    QStringList titles;
    QStringList texts;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* box = qobject_cast<QMessageBox*>(watched);
        if (box && event->type() == QEvent::Show) {
            titles << box->windowTitle();
            texts << box->text();
            if (close_them_) QTimer::singleShot(0, box, [box] { box->reject(); });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool close_them_;
};

}  // namespace

class MainWindowRunTest : public QObject {
    Q_OBJECT

    std::unique_ptr<orvs_test::IsolatedUserFolders> folders_;
    std::unique_ptr<MainWindow> window_;

    MainWindow& window() { return *window_; }
    CanvasScene& scene() { return *window_->scene; }
    ProjectState& state() { return *window_->documents()->project_state(); }

    void load(Project project, const std::optional<QString>& path = std::nullopt) {
        state().set_project(std::move(project), path);
        scene().reload();
        state().set_dirty(false);
        window().bottom_log->log_output->clear();
    }

    QStringList log_lines() {
        QStringList lines;
        for (const QString& line :
             window().bottom_log->log_output->toPlainText().split('\n', Qt::SkipEmptyParts)) {
            // "[hh:mm:ss] " goes before every line.
            lines << (line.startsWith('[') ? line.mid(line.indexOf(QStringLiteral("] ")) + 2)
                                           : line);
        }
        return lines;
    }
    int count_logged(const QString& line) { return log_lines().count(line); }
    bool wait_logged(const QString& line, int ms = 20000) {
        return QTest::qWaitFor([&] { return log_lines().contains(line); }, ms);
    }
    bool wait_run_cleaned_up(int ms = 20000) {
        return QTest::qWaitFor([&] { return window().runs()->runtime_thread() == nullptr; }, ms);
    }
    QString status_text() { return window().status->currentMessage(); }

    void play() { window().action_run->trigger(); }
    void press_f10() { QTest::keyClick(window_.get(), Qt::Key_F10); }

    bool controls_idle() {
        return window().action_run->isEnabled() && !window().action_stop->isEnabled();
    }

private slots:
    void initTestCase() {
        folders_ = std::make_unique<orvs_test::IsolatedUserFolders>();
        clear_missed_window_text_keys();
    }
    void cleanupTestCase() { QCOMPARE(missed_window_text_keys(), std::vector<std::string>{}); }

    void init() {
        QSettings settings(QStringLiteral("ORVS"), QStringLiteral("Desktop"));
        settings.clear();
        settings.setValue(QStringLiteral("debug_keep_alive_on_finish"), false);
        settings.sync();
        window_ = std::make_unique<MainWindow>();
        window_->resize(1200, 800);
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
        window_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window_.get()));
        window_->app_state->set_screen(Screen::WORKSPACE);
        window_->stack->setCurrentWidget(window_->canvas);
        window_->bottom_log->log_output->clear();
    }

    void cleanup() {
        if (window_->runs()->runtime_worker()) window_->runs()->runtime_worker()->request_stop();
        (void)QTest::qWaitFor([&] { return !window_->runs()->_runtime_sessions_running(); }, 15000);
        QCoreApplication::processEvents();
        window_->setAttribute(Qt::WA_DeleteOnClose, false);
        window_.reset();
    }

    // A chain of two timed blocks: its lines, the highlight moving along and cleared at the
    // end, "finished" for 4 s, Play refused until the clean-up, the controls back after it.
    void valid_run_shows_lines_and_highlight_then_cleans_up() {
        load(project_of({logic("a", {}, {"out_1"},
                               "await wait(0.4)\nctx.log('a done')\nctx.outputs['out_1'] = 1"),
                         logic("b", {"in_1"}, {}, "await wait(0.4)\nctx.log('b done')")},
                        {wire("l1", "a", "b")}));
        QVERIFY(controls_idle());

        // Run again at the moment the run has finished but is not yet cleaned up.
        QElapsedTimer done_shown;
        qint64 done_lasted_ms = -1;
        bool cleaned_up_at_finish = true;
        QObject watch;
        connect(window().status, &QStatusBar::messageChanged, &watch, [&](const QString& text) {
            if (text == QStringLiteral("Выполнение завершено")) {
                done_shown.start();
                cleaned_up_at_finish = window().runs()->runtime_thread() == nullptr;
                window().runs()->run_project();
            } else if (done_shown.isValid() && done_lasted_ms < 0) {
                done_lasted_ms = done_shown.elapsed();
            }
        });

        QVERIFY(!window().bottom_dock->isVisible());
        play();
        QVERIFY(!window().action_run->isEnabled());
        QVERIFY(window().action_stop->isEnabled());
        QCOMPARE(log_lines().value(0), QStringLiteral("Подготовка графа…"));
        // Its lines go to the Logs panel, which shows as the first run starts.
        QVERIFY(window().panel_action_logs->isChecked() && window().bottom_dock->isVisible());
        window().runs()->run_project();
        QCOMPARE(count_logged(QStringLiteral("Выполнение уже запущено")), 1);

        std::vector<std::optional<std::string>> marks;
        QVERIFY(QTest::qWaitFor(
            [&] {
                const auto& now = window().run_marks->runtime_active_node();
                if (marks.empty() || marks.back() != now) marks.push_back(now);
                return done_shown.isValid();
            },
            20000));
        QVERIFY(wait_run_cleaned_up());
        QVERIFY(!cleaned_up_at_finish);
        QCOMPARE(count_logged(QStringLiteral("Выполнение уже запущено")), 2);
        QVERIFY(controls_idle());
        QVERIFY(!window().run_marks->runtime_active_node());

        // Each block was marked in turn, and the mark went once the last one finished.
        QString seen;
        for (const auto& mark : marks) seen += mark ? to_qstring(*mark) : QStringLiteral("-");
        QVERIFY2(seen.endsWith('-'), qPrintable(seen));
        QCOMPARE(seen.remove('-'), QStringLiteral("ab"));

        const QStringList lines = log_lines();
        const qsizetype a = lines.indexOf(QStringLiteral("[a] a done"));
        const qsizetype b = lines.indexOf(QStringLiteral("[b] b done"));
        QVERIFY2(a > 0 && a < b, qPrintable(lines.join('\n')));

        QVERIFY(QTest::qWaitFor([&] { return done_lasted_ms >= 0; }, 8000));
        // A coarse 4 s timer may fire up to 5% early and a loaded machine delivers it late.
        QVERIFY2(done_lasted_ms >= 3500 && done_lasted_ms <= 8000,
                 qPrintable(QString::number(done_lasted_ms)));

        // Hidden again by the user, the panel stays hidden: it shows once in the window's life.
        QVERIFY(wait_run_cleaned_up());
        window().panel_action_logs->setChecked(false);
        play();
        QVERIFY(!window().bottom_dock->isVisible());
        QVERIFY(wait_run_cleaned_up());
    }

    // Stop while a block waits 30 s, by the Stop action and by F10, and on a block stuck in
    // a loop that never awaits: the stopped line and status, then the controls back. A wait
    // ends before the engine process is sent SIGTERM, the loop before it is sent SIGKILL.
    void stop_ends_the_run_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("by_f10");
        QTest::addColumn<QString>("never");  // the stop step the run must not need
        const QString sigterm =
            QStringLiteral("Стоп: процесс движка не завершился за 2 с — SIGTERM.");
        const QString sigkill =
            QStringLiteral("Стоп: процесс движка не завершился за 3 с — SIGKILL.");
        QTest::newRow("wait, Stop") << "await wait(30)" << false << sigterm;
        QTest::newRow("wait, F10") << "await wait(30)" << true << sigterm;
        QTest::newRow("stuck loop, Stop") << "n = 0\nwhile True:\n    n += 1" << false << sigkill;
    }
    void stop_ends_the_run() {
        QFETCH(QString, code);
        QFETCH(bool, by_f10);
        QFETCH(QString, never);
        // The line tells that the block's code runs.
        load(project_of({logic("w", {}, {"out_1"}, "ctx.log('entered')\n" + to_std_string(code))}));
        if (by_f10)
            press_f10();
        else
            play();
        QVERIFY(window().runs()->runtime_thread() != nullptr);
        QVERIFY(QTest::qWaitFor([&] { return window().run_marks->runtime_active_node() == "w"; },
                                20000));
        QVERIFY(QTest::qWaitFor(
            [&] { return log_lines().join('\n').contains(QStringLiteral("entered")); }, 20000));

        if (by_f10)
            press_f10();
        else
            window().action_stop->trigger();
        QCOMPARE(status_text(), QStringLiteral("Остановка выполнения..."));
        QVERIFY(wait_logged(QStringLiteral("Выполнение остановлено пользователем"), 20000));
        QCOMPARE(status_text(), QStringLiteral("Выполнение остановлено"));
        QVERIFY2(!log_lines().contains(never), qPrintable(log_lines().join('\n')));
        QVERIFY(wait_run_cleaned_up());
        QVERIFY(controls_idle());
        QVERIFY(!window().run_marks->runtime_active_node());
        QCOMPARE(count_logged(QStringLiteral("Выполнение остановлено пользователем")), 1);

        // With no run, Stop says so.
        window().runs()->stop_project();
        QVERIFY(log_lines().endsWith(QStringLiteral("Выполнение не запущено")));
    }

    // F10 starts a run kept alive after its graph, the status says so, and F10 stops it; the
    // Run menu's entry writes its preference.
    void f10_toggles_a_run_kept_alive() {
        window().menu_debug_keep_alive->setChecked(false);
        QVERIFY(window().menu_debug_keep_alive->isEnabled());
        window().menu_debug_keep_alive->trigger();
        QCOMPARE(window().settings->value(QStringLiteral("debug_keep_alive_on_finish")).toBool(),
                 true);
        load(project_of({logic("a", {}, {}, "ctx.log('ran')")}));
        press_f10();
        QVERIFY(QTest::qWaitFor(
            [&] {
                return status_text() == QStringLiteral("Граф отработал — отладка активна (Стоп)");
            },
            20000));
        QVERIFY(log_lines().contains(QStringLiteral("[a] ran")));
        QVERIFY(window().runs()->runtime_thread()->isRunning());
        press_f10();
        QVERIFY(wait_logged(QStringLiteral("Выполнение остановлено пользователем"), 5000));
        QVERIFY(wait_run_cleaned_up());
        QVERIFY(controls_idle());
    }

    // A project that fails validation: its lines and one critical box with the report.
    void invalid_project_gives_its_lines_and_one_box() {
        Project project = project_of({logic("a", {}, {"out_1"}, "")}, {wire("l1", "a", "ghost")});
        load(std::move(project));
        MessageBoxes boxes;
        const auto answer = answer_next_modal(QMessageBox::Ok, 20000);
        play();
        QVERIFY(QTest::qWaitFor([&] { return answer->answered; }, 20000));
        QVERIFY(wait_run_cleaned_up());
        QVERIFY(orvs_test::deliver_posted_events());
        QCOMPARE(boxes.titles.size(), 1);
        QCOMPARE(answer->class_name, QStringLiteral("QMessageBox"));
        QCOMPARE(answer->window_title, QStringLiteral("Ошибка выполнения"));
        QVERIFY(!answer->text.isEmpty());

        const QString shown = window().bottom_log->log_output->toPlainText();
        QVERIFY(shown.contains(QStringLiteral("Ошибка выполнения: ") +
                               answer->text.section('\n', 0, 0)));
        bool counted = false;
        for (const QString& line : log_lines())
            counted = counted || line.startsWith(QStringLiteral("Валидация: ошибок "));
        QVERIFY2(counted, qPrintable(shown));
        QVERIFY(controls_idle());
    }

    // Play on a project that fails its validation shows the report in the interface language in
    // the box of a failed validation, with Help beside OK; leaving it with Help asks for help.
    void invalid_project_box_offers_help_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("report");
        QTest::addColumn<QString>("help");
        QTest::newRow("ru") << "ru"
                            << "Ошибка выполнения"
                            << "Ошибки:\n- Проект не содержит блоков."
                            << "Справка";
        QTest::newRow("en") << "en"
                            << "Runtime error"
                            << "Errors:\n- The project has no blocks."
                            << "Help";
    }
    void invalid_project_box_offers_help() {
        QFETCH(QString, language);
        QFETCH(QString, title);
        QFETCH(QString, report);
        QFETCH(QString, help);
        window().panels()->apply_language(language);
        load(project_of({}));
        QSignalSpy help_requests(window().runs(), &RunController::help_requested);
        bool has_ok = false;
        const auto answer = answer_next_modal(
            [&](QWidget* modal) -> QAbstractButton* {
                auto* box = qobject_cast<QMessageBox*>(modal);
                if (!box) return nullptr;
                has_ok = box->button(QMessageBox::Ok) != nullptr;
                for (QAbstractButton* button : box->buttons())
                    if (box->buttonRole(button) == QMessageBox::HelpRole) return button;
                return nullptr;
            },
            20000);
        play();
        QVERIFY(QTest::qWaitFor([&] { return answer->answered; }, 20000));
        QCOMPARE(answer->window_title, title);
        QCOMPARE(answer->text, report);
        QCOMPARE(answer->button_text, help);
        QVERIFY(has_ok);
        QTRY_COMPARE(help_requests.count(), 1);
        QVERIFY(wait_run_cleaned_up());
    }

    // An ERROR that arrives once Stop was pressed is logged without a box.
    void error_after_stop_is_logged_without_a_box() {
        load(project_of({logic("w", {}, {}, "await wait(30)")}));
        play();
        QVERIFY(QTest::qWaitFor([&] { return window().run_marks->runtime_active_node() == "w"; },
                                20000));
        MessageBoxes boxes(true);
        window().action_stop->trigger();
        window().runs()->runtime_ui_queue()->put(
            RuntimeUiEvent(K::ERROR, {RuntimeValue::text("late failure")}));
        QVERIFY(wait_logged(QStringLiteral("Ошибка выполнения: late failure"), 5000));
        QVERIFY(wait_run_cleaned_up());
        QCOMPARE(boxes.titles, QStringList());
        QVERIFY(controls_idle());
    }

    // Closing during a run asks for the stop; the run's end still ends its thread, and the
    // close does not wait for the whole 30 s.
    void closing_during_a_run_stops_it() {
        load(project_of({logic("w", {}, {}, "await wait(30)")}));
        play();
        QVERIFY(QTest::qWaitFor([&] { return window().run_marks->runtime_active_node() == "w"; },
                                20000));
        QPointer<QThread> thread = window().runs()->runtime_thread();
        const int lines_before = static_cast<int>(log_lines().size());

        QElapsedTimer clock;
        clock.start();
        QVERIFY(window().close());
        const qint64 elapsed = clock.elapsed();
        QVERIFY2(elapsed < 12000, qPrintable(QString::number(elapsed)));
        QVERIFY(window().runs()->runtime_worker() == nullptr ||
                window().runs()->runtime_worker()->stop_requested());
        QVERIFY(!thread || thread->isFinished());
        QVERIFY(
            QTest::qWaitFor([&] { return window().runs()->runtime_thread() == nullptr; }, 2000));
        // Nothing more reached the panel: lines go to the diagnostics log while closing.
        QCOMPARE(static_cast<int>(log_lines().size()), lines_before);
    }

    // 1,200 events take three ticks of 500, 500 and 200, in order.
    void drain_takes_at_most_500_a_tick() {
        for (int i = 0; i < 1200; ++i)
            window().runs()->runtime_ui_queue()->put(log_event(QStringLiteral("line %1").arg(i)));
        const std::size_t left[] = {700, 200, 0};
        const int shown[] = {500, 1000, 1200};
        for (int tick = 0; tick < 3; ++tick) {
            window().runs()->_process_runtime_ui_queue();
            QCOMPARE(window().runs()->runtime_ui_queue()->size(), left[tick]);
            const QStringList lines = log_lines();
            QCOMPARE(static_cast<int>(lines.size()), shown[tick]);
            QCOMPARE(lines.last(), QStringLiteral("line %1").arg(shown[tick] - 1));
        }
    }

    // Events with too few arguments are skipped, a category outside the list is "system",
    // and any block's end clears the running mark.
    void drain_skips_short_events_and_maps_categories() {
        window().settings->setValue(BottomLogPanel::filter_setting_key(LogCategory::SYSTEM), false);
        Project project = project_of({logic("a", {}, {}, ""), logic("b", {}, {}, "", 300)});
        load(std::move(project));
        const std::vector<RuntimeUiEvent> events = {
            RuntimeUiEvent(K::LOG, {RuntimeValue::text("no category")}),
            RuntimeUiEvent(K::NODE_STARTED),
            RuntimeUiEvent(K::NODE_FINISHED),
            RuntimeUiEvent(K::LINK_WIRE, {RuntimeValue::text("l1")}),
            RuntimeUiEvent(K::PORT_OUTPUT, {RuntimeValue::text("a"), RuntimeValue::text("status")}),
            RuntimeUiEvent(K::ERROR),
            log_event(QStringLiteral("odd category"), "weird"),
            RuntimeUiEvent(K::LOG,
                           {RuntimeValue::text("number category"), RuntimeValue::from_int(3)}),
            log_event(QStringLiteral("block line"), "block_code"),
            RuntimeUiEvent(K::NODE_STARTED, {RuntimeValue::text("a")}),
            RuntimeUiEvent(K::NODE_STARTED, {RuntimeValue::text("b")}),
        };
        for (const RuntimeUiEvent& event : events) window().runs()->runtime_ui_queue()->put(event);
        window().runs()->_process_runtime_ui_queue();
        QCOMPARE(log_lines(), QStringList{QStringLiteral("block line")});
        QVERIFY(!window().runs()->runtime_shutting_down());
        QCOMPARE(window().run_marks->runtime_active_node(), std::optional<std::string>("b"));

        window().runs()->runtime_ui_queue()->put(
            RuntimeUiEvent(K::NODE_FINISHED, {RuntimeValue::text("a")}));
        window().runs()->_process_runtime_ui_queue();
        QVERIFY(!window().run_marks->runtime_active_node());
    }

    // While the window closes a tick applies nothing, and a terminal event quits the thread.
    void closing_drain_applies_nothing_and_quits_the_thread() {
        load(project_of({logic("a", {}, {}, "")}));
        QThread thread;
        thread.start();
        window().runs()->_adopt_runtime(&thread);
        const QString status_before = status_text();
        window().panels()->_application_closing = true;
        for (const RuntimeUiEvent& event :
             {log_event(QStringLiteral("hidden")),
              RuntimeUiEvent(K::NODE_STARTED, {RuntimeValue::text("a")}),
              RuntimeUiEvent(K::DEBUG_KEEPALIVE), RuntimeUiEvent(K::FINISHED),
              RuntimeUiEvent(K::ERROR, {RuntimeValue::text("x")})})
            window().runs()->runtime_ui_queue()->put(event);
        window().runs()->_process_runtime_ui_queue();
        QVERIFY(thread.wait(20000));
        QCOMPARE(window().runs()->runtime_ui_queue()->size(), std::size_t(0));
        QVERIFY(!window().run_marks->runtime_active_node());
        QCOMPARE(status_text(), status_before);
        QVERIFY(!window().runs()->runtime_shutting_down());
        window().panels()->_application_closing = false;
        window().runs()->_adopt_runtime(nullptr);
        QVERIFY(log_lines().isEmpty());
    }

    // The ERROR box opens after its tick has handled its events; while it is open no tick and
    // no clean-up runs under it, and later events keep their order.
    void error_box_does_not_let_the_drain_run_inside_it_data() {
        QTest::addColumn<bool>("thread_ends_during_box");
        QTest::newRow("thread still running") << false;
        QTest::newRow("thread ends while the box is open") << true;
    }
    void error_box_does_not_let_the_drain_run_inside_it() {
        QFETCH(bool, thread_ends_during_box);
        // A thread that ends at once when asked to quit, or one busy for longer than the box.
        QThread* thread =
            thread_ends_during_box ? new QThread(&window()) : new SleepingThread(1500, &window());
        connect(thread, &QThread::finished, window().runs(),
                &RunController::_on_runtime_thread_finished, Qt::QueuedConnection);
        thread->start();
        window().runs()->_adopt_runtime(thread);
        window()._set_runtime_controls(true);
        auto& queue = *window().runs()->runtime_ui_queue();
        // The keep-alive status still counts after the ERROR; STOPPED comes while the box is up.
        queue.put(RuntimeUiEvent(K::ERROR, {RuntimeValue::text("boom")}));
        queue.put(RuntimeUiEvent(K::DEBUG_KEEPALIVE));
        const QString keepalive = QStringLiteral("Граф отработал — отладка активна (Стоп)");
        const QString error_line = QStringLiteral("Ошибка выполнения: boom");
        const QString stopped_line = QStringLiteral("Выполнение остановлено пользователем");

        MessageBoxes boxes;
        QStringList lines_during_box;
        QString status_during_box;
        bool run_kept_during_box = false;
        QElapsedTimer box_open;
        QTimer probe;
        connect(&probe, &QTimer::timeout, this, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            if (!box_open.isValid()) {
                box_open.start();
                status_during_box = status_text();
                queue.put(RuntimeUiEvent(K::STOPPED));
                return;
            }
            if (box_open.elapsed() < 300) return;
            lines_during_box = log_lines();
            run_kept_during_box = window().runs()->runtime_thread() == thread;
            probe.stop();
            QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
        });
        probe.start(10);
        window().runs()->runtime_ui_timer()->start();

        QVERIFY(QTest::qWaitFor([&] { return !lines_during_box.isEmpty(); }, 10000));
        QCOMPARE(status_during_box, keepalive);
        QCOMPARE(lines_during_box, QStringList{error_line});
        QVERIFY(run_kept_during_box);
        QCOMPARE(boxes.titles, QStringList{QStringLiteral("Ошибка выполнения")});
        QCOMPARE(boxes.texts, QStringList{QStringLiteral("boom")});

        QVERIFY(wait_run_cleaned_up());
        QVERIFY(orvs_test::deliver_posted_events());
        QCOMPARE(boxes.titles.size(), 1);
        QVERIFY(controls_idle());
        // A thread still running let the next tick handle the later event; a thread that ended
        // under the box had its clean-up discard it.
        const QStringList after_box = thread_ends_during_box
                                          ? QStringList{error_line}
                                          : QStringList{error_line, stopped_line};
        QCOMPARE(log_lines(), after_box);
        QCOMPARE(queue.size(), std::size_t(0));
    }

    // "node_timeout_sec" as Play reads it, and a limit that reaches the engine.
    void node_time_limit_data() {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<double>("seconds");
        QTest::newRow("absent") << QVariant() << 60.0;
        QTest::newRow("abc") << QVariant(QStringLiteral("abc")) << 60.0;
        QTest::newRow("-5") << QVariant(-5) << 0.0;
        QTest::newRow("0") << QVariant(0) << 0.0;
        QTest::newRow("1e9") << QVariant(1e9) << 86400.0;
        QTest::newRow("nan") << QVariant(QStringLiteral("nan")) << 60.0;
        QTest::newRow("inf") << QVariant(QStringLiteral("inf")) << 86400.0;
        QTest::newRow("-inf text") << QVariant(QStringLiteral("-inf")) << 0.0;
        QTest::newRow("0.5") << QVariant(0.5) << 1.0;
        QTest::newRow("text with blanks") << QVariant(QStringLiteral(" 2.5 ")) << 2.5;
        QTest::newRow("list") << QVariant(QStringList{QStringLiteral("5")}) << 60.0;
    }
    void node_time_limit() {
        QFETCH(QVariant, stored);
        QFETCH(double, seconds);
        if (stored.isValid())
            window().settings->setValue(QStringLiteral("node_timeout_sec"), stored);
        QCOMPARE(window().runs()->_runtime_node_timeout_sec(), seconds);
        // A stored setting file gives the text back.
        window().settings->sync();
        QSettings reread(QStringLiteral("ORVS"), QStringLiteral("Desktop"));
        if (stored.isValid() && stored.typeId() != QMetaType::QStringList) {
            window().settings->setValue(
                QStringLiteral("node_timeout_sec"),
                reread.value(QStringLiteral("node_timeout_sec")).toString());
            QCOMPARE(window().runs()->_runtime_node_timeout_sec(), seconds);
        }
    }
    void node_time_limit_reaches_the_engine() {
        window().settings->setValue(QStringLiteral("node_timeout_sec"), QStringLiteral("1"));
        // The block would wait 60 s; a run that ends long before that had its block stopped
        // by the 1 s limit, however slowly a loaded machine starts the engine.
        load(project_of({logic("slow", {}, {}, "await wait(60)")}));
        QElapsedTimer clock;
        clock.start();
        play();
        QVERIFY(QTest::qWaitFor(
            [&] {
                for (const QString& line : log_lines())
                    if (line.contains(QStringLiteral("сработал лимит времени узла"))) return true;
                return false;
            },
            20000));
        QVERIFY(wait_run_cleaned_up());
        QVERIFY2(clock.elapsed() < 30000, qPrintable(QString::number(clock.elapsed())));
    }

    // The state file beside the project file, and none for a path that no longer exists.
    void runtime_state_file_path_data() {
        QTest::addColumn<QString>("path");  // relative to a temporary folder, "" for none
        QTest::addColumn<bool>("create");
        QTest::addColumn<QString>("expected");  // relative, "" for none
        QTest::newRow("plant.lorv") << "plant.lorv" << true << "plant_runtime_db.json";
        QTest::newRow("upper-case suffix") << "Plant.LORV" << true << "Plant_runtime_db.json";
        QTest::newRow("a .json project") << "plant.json" << true << "orvs_runtime_db.json";
        QTest::newRow("a folder") << "site" << true << "site/orvs_runtime_db.json";
        QTest::newRow("gone") << "gone.lorv" << false << "";
        QTest::newRow("no path") << "" << false << "";
    }
    void runtime_state_file_path() {
        QFETCH(QString, path);
        QFETCH(bool, create);
        QFETCH(QString, expected);
        QTemporaryDir temp;
        const QDir dir(temp.path());
        std::optional<QString> file_path;
        if (!path.isEmpty()) file_path = dir.filePath(path);
        if (create && !path.contains('.')) {
            QVERIFY(dir.mkpath(path));
        } else if (create) {
            QFile file(*file_path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        load(project_of({logic("a", {}, {}, "")}), file_path);
        const std::optional<std::string> got = window().runs()->_runtime_state_db_path_for_play();
        if (expected.isEmpty()) {
            QVERIFY(!got);
        } else {
            QVERIFY(got);
            QCOMPARE(to_qstring(*got), dir.absoluteFilePath(expected));
        }
    }
    void run_uses_the_state_file_beside_the_project() {
        QTemporaryDir temp;
        const QString project_path = QDir(temp.path()).filePath(QStringLiteral("plant.lorv"));
        QFile file(project_path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        load(project_of({logic("a", {}, {}, "")}), project_path);
        play();
        QVERIFY(wait_run_cleaned_up());
        const QString db = QDir(temp.path()).filePath(QStringLiteral("plant_runtime_db.json"));
        QVERIFY2(QFile::exists(db), qPrintable(log_lines().join('\n')));
        bool named = false;
        for (const QString& line : log_lines()) named = named || line.endsWith(" — " + db);
        QVERIFY2(named, qPrintable(log_lines().join('\n')));
    }

    // A device test's lines and link values come in bursts from its worker's thread: the log
    // keeps their order around the reports that arrive as signals of their own (connected,
    // failed), the last of them show before the clean-up's line when the stream ends, and
    // nothing shows after Stop.
    void device_test_reports_keep_their_order_data() {
        QTest::addColumn<QString>("ending");  // "closed", "failed" or "stopped"
        for (const char* ending : {"closed", "failed", "stopped"})
            QTest::newRow(ending) << QString::fromLatin1(ending);
    }
    void device_test_reports_keep_their_order() {
        QFETCH(QString, ending);
        constexpr int BURST = 400;
        load(project_of({logic("a", {}, {"out_1"}, ""), logic("b", {"in_1"}, {}, "", 300),
                         tcp_client("up", closed_port(), 600)},
                        {wire("L", "a", "b")}));
        MessageBoxes boxes(true);
        auto* worker =
            new RemotePlayerTestWorker(QStringLiteral("127.0.0.1"), 22, QStringLiteral("orv"),
                                       QStringLiteral("orv"), state().project);
        const auto burst = [worker](const QString& name, int first_value) {
            for (int i = 0; i < BURST; ++i) {
                emit worker->log_category(name + QString::number(i), QStringLiteral("block_code"));
                emit worker->link_wire_updated(QStringLiteral("L"),
                                               RuntimeValue::from_int(first_value + i));
            }
            emit worker->port_output_updated(QStringLiteral("up"), QStringLiteral("status"),
                                             RuntimeValue::from_int(1));
        };
        auto* thread = new ScriptedReportThread(
            [worker, burst, ending] {
                emit worker->log_plain(QStringLiteral("connecting"));
                emit worker->connected();
                burst(QStringLiteral("before "), 0);
                if (ending == "stopped") {
                    QElapsedTimer waited;
                    waited.start();
                    while (!worker->stop_requested() && waited.elapsed() < 30000)
                        QThread::msleep(5);
                    burst(QStringLiteral("after "), BURST);
                } else if (ending == "failed") {
                    emit worker->failed(QStringLiteral("the stream broke"));
                } else {
                    emit worker->log_plain(QStringLiteral("closed by the device"));
                }
                emit worker->finished();
            },
            window().runs());
        worker->moveToThread(thread);
        window().runs()->_connect_remote_test(worker, thread);
        window().runs()->_adopt_remote_test(thread, worker);
        thread->start();

        QStringList expected{
            QStringLiteral("connecting"),
            QStringLiteral("Тест устройства: TCP подключён, поток логов активен.")};
        for (int i = 0; i < BURST; ++i) expected << QStringLiteral("before %1").arg(i);
        if (ending == "stopped") {
            QVERIFY(wait_logged(expected.back()));
            QTRY_COMPARE(scene().node_items().at("up")->port_runtime_color("status"),
                         NodeItem::PORT_CONNECTED_COLOR);
            window().runs()->stop_project();
            expected << QStringLiteral("Тест устройства: отключение TCP…");
        } else if (ending == "failed") {
            expected << QStringLiteral("Тест устройства: the stream broke");
        } else {
            expected << QStringLiteral("closed by the device");
        }
        expected << QStringLiteral("Тест устройства: сеанс завершён.");
        QVERIFY(QTest::qWaitFor([&] { return !window().runs()->remote_test_thread(); }, 20000));
        QCoreApplication::processEvents();
        QCOMPARE(log_lines(), expected);
        std::vector<RuntimeValue> values;
        for (int i = 0; i < BURST; ++i) values.push_back(RuntimeValue::from_int(i));
        QVERIFY(window().right_panel->incoming_log_values("L") == values);
        QCOMPARE(boxes.titles, ending == "failed" ? QStringList{QStringLiteral("Тест устройства")}
                                                  : QStringList{});
        QVERIFY(controls_idle());
    }

    // Against a real peer: green while connected, red after the peer stops; a block with no
    // peer is red; reports on other ports colour nothing.
    void status_colours_follow_a_real_peer() {
        window().settings->setValue(QStringLiteral("debug_keep_alive_on_finish"), true);
        Peer peer;
        QVERIFY(peer.port() != 0);
        load(project_of({tcp_client("up", peer.port()), tcp_client("down", closed_port(), 300)}));
        auto colour = [&](const char* id, const char* port = "status") {
            return scene().node_items().at(id)->port_runtime_color(port);
        };
        play();
        QVERIFY(
            QTest::qWaitFor([&] { return colour("up") == NodeItem::PORT_CONNECTED_COLOR; }, 20000));
        QVERIFY(QTest::qWaitFor([&] { return colour("down") == NodeItem::PORT_DISCONNECTED_COLOR; },
                                20000));

        window().runs()->_on_port_output_updated(QStringLiteral("down"), QStringLiteral("rx"),
                                                 RuntimeValue::from_int(1));
        window().runs()->_on_port_output_updated(QStringLiteral("ghost"), QStringLiteral("status"),
                                                 RuntimeValue::from_int(1));
        QVERIFY(!colour("down", "rx"));

        peer.stop();
        QVERIFY(QTest::qWaitFor([&] { return colour("up") == NodeItem::PORT_DISCONNECTED_COLOR; },
                                20000));
        window().action_stop->trigger();
        QVERIFY(wait_run_cleaned_up());
        QVERIFY(!colour("up"));
        QVERIFY(!colour("down"));
    }
};

ORVS_QTEST_MAIN(MainWindowRunTest, true)
#include "test_main_window_run.moc"
