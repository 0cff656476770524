// A fresh Linux host finished from the window against the private engine of
// tests/e2e/docker-sandbox: the window finds the installation "pending", the banner's continue
// button lays the package out and runs the package's own prerequisite preparation (already
// satisfied by the engine), the new check finds the host "ready", and the start an autostart asks
// for brings the stand-in stack up.

#include "app/main_window.h"
#include "config/paths.h"
#include "support/e2e_support.h"
#include "support/gui_support.h"
#include "support/local_updates.h"
#include "support/main_window_probe.h"
#include "support/test_timing.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

using namespace tarnis;
using namespace tarnis::test;

namespace {

// Also used as the compose project label that the final "docker ps" filters on.
const QString PROJECT = QStringLiteral("tarnis-e2e-installation-flow");
// Bound for the continue operation and for the stack start, each scaled by scaled_ms.
constexpr int OPERATION_TIMEOUT_MS = 300'000;

} // namespace

class InstallationFlowTest : public QObject {
    Q_OBJECT

    ScopedEnv _env;
    // Empty installation root. It also holds the window's runtime_state.json.
    QTemporaryDir _root;
    AppConfig _config;
    // Set before the engine is first inspected, so cleanupTestCase removes the project even when a
    // later check fails.
    bool _touched_engine = false;
    // Held by unique_ptr so that cleanupTestCase can destroy the dialog answerer first and the
    // window after it.
    std::unique_ptr<MainWindow> _window;
    std::unique_ptr<DialogAnswerer> _dialogs;
    // Text of every dialog that appeared. The flow expects none, so any entry fails the check.
    QStringList _dialog_texts;

    MainWindowProbe probe() const { return MainWindowProbe(*_window); }

private Q_SLOTS:
    void initTestCase() {
        QString why;
        if (enter_sandbox(_env, PROJECT, &why).isEmpty()) {
            QSKIP(qPrintable(sandbox_missing(why)));
        }
        QVERIFY(_root.isValid());
        // An empty return means the guard is in place; otherwise it holds the reason it is not.
        const QString guarded = install_systemctl_guard(_root.path(), _env);
        QVERIFY2(guarded.isEmpty(), qPrintable(guarded));
        const QString missing = missing_standin_image(read_standin_table());
        QVERIFY2(missing.isEmpty(), qPrintable(missing));

        // Nothing but an empty installation root and the package that ships with the manager.
        _config = fresh_host_config(_root.path());
        QVERIFY2(QFileInfo(_config.release_zip_path).isFile(), qPrintable(_config.release_zip_path));
        QVERIFY(QDir().mkpath(_config.hollowmark_root));
        // Free host ports for web and the database, so the started stack does not collide with
        // ports already in use.
        _env.set("TARNIS_WEB_PORT_PUBLIC", QString::number(free_port()));
        _env.set("TARNIS_MONGO_PORT_PUBLIC", QString::number(free_port()));
        _touched_engine = true;
        const QString others = stack_containers_in_engine();
        QVERIFY2(others.isEmpty(), qPrintable(others));

        MainWindow::Options options;
        options.runtime_state_path = _root.filePath(QStringLiteral("runtime_state.json"));
        _window = std::make_unique<MainWindow>(with_local_update_server(_config), options);
        // Records each dialog's text and presses Ok, so a dialog never blocks the flow. The
        // recorded texts are checked afterwards.
        _dialogs = std::make_unique<DialogAnswerer>([this](QWidget* dialog) {
            _dialog_texts << dialog_text(dialog);
            press(dialog, QMessageBox::Ok);
        });
        _window->show();
    }

    void cleanupTestCase() {
        _dialogs.reset();
        _window.reset();
        if (_touched_engine) {
            remove_compose_project(_config.compose_project_dir);
        }
    }

    void a_fresh_host_is_pending() {
        // Polls the window's state for up to a scaled 60 s.
        QTRY_COMPARE_WITH_TIMEOUT(probe().installation_state(), QStringLiteral("pending"), scaled_ms(60'000));
        QVERIFY(probe().installation_continue_button()->isVisible());
        QCOMPARE(probe().installation_continue_button()->text(), QStringLiteral("Continue installation"));
        // The status details mark the missing compose file with "[FEHLT]".
        QVERIFY(probe().installation_status_details().contains(QStringLiteral("[FEHLT] docker-compose.yml")));
    }

    void continuing_lays_out_and_prepares_until_ready() {
        probe().installation_continue_button()->click();
        // Waits for busy to appear first, so the next wait cannot pass before the work has even
        // begun.
        QTRY_VERIFY_WITH_TIMEOUT(probe().is_busy(), scaled_ms(10'000));
        QTRY_VERIFY_WITH_TIMEOUT(!probe().is_busy(), scaled_ms(OPERATION_TIMEOUT_MS));
        QVERIFY2(_dialog_texts.isEmpty(), qPrintable(_dialog_texts.join(QStringLiteral("\n---\n"))));
        // The preparation made the data folders the package does not carry.
        QVERIFY(QFileInfo(_config.hollowmark_root + QStringLiteral("/state")).isDir());
        QVERIFY(QFileInfo(_config.hollowmark_root + QStringLiteral("/media")).isDir());
        QTRY_COMPARE_WITH_TIMEOUT(probe().installation_state(), QStringLiteral("ready"), scaled_ms(60'000));
        QCOMPARE(probe().installation_banner_label()->text(),
                 QStringLiteral("Everything is fully prepared."));
        QVERIFY(!probe().installation_continue_button()->isVisible());
    }

    void autostart_then_starts_the_stack() {
        // The same message that an autostart sends to a running instance.
        _window->handle_instance_message(QStringLiteral("start-stack"));
        QTRY_VERIFY_WITH_TIMEOUT(probe().is_busy(), scaled_ms(30'000));
        // Also waits until no worker is left, so the stack start has fully ended.
        QTRY_VERIFY_WITH_TIMEOUT(!probe().is_busy() && probe().active_workers().empty(),
                                 scaled_ms(OPERATION_TIMEOUT_MS));
        QVERIFY2(_dialog_texts.isEmpty(), qPrintable(_dialog_texts.join(QStringLiteral("\n---\n"))));
        const Run ps = run_program(QStringLiteral("docker"),
                                   {QStringLiteral("ps"), QStringLiteral("--filter"),
                                    QStringLiteral("label=com.docker.compose.project=") + PROJECT,
                                    QStringLiteral("--format"), QStringLiteral("{{.Names}}")});
        // Substring checks against the names that "docker ps" printed for this project.
        for (const char* container : {"tarnis-mongodb", "tarnis-api", "tarnis-ingestion", "tarnis-web"}) {
            QVERIFY2(ps.out.contains(container), ps.out.constData());
        }
    }
};

QTEST_MAIN(InstallationFlowTest)
#include "tst_installation_flow.moc"
