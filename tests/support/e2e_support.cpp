/*
 * Helpers for end-to-end tests that drive a private Docker Engine. run_program starts a process
 * with a time-out and collects a Run, and docker and most other helpers go through it.
 * sandbox_environment finds the engine's variables, and enter_sandbox applies them to a ScopedEnv
 * so that later docker runs reach that engine. lay_out_deploy_folder builds a per-test deploy tree
 * with a systemctl guard first on the search path. Check helpers such as
 * stack_containers_in_engine and missing_standin_image return an empty string on success,
 * otherwise a failure message.
 */
#include "support/e2e_support.h"

#include "config/paths.h"

#include "support/test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>

namespace tarnis::test {

QString Run::describe() const {
    // Only the last 4000 bytes of each output are kept, so long logs stay readable in a failure
    // message.
    return QStringLiteral("%1\nexit code %2%3\nstdout: %4\nstderr: %5")
        .arg(command)
        .arg(exit_code)
        .arg(finished ? QString() : QStringLiteral(" (did not finish)"))
        .arg(QString::fromUtf8(out.right(4000)), QString::fromUtf8(err.right(4000)));
}

Run run_program(const QString& program, const QStringList& args, const QString& cwd, int timeout_ms,
                const QProcessEnvironment& env) {
    Run result;
    // The arguments are joined with plain blanks and not quoted, so this text is for messages
    // only.
    result.command = program + QLatin1Char(' ') + args.join(QLatin1Char(' '));
    QProcess process;
    process.setProcessEnvironment(env);
    if (!cwd.isEmpty()) {
        process.setWorkingDirectory(cwd);
    }
    // Standard input comes from the null device, so a program that reads input sees end of file
    // instead of waiting until the time-out.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, args);
    // A program that fails to start within 10 seconds counts as not finished, and waitForFinished
    // is called only once it has started.
    result.finished = process.waitForStarted(10'000) && process.waitForFinished(timeout_ms);
    if (!result.finished) {
        // After a kill, a short wait lets the process end so that its outputs can still be read
        // below.
        process.kill();
        process.waitForFinished(5'000);
    }
    // A crash or a kill reports -1 instead of an exit code that would mean nothing.
    result.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

Run docker(const QStringList& args, int timeout_ms) {
    return run_program(QStringLiteral("docker"), args, QString(), timeout_ms);
}

QString database_document() {
    const Run run = docker({QStringLiteral("exec"), MONGO_CONTAINER, QStringLiteral("cat"),
                            QStringLiteral("/data/db/doc.json")});
    // A failed read returns a text with the reason instead of an empty string, so a comparison
    // with the expected document fails with the cause visible.
    return run.ok() ? QString::fromUtf8(run.out).trimmed()
                    : QStringLiteral("(unreadable: %1)").arg(run.describe());
}

bool write_database_document(const QString& text) {
    // The text is passed as $1 to sh -c with "sh" as $0, so quotes, $ or backslashes in it reach
    // printf unchanged and are written literally with one line break.
    return docker({QStringLiteral("exec"), MONGO_CONTAINER, QStringLiteral("sh"), QStringLiteral("-c"),
                   QStringLiteral("printf '%s\\n' \"$1\" > /data/db/doc.json"), QStringLiteral("sh"), text})
        .ok();
}

QString describe(const CommandResult& result, int stdout_tail, int stderr_tail) {
    return QStringLiteral("ok %1, code %2\nstdout: %3\nstderr: %4")
        .arg(result.ok)
        .arg(result.returncode)
        .arg(result.stdout_text.right(stdout_tail), result.stderr_text.right(stderr_tail));
}

// Blank lines and lines starting with # are skipped. A row needs at least three blank-separated
// fields (service, version, repository), and rows with fewer are dropped. When a service repeats,
// the later row replaces the earlier one.
QMap<QString, Standin> read_standin_table() {
    QMap<QString, Standin> standins;
    const QRegularExpression blanks(QStringLiteral("\\s+"));
    for (const QByteArray& raw : read_bytes(STANDIN_TABLE).split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) {
            continue;
        }
        const QStringList fields = line.split(blanks);
        if (fields.size() >= 3) {
            standins.insert(fields[0], {fields[0], fields[1], fields[2]});
        }
    }
    return standins;
}

namespace {

// The sandbox folder of the engine that CTest gave this test: with a resource spec file, each e2e
// test holds one "sandbox" resource (CTEST_RESOURCE_GROUP_0_SANDBOX="id:<id>,slots:1"), and the
// run names that engine's folder in TARNIS_E2E_SANDBOX_DIR_<id>. Empty when CTest gave none or the
// run names no folder for it (one engine: the environment's, as when a test is run by hand).
QString allotted_sandbox_dir() {
    // Without any resource group from CTest there is no allotted engine.
    if (qEnvironmentVariableIntValue("CTEST_RESOURCE_GROUP_COUNT") < 1) {
        return {};
    }
    const QString allotted = qEnvironmentVariable("CTEST_RESOURCE_GROUP_0_SANDBOX");
    // The id may stand anywhere in the comma-separated spec. For example, "id:e1,slots:1" yields
    // e1, and the folder is then read from TARNIS_E2E_SANDBOX_DIR_e1.
    static const QRegularExpression id_field(QStringLiteral("(?:^|,)id:([a-z_][a-z0-9_]*)(?:,|$)"));
    const auto match = id_field.match(allotted);
    if (!match.hasMatch()) {
        return {};
    }
    return qEnvironmentVariable(qPrintable(QStringLiteral("TARNIS_E2E_SANDBOX_DIR_") + match.captured(1)));
}

} // namespace

QMap<QString, QString> sandbox_environment(QString* why) {
    QMap<QString, QString> variables;
    const QString allotted = allotted_sandbox_dir();
    // The sandbox script is asked when an engine folder was allotted, or when this process does
    // not already carry TARNIS_E2E_SANDBOX. Otherwise the three variables are taken from this
    // process as they stand.
    if (!allotted.isEmpty() || qEnvironmentVariableIsEmpty("TARNIS_E2E_SANDBOX")) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (!allotted.isEmpty()) {
            environment.insert(QStringLiteral("TARNIS_SANDBOX_DIR"), allotted);
        }
        const Run env =
            run_program(SANDBOX_SCRIPT, {QStringLiteral("env")}, SOURCE_DIR, 30'000, environment);
        if (!env.ok()) {
            *why = QString::fromUtf8(env.err).trimmed();
            return {};
        }
        const QRegularExpression assignment(QStringLiteral("^export ([A-Za-z_][A-Za-z0-9_]*)=(.*)$"));
        for (const QByteArray& line : env.out.split('\n')) {
            const auto match = assignment.match(QString::fromUtf8(line).trimmed());
            if (match.hasMatch()) {
                variables.insert(match.captured(1), match.captured(2));
            }
        }
    } else {
        for (const char* name : {"TARNIS_E2E_SANDBOX", "DOCKER_HOST", "DOCKER_CONFIG"}) {
            variables.insert(QString::fromLatin1(name), qEnvironmentVariable(name));
        }
    }
    const QString sandbox = variables.value(QStringLiteral("TARNIS_E2E_SANDBOX"));
    // Both routes must end with the sandbox folder and the Docker config set.
    if (sandbox.isEmpty() || variables.value(QStringLiteral("DOCKER_CONFIG")).isEmpty()) {
        *why = QStringLiteral("TARNIS_E2E_SANDBOX or DOCKER_CONFIG is not set");
        return {};
    }
    const QString host = variables.value(QStringLiteral("DOCKER_HOST"));
    if (host != QStringLiteral("unix://%1/docker.sock").arg(sandbox)) {
        *why = QStringLiteral("DOCKER_HOST (%1) is not the socket of the sandbox in %2").arg(host, sandbox);
        return {};
    }
    return variables;
}

QString sandbox_missing(const QString& why) {
    return QStringLiteral("the Docker sandbox is not running (tests/e2e/docker-sandbox start, as root): %1").arg(why);
}

bool copy_tree(const QString& from, const QString& to) {
    // The target folder is created even when the source is empty.
    if (!QDir().mkpath(to)) {
        return false;
    }
    // Hidden entries are included so dot-files in the release folder are copied too.
    QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString target = to + QLatin1Char('/') + QDir(from).relativeFilePath(source);
        // QFile::copy does not overwrite, so copying onto a tree that already holds a file of the
        // same name fails.
        if (it.fileInfo().isDir() ? !QDir().mkpath(target) : !QFile::copy(source, target)) {
            return false;
        }
    }
    return true;
}

quint16 free_port() {
    QTcpServer server;
    // Port 0 lets the system pick a free port. The server closes on return, so the port may be
    // taken again before the test uses it, and a failed listen gives 0.
    server.listen(QHostAddress::Any, 0);
    return server.serverPort();
}

QMap<QString, QString> enter_sandbox(ScopedEnv& env, const QString& project, QString* why) {
    const QMap<QString, QString> variables = sandbox_environment(why);
    // Without a sandbox nothing is set, and the empty map tells the caller why.
    if (variables.isEmpty()) {
        return variables;
    }
    for (auto it = variables.begin(); it != variables.end(); ++it) {
        env.set(it.key().toLatin1().constData(), it.value());
    }
    // Settings of the developer's shell must not choose another engine, project, file or profile.
    for (const char* name : {"DOCKER_CONTEXT", "COMPOSE_FILE", "COMPOSE_PROFILES"}) {
        env.unset(name);
    }
    // The compose project is set after the unsets, so each test works in its own project name.
    env.set("COMPOSE_PROJECT_NAME", project);
    return variables;
}

namespace {

const QByteArray SECRETS_SCRIPT = R"sh(#!/usr/bin/env bash
set -euo pipefail
docker_dir="$TARNIS_DEPLOY_ROOT/docker"
echo run >> "$TARNIS_DEPLOY_ROOT/secrets-runs"
if [ ! -f "$docker_dir/root.env" ]; then
    umask 077
    while IFS= read -r line || [ -n "$line" ]; do
        case "$line" in
            [A-Za-z_]*=) printf '%s%s\n' "$line" "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')" ;;
            *) printf '%s\n' "$line" ;;
        esac
    done < "$docker_dir/root.env.example" > "$docker_dir/root.env.new"
    mv "$docker_dir/root.env.new" "$docker_dir/root.env"
    echo "root.env created"
fi
)sh";

// The guard prints its arguments to standard error and exits with 1, so any attempt to drive host
// services fails visibly.
const QByteArray SYSTEMCTL_GUARD =
    "#!/bin/sh\necho \"the e2e test does not start the host's services: $*\" >&2\nexit 1\n";

} // namespace

QString install_systemctl_guard(const QString& root, ScopedEnv& env) {
    const QString guard = QDir(root).filePath(QStringLiteral("guard-bin/systemctl"));
    write_bytes(guard, SYSTEMCTL_GUARD);
    // Only the owner may read, write and run the guard.
    if (!QFile::setPermissions(guard,
                               QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
        return QStringLiteral("cannot make %1 executable").arg(guard);
    }
    prepend_path(env, {QFileInfo(guard).path()});
    return {};
}

QString lay_out_deploy_folder(const QString& root, ScopedEnv& env, DeployFolder* folder) {
    const QDir base(root);
    // The guard goes in first, so a failure returns before any deploy field is set or file copied.
    if (const QString guarded = install_systemctl_guard(root, env); !guarded.isEmpty()) {
        return guarded;
    }

    folder->root = root;
    folder->deploy_dir = base.filePath(QStringLiteral("Tarnis-Deploy"));
    folder->docker_dir = folder->deploy_dir + QStringLiteral("/docker");
    folder->scripts_dir = folder->deploy_dir + QStringLiteral("/scripts");
    if (!copy_tree(RELEASE_DOCKER_DIR, folder->docker_dir)) {
        return QStringLiteral("cannot copy %1 to %2").arg(RELEASE_DOCKER_DIR, folder->docker_dir);
    }
    write_bytes(folder->scripts_dir + QStringLiteral("/ensure-root-env-secrets.sh"), SECRETS_SCRIPT);
    // state and media sit beside Tarnis-Deploy, not inside it.
    for (const char* name : {"state", "media"}) {
        if (!QDir().mkpath(base.filePath(QLatin1String(name)))) {
            return QStringLiteral("cannot create %1").arg(base.filePath(QLatin1String(name)));
        }
    }
    return {};
}

void remove_compose_project(const QString& docker_dir) {
    // The profile "*" takes in services of every profile, so down removes them all. The result is
    // ignored, so this is safe to call on a project that never started.
    run_program(QStringLiteral("docker"),
                {QStringLiteral("compose"), QStringLiteral("-f"), QStringLiteral("docker-compose.yml"),
                 QStringLiteral("--profile"), QStringLiteral("*"), QStringLiteral("down"),
                 QStringLiteral("--volumes"), QStringLiteral("--remove-orphans")},
                docker_dir);
}

QString stack_containers_in_engine() {
    // The name filter is anchored after Docker's leading slash, so it matches only names that
    // begin with tarnis-.
    const Run others =
        run_program(QStringLiteral("docker"),
                    {QStringLiteral("ps"), QStringLiteral("--all"), QStringLiteral("--filter"),
                     QStringLiteral("name=^/tarnis-"), QStringLiteral("--format"),
                     QStringLiteral("{{.Names}} (project {{.Label \"com.docker.compose.project\"}})")});
    if (!others.ok()) {
        return others.describe();
    }
    // Any listed name, stopped containers included because of --all, means the engine is not free
    // for a new project.
    if (!others.out.trimmed().isEmpty()) {
        return QStringLiteral("stack containers of another project exist in the sandbox:\n") +
               QString::fromUtf8(others.out);
    }
    return QString();
}

QString missing_standin_image(const QMap<QString, Standin>& standins) {
    for (const Standin& standin : standins) {
        // Each image is looked up as repository:version, and the first one missing ends the
        // search.
        const Run image =
            run_program(QStringLiteral("docker"), {QStringLiteral("image"), QStringLiteral("inspect"),
                                                   standin.repository + QLatin1Char(':') + standin.version});
        if (!image.ok()) {
            return QStringLiteral("stand-in image %1 is missing: run tests/e2e/build-standin-images\n%2")
                .arg(standin.repository, image.describe());
        }
    }
    return QString();
}

AppConfig fresh_host_config(const QString& root) {
    // All paths derive from the hollowmark root. For root /t, deploy_dir is
    // /t/hollowmark/Tarnis-Deploy and the compose folder is /t/hollowmark/Tarnis-Deploy/docker.
    AppConfig config = AppConfig::defaults();
    config.hollowmark_root = QDir(root).filePath(QStringLiteral("hollowmark"));
    config.deploy_dir = config.hollowmark_root + QStringLiteral("/Tarnis-Deploy");
    config.scripts_dir = config.deploy_dir + QStringLiteral("/scripts");
    config.compose_project_dir = config.deploy_dir + QStringLiteral("/docker");
    config.compose_file = QStringLiteral("docker-compose.yml");
    config.backup_root = config.hollowmark_root + QStringLiteral("/backups");
    config.release_zip_path = packaged_release_zip_path();
    return config;
}

} // namespace tarnis::test
