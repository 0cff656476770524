#pragma once

#include <QDateTime>
#include <QMap>
#include <QString>
#include <QStringList>

namespace tarnis {

// Optional members of a signed catalog or manifest object about the document's own age. They sit
// inside the signed bytes, so an older signed document replayed by a server or a man in the middle
// cannot drop or change them. Documents without them are read as before.
inline constexpr char DOCUMENT_EXPIRES_AT_MEMBER[] = "expiresAt"; // ISO 8601 date and time, UTC when no offset
inline constexpr char DOCUMENT_SEQUENCE_MEMBER[] = "sequence";    // whole number >= 0, raised with every signing

// Judges verified release documents by their expiry and sequence number against the sequence last
// accepted from the same URL. One object serves one update check on one thread: the sequences it
// accepted are written back to the runtime state afterwards.
class DocumentFreshness {
public:
    // `accepted_before`: the highest sequence accepted so far, by document URL. `now_utc`: the time
    // expiry is judged at; an invalid time means the current time at each check.
    explicit DocumentFreshness(QMap<QString, qint64> accepted_before = {}, QDateTime now_utc = {});

    // Empty when the verified document text from `url` may be used, otherwise why not (the text is
    // also kept in refusals()). The sequence of an accepted document is remembered for its URL.
    QString check(const QString& url, const QString& text);

    // The sequences of the documents this object accepted, by URL.
    const QMap<QString, qint64>& accepted() const { return _accepted; }
    // The refusals' texts, in the order they happened.
    const QStringList& refusals() const { return _refusals; }

private:
    QString _refuse(const QString& text);

    QMap<QString, qint64> _accepted_before;
    QDateTime _now_utc;
    QMap<QString, qint64> _accepted;
    QStringList _refusals;
};

} // namespace tarnis
