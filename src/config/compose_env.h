#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringView>

#include <optional>

namespace tarnis {

// Which compose variable selects the image tag of which stack component, in the order the
// variables are appended to a file that lacks them.
struct StackImageTagEnvKey {
    QString component;
    QString variable;
};

inline const QList<StackImageTagEnvKey> STACK_IMAGE_TAG_ENV_KEYS = {
    {QStringLiteral("api"), QStringLiteral("TARNIS_API_IMAGE_TAG")},
    {QStringLiteral("ingestion"), QStringLiteral("TARNIS_INGESTION_IMAGE_TAG")},
    {QStringLiteral("web"), QStringLiteral("TARNIS_WEB_IMAGE_TAG")},
    {QStringLiteral("remote-agent"), QStringLiteral("TARNIS_REMOTE_AGENT_IMAGE_TAG")},
    {QStringLiteral("remote-gateway"), QStringLiteral("TARNIS_REMOTE_GATEWAY_IMAGE_TAG")},
};

// Keys a release owns in the compose .env: the database image keys and every
// TARNIS_<NAME>_IMAGE_TAG. All other keys belong to the operator and are never touched.
bool is_release_managed_env_key(QStringView key);

// Carries the release-managed values of a new release's .env into an existing .env, leaving every
// other byte of the operator's lines as it was. Without managed values in the release the existing
// bytes come back unchanged. Content that is not UTF-8 gives nullopt and `error`.
std::optional<QByteArray> merge_release_compose_env(const QByteArray& existing, const QByteArray& release,
                                                    QString* error = nullptr);

// Writes the five image tag variables (an absent or empty tag means "latest") into .env content.
// An invalid tag or content that is not UTF-8 gives nullopt and `error`.
std::optional<QByteArray> merge_configured_stack_image_tags(const QByteArray& existing,
                                                            const QMap<QString, QString>& tags,
                                                            QString* error = nullptr);

// Outcome of writing the tags into a file: `error` is empty on success.
struct EnvFileUpdate {
    bool changed = false;
    QString error;

    bool ok() const { return error.isEmpty(); }
};

// Writes the tags into the .env at `path` (a missing file counts as empty) when that changes its
// bytes. The file is replaced atomically through process_temporary_path; on any failure the
// old file stays as it was and no temporary file is left.
EnvFileUpdate apply_configured_stack_image_tags(const QString& path, const QMap<QString, QString>& tags);

} // namespace tarnis
