#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tarnis::test {

ScopedEnv::~ScopedEnv() {
    for (auto it = _saved.rbegin(); it != _saved.rend(); ++it) {
        if (it->second) {
            qputenv(it->first.constData(), *it->second);
        } else {
            qunsetenv(it->first.constData());
        }
    }
}

void ScopedEnv::remember(const char* name) {
    std::optional<QByteArray> old;
    if (qEnvironmentVariableIsSet(name)) {
        old = qgetenv(name);
    }
    _saved.emplace_back(QByteArray(name), old);
}

void ScopedEnv::set(const char* name, const QString& value) {
    remember(name);
    qputenv(name, value.toUtf8());
}

void ScopedEnv::unset(const char* name) {
    remember(name);
    qunsetenv(name);
}

QByteArray read_bytes(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return file.readAll();
}

void write_bytes(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(data);
    }
}

QString fake_program(const QString& name) {
    return QDir(QStringLiteral(TARNIS_FAKES_DIR)).filePath(name);
}

void prepend_path(ScopedEnv& env, const QStringList& folders) {
    const QString old = qEnvironmentVariable("PATH");
    env.set("PATH", folders.join(QLatin1Char(':')) + QLatin1Char(':') + old);
}

} // namespace tarnis::test

#include <QProcess>

namespace tarnis::test {

TinyDisk::TinyDisk(const QString& folder) : _folder(folder) {
    QDir().mkpath(folder);
    _mounted = QProcess::execute(QStringLiteral("mount"),
                                 {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                  QStringLiteral("size=64k"), QStringLiteral("tmpfs"), folder}) == 0;
}

TinyDisk::~TinyDisk() {
    if (_mounted) {
        QProcess::execute(QStringLiteral("umount"), {_folder});
    }
}

void TinyDisk::fill() {
    QFile filler(QDir(_folder).filePath(QStringLiteral("filler")));
    if (!filler.open(QIODevice::WriteOnly)) {
        return;
    }
    const QByteArray block(4096, 'f');
    while (filler.write(block) == block.size() && filler.flush()) {
    }
}

} // namespace tarnis::test
