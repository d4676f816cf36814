// The window's live link values and its inject dialogs, on a shown window with the real sidebar
// and dialogs, against runs of the real engine in engine processes.

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QThread>
#include <QUndoStack>
#include <QtTest>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "canvas/canvas_scene.hpp"
#include "canvas/canvas_view.hpp"
#include "canvas/connection_item.hpp"
#include "canvas/project_state.hpp"
#include "core/app_state.hpp"
#include "core/runtime_worker.hpp"
#include "library_fixtures.hpp"
#include "models/qt_text.hpp"
#include "qt_test_support.hpp"
#include "ui/bottom_log.hpp"
#include "ui/link_inject_dialog.hpp"
#include "ui/main_window.hpp"
#include "ui/right_sidebar.hpp"
#include "ui/window/documents_controller.hpp"
#include "ui/window/editing_controller.hpp"
#include "ui/window/links_controller.hpp"
#include "ui/window/panels_controller.hpp"
#include "ui/window/run_controller.hpp"
#include "ui/window_texts.hpp"
#include "window_support.hpp"

using namespace orvs;
using orvs_test::answer_next_modal;
using K = RuntimeUiEventKind;
using Values = std::vector<RuntimeValue>;

namespace {

using orvs::testing_support::wire;

Node block(const std::string& id, double x, const std::vector<std::string>& inputs,
           const std::vector<std::string>& outputs, const std::string& code) {
    Node node;
    node.id = id;
    node.title = id;
    node.block_type = "logic";
    node.x = x;
    node.y = 100;
    node.inputs = inputs;
    node.outputs = outputs;
    node.code = code;
    return node;
}

// A -> L -> B -> L2 -> C; B passes on what it gets and logs it with its length.
const char* ECHO_CODE =
    "v = ctx.inputs.get('in_1')\n"
    "ctx.outputs['out_1'] = v\n"
    "n = len(v) if isinstance(v, (str, bytes)) else -1\n"
    "ctx.log('got %d %r' % (n, v[:8] if n >= 0 else v))\n";

Project chain_project(const std::string& source_code) {
    Project project;
    project.nodes = {block("A", 100, {}, {"out_1"}, source_code),
                     block("B", 400, {"in_1"}, {"out_1"}, ECHO_CODE),
                     block("C", 700, {"in_1"}, {}, "")};
    project.links = {wire("L", "A", "B"), wire("L2", "B", "C")};
    project.meta["sheet_names"] = std::vector<std::string>{"List_1"};
    project.meta["sheet_name"] = "List_1";
    return project;
}

Values ints(int from, int to) {
    Values out;
    for (int i = from; i <= to; ++i) out.push_back(RuntimeValue::from_int(i));
    return out;
}

// One local run as the window holds it: the worker in its own thread reporting into a queue.
// The test's drain hands link values to the window as the window's own drain does; `pass`
// picks the link events that reach it (the others stand for values coalesced on the way).
class LocalRun {
public:
    // `keep_alive`: the run stays up once its chains are done, until it is stopped.
    LocalRun(MainWindow& window, const Project& project, bool keep_alive = true)
        : window_(window), queue_(std::make_shared<RuntimeUiQueue>()) {
        worker_ = new RuntimeWorker(
            project, {.state_db_path = (folder_.path() + "/plant_runtime_db.json").toStdString(),
                      .debug_keep_alive_on_finish = keep_alive,
                      .prepare_in_worker = true,
                      .ui_queue = queue_});
        worker_->moveToThread(&thread_);
        QObject::connect(&thread_, &QThread::started, worker_, &RuntimeWorker::run);
        window_.runs()->_adopt_runtime(&thread_, worker_);
        thread_.start();
    }

    ~LocalRun() {
        end();
        if (window_.runs()->runtime_worker() == worker_)
            window_.runs()->_adopt_runtime(window_.runs()->runtime_thread(), nullptr);
        if (window_.runs()->runtime_thread() == &thread_)
            window_.runs()->_adopt_runtime(nullptr, window_.runs()->runtime_worker());
        delete worker_;
    }

    RuntimeWorker* worker() const { return worker_; }
    const QStringList& logs() const { return logs_; }
    bool ended() const { return ended_; }

    std::function<bool(const RuntimeUiEvent&)> pass;

    // One tick of the drain: up to 500 events.
    void tick() {
        for (const RuntimeUiEvent& event : drain_runtime_ui_queue(*queue_)) {
            const Values& args = event.args();
            if (event.kind() == K::LINK_WIRE && args.size() >= 2) {
                if (pass && !pass(event)) continue;
                std::optional<std::int64_t> seq;
                if (args.size() >= 3 && args[2].kind() == RuntimeValue::Kind::Int) {
                    seq = args[2].as_int();
                }
                window_.links()->_on_link_wire_updated(to_qstring(args[0].as_string()), args[1],
                                                       seq);
            } else if (event.kind() == K::NODE_STARTED && !args.empty()) {
                started_.insert(to_qstring(args[0].as_string()));
            } else if (event.kind() == K::LOG && !args.empty()) {
                logs_.append(to_qstring(args[0].as_string()));
            } else if (is_terminal_runtime_ui_event(event.kind())) {
                ended_ = true;
                if (event.kind() == K::ERROR && !args.empty()) {
                    logs_.append(QStringLiteral("ERROR ") + to_qstring(args[0].as_string()));
                }
            }
        }
    }

    // Ticks every 20 ms, the window's events handled between, until `done` or the time is up.
    bool drain_until(const std::function<bool()>& done, int timeout_ms = 20000) {
        QElapsedTimer clock;
        clock.start();
        while (true) {
            tick();
            if (done()) return true;
            if (clock.elapsed() > timeout_ms) return false;
            QTest::qWait(20);  // the poll interval of a wait with its own cap
        }
    }

    bool logged(const QString& line) const { return logs_.contains(line); }
    // The engine runs the block: peeks, injects and flags reach it from now on.
    bool wait_started(const QString& node_id) {
        return drain_until([&] { return started_.contains(node_id); });
    }
    bool wait_for_log(const QString& line, int timeout_ms = 20000) {
        return drain_until([&] { return logged(line); }, timeout_ms);
    }

    // Stops the run and waits for its end and its thread; the worker object stays.
    void end() {
        if (!thread_.isRunning() && ended_) return;
        worker_->request_stop();
        drain_until([this] { return ended_; }, 20000);
        thread_.quit();
        thread_.wait(20000);
    }

private:
    MainWindow& window_;
    QTemporaryDir folder_;
    std::shared_ptr<RuntimeUiQueue> queue_;
    RuntimeWorker* worker_ = nullptr;
    QThread thread_;
    QStringList logs_;
    QSet<QString> started_;
    bool ended_ = false;
};

}  // namespace

class MainWindowLinksTest : public QObject {
    Q_OBJECT

    std::unique_ptr<orvs_test::IsolatedUserFolders> folders_;
    std::unique_ptr<MainWindow> window_;

    MainWindow& window() { return *window_; }
    CanvasScene& scene() { return *window_->scene; }
    ProjectState& state() { return *window_->documents()->project_state(); }
    RightSidebar& sidebar() { return *window_->right_panel; }

    void load(Project project) {
        state().set_project(std::move(project));
        state().set_active_sheet_name(QStringLiteral("List_1"));
        scene().reload();
        scene().set_active_sheet_name(QStringLiteral("List_1"));
        window().documents()->undo_stack()->clear();
        scene().clearSelection();
        QCoreApplication::processEvents();
    }

    Values monitor(const std::string& link_id) { return sidebar().incoming_log_values(link_id); }

    QList<LinkInjectDialog*> dialogs() {
        return window().findChildren<LinkInjectDialog*>(QString(), Qt::FindDirectChildrenOnly);
    }

    void close_dialogs() {
        for (LinkInjectDialog* dialog : dialogs()) delete dialog;
        QCoreApplication::processEvents();
    }

    // A dialog open for the link, opened from the window.
    LinkInjectDialog* open_dialog(const std::string& link_id) {
        window().links()->open_link_inject_dialog(link_id);
        for (LinkInjectDialog* dialog : dialogs()) {
            if (dialog->link().id == link_id) return dialog;
        }
        return nullptr;
    }

    // Clears everything a test may have left: the monitor's logs, remembered values, counts.
    void forget_link_values() {
        for (const char* id : {"L", "L2", "ghost"}) sidebar().clear_link_incoming_log(id);
        window().links()->_forget_link_values();
    }

    bool log_panel_shows(const QString& line) {
        return window().bottom_log->log_output->toPlainText().contains(line);
    }

private slots:
    void initTestCase() {
        folders_ = std::make_unique<orvs_test::IsolatedUserFolders>();
        window_ = std::make_unique<MainWindow>();
        QVERIFY(orvs_test::show_on_workspace(*window_));
    }

    void cleanupTestCase() {
        close_dialogs();
        window_->setAttribute(Qt::WA_DeleteOnClose, false);
        window_.reset();
    }

    void init() {
        clear_missed_window_text_keys();
        load(chain_project(""));
        forget_link_values();
    }

    void cleanup() {
        close_dialogs();
        if (window().panels()->current_language != QLatin1String("ru"))
            window().panels()->apply_language("ru");
        const std::vector<std::string> missed = missed_window_text_keys();
        QVERIFY2(missed.empty(), missed.empty() ? "" : missed.front().c_str());
    }

    // Without a run to ask, each event stands for itself: empty text, empty bytes and nothing
    // show nothing, 0 and false show; a count already shown is not shown again.
    void link_values_show_once_and_only_when_not_empty() {
        struct Row {
            const char* link;
            RuntimeValue value;
            std::optional<std::int64_t> seq;
        };
        const std::vector<Row> rows = {
            {"L", RuntimeValue::text(""), 1},
            {"L", RuntimeValue::bytes(""), 2},
            {"L", RuntimeValue::none(), 3},
            {"L", RuntimeValue::from_int(0), 4},
            {"L", RuntimeValue::from_bool(false), 5},
            {"L", RuntimeValue::text("x"), 6},
            {"L", RuntimeValue::text("x again"), 6},  // the same count twice
            {"L", RuntimeValue::text("older"), 5},
            {"L", RuntimeValue::from_float(0.0), 9},  // a gap nobody can fill
            {"L", RuntimeValue::text("no count"), std::nullopt},
            {"ghost", RuntimeValue::text("off the canvas"), 1},  // a link not in the project
            {"L", RuntimeValue::bytes(std::string("\0", 1)), 10},
        };
        for (const Row& row : rows) {
            window().links()->_on_link_wire_updated(QString::fromLatin1(row.link), row.value,
                                                    row.seq);
        }
        QCOMPARE(monitor("L"), (Values{RuntimeValue::from_int(0), RuntimeValue::from_bool(false),
                                       RuntimeValue::text("x"), RuntimeValue::from_float(0.0),
                                       RuntimeValue::text("no count"),
                                       RuntimeValue::bytes(std::string("\0", 1))}));
        QCOMPARE(window().links()->link_wire_last_nonempty().value(QStringLiteral("L")),
                 RuntimeValue::bytes(std::string("\0", 1)));

        // Nothing while the window closes.
        window().panels()->_application_closing = true;
        window().links()->_on_link_wire_updated(QStringLiteral("L"), RuntimeValue::text("late"),
                                                11);
        window().panels()->_application_closing = false;
        QCOMPARE(monitor("L").size(), std::size_t(6));
    }

    // 10,000 values on one link, most of their events passed on, runs of three left out as a
    // full queue would coalesce them: the monitor and the open dialog show each value once, in
    // order, the left-out ones read back from the engine.
    void each_value_of_a_long_run_shows_once_and_in_order() {
        load(
            chain_project("for i in range(1, 10001):\n"
                          "    ctx.outputs['out_1'] = i\n"
                          "    await ctx.push_outputs()\n"
                          "    if i % 100 == 0:\n"
                          "        await wait(0.08)\n"
                          "ctx.log('all sent')\n"
                          "await wait(30)\n"));
        LocalRun run(window(), state().project);
        LinkInjectDialog* dialog = nullptr;
        QVERIFY(run.drain_until([&] {
            dialog = open_dialog("L");
            return dialog != nullptr;
        }));
        run.pass = [](const RuntimeUiEvent& e) {
            const std::int64_t seq = e.args().size() >= 3 ? e.args()[2].as_int() : 0;
            return e.args()[0].as_string() != "L" || seq % 10 < 3 || seq % 10 > 5 || seq == 10000;
        };
        QVERIFY(run.wait_for_log(QStringLiteral("[A] all sent"), 60000));
        QVERIFY(run.drain_until([&] { return monitor("L").size() >= 10000; }, 20000));
        run.tick();
        QCOMPARE(monitor("L"), ints(1, 10000));
        QCOMPARE(dialog->incoming_values().to_vector(), ints(1, 10000));
        // B passed every value on, each in an event of its own.
        QCOMPARE(monitor("L2"), ints(1, 10000));
    }

    // The engine stuck in block code answers no peek: a link's gap waits for it once per link
    // and turn, events without a gap never wait, and the events' own values show.
    void a_stuck_engine_costs_one_wait_per_gapped_link_and_turn() {
        load(chain_project("ctx.log('spinning')\nwhile True:\n    pass\n"));
        LocalRun run(window(), state().project);
        QVERIFY(run.wait_for_log(QStringLiteral("[A] spinning")));

        QElapsedTimer clock;
        clock.start();
        for (int i = 1; i <= 2000; ++i) {
            window().links()->_on_link_wire_updated(QStringLiteral("L"), RuntimeValue::from_int(i),
                                                    i);
        }
        const qint64 gapless_ms = clock.restart();
        // One turn: 500 events over five links, every one of them after a gap.
        for (int i = 1; i <= 100; ++i) {
            for (int link = 0; link < 5; ++link) {
                window().links()->_on_link_wire_updated(QStringLiteral("g%1").arg(link),
                                                        RuntimeValue::from_int(i), 2 * i);
            }
        }
        const qint64 gapped_ms = clock.elapsed();
        // A wait per event would take 0.15 s each: 300 s and 75 s.
        QVERIFY2(gapless_ms < 1000, qPrintable(QString::number(gapless_ms)));
        QVERIFY2(gapped_ms < 3000, qPrintable(QString::number(gapped_ms)));
        QCOMPARE(monitor("L"), ints(1, 2000));
        QCOMPARE(monitor("g4"), ints(1, 100));
        run.end();
    }

    // The last value shown on a link outlives its run: selecting the link with an emptied
    // monitor shows it again, once. The next run counts afresh.
    void the_monitor_refills_from_the_last_value_of_an_earlier_run() {
        load(
            chain_project("ctx.outputs['out_1'] = 'first'\nawait ctx.push_outputs()\n"
                          "ctx.outputs['out_1'] = 'last'\n"));
        {
            LocalRun run(window(), state().project, false);
            QVERIFY(run.drain_until([&] { return run.ended(); }));
            QCOMPARE(monitor("L"),
                     (Values{RuntimeValue::text("first"), RuntimeValue::text("last")}));
        }
        sidebar().clear_link_incoming_log("L");
        QVERIFY(monitor("L").empty());
        for (int pass = 0; pass < 2; ++pass) {
            scene().clearSelection();
            scene().link_items().at("L")->setSelected(true);
            QCoreApplication::processEvents();
            QCOMPARE(monitor("L"), (Values{RuntimeValue::text("last")}));
        }
        // A remembered link that is not in the project is not shown.
        window().links()->_remember_link_value(QStringLiteral("ghost"), RuntimeValue::text("g"));
        window().links()->_refresh_link_incoming_from_cache(QStringLiteral("ghost"));
        QVERIFY(monitor("ghost").empty());

        scene().clearSelection();
        load(chain_project("ctx.outputs['out_1'] = 'again'\n"));
        LocalRun next(window(), state().project, false);
        QVERIFY(next.drain_until([&] { return next.ended(); }));
        QCOMPARE(monitor("L"), (Values{RuntimeValue::text("last"), RuntimeValue::text("again")}));
    }

    // What opening refuses, and one dialog per link: opened again it is raised and reloaded.
    void one_inject_dialog_per_link_raised_and_reloaded() {
        // No run.
        auto box = answer_next_modal(QMessageBox::Ok);
        window().links()->open_link_inject_dialog("L");
        QTRY_VERIFY(box->answered);
        QCOMPARE(box->window_title, QStringLiteral("Выполнение не запущено"));
        QVERIFY(dialogs().empty());

        Project project = chain_project("await wait(30)\n");
        LocalRun run(window(), project);
        // The canvas also has a link whose target block is gone.
        project.links.push_back(wire("M", "A", "gone"));
        load(project);

        window().links()->open_link_inject_dialog("__temp__");
        window().links()->open_link_inject_dialog("ghost");
        QTRY_VERIFY(log_panel_shows(QStringLiteral("Связь не найдена в проекте: ghost")));
        box = answer_next_modal(QMessageBox::Ok);
        window().links()->open_link_inject_dialog("M");
        QTRY_VERIFY(box->answered);
        QCOMPARE(box->window_title, QStringLiteral("Связь"));
        QCOMPARE(box->text, QStringLiteral("Целевой блок связи не найден."));
        QVERIFY(dialogs().empty());

        // A double click on the link opens its dialog.
        sidebar().append_link_incoming_entry("L", RuntimeValue::text("one"));
        ConnectionItem* item = scene().link_items().at("L");
        window().canvas->ensureVisible(item);
        const QPoint at =
            window().canvas->mapFromScene(item->mapToScene(item->path().pointAtPercent(0.5)));
        QTest::mouseDClick(window().canvas->viewport(), Qt::LeftButton, {}, at);
        QTRY_COMPARE(dialogs().size(), qsizetype(1));
        LinkInjectDialog* dialog = dialogs().front();
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Отправка на вход — B.in_1"));
        QCOMPARE(dialog->incoming_values().to_vector(), (Values{RuntimeValue::text("one")}));

        // Opened again behind the window: the same dialog, raised, with the sidebar's values.
        sidebar().append_link_incoming_entry("L", RuntimeValue::text("two"));
        dialog->lower();
        QApplication::setActiveWindow(&window());
        QTRY_VERIFY(window().isActiveWindow());
        QCOMPARE(open_dialog("L"), dialog);
        QCOMPARE(dialogs().size(), qsizetype(1));
        QCOMPARE(dialog->incoming_values().to_vector(),
                 (Values{RuntimeValue::text("one"), RuntimeValue::text("two")}));
        QTRY_VERIFY(dialog->isActiveWindow());

        // A language switch gives it the other table.
        window().panels()->apply_language("en");
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Send to input — B.in_1"));
        QCOMPARE(dialog->send_button()->text(), QStringLiteral("Send"));
        window().panels()->apply_language("ru");
        QCOMPARE(dialog->send_button()->text(), QStringLiteral("Отправить"));

        // Closed, it is gone from the window's list; the next opening makes a new one.
        dialog->close();
        QTRY_VERIFY(dialogs().empty());
        QVERIFY(window().links()->link_inject_dialogs().isEmpty());
        QVERIFY(open_dialog("L") != nullptr);
        QCOMPARE(window().links()->link_inject_dialogs().size(), 1);
    }

    // Sends through the dialog's own controls: the status line with its pulse note in whole
    // milliseconds, the value remembered for the target input, the values reaching the block.
    void sends_reach_the_block_and_show_in_the_status_line() {
        load(chain_project("await wait(30)\n"));
        LocalRun run(window(), state().project);
        QVERIFY(run.wait_started(QStringLiteral("A")));
        LinkInjectDialog* dialog = open_dialog("L");
        QVERIFY(dialog != nullptr);

        struct Row {
            const char* language;
            const char* typed;  // nullptr: a pulse
            int pulse_ms;
            const char* status;
            const char* block_line;
        };
        const std::vector<Row> rows = {
            {"ru", "7", 0, "Отправлено на B.in_1", "[B] got 1 '7'"},
            {"ru", nullptr, 250, "Отправлено на B.in_1 (импульс 1→0, 250 мс)", "[B] got -1 0"},
            {"en", nullptr, 100, "Sent to B.in_1 (pulse 1→0, 100 ms)", "[B] got -1 0"},
            {"ru", nullptr, 60000, "Отправлено на B.in_1 (импульс 1→0, 60000 мс)", "[B] got -1 1"},
        };
        for (const Row& row : rows) {
            window().panels()->apply_language(row.language);
            const qsizetype lines_before = run.logs().size();
            dialog->pulse_check()->setChecked(row.typed == nullptr);
            if (row.typed) dialog->value_field()->setText(QString::fromUtf8(row.typed));
            dialog->pulse_length_box()->setValue(row.pulse_ms ? row.pulse_ms : 1000);
            QTest::mouseClick(dialog->send_button(), Qt::LeftButton);
            QCOMPARE(window().status->currentMessage(), QString::fromUtf8(row.status));
            QVERIFY2(run.drain_until([&] {
                return run.logs().mid(lines_before).contains(QString::fromUtf8(row.block_line));
            }),
                     row.status);
            const RuntimeValue remembered =
                row.typed ? RuntimeValue::text(row.typed) : RuntimeValue::from_int(1);
            QCOMPARE(window().links()->remote_target_input_cache().at({"B", "in_1"}), remembered);
        }
        window().panels()->apply_language("ru");
        // The value comes back on the link into B and, passed on, on the link out of B.
        QVERIFY(run.drain_until([&] { return monitor("L2").size() >= 5; }));
        QCOMPARE(monitor("L").front(), RuntimeValue::text("7"));
        QCOMPARE(monitor("L2").front(), RuntimeValue::text("7"));
        QCOMPARE(dialog->incoming_values().to_vector(), monitor("L"));

        // Odd values, handed over as the dialog hands them. The megabyte comes in short lines:
        // the views take long to lay out one line that long.
        std::string big;
        while (big.size() < (1u << 20)) big += std::string(63, 'z') + '\n';
        struct Odd {
            RuntimeValue value;
            const char* block_line;
            bool remembered;
        };
        const std::vector<Odd> odd = {
            {RuntimeValue::text(""), "[B] got 0 ''", false},
            {RuntimeValue::text(big), "[B] got 1048576 'zzzzzzzz'", true},
            {RuntimeValue::text(std::string("a\0b", 3)), "[B] got 3 'a\\x00b'", true},
        };
        for (const Odd& row : odd) {
            window().links()->_forget_injected_inputs();
            emit dialog->inject_requested(row.value, false, 0.0);
            QVERIFY2(run.wait_for_log(QString::fromUtf8(row.block_line)), row.block_line);
            QCOMPARE(window().links()->remote_target_input_cache().count({"B", "in_1"}) == 1,
                     row.remembered);
        }
        // On the link into B: the megabyte, then the text with NUL; the empty text not at all.
        const RuntimeValue nul = odd.back().value;
        QVERIFY(run.drain_until([&] {
            const Values shown = monitor("L");
            return std::find(shown.begin(), shown.end(), nul) != shown.end();
        }));
        const Values shown = monitor("L");
        const auto at = std::find(shown.begin(), shown.end(), RuntimeValue::text(big));
        QVERIFY(at != shown.end() && at + 1 != shown.end() && *(at + 1) == nul);
        QCOMPARE(std::count(shown.begin(), shown.end(), RuntimeValue::text("")), 0);
    }

    // Clearing the list of one view clears the sidebar's log of that link and the dialog's,
    // whichever view it starts in; another link keeps its values.
    void clearing_in_one_view_clears_the_other_views() {
        LocalRun run(window(), chain_project("await wait(30)\n"));
        LinkInjectDialog* first = nullptr;
        QVERIFY(run.drain_until([&] { return (first = open_dialog("L")) != nullptr; }));
        LinkInjectDialog* second = open_dialog("L2");
        QVERIFY(second != nullptr);
        const std::vector<std::function<void()>> clear_from = {
            [&] { first->clear_incoming_log(); },
            [&] { sidebar().clear_link_incoming_log("L"); },
        };
        for (const auto& clear : clear_from) {
            window().links()->_on_link_wire_updated(QStringLiteral("L"), RuntimeValue::text("a"));
            window().links()->_on_link_wire_updated(QStringLiteral("L2"), RuntimeValue::text("b"));
            QCOMPARE(first->incoming_values().size(), std::size_t(1));
            clear();
            QVERIFY(monitor("L").empty());
            QVERIFY(first->incoming_values().empty());
            QVERIFY(first->incoming_view()->toPlainText().isEmpty());
            QVERIFY(!monitor("L2").empty());
            QVERIFY(!second->incoming_values().empty());
        }
    }

    // A dialog stays bound to the run it was opened in: after that run a send reaches no
    // engine, neither the next run's, and still shows its status line and remembers the value.
    void after_its_run_a_dialog_send_updates_only_the_status_line() {
        const Project project = chain_project("await wait(30)\n");
        LinkInjectDialog* dialog = nullptr;
        {
            LocalRun run(window(), project);
            QVERIFY(run.drain_until([&] { return (dialog = open_dialog("L")) != nullptr; }));
            run.end();
            emit dialog->inject_requested(RuntimeValue::text("5"), false, 0.0);
            QCOMPARE(window().status->currentMessage(), QStringLiteral("Отправлено на B.in_1"));
            QCOMPARE(window().links()->remote_target_input_cache().at({"B", "in_1"}),
                     RuntimeValue::text("5"));
        }
        // Its worker is gone now.
        window().links()->_forget_injected_inputs();
        window().status->clearMessage();
        LocalRun next(window(), project);
        QVERIFY(next.wait_started(QStringLiteral("A")));
        emit dialog->inject_requested(RuntimeValue::text("9"), true, 0.25);
        QCOMPARE(window().status->currentMessage(),
                 QStringLiteral("Отправлено на B.in_1 (импульс 1→0, 250 мс)"));
        QCOMPARE(window().links()->remote_target_input_cache().at({"B", "in_1"}),
                 RuntimeValue::from_int(1));
        // The next run gets only what is sent to it.
        next.worker()->inject_to_link_target("B", "in_1", RuntimeValue::text("10"), false);
        QVERIFY(next.wait_for_log(QStringLiteral("[B] got 2 '10'")));
        for (const QString& line : next.logs())
            QVERIFY2(!line.startsWith("[B] got -1"), qPrintable(line));
        // Opened again, the old dialog is raised, still bound to its own run.
        QCOMPARE(open_dialog("L"), dialog);
    }

    // Port-log changes reach a running engine (its IN lines appear), and nothing is handed
    // over once the run's thread has ended.
    void port_log_changes_reach_the_running_engine() {
        LocalRun run(window(), chain_project("await wait(30)\n"));
        QVERIFY(run.wait_started(QStringLiteral("A")));
        window().editing()->toggle_selected_nodes_port_log({"B"});
        QVERIFY(state().get_node("B")->log_inputs.value("in_1", false));
        run.worker()->inject_to_link_target("B", "in_1", RuntimeValue::text("7"), false);
        QVERIFY(run.wait_for_log(QStringLiteral("[B] IN in_1 = '7'")));
        run.end();
        window().editing()->toggle_selected_nodes_port_log({"B"});
        QVERIFY(!state().get_node("B")->log_inputs.value("in_1", true));
    }
};

ORVS_QTEST_MAIN(MainWindowLinksTest, true)
#include "test_main_window_links.moc"
