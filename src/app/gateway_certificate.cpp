/*
 * Reads a gateway's TLS server certificate fingerprint. `inspect_gateway_certificate` validates
 * the URL, then opens a verifying TLS connection under one shared deadline. It returns either
 * "sha256:" with a hex digest or an error code built by `failed`. `failure_of` maps a failed
 * connect or handshake to a code, checking handshake errors first and the timeout second.
 */
#include "app/gateway_certificate.h"

#include <QDeadlineTimer>
#include <QSslSocket>
#include <QUrl>

namespace tarnis {

namespace {

GatewayCertificateResult failed(const char* error) {
    return {false, QString(), QString::fromLatin1(error)};
}

// The socket's failure as one of the line's codes. A refused certificate shows as handshake errors
// even where the socket itself only reports the aborted handshake.
GatewayCertificateResult failure_of(const QSslSocket& socket, const QDeadlineTimer& deadline) {
    // Checked before the timeout, so a refused certificate reads "untrusted" even when the
    // deadline has also passed.
    if (!socket.sslHandshakeErrors().isEmpty()) {
        return failed("untrusted");
    }
    if (socket.error() == QAbstractSocket::SocketTimeoutError || deadline.hasExpired()) {
        return failed("timeout");
    }
    return failed("unavailable");
}

} // namespace

GatewayCertificateResult inspect_gateway_certificate(const QString& gateway_url, double timeout_sec) {
    const QUrl url(gateway_url.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0 ||
        url.host().isEmpty() || !url.userName().isEmpty() || !url.password().isEmpty()) {
        return failed("invalid_url");
    }
    // An address without a port gets 443.
    const int port = url.port(443);
    if (port < 1 || port > 65535) {
        return failed("invalid_url");
    }
    if (!QSslSocket::supportsSsl()) {
        return failed("unavailable");
    }

    // Negative timeouts clamp to 0. One deadline spans both waits, so 5.0 s gives 5000 ms, and a
    // connect taking 1200 ms leaves about 3800 ms for the handshake.
    const QDeadlineTimer deadline(static_cast<qint64>(std::max(0.0, timeout_sec) * 1000.0));
    QSslSocket socket;
    socket.setPeerVerifyMode(QSslSocket::VerifyPeer);
    const QString host = url.host();
    // The third argument makes the host name both the SNI name and the name the certificate is
    // verified against.
    socket.connectToHostEncrypted(host, static_cast<quint16>(port), host);
    if (!socket.waitForConnected(static_cast<int>(deadline.remainingTime())) ||
        !socket.waitForEncrypted(static_cast<int>(deadline.remainingTime()))) {
        // Taken before `abort` so it reads the socket's state from the failed attempt.
        const GatewayCertificateResult result = failure_of(socket, deadline);
        socket.abort();
        return result;
    }
    const QSslCertificate certificate = socket.peerCertificate();
    socket.disconnectFromHost();
    // A connection without a usable certificate counts as "unavailable" rather than giving an
    // empty digest.
    if (certificate.isNull() || certificate.toDer().isEmpty()) {
        return failed("unavailable");
    }
    return {true,
            QStringLiteral("sha256:") +
                QString::fromLatin1(certificate.digest(QCryptographicHash::Sha256).toHex()),
            QString()};
}

} // namespace tarnis
