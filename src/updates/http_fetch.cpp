/*
 * Performs blocking HTTP and HTTPS downloads with Qt's network stack, running a local event loop
 * until the reply finishes. _request_stream is the core. It enforces a byte cap, the announced
 * Content-Length, an idle timeout, an overall deadline and cancellation, and hands each accepted
 * chunk to the caller's sink. _request_bytes collects those chunks into one buffer, and
 * _request_text decodes the buffer as UTF-8 with leading byte-order marks removed.
 * TransferCancellation lets another thread stop a running transfer by queueing its stop call onto
 * the transfer's loop. Every failure is returned as readable text plus a FetchProblem kind the
 * window can explain.
 */
#include "updates/http_fetch.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <cmath>
#include <limits>
#include <memory>

namespace tarnis {

namespace {

constexpr int MAX_REDIRECTS = 10;
// Flow control towards Qt's network thread: it stops reading the socket while this much is unread.
constexpr qint64 READ_BUFFER_BYTES = 256 * 1024;

QString seconds_text(qint64 ms) {
    // The time is given in seconds with up to four significant digits; for example, 1500 ms gives
    // "1.5".
    return QString::number(static_cast<double>(ms) / 1000.0, 'g', 4);
}

// Errors that mean the server could not be reached at all, as opposed to one that answered badly.
bool is_unreachable(QNetworkReply::NetworkError error) {
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
        return true;
    default:
        return false;
    }
}

} // namespace

// This may run on another thread, so the stop call is queued onto the loop's thread and the reply
// is aborted on the thread that owns it. Before any transfer is attached, only the flag is set.
void TransferCancellation::cancel() {
    const QMutexLocker lock(&_mutex);
    _cancelled = true;
    if (_context != nullptr) {
        QMetaObject::invokeMethod(_context, _stop, Qt::QueuedConnection);
    }
}

bool TransferCancellation::is_cancelled() const {
    const QMutexLocker lock(&_mutex);
    return _cancelled;
}

void TransferCancellation::_attach(QObject* context, std::function<void()> stop) {
    const QMutexLocker lock(&_mutex);
    _context = context;
    _stop = std::move(stop);
    // This check replays a cancel that came after the early is_cancelled check in _request_stream
    // but before this attach, so that cancel is not lost.
    if (_cancelled) {
        QMetaObject::invokeMethod(_context, _stop, Qt::QueuedConnection);
    }
}

// The attached stop call captures locals of _request_stream by reference. It must be dropped
// before that function returns; afterwards cancel only sets the flag.
void TransferCancellation::_detach() {
    const QMutexLocker lock(&_mutex);
    _context = nullptr;
    _stop = nullptr;
}

StreamResult _request_stream(const QString& url, double timeout_sec, const StreamRequest& options,
                             const BodySink& sink) {
    const QUrl target(url);
    const QString scheme = target.scheme().toLower();
    // A URL is refused when it has no host or a scheme other than http or https, before any
    // request object is built.
    if (!target.isValid() || target.host().isEmpty() || (scheme != u"http" && scheme != u"https")) {
        return {false, QStringLiteral("Not an HTTP or HTTPS URL: %1").arg(url), false, std::nullopt, 0};
    }
    const FetchLimits& limits = options.limits;
    if (limits.deadline.hasExpired()) {
        return {false, QStringLiteral("No time left to fetch %1").arg(url), false, std::nullopt, 0};
    }
    if (options.cancellation != nullptr && options.cancellation->is_cancelled()) {
        return {false, TRANSFER_CANCELLED, true, std::nullopt, 0};
    }

    QEventLoop loop;
    QNetworkAccessManager manager;
    QNetworkRequest request(target);
    if (options.send_accept) {
        request.setRawHeader("Accept", UPDATER_ACCEPT);
    }
    request.setRawHeader("User-Agent", UPDATER_USER_AGENT);
    // Signatures and hashes cover the bytes as stored on the server; asking for them unencoded also
    // keeps a compressed body from expanding past the cap inside the network stack.
    request.setRawHeader("Accept-Encoding", "identity");
    // This policy refuses a redirect from https to http; at most MAX_REDIRECTS hops are followed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(MAX_REDIRECTS);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);

    // reply is declared after manager, so it is destroyed first.
    const std::unique_ptr<QNetworkReply> reply(manager.get(request));
    // A chunk size of at least 1 is forced because a read buffer size of 0 means unlimited in Qt,
    // which would buffer the whole body.
    const qint64 chunk_bytes = std::max<qint64>(1, options.chunk_bytes);
    reply->setReadBufferSize(chunk_bytes);

    StreamResult result;
    qint64 discarded = 0;
    QString failure;
    FetchFailure failure_kind = FetchFailure::Other;
    bool cancelled = false;
    // The timeout is converted to whole milliseconds, at least 1; 0.0004 s would round to 0 and
    // becomes 1 ms.
    const qint64 timeout_ms = std::max<qint64>(1, std::llround(timeout_sec * 1000.0));
    QTimer idle;
    idle.setSingleShot(true);
    idle.setTimerType(Qt::PreciseTimer);
    idle.setInterval(std::chrono::milliseconds(timeout_ms));
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);

    // The first reason wins. A stop that follows, such as the idle timer firing after a size
    // refusal, only aborts the reply again. The abort ends the reply with finished, which quits
    // the loop.
    const auto stop = [&](const QString& reason, FetchFailure kind = FetchFailure::Other) {
        if (failure.isEmpty()) {
            failure = reason;
            failure_kind = kind;
        }
        reply->abort();
    };
    const auto too_large = [&] {
        stop(QStringLiteral("The response from %1 is larger than %2 bytes").arg(url).arg(limits.max_bytes));
    };
    const auto status_ok = [&] {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        return status >= 200 && status <= 299;
    };
    const auto take_data = [&] {
        while (failure.isEmpty() && reply->bytesAvailable() > 0) {
            // Never more than one byte past a limit is read, so an endless body is not held anywhere.
            qint64 wanted = std::min(chunk_bytes, limits.max_bytes + 1 - result.received);
            // For a 2xx reply with a Content-Length, reading is likewise held to one byte past
            // that length, which is enough to detect a server sending more than it announced.
            if (result.content_length && status_ok()) {
                wanted = std::min(wanted, *result.content_length + 1 - result.received);
            }
            const QByteArray chunk = reply->read(std::max<qint64>(1, wanted));
            if (chunk.isEmpty()) {
                return;
            }
            // A body that comes with a non-2xx status is drained and thrown away, though still
            // capped by max_bytes.
            if (!status_ok()) {
                // An error page is not the document; the status is reported when the reply ends.
                discarded += chunk.size();
                if (discarded > limits.max_bytes) {
                    too_large();
                }
                continue;
            }
            result.received += chunk.size();
            if (result.received > limits.max_bytes) {
                too_large();
                return;
            }
            if (result.content_length && result.received > *result.content_length) {
                stop(QStringLiteral("%1 sent more than the announced %2 bytes")
                         .arg(url)
                         .arg(*result.content_length));
                return;
            }
            // The sink may refuse a chunk by returning a reason. That reason stops the transfer
            // and becomes its error text.
            const QString refused = sink(chunk, result.content_length);
            if (!refused.isEmpty()) {
                stop(refused);
                return;
            }
        }
    };

    // This fires again for each response after a redirect, so the length is reset each time. Only
    // a header of bare digits counts: "12a" or "+5" leave the length unknown. A digit string too
    // long for qint64 becomes the largest qint64, which a 2xx reply then refuses as too large
    // before any body arrives.
    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, &loop, [&] {
        idle.start();
        result.content_length.reset();
        const QByteArray length = reply->rawHeader("Content-Length").trimmed();
        bool digits = !length.isEmpty();
        for (const char c : length) {
            digits = digits && c >= '0' && c <= '9';
        }
        if (digits) {
            bool fits = false;
            const qint64 value = length.toLongLong(&fits);
            result.content_length = fits ? value : std::numeric_limits<qint64>::max();
        }
        if (status_ok() && result.content_length && *result.content_length > limits.max_bytes) {
            too_large();
        }
    });
    // The idle timer restarts on every redirect, header set and readyRead. It fires only after
    // timeout_ms without any of them.
    QObject::connect(reply.get(), &QNetworkReply::redirected, &loop, [&] { idle.start(); });
    QObject::connect(reply.get(), &QNetworkReply::readyRead, &loop, [&] {
        idle.start();
        take_data();
    });
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&idle, &QTimer::timeout, &loop, [&] {
        stop(QStringLiteral("No data from %1 within %2 s").arg(url, seconds_text(timeout_ms)),
             FetchFailure::TimedOut);
    });
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
        stop(QStringLiteral("%1 did not arrive in time").arg(url), FetchFailure::TimedOut);
    });
    if (options.cancellation != nullptr) {
        // The stop call sets cancelled so that the result tells a cancel apart from other
        // failures.
        options.cancellation->_attach(&loop, [&] {
            cancelled = true;
            stop(TRANSFER_CANCELLED);
        });
    }

    idle.start();
    if (!limits.deadline.isForever()) {
        // A deadline that expired since the check above gives 0 ms, so the timer fires as soon as
        // the loop runs.
        deadline.start(std::chrono::milliseconds(std::max<qint64>(0, limits.deadline.remainingTime())));
    }
    // A reply that is already finished has already emitted finished, so its quit was missed;
    // running the loop would then wait until a timer fires.
    if (!reply->isFinished()) {
        loop.exec();
    }
    if (options.cancellation != nullptr) {
        options.cancellation->_detach();
    }

    // This reads bytes that arrived after the last readyRead was handled.
    if (failure.isEmpty() && reply->error() == QNetworkReply::NoError) {
        take_data();
    }
    if (!failure.isEmpty()) {
        // A failure set by this function is never treated as the server's status, so http_status
        // stays 0.
        return {false, failure, cancelled, result.content_length, result.received, {failure_kind, 0}};
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const auto cut_short = [&] {
        return QStringLiteral("The transfer of %1 ended after %2 of %3 bytes")
            .arg(reply->url().toString())
            .arg(result.received)
            .arg(*result.content_length);
    };
    if (reply->error() != QNetworkReply::NoError) {
        QString error = reply->errorString();
        // A 2xx reply cut off by a network error is reported with how many of the announced bytes
        // arrived, ahead of Qt's error text.
        if (status_ok() && result.content_length && result.received < *result.content_length) {
            error = cut_short() + QStringLiteral(": ") + error;
        }
        FetchProblem problem{FetchFailure::Other, 0};
        // A redirect that never ends also leaves a 3xx status behind; only an error status is the
        // server's answer.
        if (status >= 400) {
            problem = {FetchFailure::HttpStatus, status};
        } else if (reply->error() == QNetworkReply::TimeoutError) {
            problem.kind = FetchFailure::TimedOut;
        } else if (is_unreachable(reply->error())) {
            problem.kind = FetchFailure::Unreachable;
        }
        return {false, error, false, result.content_length, result.received, problem};
    }
    // The transfer completed without a network error, but the server answered with a status
    // outside 200–299.
    if (status < 200 || status > 299) {
        return {false,
                QStringLiteral("Error transferring %1 - server replied: %2 %3")
                    .arg(reply->url().toString())
                    .arg(status)
                    .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()),
                false, result.content_length, result.received, {FetchFailure::HttpStatus, status}};
    }
    // The connection closed cleanly before the announced length arrived.
    if (result.content_length && result.received < *result.content_length) {
        return {false, cut_short(), false, result.content_length, result.received};
    }
    result.ok = true;
    return result;
}

BytesResult _request_bytes(const QString& url, double timeout_sec, const FetchLimits& limits) {
    QByteArray body;
    StreamRequest request;
    request.limits = limits;
    // Collects chunks in 256 KiB reads. The sink never refuses, so only the limits, the timers and
    // the server can end the transfer early.
    request.chunk_bytes = READ_BUFFER_BYTES;
    const StreamResult streamed =
        _request_stream(url, timeout_sec, request, [&](const QByteArray& chunk, std::optional<qint64>) {
            body.append(chunk);
            return QString();
        });
    if (!streamed.ok) {
        return {false, {}, streamed.error, streamed.problem};
    }
    return {true, body, {}};
}

QString _document_text(const QByteArray& body) {
    QString text = QString::fromUtf8(body);
    qsizetype bom_count = 0;
    while (bom_count < text.size() && text.at(bom_count) == QChar(0xFEFF)) {
        ++bom_count;
    }
    return text.mid(bom_count).trimmed();
}

TextResult _request_text(const QString& url, double timeout_sec, const FetchLimits& limits) {
    const BytesResult fetched = _request_bytes(url, timeout_sec, limits);
    if (!fetched.ok) {
        return {false, {}, fetched.error, fetched.problem};
    }
    return {true, _document_text(fetched.body), {}};
}

// The signature sits beside the document: a URL ending in catalog.json gives one ending in
// catalog.json.sig.
QString _signature_url(const QString& url) {
    return url + QStringLiteral(".sig");
}

} // namespace tarnis
