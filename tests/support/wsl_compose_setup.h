#pragma once

#include "support/loopback_listener.h"
#include "support/windows_setup.h"

#include <memory>

namespace tarnis::test {

// The compose tests' project folders: the default and one with a quote and blanks.
extern const QString PROJECT_DIR;
extern const QString QUOTED_PROJECT_DIR;
extern const QString QUOTED_COMPOSE_FILE;

// wsl.exe's arguments in front of every command run as root in "Ubuntu".
extern const QStringList ROOT_PREFIX;
// docker's arguments of the database step's look at the published port.
extern const QStringList MONGO_PORTS_INSPECT;

// The compose script, written out independently of the backend.
QString compose_script(const QString& project_dir, const QString& file, const QStringList& args);

// One call inside the fake distribution as its commands log lists it.
struct DistroCall {
    QString program;
    QString cwd;
    QStringList args;
    QString stdin_text;
};

// The simulated Windows set-up of the compose tests: release package, secrets script and
// ProgramData prepared once; before each test a confirmed system with a running Docker and the
// compose plugin, whose fake compose and docker answer from a shell `case` (see set_answers).
class WslComposeSetup : public SimulatedWindowsSetup {
public:
    // For initTestCase and init.
    bool prepare();
    void reset();

    AppConfig config(bool remote = false) const;
    std::unique_ptr<WslDockerCompose> make_backend(AppConfig c) const;
    // A fresh distribution (see SimulatedWindowsSetup::make_distro) with the compose project folders
    // and the common answers.
    void make_distro(const QStringList& programs, const QStringList& state, const QStringList& plugins = {});
    // Answers of the fake compose and docker: `first` is a shell `case` tried before the common ones.
    void set_answers(const QString& first) const;

    QList<QStringList> wsl_argument_lists() const;
    // How many start probes ran.
    int probe_count() const;
    QList<DistroCall> distro_calls() const;
    // The distribution's calls without the "version" questions of the compose script and the
    // "info" questions of the start probe.
    QList<DistroCall> work_calls() const;
    // "probe", "compose ARGS", "docker ARGS" (arguments separated by blanks) or "mongo-probe" (the
    // database step's inspect) as the wsl.exe argument list the backend must build for `c`.
    static QStringList expected_wsl_args(const QString& description, const AppConfig& c);

    bool preparation_ran() const;

    // Where the database of the fake distribution is published and answers on 127.0.0.1: the
    // compose .env names the port, docker inspect reports it bound there, and a listener answers.
    int mongo_port() const { return _mongo_listener ? _mongo_listener->port() : 0; }
    // The calls of the fake network-access script, each its argument list, oldest first.
    QList<QStringList> network_access_calls() const;
    // Answers of the fake network-access script for its calls in order (see tests/fakes).
    void set_network_answers(const QStringList& answers) const;

private:
    std::unique_ptr<LoopbackListener> _mongo_listener;
};

} // namespace tarnis::test
