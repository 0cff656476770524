#include "updates/signed_document.h"

namespace tarnis {

TextResult _request_signed_text(const QString& url, double timeout_sec, const TrustedKeys& keys,
                                QDeadlineTimer deadline) {
    const BytesResult document = _request_bytes(url, timeout_sec, {MAX_SIGNED_DOCUMENT_BYTES, deadline});
    if (!document.ok) {
        return {false, {}, document.error};
    }
    const BytesResult signature =
        _request_bytes(_signature_url(url), timeout_sec, {MAX_SIGNATURE_FILE_BYTES, deadline});
    if (!signature.ok) {
        return {false, {}, signature.error};
    }
    // Verified over the bytes as received; the byte-order mark goes only from the returned text.
    const QString failure = _verify_manifest_signature(document.body, signature.body, keys);
    if (!failure.isEmpty()) {
        return {false, {}, failure};
    }
    return {true, _document_text(document.body), {}};
}

} // namespace tarnis
