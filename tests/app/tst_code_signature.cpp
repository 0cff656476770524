#include "app/code_signature_check.h"
#include "app/main_window.h"
#include "platform/simulated_windows_host.h"
#include "support/gui_support.h"
#include "support/local_updates.h"
#include "support/main_window_probe.h"
#include "support/scripted_backend.h"
#include "support/test_timing.h"

#include <QCoreApplication>
#include <QDir>
#include <QSemaphore>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <stdexcept>

using namespace tarnis;
using tarnis::test::ScriptedBackend;

Q_DECLARE_METATYPE(tarnis::CodeSignatureState)

class CodeSignatureTest : public QObject {
    Q_OBJECT

    tarnis::test::ModalWatchdog _watchdog;
    QTemporaryDir _state_dir;
    std::shared_ptr<ScriptedBackend> _backend;
    std::shared_ptr<SimulatedWindowsHost> _host;
    std::unique_ptr<MainWindow> _window;
    tarnis::test::MainWindowProbe probe() const { return tarnis::test::MainWindowProbe(*_window); }

    void make_window(bool packaged, bool windows = true) {
        _backend = std::make_shared<ScriptedBackend>();
        _host = std::make_shared<SimulatedWindowsHost>();
        _host->set_is_windows(windows);
        MainWindow::Options options;
        options.backend_factory = test::backend_factory_of(_backend);
        options.windows_host = _host;
        options.runtime_state_path = _state_dir.filePath(QStringLiteral("runtime_state.json"));
        options.packaged_build = packaged;
        _window =
            std::make_unique<MainWindow>(test::with_local_update_server(AppConfig::defaults()), options);
    }

    // Waits until the check was made and its answer handled on the UI thread.
    void wait_for_check() {
        TARNIS_TRY_COMPARE(_host->code_signature_queries().size(), 1);
        TARNIS_TRY_VERIFY(probe().active_workers().empty());
    }

private Q_SLOTS:
    void cleanup() {
        _window.reset();
        _backend.reset();
        _host.reset();
    }

    void developer_builds_build_the_default() {
        // The tests are built as developers build; only a packaging build turns the check on.
        QVERIFY(!is_packaged_build());
        QVERIFY(!MainWindow::Options().packaged_build);
    }

    void answers_decide_whether_the_manager_runs_on_data() {
        QTest::addColumn<CodeSignatureState>("state");
        QTest::addColumn<uint>("code");
        QTest::addColumn<bool>("quits");
        QTest::newRow("valid") << CodeSignatureState::valid << 0U << false;
        // TRUST_E_BAD_DIGEST: the file was changed after it was signed.
        QTest::newRow("invalid") << CodeSignatureState::invalid << 0x80096010U << true;
        // TRUST_E_NOSIGNATURE: a packaged build is only ever shipped signed.
        QTest::newRow("unsigned") << CodeSignatureState::unsigned_file << 0x800B0100U << true;
        // The file could not be read: the check says nothing about it.
        QTest::newRow("check failed") << CodeSignatureState::check_failed << 0x80070020U << false;
    }
    void answers_decide_whether_the_manager_runs_on() {
        QFETCH(CodeSignatureState, state);
        QFETCH(uint, code);
        QFETCH(bool, quits);
        QString title;
        QString text;
        tarnis::test::DialogAnswerer answer([&](QWidget* dialog) {
            title = dialog->windowTitle();
            text = tarnis::test::dialog_text(dialog);
            tarnis::test::press(dialog, QMessageBox::Ok);
        });
        make_window(true);
        _host->set_code_signature(state, code);
        // The check is scheduled by the window itself, after the installation-state check.
        wait_for_check();
        const auto query = _host->code_signature_queries().constFirst();
        QCOMPARE(query.file, QDir::toNativeSeparators(QCoreApplication::applicationFilePath()));
        QCOMPARE(answer.seen, quits ? 1 : 0);
        QCOMPARE(probe().allow_exit(), quits);
        QCOMPARE(probe().tray_icon()->isVisible(), !quits);
        if (quits) {
            QCOMPARE(title, QStringLiteral("Security warning"));
            QVERIFY2(text.startsWith(
                         QStringLiteral("The digital signature of Tarnis Manager is missing or invalid")),
                     qPrintable(text));
            QVERIFY2(text.endsWith(QStringLiteral("Details: 0x") + QString::number(code, 16).toUpper()),
                     qPrintable(text));
            QVERIFY(!probe().status_timer().isActive());
            QVERIFY(!probe().log_timer().isActive());
            // A changed executable does not touch the stack, not even to stop it.
            QVERIFY2(!_backend->calls().contains(QStringLiteral("down")),
                     qPrintable(_backend->calls().join(u',')));
        }
    }

    void a_failing_check_lets_the_manager_run_on() {
        tarnis::test::DialogAnswerer answer(
            [](QWidget* dialog) { tarnis::test::press(dialog, QMessageBox::Ok); });
        make_window(true);
        _host->set_code_signature(CodeSignatureState::invalid, 0x80096010U);
        _host->set_code_signature_hook([] { throw std::runtime_error("provider crashed"); });
        wait_for_check();
        QCOMPARE(answer.seen, 0);
        QVERIFY(!probe().allow_exit());
    }

    void only_packaged_builds_on_windows_check_data() {
        QTest::addColumn<bool>("packaged");
        QTest::addColumn<bool>("windows");
        QTest::newRow("developer build on Windows") << false << true;
        QTest::newRow("packaged build elsewhere") << true << false;
    }
    void only_packaged_builds_on_windows_check() {
        QFETCH(bool, packaged);
        QFETCH(bool, windows);
        tarnis::test::DialogAnswerer answer(
            [](QWidget* dialog) { tarnis::test::press(dialog, QMessageBox::Ok); });
        make_window(packaged, windows);
        // An invalid answer would end the manager if the check were made at all.
        _host->set_code_signature(CodeSignatureState::invalid, 0x80096010U);
        // The step the start schedules, run at once: it must not even start a background call.
        probe().check_code_signature();
        QVERIFY(probe().active_workers().empty());
        QVERIFY(_host->code_signature_queries().isEmpty());
        QCOMPARE(answer.seen, 0);
        QVERIFY(!probe().allow_exit());
    }

    void the_check_runs_off_the_ui_thread() {
        tarnis::test::DialogAnswerer answer(
            [](QWidget* dialog) { tarnis::test::press(dialog, QMessageBox::Ok); });
        make_window(true);
        _host->set_code_signature(CodeSignatureState::invalid, 0x80096010U);
        std::atomic<bool> in_check{false};
        QSemaphore release;
        _host->set_code_signature_hook([&] {
            in_check = true;
            // Bounded, so that a check on the UI thread fails the test instead of hanging it.
            release.tryAcquire(1, 3000);
            in_check = false;
        });
        TARNIS_TRY_VERIFY(in_check);
        // The window goes on handling events while the check hashes the executable.
        bool handled_during_check = false;
        QMetaObject::invokeMethod(
            _window.get(), [&] { handled_during_check = in_check; }, Qt::QueuedConnection);
        TARNIS_TRY_VERIFY(handled_during_check);
        _window->handle_instance_message(QStringLiteral("show"));
        TARNIS_TRY_VERIFY(_window->isVisible());
        QCOMPARE(answer.seen, 0);
        release.release();
        TARNIS_TRY_COMPARE(answer.seen, 1);
        QVERIFY(_host->code_signature_queries().constFirst().thread != QThread::currentThreadId());
        QVERIFY(probe().allow_exit());
    }
};

QTEST_MAIN(CodeSignatureTest)
#include "tst_code_signature.moc"
