#pragma once

// Backend operations run as an ordinary user while the tests run as root: the test executable
// starts itself again through setpriv under another user and group id, builds a LinuxDockerCompose
// there and runs the one operation it was asked for, so that every file access and every program
// the operation starts meets the permissions an ordinary user of the manager meets.
//
// A test that uses this answers in its own main() first: if run_requested_user_operation gives a
// code, it was started as such a child and returns that code.

#include "backends/command_result.h"
#include "config/app_config.h"

#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarnis::test {

struct UserIds {
    unsigned uid = 0;
    unsigned gid = 0;
    // Supplementary groups (the group of the Docker socket, say); none when empty.
    QList<unsigned> groups;
};

// A user and group that no account on a test host has: nothing but the test's own folders is theirs.
inline const UserIds ORDINARY_USER{4242, 4242, {}};

// setpriv, or an empty text where the host has none.
QString setpriv_program();

// Runs `operation` with the backend built from `config` in a child under `user`, with the
// environment `env` (the child's whole environment), and gives its result. The operations:
// "check_installation", "check_full_installation", "continue_installation", "up", "backup"
// [compress], "restore_backup" path, "repair_from_release_zip" ("backup" or "in place"),
// "apply_release_zip_update" package ("backup" or "no backup"), "run_script" name arguments...
// The event loop runs while the child does. A child that cannot start, runs longer than
// `timeout_ms` or answers with something else gives a failure that says so.
CommandResult run_as_user(const UserIds& user, const AppConfig& config, const QStringList& operation,
                          const QProcessEnvironment& env, int timeout_ms = 120'000);

// The child's side: when this process was started by run_as_user, runs the operation, prints its
// result and gives the exit code for main(); nothing otherwise.
std::optional<int> run_requested_user_operation(int argc, char** argv);

} // namespace tarnis::test
