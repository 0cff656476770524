// "Start stack" with an update due, against the private engine of tests/e2e/docker-sandbox: a local
// release server offers a signed release with newer api, ingestion and web versions, whose images
// come from the release's offline package (the registry stand-in loads them from there, as no
// registry can be reached). The start installs the release first and the window's table then shows
// the new versions. A later release whose package does not match its SHA-256 is refused, and
// neither the deployment on disk nor the running stack changes.

#include "app/main_window.h"
#include "backends/linux_docker_compose.h"
#include "config/paths.h"
#include "config/runtime_state.h"
#include "support/e2e_support.h"
#include "support/gui_support.h"
#include "support/http_test_server.h"
#include "support/local_updates.h"
#include "support/main_window_probe.h"
#include "support/release_signing.h"
#include "support/test_support.h"
#include "support/test_timing.h"
#include "support/zip_fixture.h"
#include "updates/release_download.h"

#include <QDirIterator>
#include <QPushButton>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

using namespace tarnis;
using namespace tarnis::test;

namespace {

const QString PROJECT = QStringLiteral("tarnis-e2e-stack-start-update");
const QString NEW_VERSION = QStringLiteral("1.5.0");
const QStringList UPDATED = {QStringLiteral("api"), QStringLiteral("ingestion"), QStringLiteral("web")};
// Path inside the offline package zip where the saved image tarball lies; the shim is told it
// through FAKE_REGISTRY_ENTRY.
const QString IMAGES_ENTRY = QStringLiteral("Release/Tarnis-Deploy/docker/images/tarnis-stack.tar");
// Base wait for one stack start, stretched by scaled_ms.
constexpr int OPERATION_TIMEOUT_MS = 300'000;


// Every file below `folder` with its SHA-256, to show that nothing on disk changed.
QMap<QString, QString> tree_digest(const QString& folder) {
    // Keys are paths relative to `folder`, so two digests of the same folder compare equal with
    // QCOMPARE; hidden files are included, and folders only through the files in them.
    QMap<QString, QString> digest;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        digest.insert(QDir(folder).relativeFilePath(path), sha256_hex(read_bytes(path)));
    }
    return digest;
}

// Container name to "<id> <image id>" for the project's containers.
QMap<QString, QString> engine_containers() {
    // Only containers carrying the compose project label are listed, and --no-trunc gives full
    // IDs, so a recreated container or a new image shows as a different value.
    const Run run =
        docker({QStringLiteral("ps"), QStringLiteral("--all"), QStringLiteral("--no-trunc"),
                QStringLiteral("--filter"), QStringLiteral("label=com.docker.compose.project=") + PROJECT,
                QStringLiteral("--format"), QStringLiteral("{{.Names}} {{.ID}} {{.Image}} {{.State}}")});
    QMap<QString, QString> containers;
    for (const QString& line : QString::fromUtf8(run.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // The key is the first field, the name; section(' ', 1) keeps everything after it, so ID,
        // image and state all take part in the comparison.
        containers.insert(line.section(QLatin1Char(' '), 0, 0), line.section(QLatin1Char(' '), 1));
    }
    return containers;
}

} // namespace

// Slots share one window, one server and one engine; fields hold what setup prepared for both
// tests and what cleanup must undo.
class StackStartUpdateTest : public QObject {
    Q_OBJECT

    ScopedEnv _env;
    // Holds the runtime state, catalog, saved tarballs, pull log and shim, and serves as the
    // installation root of the fresh host.
    QTemporaryDir _root;
    AppConfig _config;
    QMap<QString, Standin> _standins;
    QString _saved_images;
    // Set just before the first engine change, so cleanup does nothing when the sandbox was
    // missing and the case was skipped.
    bool _touched_engine = false;
    HttpTestServer _server;
    std::unique_ptr<MainWindow> _window;
    // Answers every dialog with OK and records its text in _dialog_texts, so a test can require
    // that no dialog appeared.
    std::unique_ptr<DialogAnswerer> _dialogs;
    QStringList _dialog_texts;

    MainWindowProbe probe() const { return MainWindowProbe(*_window); }
    QString state_path() const { return _root.filePath(QStringLiteral("runtime_state.json")); }
    OrderedJson runtime_state() const { return read_runtime_state_file(state_path()).state; }

    QString new_image(const QString& service) const {
        return _standins.value(service).repository + QLatin1Char(':') + NEW_VERSION;
    }

    // Serves a signed catalog with one release whose package is `package`, announced with `hash`.
    void offer_release(const QString& version, const QByteArray& package, const QString& hash) {
        // Relative to the server root; version 1.5.0 gives packages/Tarnis-Release-1.5.0.zip,
        // which is served at "/packages/Tarnis-Release-1.5.0.zip".
        const QString zip = QStringLiteral("packages/Tarnis-Release-%1.zip").arg(version);
        // All three component versions equal the release version, and managerVersion is the
        // running app's own version.
        const QByteArray catalog = QStringLiteral(R"({"releases": [{"version": "%1", "channel": "stable",
                 "releaseZip": "%2", "artifactHashes": {"releaseZipSha256": "%3"},
                 "managerVersion": "%4",
                 "componentVersions": {"api": "%1", "ingestion": "%1", "web": "%1"}}]})")
                                       .arg(version, zip, hash, _config.app_version)
                                       .toUtf8();
        const QString catalog_path = _root.filePath(QStringLiteral("releases.json"));
        // The catalog is written to disk because sign_with_tool signs a file; the same bytes are
        // served, so the signature matches what the app downloads.
        write_bytes(catalog_path, catalog);
        QString error;
        const QByteArray signature = sign_with_tool(catalog_path, &error);
        QVERIFY2(!signature.isEmpty(), qPrintable(error));
        // One response object is reused, only its body changing between the catalog, signature and
        // package routes.
        HttpResponse response;
        response.body = catalog;
        _server.set_response(QStringLiteral("/releases.json"), response);
        response.body = signature;
        _server.set_response(QStringLiteral("/releases.json.sig"), response);
        response.body = package;
        _server.set_response(QLatin1Char('/') + zip, response);
    }

    void start_stack_and_wait() {
        auto* button = _window->findChild<QPushButton*>(QStringLiteral("stack_start"));
        QVERIFY(button && button->isEnabled());
        // Each operation sets and clears the busy state once, counting the generation up twice.
        const quint64 before = probe().operation_generation();
        button->click();
        // Waiting for the generation to pass before + 2 keeps the check from passing before the
        // click's operation has begun; idle and no workers mean it fully ended.
        QTRY_VERIFY_WITH_TIMEOUT(probe().operation_generation() >= before + 2 && !probe().is_busy() &&
                                     probe().active_workers().empty(),
                                 scaled_ms(OPERATION_TIMEOUT_MS));
    }

    // Column 0 holds the container name and column 2 its version; an empty string comes back when
    // no row matches, so QTRY_COMPARE keeps retrying.
    QString table_version(const QString& container) const {
        QTableWidget* table = probe().status_table();
        for (int row = 0; row < table->rowCount(); ++row) {
            if (table->item(row, 0)->text() == container) {
                return table->item(row, 2)->text();
            }
        }
        return QString();
    }

    // The newer stand-ins, saved into an offline package and then taken out of the engine again.
    void build_offline_package(const QString& offline_package) {
        QStringList tags;
        for (const QString& service : UPDATED) {
            const Standin standin = _standins.value(service);
            QTemporaryDir context;
            QVERIFY(context.isValid());
            write_bytes(context.filePath(QStringLiteral("Dockerfile")),
                        QStringLiteral("FROM %1:%2\nLABEL org.opencontainers.image.version=\"%3\"\n"
                                       "ENV TARNIS_STANDIN_VERSION=\"%3\"\n")
                            .arg(standin.repository, standin.version, NEW_VERSION)
                            .toUtf8());
            QProcessEnvironment build_env = QProcessEnvironment::systemEnvironment();
            // Built with the classic builder and no network; the Dockerfile needs only the local
            // base image.
            build_env.insert(QStringLiteral("DOCKER_BUILDKIT"), QStringLiteral("0"));
            const QString latest = standin.repository + QStringLiteral(":latest");
            const Run built = run_program(QStringLiteral("docker"),
                                          {QStringLiteral("build"), QStringLiteral("--network"),
                                           QStringLiteral("none"), QStringLiteral("-t"), new_image(service),
                                           QStringLiteral("-t"), latest, context.path()},
                                          QString(), DOCKER_TIMEOUT_MS, build_env);
            QVERIFY2(built.ok(), qPrintable(built.describe()));
            // Both tags go into one docker save, so the tarball carries the new version and latest
            // names.
            tags << new_image(service) << latest;
        }
        const QString images = _root.filePath(QStringLiteral("new-images.tar"));
        const Run saved =
            docker(QStringList{QStringLiteral("save"), QStringLiteral("--output"), images} + tags);
        QVERIFY2(saved.ok(), qPrintable(saved.describe()));
        // The package holds OFFLINE.md and the tarball at IMAGES_ENTRY, where the shim looks for
        // images.
        QVERIFY(write_zip(offline_package, {{QStringLiteral("OFFLINE.md"), "Offline-Installation\n"},
                                            {IMAGES_ENTRY, read_bytes(images)}}));
        QFile::remove(images);
        restore_standin_images();
        QStringList removed;
        for (const QString& service : UPDATED) {
            removed << new_image(service);
        }
        const Run gone = docker(
            QStringList{QStringLiteral("image"), QStringLiteral("rm"), QStringLiteral("--force")} + removed);
        QVERIFY2(gone.ok(), qPrintable(gone.describe()));
    }

    void restore_standin_images() {
        const Run loaded = docker({QStringLiteral("load"), QStringLiteral("--input"), _saved_images});
        QVERIFY2(loaded.ok(), qPrintable(loaded.describe()));
    }

private Q_SLOTS:
    void initTestCase() {
        QString why;
        // Without the sandbox the whole case is skipped, and _touched_engine stays false.
        if (enter_sandbox(_env, PROJECT, &why).isEmpty()) {
            QSKIP(qPrintable(sandbox_missing(why)));
        }
        QVERIFY(_root.isValid());
        const QString guarded = install_systemctl_guard(_root.path(), _env);
        QVERIFY2(guarded.isEmpty(), qPrintable(guarded));
        _standins = read_standin_table();
        const QString missing = missing_standin_image(_standins);
        QVERIFY2(missing.isEmpty(), qPrintable(missing));
        // State and cache go under the temporary root, so nothing lands in the user's own folders.
        _env.set("XDG_STATE_HOME", _root.filePath(QStringLiteral("xdg-state")));
        _env.set("XDG_CACHE_HOME", _root.filePath(QStringLiteral("xdg-cache")));
        // Free ports for the published web and mongo ports avoid clashes with whatever runs on the
        // host.
        _env.set("TARNIS_WEB_PORT_PUBLIC", QString::number(free_port()));
        _env.set("TARNIS_MONGO_PORT_PUBLIC", QString::number(free_port()));

        _touched_engine = true;
        // Fails when another stack's containers are in the engine.
        const QString others = stack_containers_in_engine();
        QVERIFY2(others.isEmpty(), qPrintable(others));
        QStringList images;
        for (const Standin& standin : std::as_const(_standins)) {
            images << standin.repository + QLatin1Char(':') + standin.version
                   << standin.repository + QStringLiteral(":latest");
        }
        _saved_images = _root.filePath(QStringLiteral("standins.tar"));
        const Run saved =
            docker(QStringList{QStringLiteral("save"), QStringLiteral("--output"), _saved_images} + images);
        QVERIFY2(saved.ok(), qPrintable(saved.describe()));

        // The installation as a fresh host gets it from the package that ships with the manager.
        _config = fresh_host_config(_root.path());
        // Stages the deployment files from the release zip the manager ships with.
        const CommandResult staged =
            LinuxDockerCompose(_config).stage_deploy_files_from_release_zip(_config.release_zip_path);
        QVERIFY2(staged.ok, qPrintable(staged.stderr_text));
        // The state and media folders under the installation root must exist before the stack
        // starts.
        QVERIFY(QDir().mkpath(_config.hollowmark_root + QStringLiteral("/state")));
        QVERIFY(QDir().mkpath(_config.hollowmark_root + QStringLiteral("/media")));

        // The registry stand-in answers every pull from the new release's offline package.
        const QString offline_package = _root.filePath(QStringLiteral("Tarnis-Offline-1.5.0.zip"));
        build_offline_package(offline_package);
        // The real docker is found before PATH is prepended; afterwards the search would find the
        // shim, which gets the real one through REAL_DOCKER.
        const QString real_docker = QStandardPaths::findExecutable(QStringLiteral("docker"));
        QVERIFY(!real_docker.isEmpty());
        const QString shim = _root.filePath(QStringLiteral("registry-bin/docker"));
        QVERIFY(install_fake_program(QStringLiteral("docker-offline-registry"), shim));
        _env.set("REAL_DOCKER", real_docker);
        _env.set("FAKE_PULL_LOG", _root.filePath(QStringLiteral("pulls.log")));
        _env.set("FAKE_REGISTRY_PACKAGE", offline_package);
        _env.set("FAKE_REGISTRY_ENTRY", IMAGES_ENTRY);
        // Processes started with this PATH find the shim before the real docker.
        prepend_path(_env, {QFileInfo(shim).path()});

        QVERIFY(_server.start());
        MainWindow::Options options;
        options.runtime_state_path = state_path();
        // The stack start's own check is under test; the start-up check would offer the same release
        // in its dialog first.
        AppConfig config = with_local_update_server(_config, _server.url(QString()));
        config.update_check_on_start = false;
        _window = std::make_unique<MainWindow>(config, options);
        // Every dialog's text is recorded, then the dialog is closed with OK.
        _dialogs = std::make_unique<DialogAnswerer>([this](QWidget* dialog) {
            _dialog_texts << dialog_text(dialog);
            press(dialog, QMessageBox::Ok);
        });
        _window->show();
        // Waits up to a scaled minute for the window's initial installation check to finish.
        QTRY_VERIFY_WITH_TIMEOUT(!probe().is_checking_installation_state() &&
                                     probe().installation_state() != "checking",
                                 scaled_ms(60'000));
        // Then forces a ready, idle window, so the start begins from a known state whatever that
        // check concluded.
        probe().installation_state() = QStringLiteral("ready");
        probe().set_busy(false);
    }

    void cleanupTestCase() {
        // Dialog answerer and window go first, so no window work runs while the engine is cleaned.
        _dialogs.reset();
        _window.reset();
        if (!_touched_engine) {
            return;
        }
        // Runs even after failed tests; a failure is only logged, so the rest of the cleanup still
        // runs.
        const CommandResult down = LinuxDockerCompose(_config).down();
        if (!down.ok) {
            qWarning("down failed: %s", qPrintable(down.stderr_text));
        }
        remove_compose_project(_config.compose_project_dir);
        // The other end-to-end tests need the stand-ins as they were.
        if (QFileInfo::exists(_saved_images)) {
            docker({QStringLiteral("load"), QStringLiteral("--input"), _saved_images});
        }
        QStringList added;
        for (const QString& service : UPDATED) {
            added << new_image(service);
        }
        docker(QStringList{QStringLiteral("image"), QStringLiteral("rm"), QStringLiteral("--force")} + added);
    }

    void start_installs_the_offered_release_first() {
        // The offered package is the same zip the host was staged from, announced with its correct
        // hash.
        const QByteArray package = read_bytes(_config.release_zip_path);
        offer_release(NEW_VERSION, package, sha256_hex(package));
        start_stack_and_wait();
        // No dialog may appear on success; otherwise all recorded texts are printed.
        QVERIFY2(_dialog_texts.isEmpty(), qPrintable(_dialog_texts.join(QStringLiteral("\n---\n"))));
        // The shim logs each pull, which shows the images came in through the offline package.
        QVERIFY2(read_bytes(_root.filePath(QStringLiteral("pulls.log"))).contains("pull"),
                 "the update did not pull its images");
        for (const QString& service : UPDATED) {
            // QTRY because the table can refresh after the operation ends; container names are
            // "tarnis-" plus the service.
            QTRY_COMPARE_WITH_TIMEOUT(table_version(QStringLiteral("tarnis-") + service), NEW_VERSION,
                                      scaled_ms(60'000));
        }
        QCOMPARE(table_version(QStringLiteral("tarnis-mongodb")),
                 _standins.value(QStringLiteral("mongodb")).version);
        const OrderedJson state = runtime_state();
        QCOMPARE(json_to_qstring(state[runtime_key::AUTOSTART_TARGET]),
                 QStringLiteral(R"({"mode":"stack"})"));
        for (const QString& service : UPDATED) {
            QCOMPARE(json_to_qstring(state[runtime_key::INSTALLED_COMPONENT_VERSIONS][service.toStdString()]),
                     NEW_VERSION);
        }
        // The installed release is no longer offered: the next start just starts.
        const qsizetype pulls = read_bytes(_root.filePath(QStringLiteral("pulls.log"))).count("pull");
        start_stack_and_wait();
        QVERIFY2(_dialog_texts.isEmpty(), qPrintable(_dialog_texts.join(QStringLiteral("\n---\n"))));
        QCOMPARE(read_bytes(_root.filePath(QStringLiteral("pulls.log"))).count("pull"), pulls);
    }

    void package_with_wrong_hash_is_refused() {
        const QByteArray package = read_bytes(_config.release_zip_path);
        // The hash of the package plus a suffix, so the announced hash never matches the served
        // bytes.
        offer_release(QStringLiteral("1.6.0"), package, sha256_hex(package + "tampered"));
        // Snapshots of deployment files, containers and state bytes taken before the start.
        const QMap<QString, QString> deployment = tree_digest(_config.deploy_dir);
        const QMap<QString, QString> containers = engine_containers();
        const QByteArray state_before = read_bytes(state_path());
        // Needs the stack the first test left running, or the container comparison would prove
        // nothing.
        QVERIFY(!containers.isEmpty());

        start_stack_and_wait();
        // Exactly one dialog, carrying the verification message.
        QCOMPARE(_dialog_texts.size(), qsizetype(1));
        QVERIFY2(
            _dialog_texts.constFirst().contains(QStringLiteral("Release ZIP SHA256 verification failed.")),
            qPrintable(_dialog_texts.constFirst()));
        // Cleared so later checks start from an empty list.
        _dialog_texts.clear();
        QCOMPARE(tree_digest(_config.deploy_dir), deployment);
        QCOMPARE(engine_containers(), containers);
        // The installed version runs on; only the refused release is noted, so that the next start
        // does not try it again.
        OrderedJson state = read_runtime_state_file(state_path()).state;
        QCOMPARE(json_to_qstring(state.value(runtime_key::STACK_START_FAILED_RELEASE, OrderedJson())),
                 QStringLiteral("1.6.0"));
        // With the one new key removed, the state must serialise byte for byte as before.
        state.erase(runtime_key::STACK_START_FAILED_RELEASE);
        QCOMPARE(runtime_state_bytes(state), state_before);
        // Neither the finished download nor a partial ".part" file may remain.
        QVERIFY(!QFileInfo::exists(release_download_dir() + QStringLiteral("/Tarnis-Release-1.6.0.zip")));
        QVERIFY(
            !QFileInfo::exists(release_download_dir() + QStringLiteral("/Tarnis-Release-1.6.0.zip.part")));
    }
};

QTEST_MAIN(StackStartUpdateTest)
#include "tst_stack_start_update.moc"
