#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace tarnis::test {

// Sets environment variables for the lifetime of the object and restores the old values after.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const char* name, const QString& value) { set(name, value); }
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const char* name, const QString& value);
    void unset(const char* name);

private:
    void remember(const char* name);
    std::vector<std::pair<QByteArray, std::optional<QByteArray>>> _saved;
};

QByteArray read_bytes(const QString& path);
// Every file, folder and link below `folder` by relative path: a file's bytes, a folder as
// "<path>/" with nothing, a link as "-> target" (never followed). Two snapshots are equal exactly
// when nothing below the folder changed.
QMap<QString, QByteArray> folder_snapshot(const QString& folder);
void write_bytes(const QString& path, const QByteArray& data);

// The SHA-256 of `bytes` in lower-case hexadecimal, as release documents write it.
QString sha256_hex(const QByteArray& bytes);
// `size` bytes of a fixed pattern that compresses poorly, as a download's package.
QByteArray package_bytes(qint64 size);

// Path of a fake program in tests/fakes.
QString fake_program(const QString& name);

// Copies a fake program from tests/fakes to `path`, replacing what is there.
bool install_fake_program(const QString& fake, const QString& path);

// A Windows folder under `root` ("Windows/System32" with the fake wsl.exe, powershell.exe,
// taskkill.exe and shutdown.exe) and a record folder `root`/records; WINDIR, the fakes' record
// folder and the record file of the argument-recording fakes are set through `env`. Returns the
// record folder, or an empty text when something could not be laid out.
QString install_fake_windows(const QString& root, ScopedEnv& env,
                             const QString& record_file = QStringLiteral("taskkill.log"));

// Puts the given folders in front of PATH for the lifetime of the returned object.
void prepend_path(ScopedEnv& env, const QStringList& folders);

// Whether a process has ended: there is no such process, or it is a zombie that waits for whoever
// collects it.
bool process_gone(qint64 pid);

} // namespace tarnis::test

namespace tarnis::test {

// A 64 KiB tmpfs mounted over a folder for the lifetime of the object (root only), to make
// writes fail with a full disk.
class TinyDisk {
public:
    explicit TinyDisk(const QString& folder);
    ~TinyDisk();
    TinyDisk(const TinyDisk&) = delete;
    TinyDisk& operator=(const TinyDisk&) = delete;

    bool mounted() const { return _mounted; }
    // Fills the remaining space with a file named "filler".
    void fill();

private:
    QString _folder;
    bool _mounted = false;
};

} // namespace tarnis::test
