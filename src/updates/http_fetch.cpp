#include "updates/http_fetch.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <cmath>
#include <memory>

namespace tarnis {

namespace {

constexpr int MAX_REDIRECTS = 10;
// Flow control towards Qt's network thread: it stops reading the socket while this much is unread.
constexpr qint64 READ_BUFFER_BYTES = 256 * 1024;

QString seconds_text(qint64 ms) {
    return QString::number(static_cast<double>(ms) / 1000.0, 'g', 4);
}

} // namespace

BytesResult _request_bytes(const QString& url, double timeout_sec, const FetchLimits& limits) {
    const QUrl target(url);
    const QString scheme = target.scheme().toLower();
    if (!target.isValid() || target.host().isEmpty() || (scheme != u"http" && scheme != u"https")) {
        return {false, {}, QStringLiteral("Not an HTTP or HTTPS URL: %1").arg(url)};
    }
    if (limits.deadline.hasExpired()) {
        return {false, {}, QStringLiteral("No time left to fetch %1").arg(url)};
    }

    QEventLoop loop;
    QNetworkAccessManager manager;
    QNetworkRequest request(target);
    request.setRawHeader("Accept", UPDATER_ACCEPT);
    request.setRawHeader("User-Agent", UPDATER_USER_AGENT);
    // The signature covers the bytes as stored on the server; asking for them unencoded also keeps
    // a compressed body from expanding past the cap inside the network stack.
    request.setRawHeader("Accept-Encoding", "identity");
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(MAX_REDIRECTS);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);

    const std::unique_ptr<QNetworkReply> reply(manager.get(request));
    reply->setReadBufferSize(READ_BUFFER_BYTES);

    QByteArray body;
    QString failure;
    const qint64 timeout_ms = std::max<qint64>(1, std::llround(timeout_sec * 1000.0));
    QTimer idle;
    idle.setSingleShot(true);
    idle.setTimerType(Qt::PreciseTimer);
    idle.setInterval(std::chrono::milliseconds(timeout_ms));
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);

    const auto stop = [&](const QString& reason) {
        if (failure.isEmpty()) {
            failure = reason;
        }
        reply->abort();
    };
    const auto too_large = [&] {
        stop(QStringLiteral("The response from %1 is larger than %2 bytes").arg(url).arg(limits.max_bytes));
    };
    const auto take_data = [&] {
        // Never more than one byte past the cap, so an endless body is not held in memory.
        body.append(reply->read(limits.max_bytes + 1 - body.size()));
        if (body.size() > limits.max_bytes) {
            too_large();
        }
    };

    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, &loop, [&] {
        idle.start();
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > limits.max_bytes) {
            too_large();
        }
    });
    QObject::connect(reply.get(), &QNetworkReply::redirected, &loop, [&] { idle.start(); });
    QObject::connect(reply.get(), &QNetworkReply::readyRead, &loop, [&] {
        idle.start();
        take_data();
    });
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&idle, &QTimer::timeout, &loop, [&] {
        stop(QStringLiteral("No data from %1 within %2 s").arg(url, seconds_text(timeout_ms)));
    });
    QObject::connect(&deadline, &QTimer::timeout, &loop,
                     [&] { stop(QStringLiteral("%1 did not arrive in time").arg(url)); });

    idle.start();
    if (!limits.deadline.isForever()) {
        deadline.start(std::chrono::milliseconds(std::max<qint64>(0, limits.deadline.remainingTime())));
    }
    if (!reply->isFinished()) {
        loop.exec();
    }

    if (failure.isEmpty() && reply->error() == QNetworkReply::NoError && reply->bytesAvailable() > 0) {
        take_data();
    }
    if (!failure.isEmpty()) {
        return {false, {}, failure};
    }
    if (reply->error() != QNetworkReply::NoError) {
        return {false, {}, reply->errorString()};
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status < 200 || status > 299) {
        return {false,
                {},
                QStringLiteral("Error transferring %1 - server replied: %2 %3")
                    .arg(reply->url().toString())
                    .arg(status)
                    .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString())};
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
        return {false, {}, fetched.error};
    }
    return {true, _document_text(fetched.body), {}};
}

QString _signature_url(const QString& url) {
    return url + QStringLiteral(".sig");
}

} // namespace tarnis
