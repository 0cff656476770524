// The whole online update against the private engine of tests/e2e/docker-sandbox, with nothing
// beyond 127.0.0.1: a local registry (tests/e2e/local-registry) holds the stand-in images, those
// of api, ingestion and web as a newer version; tools/make-release-folder publishes the release
// whose compose file names that registry, and a local HTTP server serves the folder. The manager's
// check offers the release with its change log, the installation downloads the package with
// progress, pulls the new images and runs them, the installed versions are recorded, and the next
// check offers nothing. A later release whose images are not in the registry fails at Start stack:
// the installed version is started, the failure is reported once, and the next start does not try
// that release again.

#include "app/main_window.h"
#include "app/update_dialog.h"
#include "backends/linux_docker_compose.h"
#include "config/runtime_state.h"
#include "support/e2e_support.h"
#include "support/gui_support.h"
#include "support/http_test_server.h"
#include "support/local_updates.h"
#include "support/main_window_probe.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>

using namespace tarnis;
using namespace tarnis::test;

namespace {

const QString PROJECT = QStringLiteral("tarnis-e2e-online-update");
const QString NEW_VERSION = QStringLiteral("1.5.0");
const QString UNPULLABLE_VERSION = QStringLiteral("1.6.0");
const QStringList UPDATED = {QStringLiteral("api"), QStringLiteral("ingestion"), QStringLiteral("web")};
const QString LOCAL_REGISTRY_SCRIPT = SOURCE_DIR + QStringLiteral("/tests/e2e/local-registry");
const QString MAKE_RELEASE_FOLDER = SOURCE_DIR + QStringLiteral("/tools/make-release-folder");
constexpr int OPERATION_TIMEOUT_MS = 300'000;
constexpr int ENGINE_TIMEOUT_MS = 300'000;

Run engine(const QStringList& args) {
    return run_program(QStringLiteral("docker"), args, QString(), ENGINE_TIMEOUT_MS);
}

// The image reference a container was created from.
QString container_image(const QString& container) {
    const Run run = engine({QStringLiteral("inspect"), QStringLiteral("--format"),
                            QStringLiteral("{{.Config.Image}}"), container});
    return QString::fromUtf8(run.out).trimmed();
}

} // namespace

class OnlineUpdateTest : public QObject {
    Q_OBJECT

    ScopedEnv _env;
    QTemporaryDir _root;
    AppConfig _config;
    QMap<QString, Standin> _standins;
    QString _registry; // 127.0.0.1:<port>
    bool _touched_engine = false;
    HttpTestServer _server;
    std::unique_ptr<MainWindow> _window;
    std::unique_ptr<DialogAnswerer> _dialogs;
    // Every dialog in order: the update dialog as "offer:<components>", message boxes by their text.
    QStringList _dialog_texts;
    QStringList _change_logs;
    QList<std::pair<int, int>> _progress; // the download bar's value and maximum at each change

    MainWindowProbe probe() const { return MainWindowProbe(*_window); }
    QString state_path() const { return _root.filePath(QStringLiteral("runtime_state.json")); }
    OrderedJson runtime_state() const { return read_runtime_state_file(state_path()).state; }
    QString www() const { return _root.filePath(QStringLiteral("www")); }

    void answer(QWidget* dialog) {
        if (dialog->objectName() == QLatin1String("update_dialog")) {
            const auto* list = dialog->findChild<QLabel*>(QStringLiteral("update_components"));
            _dialog_texts << QStringLiteral("offer:") + (list ? list->text() : QString());
            const auto* log = dialog->findChild<QTextEdit*>(QStringLiteral("update_change_log"));
            _change_logs << (log ? log->toPlainText() : QString());
            auto* install = dialog->findChild<QPushButton*>(QStringLiteral("update_") + UPDATE_ACTION_INSTALL);
            QVERIFY(install);
            install->click();
            return;
        }
        const QString text = dialog_text(dialog);
        _dialog_texts << text;
        // No backup before the online update: the journal's safety copy covers the rollback.
        press(dialog, text.contains(QStringLiteral("backup"), Qt::CaseInsensitive) ? QMessageBox::No
                                                                                     : QMessageBox::Ok);
    }

    // Publishes a release made by tools/make-release-folder whose api, ingestion and web are
    // `components` and whose images come from `registry`. The release carries the manager's own
    // version: a newer one would be a manager update, which a Linux manager leaves to its package.
    void publish_release(const QString& components, const QString& registry) {
        const QString build_dir = QCoreApplication::applicationDirPath() + QStringLiteral("/..");
        const Run made = run_program(MAKE_RELEASE_FOLDER,
                                     {www(), QStringLiteral("--version"), _config.app_version,
                                      QStringLiteral("--components"), components, QStringLiteral("--registry"),
                                      registry, QStringLiteral("--build-dir"), build_dir});
        QVERIFY2(made.ok(), qPrintable(made.describe()));
    }

    // Runs one operation to its end: each sets and clears the busy state once.
    template <typename Start> void run_operation(Start start) {
        const quint64 before = probe().operation_generation();
        start();
        QTRY_VERIFY2_WITH_TIMEOUT(probe().operation_generation() >= before + 2 && !probe().is_busy() &&
                                      probe().active_workers().empty(),
                                  qPrintable(dialogs()), OPERATION_TIMEOUT_MS);
    }

    void start_stack_and_wait() {
        auto* button = _window->findChild<QPushButton*>(QStringLiteral("stack_start"));
        QVERIFY(button && button->isEnabled());
        run_operation([button] { button->click(); });
    }

    void check_for_updates() {
        probe().check_online_update(true);
        QTRY_VERIFY_WITH_TIMEOUT(!probe().is_checking_online_update(), 30'000);
    }

    QString table_version(const QString& container) const {
        QTableWidget* table = probe().status_table();
        for (int row = 0; row < table->rowCount(); ++row) {
            if (table->item(row, 0)->text() == container) {
                return table->item(row, 2)->text();
            }
        }
        return QString();
    }

    QString dialogs() const { return _dialog_texts.join(QStringLiteral("\n---\n")); }

private Q_SLOTS:
    void initTestCase() {
        QString why;
        if (enter_sandbox(_env, PROJECT, &why).isEmpty()) {
            QSKIP(qPrintable(sandbox_missing(why)));
        }
        if (!QFileInfo(QStringLiteral("/usr/bin/docker-registry")).isExecutable()) {
            QSKIP("/usr/bin/docker-registry is missing (Debian package docker-registry)");
        }
        QVERIFY(_root.isValid());
        const QString guarded = install_systemctl_guard(_root.path(), _env);
        QVERIFY2(guarded.isEmpty(), qPrintable(guarded));
        _standins = read_standin_table();
        const QString missing = missing_standin_image(_standins);
        QVERIFY2(missing.isEmpty(), qPrintable(missing));
        _env.set("XDG_STATE_HOME", _root.filePath(QStringLiteral("xdg-state")));
        _env.set("XDG_CACHE_HOME", _root.filePath(QStringLiteral("xdg-cache")));
        _env.set("TARNIS_WEB_PORT_PUBLIC", QString::number(free_port()));
        _env.set("TARNIS_MONGO_PORT_PUBLIC", QString::number(free_port()));

        _touched_engine = true;
        const QString others = stack_containers_in_engine();
        QVERIFY2(others.isEmpty(), qPrintable(others));

        const Run registry = run_program(LOCAL_REGISTRY_SCRIPT,
                                         {QStringLiteral("start"), _root.filePath(QStringLiteral("registry"))});
        QVERIFY2(registry.ok(), qPrintable(registry.describe()));
        _registry = QString::fromUtf8(registry.out).trimmed();
        const Run pushed = run_program(LOCAL_REGISTRY_SCRIPT,
                                       {QStringLiteral("push"), _registry + QStringLiteral("/hollowmark"),
                                        QStringLiteral("--version"), NEW_VERSION, QStringLiteral("--services"),
                                        UPDATED.join(QLatin1Char(','))},
                                       QString(), ENGINE_TIMEOUT_MS);
        QVERIFY2(pushed.ok(), qPrintable(pushed.describe()));

        _config = fresh_host_config(_root.path());
        const CommandResult staged =
            LinuxDockerCompose(_config).stage_deploy_files_from_release_zip(_config.release_zip_path);
        QVERIFY2(staged.ok, qPrintable(staged.stderr_text));
        QVERIFY(QDir().mkpath(_config.hollowmark_root + QStringLiteral("/state")));
        QVERIFY(QDir().mkpath(_config.hollowmark_root + QStringLiteral("/media")));

        // Nothing is published yet: the first start runs the installed version.
        QVERIFY(QDir().mkpath(www()));
        _server.set_root_folder(www());
        QVERIFY(_server.start());
        MainWindow::Options options;
        options.runtime_state_path = state_path();
        AppConfig config = with_local_update_server(_config, _server.url(QString()));
        config.update_check_on_start = false;
        _window = std::make_unique<MainWindow>(config, options);
        _dialogs = std::make_unique<DialogAnswerer>([this](QWidget* dialog) { answer(dialog); });
        auto* bar = _window->findChild<QProgressBar*>(QStringLiteral("download_progress_bar"));
        QVERIFY(bar);
        connect(bar, &QProgressBar::valueChanged, this,
                [this, bar](int value) { _progress.append({value, bar->maximum()}); });
        _window->show();
        QTRY_VERIFY_WITH_TIMEOUT(
            !probe().is_checking_installation_state() && probe().installation_state() != "checking", 60'000);
        probe().installation_state() = QStringLiteral("ready");
        probe().set_busy(false);

        start_stack_and_wait();
        QVERIFY2(_dialog_texts.isEmpty(), qPrintable(dialogs()));
        QTRY_COMPARE_WITH_TIMEOUT(table_version(QStringLiteral("tarnis-api")),
                                  _standins.value(QStringLiteral("api")).version, 60'000);
    }

    void cleanupTestCase() {
        _dialogs.reset();
        _window.reset();
        if (_touched_engine) {
            const CommandResult down = LinuxDockerCompose(_config).down();
            if (!down.ok) {
                qWarning("down failed: %s", qPrintable(down.stderr_text));
            }
            remove_compose_project(_config.compose_project_dir);
            // The pulled images carry the registry's names; the stand-ins' own tags were never moved.
            const Run images = engine({QStringLiteral("image"), QStringLiteral("ls"), QStringLiteral("--format"),
                                       QStringLiteral("{{.Repository}}:{{.Tag}}")});
            QStringList pulled;
            for (const QString& image : QString::fromUtf8(images.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
                if (!_registry.isEmpty() && image.startsWith(_registry + QLatin1Char('/'))) {
                    pulled << image;
                }
            }
            if (!pulled.isEmpty()) {
                engine(QStringList{QStringLiteral("image"), QStringLiteral("rm"), QStringLiteral("--force")} +
                       pulled);
            }
        }
        run_program(LOCAL_REGISTRY_SCRIPT, {QStringLiteral("stop"), _root.filePath(QStringLiteral("registry"))});
    }

    void offer_download_install_and_no_second_offer() {
        publish_release(NEW_VERSION, _registry + QStringLiteral("/hollowmark"));
        run_operation([this] { check_for_updates(); });

        QCOMPARE(_change_logs.size(), qsizetype(1));
        QVERIFY2(_dialog_texts.constFirst().startsWith(QStringLiteral("offer:")), qPrintable(dialogs()));
        for (const QString& service : UPDATED) {
            const QString line = QStringLiteral("%1 -> %2").arg(_standins.value(service).version, NEW_VERSION);
            QVERIFY2(_dialog_texts.constFirst().contains(line), qPrintable(dialogs()));
        }
        // The change log as make-release-folder wrote it for the components.
        QVERIFY2(_change_logs.constFirst().contains(QStringLiteral("%1 - ").arg(NEW_VERSION)),
                 qPrintable(_change_logs.constFirst()));
        QVERIFY2(!_dialog_texts.last().startsWith(u"offer:"), qPrintable(dialogs()));

        // The package came down with a sized progress bar that reached its end.
        QVERIFY(!_progress.isEmpty());
        QVERIFY(_progress.constLast().second > 0);
        QCOMPARE(_progress.constLast().first, _progress.constLast().second);

        for (const QString& service : UPDATED) {
            const QString container = QStringLiteral("tarnis-") + service;
            QTRY_COMPARE_WITH_TIMEOUT(table_version(container), NEW_VERSION, 60'000);
            QCOMPARE(container_image(container),
                     QStringLiteral("%1/hollowmark/tarnis-%2:latest").arg(_registry, service));
        }
        QCOMPARE(container_image(QStringLiteral("tarnis-mongodb")),
                 QStringLiteral("%1/hollowmark/tarnis-mongodb:%2")
                     .arg(_registry, _standins.value(QStringLiteral("mongodb")).version));
        const OrderedJson state = runtime_state();
        for (const QString& service : UPDATED) {
            QCOMPARE(json_to_qstring(state[runtime_key::INSTALLED_COMPONENT_VERSIONS][service.toStdString()]),
                     NEW_VERSION);
        }

        // Installed: the next check finds nothing to offer.
        _dialog_texts.clear();
        check_for_updates();
        QCOMPARE(_dialog_texts.size(), qsizetype(1));
        QVERIFY2(!_dialog_texts.constFirst().startsWith(u"offer:"), qPrintable(dialogs()));
        QCOMPARE(_change_logs.size(), qsizetype(1));
    }

    void unpullable_release_starts_the_installed_version_and_reports_once() {
        // The same images, named in a namespace of the registry that holds none.
        publish_release(UNPULLABLE_VERSION, _registry + QStringLiteral("/unpublished"));
        _dialog_texts.clear();
        const QString failure = QStringLiteral("The update to %1 could not be installed").arg(_config.app_version);
        const auto reports = [&] {
            return probe().log_view()->lines_oldest_first().filter(failure).size();
        };

        start_stack_and_wait();
        // Once: the failed operation's message with the registry's answer, and the log's line.
        QCOMPARE(_dialog_texts.size(), qsizetype(1));
        QVERIFY2(_dialog_texts.constFirst().contains(QStringLiteral("manifest unknown")), qPrintable(dialogs()));
        QCOMPARE(reports(), qsizetype(1));
        for (const QString& service : UPDATED) {
            const QString container = QStringLiteral("tarnis-") + service;
            QTRY_COMPARE_WITH_TIMEOUT(table_version(container), NEW_VERSION, 60'000);
            QCOMPARE(container_image(container),
                     QStringLiteral("%1/hollowmark/tarnis-%2:latest").arg(_registry, service));
        }
        OrderedJson state = runtime_state();
        QCOMPARE(json_to_qstring(state.value(runtime_key::STACK_START_FAILED_RELEASE, OrderedJson())),
                 _config.app_version);
        for (const QString& service : UPDATED) {
            QCOMPARE(json_to_qstring(state[runtime_key::INSTALLED_COMPONENT_VERSIONS][service.toStdString()]),
                     NEW_VERSION);
        }

        // The next start leaves that release alone and says nothing more about it.
        const QByteArray registry_log = read_bytes(_root.filePath(QStringLiteral("registry/registry.log")));
        _dialog_texts.clear();
        start_stack_and_wait();
        QVERIFY2(_dialog_texts.isEmpty(), qPrintable(dialogs()));
        QVERIFY(reports() <= 1);
        QCOMPARE(read_bytes(_root.filePath(QStringLiteral("registry/registry.log"))), registry_log);
        QCOMPARE(table_version(QStringLiteral("tarnis-api")), NEW_VERSION);
    }
};

QTEST_MAIN(OnlineUpdateTest)
#include "tst_online_update.moc"
