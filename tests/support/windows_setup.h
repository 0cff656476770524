#pragma once

#include "backends/wsl_docker_compose.h"
#include "platform/simulated_windows_host.h"
#include "support/test_support.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace tarnis::test {

// One call of the fake wsl.exe as its record file lists it.
struct WslCall {
    QStringList args;
    QString stdin_text;
};

// The simulated Windows set-up of the WSL backend tests, made once per test case: a temporary
// folder with the simulated host under "host", the fake Windows programs with their record folder,
// the environment that points at them, and fresh fake WSL distributions on request.
class SimulatedWindowsSetup {
public:
    // Lays everything out; false when something could not be made. `record_file` is the record of
    // the argument-recording fakes; `unset` lists control variables of the fakes to clear.
    bool set_up(const QString& record_file = QStringLiteral("taskkill.log"),
                const QList<const char*>& unset = {});

    QString root() const { return _dir.path(); }
    QString path(const QString& relative) const { return _dir.filePath(relative); }
    ScopedEnv& env() { return _env; }
    const std::shared_ptr<SimulatedWindowsHost>& host() const { return _host; }

    // A Windows 10 host (build 19045) with the "Ubuntu" distribution registered, launches working.
    void reset_host();

    // The record folder of the fakes, one record's text, and removing every record.
    QString records() const { return _records; }
    QString record(const QString& name) const;
    void clear_records();
    // The calls of the fake wsl.exe, oldest first.
    QList<WslCall> wsl_calls() const;

    // The configuration of the tests: installation root "hm" in the temporary folder, "Ubuntu".
    AppConfig config() const;
    // A backend on the simulated host, with faster polling when `intervals` are given.
    std::unique_ptr<WslDockerCompose>
    make_backend(AppConfig config, std::optional<ElevationIntervals> intervals = std::nullopt) const;

    // A fresh fake distribution with the given programs (from tests/fakes/wsl-distro), state files
    // and compose plugin binaries (paths inside the distribution); pgrep, tail, nohup and an instant
    // sleep are always there, so the start probe's thirty one-second waits pass at once. Fails the
    // running test when a program cannot be installed.
    void make_distro(const QStringList& programs, const QStringList& state = {},
                     const QStringList& plugins = {});
    QString distro_root() const { return _distro_root; }
    QString distro_file(const QString& relative) const;
    void touch_state(const QString& name) const;

    // The prerequisites-ready marker on the simulated C: drive, and the prerequisite state file.
    QString marker() const;
    void set_marker(bool present) const;
    QString state_file() const;

private:
    QTemporaryDir _dir;
    ScopedEnv _env;
    std::shared_ptr<SimulatedWindowsHost> _host;
    QString _records;
    QString _distro_root;
    int _distros = 0;
};

} // namespace tarnis::test
