/*
 * Decides whether a verified release document may be used, judging it by its own expiry time and
 * sequence number. check parses the text; non-object JSON is let through, and so is text that does
 * not parse at all. A document is refused once its expiry has passed, or when its sequence is
 * below the one accepted before from the same URL. Each refusal is both returned and appended to
 * refusals() through _refuse. Accepted sequences collect in accepted() for the caller to store.
 * Each check compares only with the constructor's accepted_before map, not with earlier checks
 * made by the same object.
 */
#include "updates/document_freshness.h"

#include "updates/release_json.h"
#include "updates/release_manifest.h"

#include <algorithm>
#include <optional>

namespace tarnis {

namespace {

// A sequence is a whole JSON number from 0 up to what a double holds exactly (servers may write it
// with any JSON library); anything else is a defect of the signed document.
std::optional<qint64> sequence_of(const ReleaseJson& value) {
    // 2^53 is the bound up to which a double holds every whole number exactly. An unsigned reading
    // is tried first; a negative integer falls to the signed branch and is refused there. A number
    // with a fractional or floating form fits neither branch and is refused.
    constexpr qint64 LARGEST = qint64(1) << 53;
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        return number <= static_cast<std::uint64_t>(LARGEST) ? std::optional<qint64>(static_cast<qint64>(number))
                                                             : std::nullopt;
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        return number >= 0 && number <= LARGEST ? std::optional<qint64>(number) : std::nullopt;
    }
    return std::nullopt;
}

} // namespace

DocumentFreshness::DocumentFreshness(QMap<QString, qint64> accepted_before, QDateTime now_utc)
    : _accepted_before(std::move(accepted_before)), _now_utc(std::move(now_utc)) {}

QString DocumentFreshness::_refuse(const QString& text) {
    _refusals.append(text);
    return text;
}

QString DocumentFreshness::check(const QString& url, const QString& text) {
    ReleaseJson document;
    // A plain version text or an array catalog has no members; a document that is no JSON at all is
    // left to its parser, which reports it.
    if (!parse_release_json(text, document) || !document.is_object()) {
        return QString();
    }
    const ReleaseJson* expiry = json_member(document, DOCUMENT_EXPIRES_AT_MEMBER);
    if (expiry != nullptr && !expiry->is_null()) {
        const QString written = json_text(expiry);
        // An expiry given as anything other than a string is refused as unreadable, just like a
        // string that does not parse as a date.
        const std::optional<QDateTime> expires = expiry->is_string() ? parse_release_date(written) : std::nullopt;
        if (!expires) {
            return _refuse(QStringLiteral("Release document %1 has an unreadable expiry time: %2")
                               .arg(url, QString::fromStdString(expiry->dump())));
        }
        const QDateTime now = _now_utc.isValid() ? _now_utc : QDateTime::currentDateTimeUtc();
        // A document checked exactly at its expiry time is still accepted; only a later time
        // refuses it.
        if (now > *expires) {
            return _refuse(QStringLiteral("Release document %1 expired at %2; the server offers an outdated copy.")
                               .arg(url, expires->toUTC().toString(Qt::ISODate)));
        }
    }
    const ReleaseJson* sequence_member = json_member(document, DOCUMENT_SEQUENCE_MEMBER);
    // A document without a sequence is accepted, and nothing is remembered for its URL.
    if (sequence_member == nullptr || sequence_member->is_null()) {
        return QString();
    }
    const std::optional<qint64> sequence = sequence_of(*sequence_member);
    if (!sequence) {
        return _refuse(QStringLiteral("Release document %1 has an invalid sequence number: %2")
                           .arg(url, QString::fromStdString(sequence_member->dump())));
    }
    const auto before = _accepted_before.constFind(url);
    // An equal sequence passes, so refetching the same signed document is allowed. A URL with no
    // earlier entry accepts any valid sequence.
    if (before != _accepted_before.cend() && *sequence < *before) {
        return _refuse(QStringLiteral("Release document %1 has sequence %2, lower than the %3 accepted before: "
                                      "an older document is being replayed.")
                           .arg(url)
                           .arg(*sequence)
                           .arg(*before));
    }
    // std::max keeps the highest sequence when one URL is checked more than once. For example,
    // checks with 7 and then 5, against an earlier 4, both pass, and 7 is kept. The default 0
    // cannot exceed any valid sequence.
    _accepted.insert(url, std::max(*sequence, _accepted.value(url, 0)));
    return QString();
}

} // namespace tarnis
