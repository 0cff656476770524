// Offline installation and a release update with LinuxDockerCompose against the private engine of
// tests/e2e/docker-sandbox. The stand-in images are saved into an offline package and removed from
// the engine; the offline installation stages the release and the package, prepares offline and
// runs the update script offline, and the stack comes up although the engine has no registry to
// pull from. Then a release package whose .env names a newer web version is applied as an online
// update (the pull answered by a stand-in, as there is no registry), and the status rows show the
// new version.

#include "backends/linux_docker_compose.h"
#include "backends/release_update.h"
#include "config/applied_release.h"
#include "config/paths.h"
#include "config/status_parsing.h"
#include "support/e2e_support.h"
#include "support/test_support.h"
#include "support/zip_fixture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace tarnis;
using namespace tarnis::test;

namespace {

const QString PROJECT = QStringLiteral("tarnis-e2e-offline-update");
const QStringList CORE_CONTAINERS = {QStringLiteral("tarnis-mongodb"), QStringLiteral("tarnis-api"),
                                     QStringLiteral("tarnis-ingestion"), QStringLiteral("tarnis-web")};
// The one version that separates the update from the installation: it goes into the package's
// .env, the built image's label and ENV, and the expected tarnis-web row.
const QString NEW_WEB_VERSION = QStringLiteral("1.4.2");
// With POLL_INTERVAL_MS at 1000, one wait gives roughly 120 looks at the compose status before it
// reports the rows it last saw.
constexpr int SETTLE_TIMEOUT_MS = 120'000;
constexpr int POLL_INTERVAL_MS = 1000;


// The release package as it ships, from the source tree, with `web_tag` as the web image tag.
ZipEntries release_entries(const QString& web_tag) {
    ZipEntries entries;
    const QString root = SOURCE_DIR + QStringLiteral("/release");
    // QDir::Hidden is needed so the dot file .env is walked as well; without it the package would
    // lack .env and no tag could be set.
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Entry names are relative to the release folder, so
        // SOURCE_DIR/release/Release/Tarnis-Deploy/docker/.env becomes
        // "Release/Tarnis-Deploy/docker/.env", the name tested below.
        const QString name = QDir(root).relativeFilePath(path);
        QByteArray data = read_bytes(path);
        if (name == QLatin1String("Release/Tarnis-Deploy/docker/.env")) {
            // Only the exact text "TARNIS_WEB_IMAGE_TAG=latest" is replaced: with `web_tag`
            // "1.4.2" the line becomes "TARNIS_WEB_IMAGE_TAG=1.4.2", while a .env that pins some
            // other tag passes through unchanged.
            data.replace(QByteArrayLiteral("TARNIS_WEB_IMAGE_TAG=latest"),
                         QByteArray("TARNIS_WEB_IMAGE_TAG=" + web_tag.toUtf8()));
        }
        entries.append({name, data});
    }
    return entries;
}

} // namespace

class OfflineUpdateTest : public QObject {
    Q_OBJECT

private:
    ScopedEnv _env;
    QTemporaryDir _root;
    AppConfig _config;
    QMap<QString, Standin> _standins;
    QString _saved_images; // every stand-in image, to put back whatever the test leaves missing
    bool _touched_engine = false;

    QStringList standin_images() const {
        QStringList images;
        for (const Standin& standin : _standins) {
            images << standin.repository + QLatin1Char(':') + standin.version
                   << standin.repository + QStringLiteral(":latest");
        }
        return images;
    }
    QString new_web_image() const {
        return _standins.value(QStringLiteral("web")).repository + QLatin1Char(':') + NEW_WEB_VERSION;
    }

    // Polls until the core containers run healthy; gives the last rows.
    QString wait_until_healthy(LinuxDockerCompose& backend, StatusRows* rows) {
        // The deadline starts before the first status read, so the slow reads themselves count
        // against the 120 seconds.
        QDeadlineTimer deadline(SETTLE_TIMEOUT_MS);
        for (;;) {
            *rows = parse_status_rows(backend.ps().stdout_text);
            int healthy = 0;
            for (const StatusRow& row : std::as_const(*rows)) {
                // A container counts only if it is a core one, running, and reported "(healthy)";
                // a running container whose health check is still starting does not count yet.
                if (CORE_CONTAINERS.contains(row.name) && row.state == QLatin1String("running") &&
                    row.status.contains(QLatin1String("(healthy)"))) {
                    ++healthy;
                }
            }
            if (healthy == CORE_CONTAINERS.size()) {
                return QString();
            }
            // Checked after counting, so a stack that becomes healthy on the last look still
            // returns an empty string.
            if (deadline.hasExpired()) {
                QStringList shown;
                for (const StatusRow& row : std::as_const(*rows)) {
                    shown << QStringList{row.name, row.version, row.state, row.status}.join(QLatin1Char(' '));
                }
                return QStringLiteral("the stack did not become healthy:\n") + shown.join(QLatin1Char('\n'));
            }
            // QTest::qWait keeps the event loop running between reads instead of blocking it.
            QTest::qWait(POLL_INTERVAL_MS);
        }
    }
    // Gives the first row with that name, or an empty string when the container is missing, which
    // then fails the QCOMPARE against a version.
    static QString version_of(const StatusRows& rows, const QString& name) {
        for (const StatusRow& row : rows) {
            if (row.name == name) {
                return row.version;
            }
        }
        return QString();
    }

private Q_SLOTS:
    void initTestCase() {
        QString why;
        if (enter_sandbox(_env, PROJECT, &why).isEmpty()) {
            QSKIP(qPrintable(sandbox_missing(why)));
        }
        QVERIFY(_root.isValid());
        const QString guarded = install_systemctl_guard(_root.path(), _env);
        QVERIFY2(guarded.isEmpty(), qPrintable(guarded));
        _standins = read_standin_table();
        const QString missing = missing_standin_image(_standins);
        QVERIFY2(missing.isEmpty(), qPrintable(missing));
        // The preparation runs as root here; it must not hand Docker to whoever called sudo.
        _env.unset("SUDO_UID");
        _env.unset("PKEXEC_UID");
        // XDG_STATE_HOME points into the temporary root, so state the backend writes by that
        // standard stays out of the caller's home.
        _env.set("XDG_STATE_HOME", _root.filePath(QStringLiteral("xdg-state")));

        _config = AppConfig::defaults();
        // Everything lives under the temporary root: hollowmark/Tarnis-Deploy with scripts and
        // docker inside, and backups beside the deploy folder.
        _config.hollowmark_root = _root.filePath(QStringLiteral("hollowmark"));
        _config.deploy_dir = _config.hollowmark_root + QStringLiteral("/Tarnis-Deploy");
        _config.scripts_dir = _config.deploy_dir + QStringLiteral("/scripts");
        _config.compose_project_dir = _config.deploy_dir + QStringLiteral("/docker");
        _config.backup_root = _config.hollowmark_root + QStringLiteral("/backups");
        _config.release_zip_path = packaged_release_zip_path();
        QVERIFY2(QFileInfo(_config.release_zip_path).isFile(), qPrintable(_config.release_zip_path));
        // Free ports for the published web and MongoDB ports keep the stack from clashing with
        // whatever else listens on the host.
        _env.set("TARNIS_WEB_PORT_PUBLIC", QString::number(free_port()));
        _env.set("TARNIS_MONGO_PORT_PUBLIC", QString::number(free_port()));

        // Set only after the skip paths, so a skipped run leaves the engine alone while any later
        // failed check still gets the teardown.
        _touched_engine = true;
        // The test refuses to run while the engine already holds stack containers, since compose
        // would otherwise meet them by name.
        const QString others = stack_containers_in_engine();
        QVERIFY2(others.isEmpty(), qPrintable(others));
        _saved_images = _root.filePath(QStringLiteral("standins.tar"));
        const Run saved =
            docker(QStringList{QStringLiteral("save"), QStringLiteral("--output"), _saved_images} +
                   standin_images());
        QVERIFY2(saved.ok(), qPrintable(saved.describe()));
    }

    void cleanupTestCase() {
        if (!_touched_engine) {
            return;
        }
        // Teardown order: stop the stack, remove the compose project, then drop the image built
        // for the update.
        const CommandResult down = LinuxDockerCompose(_config).down();
        if (!down.ok) {
            qWarning("down failed: %s", qPrintable(describe(down)));
        }
        remove_compose_project(_config.compose_project_dir);
        docker({QStringLiteral("image"), QStringLiteral("rm"), QStringLiteral("--force"), new_web_image()});
        // The other end-to-end tests need every stand-in image.
        if (!missing_standin_image(_standins).isEmpty() && QFileInfo::exists(_saved_images)) {
            const Run loaded = docker({QStringLiteral("load"), QStringLiteral("--input"), _saved_images});
            if (!loaded.ok()) {
                qWarning("the stand-in images could not be put back: %s", qPrintable(loaded.describe()));
            }
        }
    }

    void offline_installation_needs_no_registry() {
        // The offline package: the images as "docker save" writes them, nested in a second ZIP
        // as they come on a medium, beside the documentation.
        QTemporaryDir work;
        QVERIFY(work.isValid());
        const QString images = work.filePath(QStringLiteral("images.zip"));
        // The inner entry path mirrors the deploy layout; the installation places it at
        // deploy_dir/docker/images/tarnis-stack.tar, checked below.
        QVERIFY(write_zip(images, {{QStringLiteral("Release/Tarnis-Deploy/docker/images/tarnis-stack.tar"),
                                    read_bytes(_saved_images)}}));
        const QString offline = work.filePath(QStringLiteral("Tarnis-Offline.zip"));
        QVERIFY(write_zip(offline, {{QStringLiteral("OFFLINE.md"), "Offline-Installation\n"},
                                    {QStringLiteral("packages/images.zip"), read_bytes(images)}}));

        const Run removed =
            docker(QStringList{QStringLiteral("image"), QStringLiteral("rm"), QStringLiteral("--force")} +
                   standin_images());
        QVERIFY2(removed.ok(), qPrintable(removed.describe()));
        QVERIFY(!missing_standin_image(_standins).isEmpty());

        LinuxDockerCompose backend(_config);
        QStringList lines;
        // Each progress line is collected through the callback; the returned stdout is checked
        // separately.
        const CommandResult installed = backend.install_offline_package_zips(
            {offline}, true, false, [&lines](const QString& line) { lines << line; });
        QVERIFY2(installed.ok, qPrintable(describe(installed)));
        QVERIFY(installed.stdout_text.contains(
            QStringLiteral("Offline-Pakete vorbereitet: 2 Paket(e), 1 Datei(en)")));
        // No download line in the output shows the installation never tried to pull.
        QVERIFY2(!installed.stdout_text.contains(QStringLiteral("Images werden heruntergeladen")),
                 qPrintable(installed.stdout_text));
        QVERIFY2(installed.stdout_text.contains(QStringLiteral("Logdatei: ")),
                 qPrintable(installed.stdout_text));
        QVERIFY(lines.contains(QStringLiteral("Offline-Paket wird gelesen: images.zip")));
        QVERIFY(QFileInfo(_config.deploy_dir + QStringLiteral("/docker/images/tarnis-stack.tar")).isFile());

        const QString missing = missing_standin_image(_standins);
        QVERIFY2(missing.isEmpty(), qPrintable(missing));
        StatusRows rows;
        const QString problem = wait_until_healthy(backend, &rows);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        for (const QString& service :
             {QStringLiteral("api"), QStringLiteral("ingestion"), QStringLiteral("web")}) {
            QCOMPARE(version_of(rows, QStringLiteral("tarnis-") + service), _standins.value(service).version);
        }
    }

    // Relies on the stack the offline installation left running; QTEST_MAIN runs the private slots
    // in declaration order.
    void release_update_changes_the_web_version() {
        // The newer web release, built into the engine as the registry would have it.
        QTemporaryDir context;
        QVERIFY(context.isValid());
        const Standin web = _standins.value(QStringLiteral("web"));
        write_bytes(context.filePath(QStringLiteral("Dockerfile")),
                    QStringLiteral("FROM %1:%2\nLABEL org.opencontainers.image.version=\"%3\"\n"
                                   "ENV TARNIS_STANDIN_VERSION=\"%3\"\n")
                        .arg(web.repository, web.version, NEW_WEB_VERSION)
                        .toUtf8());
        QProcessEnvironment build_env = QProcessEnvironment::systemEnvironment();
        // DOCKER_BUILDKIT=0 selects the classic builder, which takes the local base image; with
        // "--network none" the build cannot reach any registry.
        build_env.insert(QStringLiteral("DOCKER_BUILDKIT"), QStringLiteral("0"));
        const Run built =
            run_program(QStringLiteral("docker"),
                        {QStringLiteral("build"), QStringLiteral("--network"), QStringLiteral("none"),
                         QStringLiteral("-t"), new_web_image(), context.path()},
                        QString(), DOCKER_TIMEOUT_MS, build_env);
        QVERIFY2(built.ok(), qPrintable(built.describe()));

        const QString package = _root.filePath(QStringLiteral("downloads/Release.zip"));
        QVERIFY(write_zip(package, release_entries(NEW_WEB_VERSION)));

        // An online update pulls first; with no registry in the test bed the pull is answered here.
        const QString real_docker = QStandardPaths::findExecutable(QStringLiteral("docker"));
        QVERIFY(!real_docker.isEmpty());
        const QString shim = _root.filePath(QStringLiteral("no-registry-bin/docker"));
        QVERIFY(install_fake_program(QStringLiteral("docker-without-registry"), shim));
        const QString pulls = _root.filePath(QStringLiteral("pulls.log"));
        // shim_env restores the environment when the function ends; until then the shim comes
        // first on PATH, ahead of the real docker.
        ScopedEnv shim_env;
        shim_env.set("REAL_DOCKER", real_docker);
        shim_env.set("FAKE_PULL_LOG", pulls);
        prepend_path(shim_env, {QFileInfo(shim).path()});

        LinuxDockerCompose backend(_config);
        ReleaseUpdateOptions options;
        // No backup before the update keeps the test fast and independent of backup_root contents.
        options.skip_backup = true;
        // The package's .env decides the web version, not the settings' "latest" pins.
        options.respect_stack_image_tags = false;
        const CommandResult updated = backend.apply_release_zip_update(package, options);
        QVERIFY2(updated.ok, qPrintable(describe(updated)));
        QVERIFY(update_counts_as_installed(updated));
        QVERIFY2(updated.stdout_text.startsWith(QStringLiteral("Deploy-Dateien aktualisiert: ")),
                 qPrintable(updated.stdout_text));
        QVERIFY2(updated.stdout_text.contains(QStringLiteral("Tarnis-Update abgeschlossen.")),
                 qPrintable(updated.stdout_text));
        // The shim logged a pull, so the update took the online path and did not skip pulling.
        QVERIFY2(read_bytes(pulls).contains("pull"), "the online update did not pull");

        StatusRows rows;
        const QString problem = wait_until_healthy(backend, &rows);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QCOMPARE(version_of(rows, QStringLiteral("tarnis-web")), NEW_WEB_VERSION);
        QCOMPARE(version_of(rows, QStringLiteral("tarnis-api")),
                 _standins.value(QStringLiteral("api")).version);
        QCOMPARE(version_of(rows, QStringLiteral("tarnis-ingestion")),
                 _standins.value(QStringLiteral("ingestion")).version);

        // Repairs and offline installations now stage this package, not the older bundled one.
        QCOMPARE(read_bytes(applied_release_zip_path()), read_bytes(package));
        QCOMPARE(resolve_release_zip_path(_config), applied_release_zip_path());
    }
};

QTEST_MAIN(OfflineUpdateTest)
#include "tst_offline_update.moc"
