// The release package's shell scripts against a real Docker Engine and Compose v2: the private
// engine of tests/e2e/docker-sandbox with the stand-in images of tests/e2e/build-standin-images.
// The scripts run from an installation laid out as on a host (the release's whole Tarnis-Deploy
// folder beside state, media and backups), started by LinuxDockerCompose::run_script with the
// argument lists the manager passes and the manager's command environment. One stack is started
// once and reused by the functions in their order.

#include "backends/linux_docker_compose.h"
#include "backends/update_journal.h"
#include "support/e2e_support.h"
#include "support/test_support.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace tarnis;
using namespace tarnis::test;

namespace {

// A fixed project name, so that a run that died half-way is cleared by the next one.
const QString PROJECT = QStringLiteral("tarnis-e2e-release-scripts");
// A web release that is not among the stand-ins: built by the test, shipped as a "docker save"
// archive, and a broken one whose container ends at once (it never becomes healthy).
const QString NEW_WEB_VERSION = QStringLiteral("1.5.0");
// Tag built in initTestCase on top of the current web image. It is used only by
// failing_update_rolls_back_to_the_running_versions and is removed in cleanupTestCase.
const QString BROKEN_WEB_VERSION = QStringLiteral("9.9.9");


// Returns the trimmed output of docker inspect --format, or an empty string when docker fails, for
// example when the container does not exist.
QString inspect(const QString& container, const QString& format) {
    const Run run = docker({QStringLiteral("inspect"), QStringLiteral("--format"), format, container});
    return run.ok() ? QString::fromUtf8(run.out).trimmed() : QString();
}

// The label is set by the images built in initTestCase, so comparing it with NEW_WEB_VERSION tells
// which image a container was started from.
QString container_version(const QString& container) {
    return inspect(container,
                   QStringLiteral("{{index .Config.Labels \"org.opencontainers.image.version\"}}"));
}


// The values of an env file's assignments.
QMap<QString, QString> env_values(const QString& path) {
    // Lines are trimmed; lines starting with '#' and lines without '=' after the first character
    // are skipped. The key is the text before the first '=' and the value is everything after it,
    // quotes and trailing comments included, so "A=b=c" gives A -> "b=c". A repeated key keeps its
    // last value.
    QMap<QString, QString> values;
    for (const QByteArray& raw : read_bytes(path).split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (!line.startsWith(QLatin1Char('#')) && eq > 0) {
            values.insert(line.left(eq), line.mid(eq + 1));
        }
    }
    return values;
}

// Gives for example "TARNIS_WEB_IMAGE_TAG=1.5.0". The tests use it with QByteArray::replace, which
// changes .env only when that exact line is present.
QByteArray web_tag_line(const QString& version) {
    return QByteArray("TARNIS_WEB_IMAGE_TAG=").append(version.toUtf8());
}

// Folder names matching tarnis-backup-*, sorted by name. Tests compare the list before and after a
// script to count the new backups.
QStringList backup_folders(const QString& root) {
    return QDir(root).entryList({QStringLiteral("tarnis-backup-*")}, QDir::Dirs | QDir::NoDotAndDotDot,
                                QDir::Name);
}

} // namespace

class ReleaseScriptsTest : public QObject {
    Q_OBJECT

private:
    ScopedEnv _env;
    QTemporaryDir _root;
    QString _deploy_dir;
    QString _docker_dir;
    QString _backup_root;
    QString _logs;
    bool _touched_engine = false;
    // Keyed by service ("mongodb", "web", "api"), each with the repository and version of its
    // image; filled in initTestCase.
    QMap<QString, Standin> _standins;

    // Rebuilt on every call from the defaults plus the paths set in initTestCase; every backend in
    // this case is constructed from it.
    AppConfig config() const {
        AppConfig config = AppConfig::defaults();
        config.hollowmark_root = _root.path();
        config.deploy_dir = _deploy_dir;
        config.compose_project_dir = _docker_dir;
        config.compose_file = QStringLiteral("docker-compose.yml");
        config.scripts_dir = _deploy_dir + QStringLiteral("/scripts");
        config.backup_root = _backup_root;
        return config;
    }

    // The secrets of root.env, once it exists.
    QStringList secrets() const {
        // Treats every value of at least 16 characters as a secret. Before root.env exists the map
        // is empty, so run checks nothing.
        QStringList values;
        const QMap<QString, QString> env = env_values(_docker_dir + QStringLiteral("/root.env"));
        for (auto it = env.cbegin(); it != env.cend(); ++it) {
            if (it.value().size() >= 16) {
                values << it.value();
            }
        }
        return values;
    }

    // Runs a script as the manager does; no output of any run may show a secret.
    CommandResult run(const QString& script, const QStringList& args = {}, int timeout = 600) {
        LinuxDockerCompose backend(config());
        const CommandResult result = backend.run_script(script, args, timeout);
        // When a secret appears in either output stream, the real result is replaced by a failure
        // with code 99 whose texts hold no output. The calling test then fails without showing the
        // secret.
        for (const QString& secret : secrets()) {
            if (result.stdout_text.contains(secret) || result.stderr_text.contains(secret)) {
                qWarning("%s printed a secret", qPrintable(script));
                return {false, QStringLiteral("(hidden: the output holds a secret)"),
                        script + QStringLiteral(" printed a secret of root.env"), 99};
            }
        }
        return result;
    }

    // The mongo image is passed as repository:version of the "mongodb" entry in _standins;
    // --compress is added only on request.
    QStringList backup_args(int retention_days, bool compress) const {
        QStringList args = {QStringLiteral("--backup-root"),
                            _backup_root,
                            QStringLiteral("--mongo-container-name"),
                            MONGO_CONTAINER,
                            QStringLiteral("--retention-days"),
                            QString::number(retention_days),
                            QStringLiteral("--mongo-image"),
                            _standins.value(QStringLiteral("mongodb")).repository + QLatin1Char(':') +
                                _standins.value(QStringLiteral("mongodb")).version};
        if (compress) {
            args << QStringLiteral("--compress");
        }
        return args;
    }

    QString new_log_path(const QString& prefix) const {
        LinuxDockerCompose backend(config());
        // Uses the backend's own naming of timestamped logs, so update.ps1 writes where the
        // manager would point it.
        return backend._timestamped_log_path(prefix);
    }

    // Builds an image from a Dockerfile text with the legacy builder, without network.
    static Run build_image(const QString& dockerfile, const QString& tag, const QString& context) {
        // Writes the Dockerfile into the shared context folder and overwrites the previous one, so
        // both builds in initTestCase can use one folder.
        write_bytes(context + QStringLiteral("/Dockerfile"), dockerfile.toUtf8());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // DOCKER_BUILDKIT=0 selects the legacy builder. Together with --network none the build can
        // pull nothing, so its FROM image must already be in the engine.
        env.insert(QStringLiteral("DOCKER_BUILDKIT"), QStringLiteral("0"));
        return run_program(QStringLiteral("docker"),
                           {QStringLiteral("build"), QStringLiteral("--network"), QStringLiteral("none"),
                            QStringLiteral("-t"), tag, context},
                           QString(), DOCKER_TIMEOUT_MS, env);
    }

    QString web_image(const QString& version) const {
        return _standins.value(QStringLiteral("web")).repository + QLatin1Char(':') + version;
    }

    void remove_project() const {
        // --profile "*" includes services behind every profile, and --volumes drops the named
        // volumes, database included. It runs in _docker_dir so the relative compose file
        // resolves, and its result is ignored, since no project may exist yet.
        run_program(QStringLiteral("docker"),
                    {QStringLiteral("compose"), QStringLiteral("-f"), QStringLiteral("docker-compose.yml"),
                     QStringLiteral("--profile"), QStringLiteral("*"), QStringLiteral("down"),
                     QStringLiteral("--volumes"), QStringLiteral("--remove-orphans")},
                    _docker_dir);
    }

    // Starts the stack again when an earlier function left it down, so failures do not cascade.
    QString healthy_stack_problem() {
        // A passing check with the script's default wait means there is nothing to do.
        if (run(QStringLiteral("Test-DeploymentHealth.ps1")).ok) {
            return {};
        }
        const CommandResult start = run(QStringLiteral("start.ps1"));
        if (!start.ok) {
            return describe(start);
        }
        // After a restart the stack gets up to 180 s to become healthy.
        const CommandResult health = run(QStringLiteral("Test-DeploymentHealth.ps1"),
                                         {QStringLiteral("--wait-seconds"), QStringLiteral("180")});
        return health.ok ? QString() : describe(health);
    }

private Q_SLOTS:
    void initTestCase() {
        QString why;
        const QMap<QString, QString> variables = enter_sandbox(_env, PROJECT, &why);
        if (variables.isEmpty()) {
            QSKIP(qPrintable(sandbox_missing(why)));
        }
        // Puts the manager's state folder under the temporary root.
        // diagnostics_zip_holds_no_secret writes a manager log below xdg-state and expects the
        // diagnostics to include it.
        _env.set("XDG_STATE_HOME", _root.filePath(QStringLiteral("xdg-state")));
        QVERIFY(_root.isValid());

        _standins = read_standin_table();
        const QString missing = missing_standin_image(_standins);
        QVERIFY2(missing.isEmpty(), qPrintable(missing));

        // <root>/Tarnis-Deploy as the release package lays it out, beside state, media and backups.
        _deploy_dir = _root.filePath(QStringLiteral("Tarnis-Deploy"));
        _docker_dir = _deploy_dir + QStringLiteral("/docker");
        _backup_root = _root.filePath(QStringLiteral("backups"));
        _logs = _root.filePath(QStringLiteral("logs"));
        // Copies the package's Tarnis-Deploy folder as shipped. root.env must be absent so that
        // the secrets test starts from the template alone.
        QVERIFY(copy_tree(SOURCE_DIR + QStringLiteral("/release/Release/Tarnis-Deploy"), _deploy_dir));
        QVERIFY(!QFile::exists(_docker_dir + QStringLiteral("/root.env")));
        QVERIFY(QDir().mkpath(_root.filePath(QStringLiteral("state"))));
        QVERIFY(QDir().mkpath(_root.filePath(QStringLiteral("media"))));
        QVERIFY(QDir().mkpath(_logs));
        _env.set("TARNIS_WEB_PORT_PUBLIC", QString::number(free_port()));
        _env.set("TARNIS_MONGO_PORT_PUBLIC", QString::number(free_port()));

        // The two web releases of the update tests.
        QTemporaryDir context;
        // FROM the current web image, with the version label and TARNIS_STANDIN_VERSION both set
        // to %2. For NEW_WEB_VERSION this yields the tag <web repository>:1.5.0.
        const Run good =
            build_image(QStringLiteral("FROM %1\nLABEL org.opencontainers.image.version=\"%2\"\n"
                                       "ENV TARNIS_STANDIN_VERSION=\"%2\"\n")
                            .arg(web_image(_standins.value(QStringLiteral("web")).version), NEW_WEB_VERSION),
                        web_image(NEW_WEB_VERSION), context.path());
        QVERIFY2(good.ok(), qPrintable(good.describe()));
        // Same as above, plus TARNIS_STANDIN_RUN=once in the image environment.
        const Run broken = build_image(
            QStringLiteral("FROM %1\nLABEL org.opencontainers.image.version=\"%2\"\n"
                           "ENV TARNIS_STANDIN_VERSION=\"%2\" TARNIS_STANDIN_RUN=once\n")
                .arg(web_image(_standins.value(QStringLiteral("web")).version), BROKEN_WEB_VERSION),
            web_image(BROKEN_WEB_VERSION), context.path());
        QVERIFY2(broken.ok(), qPrintable(broken.describe()));

        _touched_engine = true;
        // Clears what an earlier run of the same project left behind, before checking that no
        // other stack containers remain.
        remove_project();
        const QString others = stack_containers_in_engine();
        QVERIFY2(others.isEmpty(), qPrintable(others));
    }

    void cleanupTestCase() {
        if (!_touched_engine) {
            return;
        }
        remove_project();
        // Removes both images built in initTestCase; the result is ignored, so a tag already gone
        // does no harm.
        docker({QStringLiteral("image"), QStringLiteral("rm"), QStringLiteral("--force"),
                web_image(NEW_WEB_VERSION), web_image(BROKEN_WEB_VERSION)});
    }

    void secrets_are_generated_once_and_never_printed() {
        const QString root_env = _docker_dir + QStringLiteral("/root.env");
        const CommandResult first = run(QStringLiteral("Ensure-RootEnvSecrets.ps1"), {}, 60);
        QVERIFY2(first.ok, qPrintable(describe(first)));
        const QByteArray created = read_bytes(root_env);
        // With the current-user bits masked off, the remaining permissions must be exactly owner
        // read and write: mode 0600 with no group, other or execute bits.
        QCOMPARE(QFileInfo(root_env).permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner);

        // Every key of the template has a value; the empty ones got distinct random secrets.
        const QMap<QString, QString> values = env_values(root_env);
        const QMap<QString, QString> template_values =
            env_values(_docker_dir + QStringLiteral("/root.env.example"));
        QStringList generated;
        for (auto it = template_values.cbegin(); it != template_values.cend(); ++it) {
            // Keys come from the template, so each of them must have a non-empty value in
            // root.env.
            QVERIFY2(!values.value(it.key()).isEmpty(), qPrintable(it.key()));
            // A key that is empty in the template must hold 64 lowercase hex characters; a preset
            // value must be copied unchanged.
            if (it.value().isEmpty()) {
                QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$"))
                             .match(values.value(it.key()))
                             .hasMatch(),
                         qPrintable(it.key()));
                generated << values.value(it.key());
            } else {
                QCOMPARE(values.value(it.key()), it.value());
            }
        }
        QVERIFY(generated.size() >= 3);
        // The set drops duplicates, so equal sizes mean that every generated secret is distinct.
        QCOMPARE(QSet<QString>(generated.begin(), generated.end()).size(), generated.size());
        // Key names may appear in the output; run has already failed the call if any secret value
        // did.
        QVERIFY2(first.stdout_text.contains(QStringLiteral("MONGO_APP_PASS")), qPrintable(first.stdout_text));

        // A second run keeps every byte; a key the template gains later is added, nothing else changes.
        const CommandResult second = run(QStringLiteral("Ensure-RootEnvSecrets.ps1"), {}, 60);
        QVERIFY2(second.ok, qPrintable(describe(second)));
        QCOMPARE(read_bytes(root_env), created);
        const QString template_path = _docker_dir + QStringLiteral("/root.env.example");
        const QByteArray template_bytes = read_bytes(template_path);
        // A new empty key is appended to the template and the template is restored before any
        // assertion, so a failure here cannot leave it changed for later functions.
        write_bytes(template_path, template_bytes + "TARNIS_E2E_NEW_SECRET=\n");
        const CommandResult third = run(QStringLiteral("Ensure-RootEnvSecrets.ps1"), {}, 60);
        write_bytes(template_path, template_bytes);
        QVERIFY2(third.ok, qPrintable(describe(third)));
        const QByteArray extended = read_bytes(root_env);
        // The earlier bytes must stay a prefix, and the new key must be the last line with a fresh
        // 64-hex value.
        QVERIFY(extended.startsWith(created));
        QVERIFY2(QRegularExpression(QStringLiteral("\nTARNIS_E2E_NEW_SECRET=[0-9a-f]{64}\n$"))
                     .match(QString::fromUtf8(extended))
                     .hasMatch(),
                 extended.constData());
    }

    void start_brings_up_a_healthy_stack() {
        const CommandResult start = run(QStringLiteral("start.ps1"));
        QVERIFY2(start.ok, qPrintable(describe(start)));
        const CommandResult health = run(QStringLiteral("Test-DeploymentHealth.ps1"),
                                         {QStringLiteral("--wait-seconds"), QStringLiteral("180")});
        QVERIFY2(health.ok, qPrintable(describe(health)));
        for (const QString& service :
             {QStringLiteral("mongodb"), QStringLiteral("api"), QStringLiteral("web")}) {
            // The health report needs an "OK" line with the service shown as running for each of
            // mongodb, api and web.
            QVERIFY2(health.stdout_text.contains(
                         QRegularExpression(QStringLiteral("OK +%1: running").arg(service))),
                     qPrintable(health.stdout_text));
        }
    }

    void health_check_fails_while_a_service_is_down() {
        const QString problem = healthy_stack_problem();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // Stops ingestion directly through docker, outside the scripts, so that only the health
        // script notices.
        const Run stop = docker({QStringLiteral("stop"), QStringLiteral("tarnis-ingestion")});
        QVERIFY2(stop.ok(), qPrintable(stop.describe()));
        const CommandResult down = run(QStringLiteral("Test-DeploymentHealth.ps1"),
                                       {QStringLiteral("--wait-seconds"), QStringLiteral("60")});
        // Exit code 1 exactly. The report must mark ingestion as exited while api still shows OK,
        // so each service is reported on its own.
        QVERIFY2(!down.ok && down.returncode == 1, qPrintable(describe(down)));
        QVERIFY2(down.stdout_text.contains(QRegularExpression(QStringLiteral("FEHLER +ingestion: exited"))),
                 qPrintable(describe(down)));
        QVERIFY2(down.stdout_text.contains(QRegularExpression(QStringLiteral("OK +api: running"))),
                 qPrintable(describe(down)));
        // Ingestion is started again and must turn healthy within 120 s, leaving a healthy stack
        // for later functions.
        QVERIFY(docker({QStringLiteral("start"), QStringLiteral("tarnis-ingestion")}).ok());
        const CommandResult again = run(QStringLiteral("Test-DeploymentHealth.ps1"),
                                        {QStringLiteral("--wait-seconds"), QStringLiteral("120")});
        QVERIFY2(again.ok, qPrintable(describe(again)));
    }

    void offline_images_load_from_docker_save_archives() {
        const QString images = _docker_dir + QStringLiteral("/images");
        QVERIFY(QDir().mkpath(images));
        const QString archive = images + QStringLiteral("/tarnis-web-%1.tar").arg(NEW_WEB_VERSION);
        // The archive name follows the tarnis-web-<version>.tar pattern in the compose folder's
        // images subfolder. The image is then removed, so only the load script can bring it back.
        const Run save =
            docker({QStringLiteral("save"), QStringLiteral("--output"), archive, web_image(NEW_WEB_VERSION)});
        QVERIFY2(save.ok(), qPrintable(save.describe()));
        const Run remove =
            docker({QStringLiteral("image"), QStringLiteral("rm"), web_image(NEW_WEB_VERSION)});
        QVERIFY2(remove.ok(), qPrintable(remove.describe()));

        const CommandResult load = run(QStringLiteral("load-offline-images.ps1"));
        QVERIFY2(load.ok, qPrintable(describe(load)));
        QVERIFY2(load.stdout_text.contains(web_image(NEW_WEB_VERSION)), qPrintable(load.stdout_text));
        QVERIFY(
            docker({QStringLiteral("image"), QStringLiteral("inspect"), web_image(NEW_WEB_VERSION)}).ok());

        // A folder without archives is an error, not a silent success.
        const QString moved = _root.filePath(QStringLiteral("saved-images"));
        // The folder is moved away for the empty case and moved back before asserting, so later
        // functions find the archive again.
        QVERIFY(QDir().rename(images, moved));
        const CommandResult empty = run(QStringLiteral("load-offline-images.ps1"));
        QVERIFY(QDir().rename(moved, images));
        QVERIFY2(!empty.ok && empty.stderr_text.contains(QStringLiteral("Keine Image-Archive")),
                 qPrintable(describe(empty)));
    }

    void update_without_backup_starts_the_new_images() {
        const QString problem = healthy_stack_problem();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // The manager stages the release (its .env names the new tag), then runs the script offline.
        QVERIFY(docker({QStringLiteral("image"), QStringLiteral("rm"), web_image(NEW_WEB_VERSION)}).ok());
        const QString env_file = _docker_dir + QStringLiteral("/.env");
        const QByteArray env = read_bytes(env_file);
        // Swaps the tag line of the shipped .env from latest to 1.5.0. If the shipped line
        // differs, nothing changes and the version check below fails.
        write_bytes(env_file, QByteArray(env).replace(web_tag_line(QStringLiteral("latest")),
                                                      web_tag_line(NEW_WEB_VERSION)));
        const QStringList before = backup_folders(_backup_root);
        const QString log = new_log_path(QStringLiteral("update"));

        const CommandResult update =
            run(QStringLiteral("update.ps1"), {QStringLiteral("--skip-backup"), QStringLiteral("--offline"),
                                               QStringLiteral("--log-path"), log});
        QVERIFY2(update.ok, qPrintable(describe(update)));
        // The web container must run 1.5.0 while api keeps its listed version. With --skip-backup
        // no backup folder may appear.
        QCOMPARE(container_version(QStringLiteral("tarnis-web")), NEW_WEB_VERSION);
        QCOMPARE(container_version(QStringLiteral("tarnis-api")),
                 _standins.value(QStringLiteral("api")).version);
        QCOMPARE(backup_folders(_backup_root), before);
        const QByteArray log_text = read_bytes(log);
        QVERIFY2(log_text.contains("Tarnis-Update abgeschlossen."), log_text.constData());
        // After a completed update no .cancel file may remain beside the log.
        QVERIFY(!QFile::exists(log + QStringLiteral(".cancel")));
    }

    void update_with_backup_backs_up_first() {
        const QString problem = healthy_stack_problem();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // Stores a marker document that the rollback and offline-start functions read back.
        QVERIFY(write_database_document(QStringLiteral("before update")));
        const QStringList before = backup_folders(_backup_root);
        const QString log = new_log_path(QStringLiteral("update"));
        const CommandResult update =
            run(QStringLiteral("update.ps1"),
                {QStringLiteral("--compress-backup"), QStringLiteral("--offline"),
                 QStringLiteral("--auto-rollback-on-failure"), QStringLiteral("--log-path"), log});
        QVERIFY2(update.ok, qPrintable(describe(update)));
        const QStringList after = backup_folders(_backup_root);
        // Exactly one new folder. Being sorted by name, its last entry is taken as the new one,
        // and --compress-backup must have left a tarnis-backup.zip in it.
        QCOMPARE(after.size(), before.size() + 1);
        QVERIFY(QFile::exists(_backup_root + QLatin1Char('/') + after.last() +
                              QStringLiteral("/tarnis-backup.zip")));
        // .env still names 1.5.0, so the update keeps the web version unchanged.
        QCOMPARE(container_version(QStringLiteral("tarnis-web")), NEW_WEB_VERSION);
        QVERIFY(read_bytes(log).contains("Sicherung erstellt: "));
    }

    void failing_update_rolls_back_to_the_running_versions() {
        const QString problem = healthy_stack_problem();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QVERIFY(write_database_document(QStringLiteral("before broken update")));
        const QString env_file = _docker_dir + QStringLiteral("/.env");
        const QByteArray env = read_bytes(env_file);
        // Depends on the earlier update function having set the 1.5.0 tag.
        QVERIFY(env.contains(web_tag_line(NEW_WEB_VERSION)));
        // As the manager does, the copy of the running release is taken before its files change.
        PreviousReleaseCopy previous(config());
        // begin returns an error text, empty on success. It runs before .env is edited, so the
        // copy still names 1.5.0.
        const QString copy_error = previous.begin();
        QVERIFY2(copy_error.isEmpty() && previous.begun(), qPrintable(copy_error));
        write_bytes(env_file,
                    QByteArray(env).replace(web_tag_line(NEW_WEB_VERSION), web_tag_line(BROKEN_WEB_VERSION)));

        const CommandResult update =
            run(QStringLiteral("update.ps1"),
                {QStringLiteral("--offline"), QStringLiteral("--auto-rollback-on-failure"),
                 QStringLiteral("--log-path"), new_log_path(QStringLiteral("update"))});
        // Exit code 1 together with the stderr message reporting that the previous versions run
        // again.
        QVERIFY2(!update.ok && update.returncode == 1, qPrintable(describe(update)));
        QVERIFY2(update.stderr_text.contains(QStringLiteral("die vorherigen Versionen laufen wieder")),
                 qPrintable(describe(update)));
        // .env names 1.5.0 again, so the rollback restored the file as it was before the edit.
        QCOMPARE(env_values(env_file).value(QStringLiteral("TARNIS_WEB_IMAGE_TAG")), NEW_WEB_VERSION);
        const CommandResult health = run(QStringLiteral("Test-DeploymentHealth.ps1"),
                                         {QStringLiteral("--wait-seconds"), QStringLiteral("180")});
        QVERIFY2(health.ok, qPrintable(describe(health)));
        QCOMPARE(container_version(QStringLiteral("tarnis-web")), NEW_WEB_VERSION);
        // The marker written before the broken update is still there, so the rollback kept the
        // database.
        QCOMPARE(database_document(), QStringLiteral("before broken update"));
    }

    void diagnostics_zip_holds_no_secret() {
        const QString problem = healthy_stack_problem();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // A manager log that happens to hold a secret is redacted too.
        const QString manager_logs =
            _root.filePath(QStringLiteral("xdg-state/Hollowmark/TarnisManager/logs"));
        const QStringList all_secrets = secrets();
        QVERIFY(!all_secrets.isEmpty());
        // Plants a log line holding a real secret, which the diagnostics must turn into "leaked
        // <redacted>".
        write_bytes(manager_logs + QStringLiteral("/update-1.log"),
                    QByteArray("leaked ").append(all_secrets.first().toUtf8()).append('\n'));
        const QString zip = _root.filePath(QStringLiteral("diagnostics.zip"));
        const CommandResult collect =
            run(QStringLiteral("collect-diagnostics.ps1"), {QStringLiteral("--output-path"), zip});
        QVERIFY2(collect.ok, qPrintable(describe(collect)));
        // unzip -Z1 lists entry names one per line; each expected name is searched in that
        // listing.
        const Run list = run_program(QStringLiteral("unzip"), {QStringLiteral("-Z1"), zip});
        QVERIFY2(list.ok(), qPrintable(list.describe()));
        for (const char* name :
             {"tarnis-diagnostics/compose-ps.txt", "tarnis-diagnostics/compose-logs.txt",
              "tarnis-diagnostics/root.env.keys.txt", "tarnis-diagnostics/manager-logs/update-1.log"}) {
            QVERIFY2(list.out.contains(name), list.out.constData());
        }
        // unzip -p writes the contents of all entries one after another, so a single search covers
        // every file in the ZIP.
        const Run content = run_program(QStringLiteral("unzip"), {QStringLiteral("-p"), zip});
        QVERIFY2(content.ok(), qPrintable(content.describe()));
        QVERIFY(content.out.contains("tarnis-mongodb"));
        QVERIFY(content.out.contains("leaked <redacted>"));
        QVERIFY(content.out.contains("MONGO_APP_PASS=<redacted>"));
        for (const QString& secret : all_secrets) {
            QVERIFY2(!content.out.contains(secret.toUtf8()),
                     "the diagnostics ZIP holds a secret of root.env");
        }
    }

    void stop_and_offline_start() {
        // A file in the host's state folder, used to check that stopping the stack leaves host
        // data untouched.
        write_bytes(_root.filePath(QStringLiteral("state/notes.txt")), "kept over a stop\n");
        const CommandResult stop = run(QStringLiteral("stop.ps1"));
        QVERIFY2(stop.ok, qPrintable(describe(stop)));
        // --all includes stopped containers, so empty output filtered by the project label means
        // stop.ps1 removed the containers, not only halted them.
        const Run ps = docker({QStringLiteral("ps"), QStringLiteral("--all"), QStringLiteral("--filter"),
                               QStringLiteral("label=com.docker.compose.project=") + PROJECT,
                               QStringLiteral("--format"), QStringLiteral("{{.Names}}")});
        QVERIFY2(ps.ok() && ps.out.trimmed().isEmpty(), qPrintable(ps.describe()));
        // Data survives a stop.
        QCOMPARE(read_bytes(_root.filePath(QStringLiteral("state/notes.txt"))), QByteArray("kept over a stop\n"));

        const CommandResult start = run(QStringLiteral("start-offline.ps1"));
        QVERIFY2(start.ok, qPrintable(describe(start)));
        const CommandResult health = run(QStringLiteral("Test-DeploymentHealth.ps1"),
                                         {QStringLiteral("--wait-seconds"), QStringLiteral("180")});
        QVERIFY2(health.ok, qPrintable(describe(health)));
        // The marker from the rollback function is still present, so the stop kept the database
        // volume and the offline start reopened it.
        QCOMPARE(database_document(), QStringLiteral("before broken update"));
    }
};

QTEST_GUILESS_MAIN(ReleaseScriptsTest)
#include "tst_release_scripts.moc"
