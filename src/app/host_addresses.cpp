#include "app/host_addresses.h"

#include <QHostInfo>
#include <QUdpSocket>

namespace tarnis {

namespace {

// Any public address does: connecting a UDP socket sends nothing, it only picks the interface
// that traffic to the internet would leave through.
const char* const ROUTE_PROBE_ADDRESS = "8.8.8.8";
constexpr quint16 ROUTE_PROBE_PORT = 80;
constexpr int ROUTE_PROBE_TIMEOUT_MS = 500;

} // namespace

QList<QHostAddress> local_ipv4_candidates() {
    QList<QHostAddress> candidates;
    QUdpSocket socket;
    socket.connectToHost(QHostAddress(QString::fromLatin1(ROUTE_PROBE_ADDRESS)), ROUTE_PROBE_PORT);
    if (socket.waitForConnected(ROUTE_PROBE_TIMEOUT_MS)) {
        candidates << socket.localAddress();
    }
    socket.abort();
    const QHostInfo own = QHostInfo::fromName(QHostInfo::localHostName());
    if (own.error() == QHostInfo::NoError) {
        candidates += own.addresses();
    }
    return candidates;
}

QString first_usable_ipv4(const QList<QHostAddress>& candidates) {
    static const QPair<QHostAddress, int> link_local =
        QHostAddress::parseSubnet(QStringLiteral("169.254.0.0/16"));
    for (const QHostAddress& address : candidates) {
        bool is_ipv4 = false;
        const quint32 value = address.toIPv4Address(&is_ipv4);
        // IPv4-mapped IPv6 addresses count as the IPv4 address they carry.
        if (!is_ipv4 || value == 0) {
            continue;
        }
        const QHostAddress ipv4(value);
        if (ipv4.isLoopback() || ipv4.isInSubnet(link_local)) {
            continue;
        }
        return ipv4.toString();
    }
    return {};
}

} // namespace tarnis
