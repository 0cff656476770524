/*
 * Helpers for tests around the environment, files and processes. ScopedEnv records each variable's
 * earlier value before changing it and puts them all back when destroyed. Byte, hash and
 * folder-snapshot helpers read and write test data, and the fake-program helpers copy prepared
 * executables into a laid-out Windows folder. process_gone checks a PID through kill and /proc,
 * and TinyDisk mounts a 64 KiB tmpfs that fill can exhaust.
 */
#include "support/test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>

namespace tarnis::test {

ScopedEnv::~ScopedEnv() {
    // Reverse order makes a variable set twice end at its first saved value: setting A to x then y
    // saves the original and then x, and restoring x before the original leaves the original.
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
    // An unset variable is saved as an empty optional, so it is unset again afterwards, while a
    // variable set to an empty value is restored as set.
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

QString sha256_hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QByteArray package_bytes(qint64 size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i) {
        // i=0 gives 0, i=1 gives 131, and i=7 gives (917 + 1) & 0xFF = 150.
        bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    }
    return bytes;
}

QByteArray read_bytes(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        // A missing or unreadable file gives the same empty result as an empty file.
        return {};
    }
    return file.readAll();
}

QMap<QString, QByteArray> folder_snapshot(const QString& folder) {
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        const QString relative = QDir(folder).relativeFilePath(info.filePath());
        // Links are checked first because isDir follows links, so a link to a folder is recorded
        // as a link and not as a folder.
        if (info.isSymLink()) {
            files.insert(relative, "-> " + info.symLinkTarget().toUtf8());
        } else if (info.isDir()) {
            files.insert(relative + QLatin1Char('/'), {});
        } else {
            files.insert(relative, read_bytes(info.filePath()));
        }
    }
    return files;
}

void write_bytes(const QString& path, const QByteArray& data) {
    // Parent folders are created first; if the file cannot be opened, nothing is written and
    // nothing is reported.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(data);
    }
}

QString fake_program(const QString& name) {
    return QDir(QStringLiteral(TARNIS_FAKES_DIR)).filePath(name);
}

bool install_fake_program(const QString& fake, const QString& path) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    // QFile::copy does not overwrite an existing file, so the old one is removed first.
    QFile::remove(path);
    return QFile::copy(fake_program(fake), path);
}

QString install_fake_windows(const QString& root, ScopedEnv& env, const QString& record_file) {
    const QString system32 = QDir(root).filePath(QStringLiteral("Windows/System32"));
    // The && chain stops at the first failed copy, and the record folder is only made after all
    // four succeed.
    const bool installed =
        install_fake_program(QStringLiteral("wsl-exe"), system32 + QStringLiteral("/wsl.exe")) &&
        install_fake_program(QStringLiteral("powershell-exe"),
                             system32 + QStringLiteral("/WindowsPowerShell/v1.0/powershell.exe")) &&
        install_fake_program(QStringLiteral("record-args"), system32 + QStringLiteral("/taskkill.exe")) &&
        install_fake_program(QStringLiteral("shutdown-exe"), system32 + QStringLiteral("/shutdown.exe"));
    const QString records = QDir(root).filePath(QStringLiteral("records"));
    if (!installed || !QDir().mkpath(records)) {
        return {};
    }
    env.set("WINDIR", QDir(root).filePath(QStringLiteral("Windows")));
    env.set("FAKE_RECORD_DIR", records);
    env.set("FAKE_RECORD", records + QLatin1Char('/') + record_file);
    return records;
}

void prepend_path(ScopedEnv& env, const QStringList& folders) {
    const QString old = qEnvironmentVariable("PATH");
    // Folders are joined with ':', so {"/a", "/b"} in front of "/usr/bin" gives "/a:/b:/usr/bin".
    env.set("PATH", folders.join(QLatin1Char(':')) + QLatin1Char(':') + old);
}

bool process_gone(qint64 pid) {
    // Signal 0 only checks whether the PID exists; ESRCH means no such process, while any other
    // error, such as EPERM, means it exists.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
        return true;
    }
    const QByteArray stat = read_bytes(QStringLiteral("/proc/%1/stat").arg(pid));
    // The command name sits in parentheses and may itself contain ')' or spaces, hence the last
    // ')'; the state letter follows ") ". For "123 (sh) Z ...", ')' is at 7 and index 9 holds "Z".
    // An empty read gives -1 and false.
    const qsizetype end_of_name = stat.lastIndexOf(')');
    return end_of_name > 0 && stat.mid(end_of_name + 2, 1) == "Z";
}

} // namespace tarnis::test

#include <QProcess>

namespace tarnis::test {

TinyDisk::TinyDisk(const QString& folder) : _folder(folder) {
    QDir().mkpath(folder);
    // Mounting needs root; _mounted is true only when mount exits with 0, so the destructor only
    // unmounts what this object mounted.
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
    // Flushing each 4 KiB block makes the full-disk error show at that block's write or flush,
    // which ends the loop, instead of being held in a buffer until close.
    while (filler.write(block) == block.size() && filler.flush()) {
    }
}

} // namespace tarnis::test
