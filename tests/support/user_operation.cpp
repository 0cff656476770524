/*
 * Runs one backend operation under another user's IDs. run_as_user encodes chosen config fields
 * and the operation words as compact JSON in an environment variable and starts this same
 * executable through setpriv. In the child, run_requested_user_operation sees that variable,
 * builds a LinuxDockerCompose from the fields, runs the named operation and prints its result as
 * one JSON line on stdout. The parent parses that line back into a CommandResult, while progress
 * lines go to stderr so stdout carries only the answer.
 */
#include "support/user_operation.h"

#include "backends/linux_docker_compose.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <cstdio>

namespace tarnis::test {

namespace {

const char OPERATION_VARIABLE[] = "TARNIS_TEST_USER_OPERATION";

// The settings the tests change; everything else is the child's default as well.
QJsonObject config_fields(const AppConfig& config) {
    return {
        {QStringLiteral("hollowmark_root"), config.hollowmark_root},
        {QStringLiteral("deploy_dir"), config.deploy_dir},
        {QStringLiteral("scripts_dir"), config.scripts_dir},
        {QStringLiteral("compose_project_dir"), config.compose_project_dir},
        {QStringLiteral("compose_file"), config.compose_file},
        {QStringLiteral("backup_root"), config.backup_root},
        {QStringLiteral("backup_retention_days"), config.backup_retention_days},
        {QStringLiteral("mongo_container_name"), config.mongo_container_name},
        {QStringLiteral("mongo_image"), config.mongo_image},
        {QStringLiteral("release_zip_path"), config.release_zip_path},
    };
}

// A field absent from the JSON becomes an empty text or 0 here, not the default value.
AppConfig config_from_fields(const QJsonObject& fields) {
    AppConfig config = AppConfig::defaults();
    config.hollowmark_root = fields.value(QStringLiteral("hollowmark_root")).toString();
    config.deploy_dir = fields.value(QStringLiteral("deploy_dir")).toString();
    config.scripts_dir = fields.value(QStringLiteral("scripts_dir")).toString();
    config.compose_project_dir = fields.value(QStringLiteral("compose_project_dir")).toString();
    config.compose_file = fields.value(QStringLiteral("compose_file")).toString();
    config.backup_root = fields.value(QStringLiteral("backup_root")).toString();
    config.backup_retention_days = fields.value(QStringLiteral("backup_retention_days")).toInt();
    config.mongo_container_name = fields.value(QStringLiteral("mongo_container_name")).toString();
    config.mongo_image = fields.value(QStringLiteral("mongo_image")).toString();
    config.release_zip_path = fields.value(QStringLiteral("release_zip_path")).toString();
    return config;
}

CommandResult run_operation(LinuxDockerCompose& backend, const QStringList& operation) {
    // Progress goes to stderr so that stdout holds nothing but the final answer line.
    const OutputCallback progress = [](const QString& line) {
        const QByteArray text = line.toUtf8() + '\n';
        std::fputs(text.constData(), stderr);
    };
    // value() gives an empty text for a missing word, so an empty operation ends at the
    // unknown-operation failure.
    const QString name = operation.value(0);
    const QString argument = operation.value(1);
    if (name == QLatin1String("check_installation")) {
        return backend.check_installation();
    }
    if (name == QLatin1String("check_full_installation")) {
        return backend.check_full_installation();
    }
    if (name == QLatin1String("continue_installation")) {
        return backend.continue_installation(progress);
    }
    if (name == QLatin1String("up")) {
        return backend.up(progress);
    }
    if (name == QLatin1String("backup")) {
        // Only the argument "compress" compresses; any other argument, or none, does not.
        return backend.backup(argument == QLatin1String("compress"), progress);
    }
    if (name == QLatin1String("restore_backup")) {
        // The configuration is never restored through this path.
        return backend.restore_backup(argument, false, progress);
    }
    if (name == QLatin1String("repair_from_release_zip")) {
        // Any argument other than "in place", including none, backs up what is there before
        // repairing.
        return backend.repair_from_release_zip(argument != QLatin1String("in place"));
    }
    if (name == QLatin1String("apply_release_zip_update")) {
        ReleaseUpdateOptions options;
        // The third word must be "backup" to keep the backup; anything else or nothing skips it.
        options.skip_backup = operation.value(2) != QLatin1String("backup");
        return backend.apply_release_zip_update(argument, options, progress);
    }
    if (name == QLatin1String("run_script")) {
        // Words after the script name become its arguments, and the timeout passed is 0.
        return backend.run_script(argument, operation.mid(2), 0, progress);
    }
    return CommandResult::failure(QStringLiteral("unknown operation: ") + operation.join(QLatin1Char(' ')));
}

} // namespace

QString setpriv_program() {
    return QStandardPaths::findExecutable(QStringLiteral("setpriv"));
}

CommandResult run_as_user(const UserIds& user, const AppConfig& config, const QStringList& operation,
                          const QProcessEnvironment& env, int timeout_ms) {
    const QString setpriv = setpriv_program();
    // findExecutable searches PATH and gives an empty text when setpriv is not there.
    if (setpriv.isEmpty()) {
        return CommandResult::failure(QStringLiteral("setpriv is not installed"));
    }
    const QJsonObject request = {{QStringLiteral("config"), config_fields(config)},
                                 {QStringLiteral("operation"), QJsonArray::fromStringList(operation)}};
    QProcessEnvironment child_env = env;
    child_env.insert(QString::fromLatin1(OPERATION_VARIABLE),
                     QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact)));
    QProcess process;
    process.setProcessEnvironment(child_env);
    process.setWorkingDirectory(QStringLiteral("/"));
    // With stdin on the null device, the child reads end of file at once instead of waiting on the
    // parent.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setProgram(setpriv);
    QStringList groups;
    for (const unsigned group : user.groups) {
        groups << QString::number(group);
    }
    // For uid 1001, gid 1001 and groups {27, 100}, this gives "--reuid=1001 --regid=1001
    // --groups=27,100 -- <this executable>"; with no groups, --clear-groups drops the parent's
    // supplementary groups.
    process.setArguments({QStringLiteral("--reuid=%1").arg(user.uid),
                          QStringLiteral("--regid=%1").arg(user.gid),
                          groups.isEmpty() ? QStringLiteral("--clear-groups")
                                           : QStringLiteral("--groups=") + groups.join(QLatin1Char(',')),
                          QStringLiteral("--"), QCoreApplication::applicationFilePath()});
    const QString described =
        QStringLiteral("%1 as %2:%3").arg(operation.join(QLatin1Char(' '))).arg(user.uid).arg(user.gid);
    process.start();
    if (!process.waitForStarted(10'000)) {
        return CommandResult::failure(
            QStringLiteral("%1 did not start: %2").arg(described, process.errorString()));
    }
    // Waited for in an event loop: the test may serve the child meanwhile.
    if (process.state() != QProcess::NotRunning) {
        // The loop ends at the child's finish or at timeout_ms, whichever comes first.
        QEventLoop loop;
        QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
        loop.exec();
    }
    // Still running means the timeout fired: the child is killed, and the last 4000 bytes of its
    // stderr go into the failure.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(10'000);
        return CommandResult::failure(
            QStringLiteral("%1 did not end within %2 ms\n%3")
                .arg(described)
                .arg(timeout_ms)
                .arg(QString::fromUtf8(process.readAllStandardError().right(4000))));
    }
    const QByteArray out = process.readAllStandardOutput().trimmed();
    const QByteArray err = process.readAllStandardError();
    // Only the last line of trimmed stdout is parsed, so earlier output on stdout does not spoil
    // the answer; with no newline, lastIndexOf gives -1 and the whole text is parsed. Text that
    // does not parse gives an empty object, which counts as no answer.
    const QJsonObject answer = QJsonDocument::fromJson(out.mid(out.lastIndexOf('\n') + 1)).object();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0 || answer.isEmpty()) {
        return CommandResult::failure(
            QStringLiteral("%1 ended with code %2 and no answer\nstdout: %3\nstderr: %4")
                .arg(described)
                .arg(process.exitCode())
                .arg(QString::fromUtf8(out.right(2000)), QString::fromUtf8(err.right(4000))));
    }
    // A missing key reads as false, an empty text or 0.
    return {answer.value(QStringLiteral("ok")).toBool(), answer.value(QStringLiteral("stdout")).toString(),
            answer.value(QStringLiteral("stderr")).toString(),
            answer.value(QStringLiteral("returncode")).toInt()};
}

std::optional<int> run_requested_user_operation(int argc, char** argv) {
    const QByteArray request_text = qgetenv(OPERATION_VARIABLE);
    // An unset or empty variable means this process was not started as a child, so nothing runs
    // here.
    if (request_text.isEmpty()) {
        return std::nullopt;
    }
    QCoreApplication app(argc, argv);
    // Malformed JSON gives an empty object and so an empty operation, which comes back as an
    // unknown-operation failure in an ordinary answer.
    const QJsonObject request = QJsonDocument::fromJson(request_text).object();
    QStringList operation;
    for (const QJsonValue& part : request.value(QStringLiteral("operation")).toArray()) {
        operation << part.toString();
    }
    LinuxDockerCompose backend(config_from_fields(request.value(QStringLiteral("config")).toObject()));
    const CommandResult result = run_operation(backend, operation);
    const QJsonObject answer = {{QStringLiteral("ok"), result.ok},
                                {QStringLiteral("stdout"), result.stdout_text},
                                {QStringLiteral("stderr"), result.stderr_text},
                                {QStringLiteral("returncode"), result.returncode}};
    const QByteArray text = QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n';
    std::fputs(text.constData(), stdout);
    // The flush puts the answer line in the pipe before the function returns to the caller.
    std::fflush(stdout);
    // The exit code is 0 whether or not the operation succeeded; the outcome travels in the
    // answer's "ok".
    return 0;
}

} // namespace tarnis::test
