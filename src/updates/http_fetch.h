#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>

namespace tarnis {

inline constexpr double DEFAULT_REQUEST_TIMEOUT_SEC = 8;

// Caps for what is read into memory; no real document comes near them, and a server that sends
// without end is cut off there instead of filling memory.
inline constexpr qint64 MAX_SIGNED_DOCUMENT_BYTES = 4 * 1024 * 1024;
inline constexpr qint64 MAX_SIGNATURE_FILE_BYTES = 64 * 1024;
inline constexpr qint64 MAX_CHANGE_LOG_BYTES = 1024 * 1024;

// The time-out covers each wait for data; this bounds a whole document, so that a server that sends
// a byte now and then cannot hold an update check (and a stack start waiting on it) forever.
inline constexpr qint64 DOCUMENT_DEADLINE_MS = 30000;

inline constexpr char UPDATER_ACCEPT[] = "application/json, text/plain;q=0.9, */*;q=0.8";
inline constexpr char UPDATER_USER_AGENT[] = "TarnisManager-Updater";

struct FetchLimits {
    qint64 max_bytes = MAX_SIGNED_DOCUMENT_BYTES;
    QDeadlineTimer deadline{DOCUMENT_DEADLINE_MS};
};

struct BytesResult {
    bool ok = false;
    QByteArray body;
    QString error;
};

struct TextResult {
    bool ok = false;
    QString text;
    QString error;
};

// HTTP(S) GET of a whole response body in the calling thread, which may be a pool thread without an
// event loop. Redirects are followed (never from HTTPS to HTTP); a status outside 200-299, a
// connection or TLS failure (certificates and host names are checked against the system's trust
// store), no data for `timeout_sec`, the deadline or a body past `max_bytes` is a failure.
BytesResult _request_bytes(const QString& url, double timeout_sec = DEFAULT_REQUEST_TIMEOUT_SEC,
                           const FetchLimits& limits = {});

// A document body as text: UTF-8 with invalid sequences replaced, leading byte-order marks removed,
// white space trimmed.
QString _document_text(const QByteArray& body);

// `_request_bytes` followed by `_document_text`; capped for change logs unless told otherwise.
TextResult _request_text(const QString& url, double timeout_sec = DEFAULT_REQUEST_TIMEOUT_SEC,
                         const FetchLimits& limits = {MAX_CHANGE_LOG_BYTES});

// The URL of a document's detached signature: ".sig" after the whole URL, query included.
QString _signature_url(const QString& url);

} // namespace tarnis
