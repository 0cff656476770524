#pragma once

#include "backends/zip_archive.h"

#include <QIODevice>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarnis {

// One opened package archive, read entry by entry. Release packages and offline packages share it,
// so that both refuse links and damaged entries the same way. Messages name the package by its
// label ("Release.zip", or an offline package's path).
class PackageReader {
public:
    explicit PackageReader(QString label) : _label(std::move(label)) {}

    // Opens the archive; the failure's text, or an empty text.
    QString open(const QString& zip_path);

    const QString& label() const { return _label; }
    // The entry names as stored, in archive order.
    const QStringList& names() const { return _names; }

    // Empty for a plain file or folder, else why the entry is refused (a link, a device, ...).
    // Archives made on other systems carry no Unix type and hold plain files.
    QString entry_type_problem(qsizetype index) const;
    // The size the archive declares for the entry; nothing with `error` set when it cannot be read.
    std::optional<quint64> entry_size(qsizetype index, QString* error) const;
    // Copies the entry's bytes to `out` (named `out_path` in messages). An entry that turns out
    // larger or smaller than `declared_size`, or whose data is damaged, is an error.
    QString copy_entry(qsizetype index, quint64 declared_size, QIODevice& out, const QString& out_path) const;

    // "<label> enthält einen unzulässigen Eintrag: <name> (<reason>)".
    QString unsafe_entry(qsizetype index, const QString& reason) const;
    // "<label> ist beschädigt: <detail>".
    QString damaged(const QString& detail) const;

private:
    QString _label;
    const ZipLibrary* _zip = nullptr;
    ZipArchive _archive{nullptr, ZipCloser{}};
    QStringList _names;
};

// Empty when `folder` (or the nearest existing folder above it) has at least `needed` bytes free,
// else a message naming the folder, the space needed and the space free.
QString free_space_problem(const QString& folder, quint64 needed);

} // namespace tarnis
