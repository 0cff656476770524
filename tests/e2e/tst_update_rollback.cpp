// Release updates driven by the manager (LinuxDockerCompose::apply_release_zip_update) against the
// private engine of tests/e2e/docker-sandbox, each judged by the data afterwards: a document in the
// database, files in the state and media folders, the compose file, the environment files, the
// scripts, the image behind the web reference, and the stack running. The releases come as
// packages built from the source tree whose compose file adds a one-shot "schema migration" that
// writes to the database and the state folder before the new web service starts, so that a
// rollback that skips the data restore shows. Their web image is answered to the pull by the
// registry stand-in, which loads it under the reference the stack already uses ("latest"): a
// rollback must give that reference its old image back.
//   - a release whose web service never becomes healthy is rolled back, data included, and fails;
//   - a cancel between the start of the new release and its health check ends as before;
//   - the backup of an update goes to the configured backup folder and keeps every older backup
//     with a retention of 0, and holds the data and the .env of the release before the update;
//   - the update of "Start stack" (forced backup) backs up a stopped database.

#include "backends/linux_docker_compose.h"
#include "support/e2e_support.h"
#include "support/test_support.h"
#include "support/test_timing.h"
#include "support/zip_fixture.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>
#include <thread>

using namespace tarnis;
using namespace tarnis::test;

namespace {

const QString PROJECT = QStringLiteral("tarnis-e2e-update-rollback");
const QString WEB_CONTAINER = QStringLiteral("tarnis-web");
const QString NEW_VERSION = QStringLiteral("1.5.0");
const QString BROKEN_VERSION = QStringLiteral("9.9.9");
const QString IMAGES_ENTRY = QStringLiteral("Release/Tarnis-Deploy/docker/images/tarnis-web.tar");

QString inspect(const QString& object, const QString& format) {
    const Run run = docker({QStringLiteral("inspect"), QStringLiteral("--format"), format, object});
    return run.ok() ? QString::fromUtf8(run.out).trimmed() : QString();
}


// Every file below `folder` with its bytes.
QMap<QString, QByteArray> contents(const QString& folder) {
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(folder).relativeFilePath(path), read_bytes(path));
    }
    return files;
}

QStringList backup_folders(const QString& root) {
    return QDir(root).entryList({QStringLiteral("tarnis-backup-*")}, QDir::Dirs | QDir::NoDotAndDotDot,
                                QDir::Name);
}

// The release's compose file with the migration of `version` before the web service, which waits
// for it: the migration writes to the database and the state folder, and leaves a mark outside
// the data, so a test can tell that it ran.
QByteArray compose_with_migration(QByteArray compose, const QString& version) {
    const QByteArray web = "  web:\n";
    const QByteArray migration = QStringLiteral(R"(  schema-migration:
    image: ${MONGO_IMAGE:-ghcr.io/hollowmark/tarnis-mongodb:7.0.14}
    container_name: tarnis-schema-migration
    restart: "no"
    depends_on:
      mongodb:
        condition: service_healthy
    entrypoint: ["sh", "-c"]
    command:
      - |
        echo "migrated by %1" > /data/db/doc.json
        echo "state migrated by %1" > /var/lib/tarnis/state/notes.txt
        echo ran > /marks/migrated-%1
    volumes:
      - mongo_data:/data/db
      - ${HOLLOWMARK_STATE_DIR:-../../state}:/var/lib/tarnis/state
      - ${TARNIS_E2E_MARKS:-/nonexistent}:/marks

)")
                                     .arg(version)
                                     .toUtf8();
    const QByteArray web_depends = "    depends_on:\n      api:\n        condition: service_healthy\n";
    const qsizetype at = compose.indexOf(web);
    const qsizetype depends = compose.indexOf(web_depends, at);
    if (at < 0 || depends < 0) {
        return QByteArray();
    }
    compose.insert(depends + web_depends.size(),
                   "      schema-migration:\n        condition: service_completed_successfully\n");
    compose.insert(at, migration);
    return compose;
}

// Holds the update right after its "compose up" of the new release (the first one that removes
// orphans), until the test lets it go or ends it; every later call passes straight through.
const QByteArray DOCKER_HOLD = "#!/bin/sh\n"
                               "\"$UPDATE_E2E_NEXT\" \"$@\"\n"
                               "status=$?\n"
                               "case \" $* \" in\n"
                               "*\" up \"*--remove-orphans*)\n"
                               "    if [ ! -e \"$UPDATE_E2E_HELD\" ]; then\n"
                               "        : > \"$UPDATE_E2E_HELD\"\n"
                               "        while [ ! -e \"$UPDATE_E2E_RELEASE\" ]; do sleep 0.1; done\n"
                               "    fi ;;\n"
                               "esac\n"
                               "exit $status\n";

// What a rolled-back update must leave as it found it.
struct Before {
    QByteArray compose;
    QByteArray env;
    QByteArray root_env;
    QMap<QString, QByteArray> scripts;
    QString web_image;
    QString document;
    QByteArray state;
    QByteArray media;
};

} // namespace

class UpdateRollbackTest : public QObject {
    Q_OBJECT

    ScopedEnv _env;
    QTemporaryDir _root;
    AppConfig _config;
    QMap<QString, Standin> _standins;
    QString _saved_images;
    QString _registry_shim;
    QString _marks;
    QString _good_release;
    QString _broken_release;
    bool _touched_engine = false;

    QString deploy(const QString& relative) const { return _config.deploy_dir + QLatin1Char('/') + relative; }
    QString data(const QString& relative) const {
        return _config.hollowmark_root + QLatin1Char('/') + relative;
    }
    QString web_reference() const {
        return _standins.value(QStringLiteral("web")).repository + QStringLiteral(":latest");
    }

    QString healthy_stack_problem() {
        LinuxDockerCompose backend(_config);
        const CommandResult health =
            backend.run_script(QStringLiteral("Test-DeploymentHealth.ps1"),
                               {QStringLiteral("--wait-seconds"), QStringLiteral("120")});
        return health.ok ? QString() : describe(health);
    }

    // A web image of `version` built on the stand-in, saved under the reference the stack uses into
    // the offline package that the registry stand-in answers pulls from; afterwards the engine holds
    // neither it nor a changed reference.
    void build_release_images(const QString& version, bool broken, const QString& package) {
        const Standin web = _standins.value(QStringLiteral("web"));
        const QString standin_id =
            inspect(web.repository + QLatin1Char(':') + web.version, QStringLiteral("{{.Id}}"));
        QVERIFY(!standin_id.isEmpty());
        QTemporaryDir context;
        QVERIFY(context.isValid());
        write_bytes(context.filePath(QStringLiteral("Dockerfile")),
                    QStringLiteral("FROM %1:%2\nLABEL org.opencontainers.image.version=\"%3\"\n"
                                   "ENV TARNIS_STANDIN_VERSION=\"%3\"%4\n")
                        .arg(web.repository, web.version, version,
                             broken ? QStringLiteral(" TARNIS_STANDIN_RUN=once") : QString())
                        .toUtf8());
        QProcessEnvironment build_env = QProcessEnvironment::systemEnvironment();
        build_env.insert(QStringLiteral("DOCKER_BUILDKIT"), QStringLiteral("0"));
        const QString versioned = web.repository + QLatin1Char(':') + version;
        const Run built = run_program(QStringLiteral("docker"),
                                      {QStringLiteral("build"), QStringLiteral("--network"),
                                       QStringLiteral("none"), QStringLiteral("-t"), versioned,
                                       QStringLiteral("-t"), web_reference(), context.path()},
                                      QString(), DOCKER_TIMEOUT_MS, build_env);
        QVERIFY2(built.ok(), qPrintable(built.describe()));
        const QString saved = _root.filePath(QStringLiteral("web-%1.tar").arg(version));
        const Run save =
            docker({QStringLiteral("save"), QStringLiteral("--output"), saved, versioned, web_reference()});
        QVERIFY2(save.ok(), qPrintable(save.describe()));
        QVERIFY(write_zip(package, {{IMAGES_ENTRY, read_bytes(saved)}}));
        QFile::remove(saved);
        QVERIFY(docker({QStringLiteral("tag"), standin_id, web_reference()}).ok());
        QVERIFY(docker({QStringLiteral("image"), QStringLiteral("rm"), versioned}).ok());
    }

    // The release package as it ships, with the migration of `version` in its compose file, a
    // release-managed .env value of its own, a changed script and a new one.
    QString write_release(const QString& version) {
        ZipEntries entries;
        const QString source = SOURCE_DIR + QStringLiteral("/release");
        const QString prefix = QStringLiteral("Release/Tarnis-Deploy/");
        QDirIterator it(source, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QString name = QDir(source).relativeFilePath(path);
            QByteArray bytes = read_bytes(path);
            if (name == prefix + QStringLiteral("docker/docker-compose.yml")) {
                bytes = compose_with_migration(bytes, version);
            } else if (name == prefix + QStringLiteral("docker/.env")) {
                bytes.replace("MONGO_KEYFILE_INIT_INSTALL_OPENSSL=false",
                              "MONGO_KEYFILE_INIT_INSTALL_OPENSSL=no");
            } else if (name == prefix + QStringLiteral("scripts/stop.sh")) {
                bytes.append("# stop.sh of release " + version.toUtf8() + '\n');
            }
            entries.append({name, bytes});
        }
        entries.append(
            {prefix + QStringLiteral("scripts/notes-%1.txt").arg(version), "new in this release\n"});
        const QString zip = _root.filePath(QStringLiteral("downloads/Tarnis-Release-%1.zip").arg(version));
        return write_zip(zip, entries) ? zip : QString();
    }

    Before record_before(const QString& mark) {
        write_database_document(QStringLiteral("before ") + mark);
        write_bytes(data(QStringLiteral("state/notes.txt")), "state before " + mark.toUtf8() + '\n');
        write_bytes(data(QStringLiteral("media/cover.txt")), "media before " + mark.toUtf8() + '\n');
        QDir(_marks).removeRecursively();
        QDir().mkpath(_marks);
        return {read_bytes(deploy(QStringLiteral("docker/docker-compose.yml"))),
                read_bytes(deploy(QStringLiteral("docker/.env"))),
                read_bytes(deploy(QStringLiteral("docker/root.env"))),
                contents(_config.scripts_dir),
                inspect(web_reference(), QStringLiteral("{{.Id}}")),
                database_document(),
                read_bytes(data(QStringLiteral("state/notes.txt"))),
                read_bytes(data(QStringLiteral("media/cover.txt")))};
    }

    // Everything as recorded, the previous web image behind its reference and in its container,
    // the stack healthy, and no journal left.
    void verify_as_before(const Before& before) {
        QCOMPARE(read_bytes(deploy(QStringLiteral("docker/docker-compose.yml"))), before.compose);
        QCOMPARE(read_bytes(deploy(QStringLiteral("docker/.env"))), before.env);
        QCOMPARE(read_bytes(deploy(QStringLiteral("docker/root.env"))), before.root_env);
        QCOMPARE(contents(_config.scripts_dir), before.scripts);
        QCOMPARE(inspect(web_reference(), QStringLiteral("{{.Id}}")), before.web_image);
        QCOMPARE(inspect(WEB_CONTAINER, QStringLiteral("{{.Image}}")), before.web_image);
        QCOMPARE(database_document(), before.document);
        QCOMPARE(read_bytes(data(QStringLiteral("state/notes.txt"))), before.state);
        QCOMPARE(read_bytes(data(QStringLiteral("media/cover.txt"))), before.media);
        QVERIFY(inspect(QStringLiteral("tarnis-schema-migration"), QStringLiteral("{{.Id}}")).isEmpty());
        const QString problem = healthy_stack_problem();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QVERIFY(!QFileInfo::exists(data(QStringLiteral(".tarnis-recovery/update"))));
        QCOMPARE(read_bytes(data(QStringLiteral(".tarnis-recovery/update.last"))).split('\n').value(0),
                 QByteArray("outcome=rolled-back"));
    }

    void answer_pulls_from(const QString& package, ScopedEnv& env) const {
        env.set("FAKE_REGISTRY_PACKAGE", package);
        env.set("FAKE_REGISTRY_ENTRY", IMAGES_ENTRY);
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
        _env.set("XDG_STATE_HOME", _root.filePath(QStringLiteral("xdg-state")));
        _env.set("TARNIS_WEB_PORT_PUBLIC", QString::number(free_port()));
        _env.set("TARNIS_MONGO_PORT_PUBLIC", QString::number(free_port()));
        _marks = _root.filePath(QStringLiteral("marks"));
        _env.set("TARNIS_E2E_MARKS", _marks);

        _touched_engine = true;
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

        build_release_images(NEW_VERSION, false, _root.filePath(QStringLiteral("registry-good.zip")));
        build_release_images(BROKEN_VERSION, true, _root.filePath(QStringLiteral("registry-broken.zip")));
        _good_release = write_release(NEW_VERSION);
        _broken_release = write_release(BROKEN_VERSION);
        QVERIFY(!_good_release.isEmpty() && !_broken_release.isEmpty());

        // Backups go to a folder of their own that holds older backups; retention 0 keeps them all.
        _config = fresh_host_config(_root.path());
        _config.backup_root = _root.filePath(QStringLiteral("operator-backups"));
        _config.backup_retention_days = 0;
        _config.mongo_image = _standins.value(QStringLiteral("mongodb")).repository + QLatin1Char(':') +
                              _standins.value(QStringLiteral("mongodb")).version;
        const CommandResult staged =
            LinuxDockerCompose(_config).stage_deploy_files_from_release_zip(_config.release_zip_path);
        QVERIFY2(staged.ok, qPrintable(staged.stderr_text));
        QVERIFY(QDir().mkpath(data(QStringLiteral("state"))));
        QVERIFY(QDir().mkpath(data(QStringLiteral("media"))));

        const QString real_docker = QStandardPaths::findExecutable(QStringLiteral("docker"));
        QVERIFY(!real_docker.isEmpty());
        _registry_shim = _root.filePath(QStringLiteral("registry-bin/docker"));
        QVERIFY(install_fake_program(QStringLiteral("docker-offline-registry"), _registry_shim));
        _env.set("REAL_DOCKER", real_docker);
        _env.set("FAKE_PULL_LOG", _root.filePath(QStringLiteral("pulls.log")));
        prepend_path(_env, {QFileInfo(_registry_shim).path()});

        const CommandResult up = LinuxDockerCompose(_config).up();
        QVERIFY2(up.ok, qPrintable(describe(up)));
        const QString problem = healthy_stack_problem();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    void cleanupTestCase() {
        if (!_touched_engine) {
            return;
        }
        remove_compose_project(_config.compose_project_dir);
        // The other end-to-end tests need the stand-ins as they were.
        if (QFileInfo::exists(_saved_images)) {
            docker({QStringLiteral("load"), QStringLiteral("--input"), _saved_images});
        }
        const Standin web = _standins.value(QStringLiteral("web"));
        docker({QStringLiteral("image"), QStringLiteral("rm"), QStringLiteral("--force"),
                web.repository + QLatin1Char(':') + NEW_VERSION,
                web.repository + QLatin1Char(':') + BROKEN_VERSION});
    }

    // The broken release migrates the data, then its web service never becomes healthy: the update
    // fails, and the previous release runs again on the data of before the update.
    void failing_release_is_rolled_back_with_the_database() {
        const Before before = record_before(QStringLiteral("the broken release"));
        ScopedEnv registry;
        answer_pulls_from(_root.filePath(QStringLiteral("registry-broken.zip")), registry);
        ReleaseUpdateOptions options;
        options.skip_backup = false;
        const CommandResult result =
            LinuxDockerCompose(_config).apply_release_zip_update(_broken_release, options);
        QVERIFY2(!result.ok && result.returncode == 1, qPrintable(describe(result)));
        QVERIFY2(result.stderr_text.contains(QStringLiteral("die vorherigen Versionen laufen wieder")),
                 qPrintable(describe(result)));
        QVERIFY2(QFileInfo::exists(_marks + QStringLiteral("/migrated-") + BROKEN_VERSION),
                 "the broken release never ran, so its rollback proves nothing");
        verify_as_before(before);
    }

    // A cancel after the new release started (and migrated the data) but before its health check
    // ends with everything as before; here without a backup, so the data comes from the update's
    // own safety copy.
    void cancel_before_the_health_check_ends_as_before() {
        const Before before = record_before(QStringLiteral("the cancelled update"));
        ScopedEnv hold;
        answer_pulls_from(_root.filePath(QStringLiteral("registry-good.zip")), hold);
        const QString bin = _root.filePath(QStringLiteral("hold-bin"));
        write_bytes(bin + QStringLiteral("/docker"), DOCKER_HOLD);
        QVERIFY(QFile::setPermissions(bin + QStringLiteral("/docker"), QFileDevice::ReadOwner |
                                                                           QFileDevice::WriteOwner |
                                                                           QFileDevice::ExeOwner));
        const QString held = _root.filePath(QStringLiteral("up-held"));
        const QString release = _root.filePath(QStringLiteral("up-release"));
        QFile::remove(held);
        QFile::remove(release);
        hold.set("UPDATE_E2E_NEXT", _registry_shim);
        hold.set("UPDATE_E2E_HELD", held);
        hold.set("UPDATE_E2E_RELEASE", release);
        prepend_path(hold, {bin});
        const QStringList backups_before = backup_folders(_config.backup_root);

        LinuxDockerCompose backend(_config);
        ReleaseUpdateOptions options;
        options.skip_backup = true;
        std::optional<CommandResult> result;
        std::thread worker([&] { result = backend.apply_release_zip_update(_good_release, options); });
        auto join = qScopeGuard([&] {
            write_bytes(release, "go");
            worker.join();
        });
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(held), scaled_ms(180'000));
        QVERIFY2(QFileInfo::exists(_marks + QStringLiteral("/migrated-") + NEW_VERSION),
                 "the new release has not run yet");
        QVERIFY(backend.cancel_current());
        join.dismiss();
        worker.join();
        QVERIFY(result.has_value());
        QVERIFY2(!result->ok, qPrintable(describe(*result)));
        verify_as_before(before);
        QCOMPARE(backup_folders(_config.backup_root), backups_before);
    }

    // The update's backup lands in the configured folder, keeps the older backups (retention 0),
    // and holds the data and the .env as they were before the update; the release then runs.
    void backup_obeys_the_configured_folder_and_retention() {
        const Before before = record_before(QStringLiteral("the backed-up update"));
        const QString old_backup = _config.backup_root + QStringLiteral("/tarnis-backup-20200101-000000");
        write_bytes(
            old_backup + QStringLiteral("/.tarnis-backup"),
            "format=1\ncreated=" + QByteArray::number(QDateTime::currentSecsSinceEpoch() - 400 * 86400) +
                "\ncompressed=false\n");
        const QStringList backups_before = backup_folders(_config.backup_root);
        ScopedEnv registry;
        answer_pulls_from(_root.filePath(QStringLiteral("registry-good.zip")), registry);
        ReleaseUpdateOptions options;
        options.skip_backup = false;
        const CommandResult result =
            LinuxDockerCompose(_config).apply_release_zip_update(_good_release, options);
        QVERIFY2(result.ok, qPrintable(describe(result)));

        const QStringList backups = backup_folders(_config.backup_root);
        QCOMPARE(backups.size(), backups_before.size() + 1);
        QVERIFY(QFileInfo::exists(old_backup + QStringLiteral("/.tarnis-backup")));
        QVERIFY(backup_folders(data(QStringLiteral("backups"))).isEmpty());
        const QString made = _config.backup_root + QLatin1Char('/') + backups.last();
        const Run document = run_program(QStringLiteral("tar"),
                                         {QStringLiteral("-xOf"), made + QStringLiteral("/mongodb.archive"),
                                          QStringLiteral("./doc.json")});
        QVERIFY2(document.ok(), qPrintable(document.describe()));
        QCOMPARE(QString::fromUtf8(document.out).trimmed(), before.document);
        QCOMPARE(read_bytes(made + QStringLiteral("/config/.env")), before.env);

        QCOMPARE(inspect(WEB_CONTAINER,
                         QStringLiteral("{{index .Config.Labels \"org.opencontainers.image.version\"}}")),
                 NEW_VERSION);
        QCOMPARE(database_document(), QStringLiteral("migrated by ") + NEW_VERSION);
        QVERIFY(!QFileInfo::exists(data(QStringLiteral(".tarnis-recovery/update"))));
        QCOMPARE(read_bytes(data(QStringLiteral(".tarnis-recovery/update.last"))).split('\n').value(0),
                 QByteArray("outcome=completed"));
    }

    // "Start stack" installs a due update with a forced backup while the stack is stopped: the
    // database is started alone for the backup, and the update then starts the stack.
    void start_stack_update_backs_up_a_stopped_database() {
        QVERIFY(write_database_document(QStringLiteral("before the start")));
        const CommandResult down = LinuxDockerCompose(_config).down();
        QVERIFY2(down.ok, qPrintable(describe(down)));
        QVERIFY(inspect(MONGO_CONTAINER, QStringLiteral("{{.Id}}")).isEmpty());
        const QStringList backups_before = backup_folders(_config.backup_root);
        ScopedEnv registry;
        answer_pulls_from(_root.filePath(QStringLiteral("registry-good.zip")), registry);
        ReleaseUpdateOptions options; // what the stack start passes: components only, a backup, no ZIP
        options.skip_backup = false;
        options.compress_backup = false;
        options.update_manager = false;
        const CommandResult result =
            LinuxDockerCompose(_config).apply_release_zip_update(_good_release, options);
        QVERIFY2(result.ok, qPrintable(describe(result)));
        const QStringList backups = backup_folders(_config.backup_root);
        QCOMPARE(backups.size(), backups_before.size() + 1);
        const Run document =
            run_program(QStringLiteral("tar"), {QStringLiteral("-xOf"),
                                                _config.backup_root + QLatin1Char('/') + backups.last() +
                                                    QStringLiteral("/mongodb.archive"),
                                                QStringLiteral("./doc.json")});
        QCOMPARE(QString::fromUtf8(document.out).trimmed(), QStringLiteral("before the start"));
        const QString problem = healthy_stack_problem();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }
};

QTEST_GUILESS_MAIN(UpdateRollbackTest)
#include "tst_update_rollback.moc"
