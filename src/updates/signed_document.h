#pragma once

#include "updates/http_fetch.h"
#include "updates/signature.h"

namespace tarnis {

// Fetches a document and its ".sig" file and returns the document as text only when the signature
// checks out against `keys`; otherwise the transport failure or the signature message. One
// deadline covers both requests.
TextResult _request_signed_text(const QString& url, double timeout_sec = DEFAULT_REQUEST_TIMEOUT_SEC,
                                const TrustedKeys& keys = TRUSTED_RELEASE_MANIFEST_PUBLIC_KEYS(),
                                QDeadlineTimer deadline = QDeadlineTimer(DOCUMENT_DEADLINE_MS));

} // namespace tarnis
