#pragma once

// Runs CMake's configure step for the build-system tests: a fresh build folder, never a build.

#include <QProcess>
#include <QString>
#include <QStringList>

namespace tarnis::test {

struct Configure {
    // cmake's exit code; -1 when it did not finish or crashed.
    int code = -1;
    // Its standard output and error, merged.
    QString output;
};

// Configures `source` into `build` with the given cmake program and generator and `options`, for
// two minutes at most.
inline Configure configure_cmake(const QString& cmake, const QString& generator, const QString& source,
                                 const QString& build, const QStringList& options) {
    QStringList args{QStringLiteral("-S"), source, QStringLiteral("-B"), build, QStringLiteral("-G"), generator};
    args += options;
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(cmake, args);
    Configure result;
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished(5000);
        result.output = QStringLiteral("cmake did not finish");
        return result;
    }
    result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.output = QString::fromLocal8Bit(process.readAll());
    return result;
}

} // namespace tarnis::test
