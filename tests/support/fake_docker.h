#pragma once

#include "support/test_support.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace tarnis::test {

// One recorded call of a fake program.
struct FakeCall {
    QString cwd;
    QStringList args;
    QString stdin_text;
};

// A private program folder that is the whole PATH: the fake docker and the few system tools the
// fakes need, so nothing of the real system (systemctl, pkexec, docker) can be reached by accident.
class FakeDockerHost {
public:
    FakeDockerHost();

    // Answers of the fake docker: bash code sourced with the call's arguments in "$@".
    void set_responses(const QString& bash_code);
    // Adds a fake program (a copy of tests/fakes/<fake>) under `name` to the private folder.
    void add_program(const QString& name, const QString& fake);
    // Adds a script with the given body under `name`.
    void add_script(const QString& name, const QString& body);

    QList<FakeCall> calls() const;
    // The arguments of every recorded call, each joined by blanks.
    QStringList call_lines() const;
    void clear_calls();

    QString bin_dir() const;
    QString path(const QString& relative) const;

private:
    QTemporaryDir _dir;
    ScopedEnv _env;
};

} // namespace tarnis::test
