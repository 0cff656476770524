#pragma once

// What the end-to-end tests against the private Docker Engine share: running a program with a
// time-out, the stand-in image table, copying the release's docker folder, free ports.

#include "backends/command_result.h"
#include "config/app_config.h"
#include "support/test_support.h"

#include <QByteArray>
#include <QMap>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace tarnis::test {

inline const QString SOURCE_DIR = QStringLiteral(TARNIS_SOURCE_DIR);
// Starts, describes and stops the private Docker Engine.
inline const QString SANDBOX_SCRIPT = SOURCE_DIR + QStringLiteral("/tests/e2e/docker-sandbox");
inline const QString STANDIN_TABLE = SOURCE_DIR + QStringLiteral("/tests/e2e/standin/images");
// The release's docker folder, copied into each test's own deploy folder.
inline const QString RELEASE_DOCKER_DIR = SOURCE_DIR + QStringLiteral("/release/Release/Tarnis-Deploy/docker");

// One finished (or abandoned) program run.
struct Run {
    QString command;
    bool finished = false;
    int exit_code = -1;
    QByteArray out;
    QByteArray err;

    bool ok() const { return finished && exit_code == 0; }
    // The command, exit code and the end of both outputs, for failure messages.
    QString describe() const;
};

// Runs `program` without standard input, killing it after `timeout_ms`.
Run run_program(const QString& program, const QStringList& args, const QString& cwd = QString(),
                int timeout_ms = 120'000, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment());

// How long one docker command of a test may take (a pull or a build of the stand-ins included).
inline constexpr int DOCKER_TIMEOUT_MS = 300'000;
// Runs docker against the engine this process points at.
Run docker(const QStringList& args, int timeout_ms = DOCKER_TIMEOUT_MS);

// The stand-in database's container, and the one document it keeps (/data/db/doc.json): the data
// that a backup must carry, a restore bring back and a rollback keep.
inline const QString MONGO_CONTAINER = QStringLiteral("tarnis-mongodb");
// The document's text, or "(unreadable: …)" with the reason.
QString database_document();
bool write_database_document(const QString& text);

// An operation's outcome with the end of both outputs, for failure messages.
QString describe(const CommandResult& result, int stdout_tail = 6000, int stderr_tail = 4000);

// One row of tests/e2e/standin/images: the compose service, the version the stand-in reports and
// the image repository it is tagged as.
struct Standin {
    QString service;
    QString version;
    QString repository;
};

// The stand-in table by service; empty when the table cannot be read.
QMap<QString, Standin> read_standin_table();

// Empty when the engine holds every stand-in image of the table; otherwise a failure message that
// names the first missing image and how to build it.
QString missing_standin_image(const QMap<QString, Standin>& standins);

// The variables that point Docker at the private engine (TARNIS_E2E_SANDBOX, DOCKER_HOST,
// DOCKER_CONFIG, ...): those of the engine that CTest allotted to this test when the run names its
// folder (TARNIS_E2E_SANDBOX_DIR_<id>), else taken from this process when a test run already set
// them, else read from "docker-sandbox env". Empty, with `why` set, when no sandbox engine runs or the variables would
// reach another engine (the stand-ins carry the real images' names).
QMap<QString, QString> sandbox_environment(QString* why);

// Points this process at the private engine while `env` lives: the sandbox's variables, none of the
// caller's own Docker context or Compose settings, and `project` as the compose project. Gives the
// sandbox's variables, or an empty map with `why` set when no sandbox engine runs.
QMap<QString, QString> enter_sandbox(ScopedEnv& env, const QString& project, QString* why);

// Empty when the engine holds no container of the stack (a name starting "tarnis-"), so a test can
// start its own project; otherwise a failure message naming them with their compose projects.
QString stack_containers_in_engine();

// The skip message for a missing sandbox engine.
QString sandbox_missing(const QString& why);

// Copies a folder with everything below it; false on the first failure.
bool copy_tree(const QString& from, const QString& to);

// An installation laid out as on a host: <root>/Tarnis-Deploy/{docker,scripts} beside <root>/state
// and <root>/media.
struct DeployFolder {
    QString root;
    QString deploy_dir;
    QString docker_dir;
    QString scripts_dir;
};

// Lays out `folder` below `root` with the release's docker folder and a test twin of the secrets
// script (root.env from its template with every empty value generated, never touching a file that
// exists, and a line "run" per run in <deploy>/secrets-runs), with the systemctl guard below.
// Empty on success, else what failed.
QString lay_out_deploy_folder(const QString& root, ScopedEnv& env, DeployFolder* folder);

// Puts a systemctl first on the search path (below `root`) that refuses everything: an end-to-end
// test never starts the host's own services. Empty on success, else what failed.
QString install_systemctl_guard(const QString& root, ScopedEnv& env);

// The configuration of a fresh host below `root`: an installation root "hollowmark" with the
// default layout inside it, not yet created, and the package that ships with the manager.
AppConfig fresh_host_config(const QString& root);

// Removes whatever the compose project of `docker_dir` left in the engine, volumes included.
void remove_compose_project(const QString& docker_dir);

// A TCP port that was free on every address a moment ago.
quint16 free_port();

} // namespace tarnis::test
