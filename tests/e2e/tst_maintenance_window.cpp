// The maintenance menu through the window against a real Docker Engine: the private engine of
// tests/e2e/docker-sandbox with the stand-in images, and the release's whole Tarnis-Deploy folder
// laid out as on a host. Each entry runs once as a user runs it, answering its dialogs; each step
// checks the lines the log view shows, the status line and what the entry left on disk or in the
// engine. The functions run in order on one stack. The registry login needs a registry and is run
// against a fake docker program in the app tests.

#include "app/main_window.h"
#include "config/runtime_state.h"
#include "support/e2e_support.h"
#include "support/gui_support.h"
#include "support/local_updates.h"
#include "support/main_window_probe.h"
#include "support/test_timing.h"
#include "support/zip_fixture.h"

#include <QAction>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using namespace tarnis;
using namespace tarnis::test;

namespace {

const QString PROJECT = QStringLiteral("tarnis-e2e-maintenance");
const QStringList CORE_CONTAINERS = {QStringLiteral("tarnis-mongodb"), QStringLiteral("tarnis-api"),
                                     QStringLiteral("tarnis-ingestion"), QStringLiteral("tarnis-web")};
constexpr int OPERATION_TIMEOUT_MS = 600'000;

QStringList running_containers() {
    const Run run =
        run_program(QStringLiteral("docker"), {QStringLiteral("ps"), QStringLiteral("--filter"),
                                               QStringLiteral("label=com.docker.compose.project=") + PROJECT,
                                               QStringLiteral("--format"), QStringLiteral("{{.Names}}")});
    QStringList names = QString::fromUtf8(run.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    names.sort();
    return names;
}

} // namespace

class MaintenanceWindowTest : public QObject {
    Q_OBJECT

    ScopedEnv _env;
    QTemporaryDir _root;
    QString _deploy_dir;
    QString _docker_dir;
    QString _images_tar;
    QMap<QString, Standin> _standins;
    bool _touched_engine = false;
    std::unique_ptr<MainWindow> _window;
    std::unique_ptr<DialogAnswerer> _dialogs;
    // Answers for the next dialogs: a message box button, or for a file chooser the file to pick.
    QList<QVariant> _answers;
    QStringList _unexpected;
    QList<QUrl> _opened;
    QStringList _status_history;
    QString _log_when_finished;

    MainWindowProbe probe() const { return MainWindowProbe(*_window); }
    QString state_path() const { return _root.filePath(QStringLiteral("runtime_state.json")); }

    QStringList standin_images() const {
        QStringList images;
        for (const Standin& standin : _standins) {
            images << standin.repository + QLatin1Char(':') + standin.version
                   << standin.repository + QStringLiteral(":latest");
        }
        return images;
    }

    void answer(QWidget* dialog) {
        if (_answers.isEmpty()) {
            _unexpected << dialog->windowTitle() + QStringLiteral(": ") + dialog_text(dialog);
            press(dialog, QMessageBox::Ok);
            return;
        }
        const QVariant next = _answers.takeFirst();
        if (auto* chooser = qobject_cast<QFileDialog*>(dialog)) {
            const QString file = next.toString();
            chooser->setDirectory(QFileInfo(file).absolutePath());
            chooser->selectFile(QFileInfo(file).fileName());
            static_cast<QDialog*>(chooser)->accept();
            return;
        }
        press(dialog, static_cast<QMessageBox::StandardButton>(next.toInt()));
    }

    // Runs a menu entry with the given answers and waits until its operation has finished.
    void run_entry(const QString& key, const QList<QVariant>& answers = {}) {
        _answers = answers;
        _unexpected.clear();
        QAction* entry = nullptr;
        for (const auto& [action, name] : probe().maintenance_actions()) {
            if (name == key) {
                entry = action;
            }
        }
        QVERIFY2(entry && entry->isEnabled(), qPrintable(key));
        // An entry that reads the status again afterwards replaces "Finished: ..." at once with the
        // status read, and the log view shows the operation's lines until the stack's logs are read
        // again: the status texts are taken as they pass, and the log view when the running text goes.
        _status_history.clear();
        _log_when_finished.clear();
        QTimer watch;
        connect(&watch, &QTimer::timeout, this, [this] {
            const QString status = status_text();
            if (_status_history.isEmpty() || _status_history.last() != status) {
                if (!_status_history.isEmpty() &&
                    _status_history.last().startsWith(QLatin1String("Action running: "))) {
                    _log_when_finished = log_text();
                }
                _status_history << status;
            }
        });
        watch.start(2);
        entry->trigger();
        QVERIFY2(probe().is_busy(), qPrintable(key + QStringLiteral(" did not start")));
        QTRY_VERIFY_WITH_TIMEOUT(!probe().is_busy() && probe().active_workers().empty(),
                                 scaled_ms(OPERATION_TIMEOUT_MS));
        QVERIFY2(_unexpected.isEmpty(), qPrintable(_unexpected.join(QStringLiteral("\n---\n"))));
        QVERIFY2(_answers.isEmpty(), "a prepared answer was not asked for");
    }

    QString log_text() const { return probe().log_view()->toPlainText(); }

    // The entry ended well: "Finished: <label>" where nothing is read again afterwards, else the
    // status read right after the running text; and the log view then showed these lines.
    void expect_finished(const QString& label, const QStringList& lines, bool reads_status) {
        const QString running = QStringLiteral("Action running: %1 ...").arg(label);
        const qsizetype at = _status_history.indexOf(running);
        const QString after =
            at >= 0 && at + 1 < _status_history.size() ? _status_history[at + 1] : QString();
        // A quick status read can pass "Status: refreshing ..." between two looks at the label: any
        // status read counts then.
        const bool as_expected = reads_status ? after.startsWith(QLatin1String("Status: "))
                                              : after == QStringLiteral("Finished: ") + label;
        QVERIFY2(as_expected, qPrintable(_status_history.join(QLatin1Char('\n'))));
        for (const QString& line : lines) {
            QVERIFY2(_log_when_finished.contains(line),
                     qPrintable(line + QStringLiteral("\n---\n") + _log_when_finished));
        }
    }
    QString status_text() const { return probe().status_label()->text(); }

    // The window is told the installation is ready again after an entry that re-checks it.
    void settle_ready() {
        QTRY_VERIFY_WITH_TIMEOUT(!probe().is_checking_installation_state() &&
                                     probe().active_workers().empty(),
                                 scaled_ms(OPERATION_TIMEOUT_MS));
        probe().installation_state() = QStringLiteral("ready");
        probe().update_control_state();
    }

public Q_SLOTS:
    void open_url(const QUrl& url) { _opened << url; }

private Q_SLOTS:
    void initTestCase() {
        QString why;
        if (enter_sandbox(_env, PROJECT, &why).isEmpty()) {
            QSKIP(qPrintable(sandbox_missing(why)));
        }
        QVERIFY(_root.isValid());
        _env.set("XDG_STATE_HOME", _root.filePath(QStringLiteral("xdg-state")));
        // The offline preparation runs as root here; it must not hand Docker to whoever called sudo.
        _env.unset("SUDO_UID");
        _env.unset("PKEXEC_UID");
        _standins = read_standin_table();
        const QString missing = missing_standin_image(_standins);
        QVERIFY2(missing.isEmpty(), qPrintable(missing));
        QVERIFY2(QFileInfo::exists(packaged_release_zip_path()), qPrintable(packaged_release_zip_path()));
        const QString guarded = install_systemctl_guard(_root.path(), _env);
        QVERIFY2(guarded.isEmpty(), qPrintable(guarded));
        QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open_url");

        _deploy_dir = _root.filePath(QStringLiteral("Tarnis-Deploy"));
        _docker_dir = _deploy_dir + QStringLiteral("/docker");
        QVERIFY(copy_tree(SOURCE_DIR + QStringLiteral("/release/Release/Tarnis-Deploy"), _deploy_dir));
        QVERIFY(QDir().mkpath(_root.filePath(QStringLiteral("state"))));
        QVERIFY(QDir().mkpath(_root.filePath(QStringLiteral("media"))));
        _env.set("TARNIS_WEB_PORT_PUBLIC", QString::number(free_port()));
        _env.set("TARNIS_MONGO_PORT_PUBLIC", QString::number(free_port()));

        _touched_engine = true;
        remove_compose_project(_docker_dir);
        const QString others = stack_containers_in_engine();
        QVERIFY2(others.isEmpty(), qPrintable(others));
        // The images as an offline medium carries them: "docker save" archives.
        _images_tar = _root.filePath(QStringLiteral("standins.tar"));
        const Run saved = run_program(
            QStringLiteral("docker"),
            QStringList{QStringLiteral("save"), QStringLiteral("--output"), _images_tar} + standin_images(),
            QString(), OPERATION_TIMEOUT_MS);
        QVERIFY2(saved.ok(), qPrintable(saved.describe()));

        AppConfig config = AppConfig::defaults();
        config.hollowmark_root = _root.path();
        config.deploy_dir = _deploy_dir;
        config.compose_project_dir = _docker_dir;
        config.compose_file = QStringLiteral("docker-compose.yml");
        config.scripts_dir = _deploy_dir + QStringLiteral("/scripts");
        config.backup_root = _root.filePath(QStringLiteral("backups"));
        config.release_zip_path = packaged_release_zip_path();
        MainWindow::Options options;
        options.runtime_state_path = state_path();
        _window = std::make_unique<MainWindow>(test::with_local_update_server(config), options);
        _dialogs = std::make_unique<DialogAnswerer>([this](QWidget* dialog) { answer(dialog); });
        QTRY_VERIFY_WITH_TIMEOUT(!probe().is_checking_installation_state() &&
                                     probe().installation_state() != "checking",
                                 scaled_ms(60'000));
        settle_ready();
    }

    void cleanupTestCase() {
        _dialogs.reset();
        _window.reset();
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        if (_touched_engine) {
            remove_compose_project(_docker_dir);
        }
    }

    void check_installation_lists_the_deployment() {
        run_entry(QStringLiteral("check_installation"));
        // Nothing is read again after the check: its list stays.
        QCOMPARE(status_text(), QStringLiteral("Finished: Check installation"));
        QVERIFY2(log_text().contains(QStringLiteral("[OK] ")), qPrintable(log_text()));
        QVERIFY2(!log_text().contains(QStringLiteral("[FEHLT]")), qPrintable(log_text()));
    }

    void load_offline_images_loads_the_archives() {
        QVERIFY(QDir().mkpath(_docker_dir + QStringLiteral("/images")));
        QVERIFY(QFile::copy(_images_tar, _docker_dir + QStringLiteral("/images/tarnis-stack.tar")));
        run_entry(QStringLiteral("load_offline_images"));
        expect_finished(QStringLiteral("Load offline images"),
                        {QStringLiteral("Lade Images aus tarnis-stack.tar"),
                         QStringLiteral("1 Image-Archiv(e) geladen.")},
                        true);
        // The stack is not up yet, as the status read that followed says.
        TARNIS_TRY_COMPARE(status_text(), QStringLiteral("Status: no containers found"));
    }

    void start_offline_starts_the_stack() {
        run_entry(QStringLiteral("start_offline"));
        expect_finished(QStringLiteral("Start offline"), {QStringLiteral("Lade Images aus tarnis-stack.tar")},
                        true);
        TARNIS_TRY_COMPARE(status_text(), QStringLiteral("Status: reachable"));
        for (const QString& container : CORE_CONTAINERS) {
            QVERIFY2(running_containers().contains(container), qPrintable(running_containers().join(' ')));
        }
    }

    void collect_diagnostics_opens_the_zip_folder() {
        _opened.clear();
        run_entry(QStringLiteral("collect_diagnostics"));
        QCOMPARE(status_text(), QStringLiteral("Finished: Collect diagnostics"));
        const QString folder = _root.filePath(QStringLiteral("diagnostics"));
        const QStringList zips =
            QDir(folder).entryList({QStringLiteral("tarnis-diagnostics-*.zip")}, QDir::Files);
        QCOMPARE(zips.size(), 1);
        QVERIFY2(log_text().contains(QStringLiteral("Diagnose gespeichert: ") + folder + QLatin1Char('/') +
                                     zips.first()),
                 qPrintable(log_text()));
        QCOMPARE(_opened, QList<QUrl>{QUrl::fromLocalFile(folder)});
        const Run listed = run_program(QStringLiteral("unzip"),
                                       {QStringLiteral("-l"), folder + QLatin1Char('/') + zips.first()});
        if (listed.finished) {
            QVERIFY2(
                QString::fromUtf8(listed.out).contains(QStringLiteral("tarnis-diagnostics/compose-ps.txt")),
                qPrintable(listed.describe()));
        }
    }

    // The offline package from a medium: staged, prepared offline, the update script run offline
    // without a backup (answered No), and the pending flag gone afterwards.
    void offline_update_installs_the_package() {
        QTemporaryDir work;
        QVERIFY(work.isValid());
        const QString images = work.filePath(QStringLiteral("images.zip"));
        QVERIFY(write_zip(images, {{QStringLiteral("Release/Tarnis-Deploy/docker/images/tarnis-stack.tar"),
                                    read_bytes(_images_tar)}}));
        const QString offline = work.filePath(QStringLiteral("Tarnis-Offline.zip"));
        QVERIFY(write_zip(offline, {{QStringLiteral("OFFLINE.md"), "Offline-Installation\n"},
                                    {QStringLiteral("packages/images.zip"), read_bytes(images)}}));
        run_entry(QStringLiteral("offline_update"), {offline, int(QMessageBox::No)});
        expect_finished(QStringLiteral("Offline install/update"),
                        {QStringLiteral("Offline-Pakete vorbereitet")}, true);
        TARNIS_TRY_COMPARE(status_text(), QStringLiteral("Status: reachable"));
        const RuntimeStateLoad state = read_runtime_state_file(state_path());
        QVERIFY(!state.state.contains(runtime_key::PENDING_OFFLINE_INSTALLATION));
        for (const QString& container : CORE_CONTAINERS) {
            QVERIFY2(running_containers().contains(container), qPrintable(running_containers().join(' ')));
        }
        settle_ready();
    }

    // Yes: the old deploy folder is moved aside and the package laid out again.
    void repair_moves_the_old_deployment_aside() {
        write_bytes(_deploy_dir + QStringLiteral("/left-behind.txt"), "old\n");
        run_entry(QStringLiteral("repair_installation"), {int(QMessageBox::Yes)});
        expect_finished(QStringLiteral("Repair installation"), {}, true);
        const QStringList moved = QDir(_root.filePath(QStringLiteral("repair-backups")))
                                      .entryList({QStringLiteral("Tarnis-Deploy_*")}, QDir::Dirs);
        QCOMPARE(moved.size(), 1);
        QVERIFY(QFile::exists(_root.filePath(QStringLiteral("repair-backups/")) + moved.first() +
                              QStringLiteral("/left-behind.txt")));
        QVERIFY(!QFile::exists(_deploy_dir + QStringLiteral("/left-behind.txt")));
        QVERIFY(QFile::exists(_docker_dir + QStringLiteral("/docker-compose.yml")));
        settle_ready();
    }
};

QTEST_MAIN(MaintenanceWindowTest)
#include "tst_maintenance_window.moc"
