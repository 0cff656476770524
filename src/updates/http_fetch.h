#pragma once

#include "updates/fetch_problem.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QMutex>
#include <QString>

#include <functional>
#include <optional>

class QObject;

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
    FetchProblem problem{};
};

struct TextResult {
    bool ok = false;
    QString text;
    QString error;
    FetchProblem problem{};
};

// Lets another thread (the user-interface thread) stop a running transfer. The transfer's event
// loop is woken by the call, so the transfer ends without waiting for the next piece of data.
class TransferCancellation {
public:
    void cancel();
    bool is_cancelled() const;

    // Used by the transfer: `stop` runs in the transfer's thread (through `context`) on `cancel`.
    void _attach(QObject* context, std::function<void()> stop);
    void _detach();

private:
    mutable QMutex _mutex;
    bool _cancelled = false;
    QObject* _context = nullptr;
    std::function<void()> _stop;
};

inline const QString TRANSFER_CANCELLED = QStringLiteral("The transfer was cancelled.");

// How a streamed GET is made and bounded.
struct StreamRequest {
    // The updater's "Accept" header; package downloads send only the "User-Agent".
    bool send_accept = true;
    FetchLimits limits;
    // The largest piece handed to the sink at once; also what Qt's network thread may hold unread.
    qint64 chunk_bytes = 256 * 1024;
    TransferCancellation* cancellation = nullptr;
};

struct StreamResult {
    bool ok = false;
    QString error;
    bool cancelled = false;
    // The "Content-Length" of the final response when it was decimal digits only.
    std::optional<qint64> content_length;
    qint64 received = 0;
    FetchProblem problem{};
};

// Called with each piece of a successful (2xx) response body as it arrives, and the
// "Content-Length" of that response; returns an empty text to go on, or why the transfer must stop.
using BodySink = std::function<QString(const QByteArray& chunk, std::optional<qint64> content_length)>;

// HTTP(S) GET in the calling thread, handing the body to `sink` piece by piece, so that a body of
// any size passes through a fixed amount of memory. Same rules as `_request_bytes`; in addition a
// body longer than its "Content-Length" is cut off with an error, and a body that ends before it
// is reported as cut short.
StreamResult _request_stream(const QString& url, double timeout_sec, const StreamRequest& request,
                             const BodySink& sink);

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
