#pragma once

#include <QMetaType>
#include <QString>

namespace tarnis {

// What reading the remote gateway's TLS certificate gave: a fingerprint, or an error code
// ("invalid_url", "untrusted", "timeout", "unavailable").
struct GatewayCertificateResult {
    bool ok = false;
    QString fingerprint; // "sha256:" and 64 lower-case hexadecimal digits; empty when not ok
    QString error;       // empty when ok
};

// Connects to the gateway's HTTPS address with the system's trust settings (certificate and host
// name checked, the host name sent for SNI) and takes the SHA-256 digest of the server certificate.
// Blocks for at most `timeout_sec`; runs on a background thread.
GatewayCertificateResult inspect_gateway_certificate(const QString& gateway_url, double timeout_sec = 5.0);

} // namespace tarnis

Q_DECLARE_METATYPE(tarnis::GatewayCertificateResult)
