#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>

namespace tarnis {

// The addresses that may be this host's local IPv4 address, best first: the source address of the
// outgoing interface, then whatever the host's own name resolves to. Failures give fewer candidates.
QList<QHostAddress> local_ipv4_candidates();

// The first candidate that is an IPv4 address other than loopback, link-local (169.254/16) and
// unspecified, as text; empty when there is none.
QString first_usable_ipv4(const QList<QHostAddress>& candidates);

} // namespace tarnis
