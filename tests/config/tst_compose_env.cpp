/*
 * Tests the compose environment file helpers. One merge copies the release-managed keys from a
 * release file into an existing file, and another writes the component image tag variables. Both
 * keep unrelated lines byte for byte, keep or normalise line endings, drop a leading byte-order
 * mark and reject text that is not valid UTF-8. A second merge of the same input must change
 * nothing more. The apply function reads the file, merges, and writes through the atomic writer
 * only when the bytes differ. It must create a missing file, leave no temporary file behind, keep
 * narrowed permissions, and leave the old file untouched on any error.
 */
#include "config/atomic_file.h"
#include "config/compose_env.h"
#include "support/test_support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using namespace tarnis;
using tarnis::test::read_bytes;
using tarnis::test::write_bytes;

using Tags = QMap<QString, QString>;

namespace {

// Byte-order mark that the merges read and drop.
const QByteArray BOM = "\xEF\xBB\xBF";

// Builds the five tag lines in table order, with only the api tag varied and the others set to
// latest, each ended by the given line ending.
QByteArray five_tags(const QByteArray& api, const QByteArray& ending = "\n") {
    return "TARNIS_API_IMAGE_TAG=" + api + ending + "TARNIS_INGESTION_IMAGE_TAG=latest" + ending +
           "TARNIS_WEB_IMAGE_TAG=latest" + ending + "TARNIS_REMOTE_AGENT_IMAGE_TAG=latest" + ending +
           "TARNIS_REMOTE_GATEWAY_IMAGE_TAG=latest" + ending;
}

// Files in the folder other than `keep`, hidden ones included.
QStringList other_files(const QString& folder, const QString& keep) {
    // System is included so that special entries also count as leftovers.
    QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    names.removeAll(keep);
    return names;
}

} // namespace

class ComposeEnvTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void tag_variables_in_table_order() {
        QStringList pairs;
        // The table order is also the order in which missing tag variables are appended by the tag
        // merge.
        for (const StackImageTagEnvKey& entry : STACK_IMAGE_TAG_ENV_KEYS) {
            pairs << entry.component + QLatin1Char('=') + entry.variable;
        }
        QCOMPARE(pairs, QStringList({"api=TARNIS_API_IMAGE_TAG", "ingestion=TARNIS_INGESTION_IMAGE_TAG",
                                     "web=TARNIS_WEB_IMAGE_TAG", "remote-agent=TARNIS_REMOTE_AGENT_IMAGE_TAG",
                                     "remote-gateway=TARNIS_REMOTE_GATEWAY_IMAGE_TAG"}));
    }

    void release_managed_keys_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("managed");
        // The managed keys are three exact database keys plus TARNIS_<name>_IMAGE_TAG, where name
        // is non-empty and made of upper-case letters, digits and underscores, so "___" gives the
        // single-underscore name "_".
        QTest::newRow("database image") << "MONGO_IMAGE" << true;
        QTest::newRow("keyfile init image") << "MONGO_KEYFILE_INIT_IMAGE" << true;
        QTest::newRow("keyfile openssl switch") << "MONGO_KEYFILE_INIT_INSTALL_OPENSSL" << true;
        QTest::newRow("component tag") << "TARNIS_API_IMAGE_TAG" << true;
        QTest::newRow("tag with digits and underscores") << "TARNIS_REMOTE_GATEWAY2_IMAGE_TAG" << true;
        QTest::newRow("single underscore as name") << "TARNIS___IMAGE_TAG" << true;
        QTest::newRow("empty name part") << "TARNIS__IMAGE_TAG" << false;
        QTest::newRow("lower case name part") << "TARNIS_api_IMAGE_TAG" << false;
        QTest::newRow("suffix after the tag") << "TARNIS_API_IMAGE_TAG_OLD" << false;
        QTest::newRow("prefix before the key") << "X_TARNIS_API_IMAGE_TAG" << false;
        QTest::newRow("other database key") << "MONGO_INITDB_ROOT_PASSWORD" << false;
        QTest::newRow("image key with suffix") << "MONGO_IMAGE_TAG" << false;
        QTest::newRow("operator key") << "WEB_PORT" << false;
        QTest::newRow("blank inside") << "TARNIS_API_IMAGE_TAG " << false;
        QTest::newRow("empty") << "" << false;
    }

    void release_managed_keys() {
        QFETCH(QString, key);
        QFETCH(bool, managed);
        QCOMPARE(is_release_managed_env_key(key), managed);
    }

    void release_merge_data() {
        QTest::addColumn<QByteArray>("existing");
        QTest::addColumn<QByteArray>("release");
        QTest::addColumn<QByteArray>("expected");

        // Every managed key in this release sits on an indented, exported or commented line, so
        // none counts as an assignment and the existing file is returned unchanged, byte-order
        // mark, mixed endings and missing final line ending included.
        QTest::newRow("release without managed keys keeps every byte")
            << QByteArray(BOM + "A=1\r\nB=2\nC=3\rMONGO_IMAGE=old\n\n# c\r\nno final")
            << QByteArray("WEB_PORT=1\n MONGO_IMAGE=indented\nexport MONGO_IMAGE=x\n# MONGO_IMAGE=y\n")
            << QByteArray(BOM + "A=1\r\nB=2\nC=3\rMONGO_IMAGE=old\n\n# c\r\nno final");
        QTest::newRow("repeated existing key replaced twice")
            << QByteArray("TARNIS_API_IMAGE_TAG=1.0\nX=1\nTARNIS_API_IMAGE_TAG=1.1\n")
            << QByteArray("TARNIS_API_IMAGE_TAG=2.0\n")
            << QByteArray("TARNIS_API_IMAGE_TAG=2.0\nX=1\nTARNIS_API_IMAGE_TAG=2.0\n");
        // OPERATOR is not managed and is not copied; the web tag appears twice in the release, so
        // its last value wins, and the key is appended before the database image because it came
        // first in the release.
        QTest::newRow("missing keys appended in release order, repeated release key last value")
            << QByteArray("A=1\n")
            << QByteArray("TARNIS_WEB_IMAGE_TAG=1\nOPERATOR=x\nMONGO_IMAGE=mongo:7\nTARNIS_WEB_IMAGE_TAG=2\n")
            << QByteArray("A=1\nTARNIS_WEB_IMAGE_TAG=2\nMONGO_IMAGE=mongo:7\n");
        QTest::newRow("Windows line endings kept, also for appended keys")
            << QByteArray("A=1\r\nMONGO_IMAGE=old\r\n")
            << QByteArray("MONGO_IMAGE=new\nMONGO_KEYFILE_INIT_IMAGE=alpine:3\n")
            << QByteArray("A=1\r\nMONGO_IMAGE=new\r\nMONGO_KEYFILE_INIT_IMAGE=alpine:3\r\n");
        // A single CRLF in the file makes every line end in CRLF, lone carriage returns and the
        // final line included.
        QTest::newRow("mixed endings become CRLF when one CRLF is present")
            << QByteArray("A=1\nB=2\r\nC=3\rD=4") << QByteArray("MONGO_IMAGE=x")
            << QByteArray("A=1\r\nB=2\r\nC=3\r\nD=4\r\nMONGO_IMAGE=x\r\n");
        QTest::newRow("lone carriage returns become line feeds")
            << QByteArray("A=1\rMONGO_IMAGE=a\r") << QByteArray("MONGO_IMAGE=b\n")
            << QByteArray("A=1\nMONGO_IMAGE=b\n");
        QTest::newRow("missing final line ending added")
            << QByteArray("A=1") << QByteArray("MONGO_IMAGE=x") << QByteArray("A=1\nMONGO_IMAGE=x\n");
        // The line ending follows the existing file, so an empty existing file gives line feeds
        // even though the release used CRLF.
        QTest::newRow("empty existing file")
            << QByteArray() << QByteArray("MONGO_IMAGE=x\r\n") << QByteArray("MONGO_IMAGE=x\n");
        QTest::newRow("existing file of one line feed")
            << QByteArray("\n") << QByteArray("MONGO_IMAGE=x") << QByteArray("\nMONGO_IMAGE=x\n");
        // The mark is dropped from both inputs, and the output never starts with one.
        QTest::newRow("byte-order marks read, never written")
            << QByteArray(BOM + "MONGO_IMAGE=a\n") << QByteArray(BOM + "MONGO_IMAGE=b")
            << QByteArray("MONGO_IMAGE=b\n");
        QTest::newRow("only the first byte-order mark is dropped")
            << QByteArray(BOM + BOM + "A=1\n") << QByteArray("MONGO_IMAGE=b")
            << QByteArray(BOM + "A=1\nMONGO_IMAGE=b\n");
        // Only lines that begin directly with KEY= count as assignments, so every other line stays
        // and the managed key is appended at the end.
        QTest::newRow("lines that are not assignments stay verbatim")
            << QByteArray(
                   " MONGO_IMAGE=a\nexport MONGO_IMAGE=a\nMONGO_IMAGE =a\n# MONGO_IMAGE=a\n\n\tB = 2\n")
            << QByteArray("MONGO_IMAGE=b\n")
            << QByteArray(" MONGO_IMAGE=a\nexport MONGO_IMAGE=a\nMONGO_IMAGE =a\n# MONGO_IMAGE=a\n\n\tB = 2\n"
                          "MONGO_IMAGE=b\n");
        // The release value is copied verbatim, including leading blanks, quotes, a trailing
        // comment and trailing blanks.
        QTest::newRow("release value taken verbatim")
            << QByteArray("MONGO_IMAGE=a\n") << QByteArray("MONGO_IMAGE= \"mongo:7\" # pinned =x \n")
            << QByteArray("MONGO_IMAGE= \"mongo:7\" # pinned =x \n");
        QTest::newRow("empty release value")
            << QByteArray("MONGO_IMAGE=a\n") << QByteArray("MONGO_IMAGE=\n") << QByteArray("MONGO_IMAGE=\n");
        // Each of these separators ends a line, and each becomes a plain line feed in the output.
        QTest::newRow("every Unicode line break splits")
            << QByteArray("A=1\x0b"
                          "B=2\x0c"
                          "C=3\xc2\x85"
                          "D=4\xe2\x80\xa8"
                          "E=5\xe2\x80\xa9"
                          "F=6\x1c"
                          "G=7\x1d"
                          "H=8\x1e"
                          "MONGO_IMAGE=a")
            << QByteArray("MONGO_IMAGE=b")
            << QByteArray("A=1\nB=2\nC=3\nD=4\nE=5\nF=6\nG=7\nH=8\nMONGO_IMAGE=b\n");
        QTest::newRow("non-ASCII text kept")
            << QByteArray("NAME=M\xC3\xBCller \xF0\x9F\x90\xB3\nTARNIS_X_IMAGE_TAG=a\n")
            << QByteArray("TARNIS_X_IMAGE_TAG=\xC3\xA9t\xC3\xA9")
            << QByteArray("NAME=M\xC3\xBCller \xF0\x9F\x90\xB3\nTARNIS_X_IMAGE_TAG=\xC3\xA9t\xC3\xA9\n");
        // The separator inside the release value ends it, and MORE=1 on the next line is unmanaged
        // and is dropped.
        QTest::newRow("Unicode line break inside a release value ends it")
            << QByteArray("A=1\n") << QByteArray("MONGO_IMAGE=a\xe2\x80\xa8MORE=1")
            << QByteArray("A=1\nMONGO_IMAGE=a\n");
    }

    void release_merge() {
        QFETCH(QByteArray, existing);
        QFETCH(QByteArray, release);
        QFETCH(QByteArray, expected);
        QString error;
        const std::optional<QByteArray> merged = merge_release_compose_env(existing, release, &error);
        QVERIFY2(merged.has_value(), qPrintable(error));
        QCOMPARE(*merged, expected);
        // Re-merging output that still starts with a mark would drop that mark too, so the rerun
        // check is skipped for such rows.
        if (!expected.startsWith(BOM)) {
            // Merging the same release again changes nothing more.
            QCOMPARE(merge_release_compose_env(*merged, release).value_or(QByteArray()), expected);
        }
    }

    // Invalid bytes in either input make the merge fail, and the error names which input was at
    // fault.
    void invalid_utf8_fails_data() {
        QTest::addColumn<QByteArray>("existing");
        QTest::addColumn<QByteArray>("release");
        QTest::addColumn<QString>("mentions");
        QTest::newRow("stray continuation byte in existing")
            << QByteArray("A=\x80\n") << QByteArray("MONGO_IMAGE=x") << "existing";
        // Validation runs even when the release brings nothing to merge.
        QTest::newRow("existing invalid while release has no managed keys")
            << QByteArray("A=\xFF\n") << QByteArray("OTHER=x") << "existing";
        QTest::newRow("truncated sequence at the end of the release")
            << QByteArray("A=1\n") << QByteArray("MONGO_IMAGE=\xE2\x82") << "release";
        QTest::newRow("encoded surrogate")
            << QByteArray("A=\xED\xA0\x80\n") << QByteArray("MONGO_IMAGE=x") << "existing";
        QTest::newRow("overlong encoding")
            << QByteArray("A=1\n") << QByteArray("MONGO_IMAGE=\xC0\xAF") << "release";
        QTest::newRow("Latin-1 text")
            << QByteArray("NAME=M\xFCller\n") << QByteArray("MONGO_IMAGE=x") << "existing";
    }

    void invalid_utf8_fails() {
        QFETCH(QByteArray, existing);
        QFETCH(QByteArray, release);
        QFETCH(QString, mentions);
        QString error;
        QVERIFY(!merge_release_compose_env(existing, release, &error).has_value());
        QVERIFY2(error.contains(QStringLiteral("not valid UTF-8")), qPrintable(error));
        QVERIFY2(error.contains(mentions), qPrintable(error));
        if (mentions == QStringLiteral("existing")) {
            // The tag merge also rejects an invalid existing file, even when no tags are given.
            QVERIFY(!merge_configured_stack_image_tags(existing, {}, &error).has_value());
            QVERIFY2(error.contains(QStringLiteral("not valid UTF-8")), qPrintable(error));
        }
    }

    void tag_merge_data() {
        QTest::addColumn<QByteArray>("existing");
        QTest::addColumn<Tags>("tags");
        QTest::addColumn<QByteArray>("expected");

        // Every one of the five variables is written, using latest for any component without a
        // tag.
        QTest::newRow("empty file gets five lines") << QByteArray() << Tags() << five_tags("latest");
        QTest::newRow("tag trimmed") << QByteArray() << Tags({{"api", " 1.4.0 "}}) << five_tags("1.4.0");
        // An empty tag counts as latest, and an unknown component is ignored without its tag being
        // checked.
        QTest::newRow("empty tag means latest, unknown components ignored")
            << QByteArray() << Tags({{"api", ""}, {"mongo", "-bad"}}) << five_tags("latest");
        // Existing variables are replaced in place, missing ones are appended in table order, and
        // the file's CRLF endings are kept.
        QTest::newRow("replaced in place, missing appended in table order, CRLF kept")
            << QByteArray(
                   "WEB_PORT=46000\r\nTARNIS_WEB_IMAGE_TAG=1.0.0\r\n# pinned\r\nTARNIS_API_IMAGE_TAG=0.1\r\n")
            << Tags({{"api", "2.0.0"}, {"web", "2.1.0"}, {"remote-gateway", "0.9.5-beta.1"}})
            << QByteArray("WEB_PORT=46000\r\nTARNIS_WEB_IMAGE_TAG=2.1.0\r\n# "
                          "pinned\r\nTARNIS_API_IMAGE_TAG=2.0.0\r\n"
                          "TARNIS_INGESTION_IMAGE_TAG=latest\r\nTARNIS_REMOTE_AGENT_IMAGE_TAG=latest\r\n"
                          "TARNIS_REMOTE_GATEWAY_IMAGE_TAG=0.9.5-beta.1\r\n");
        // mid(23) cuts the first line "TARNIS_API_IMAGE_TAG=c\n", which is 21 + 1 + 1 = 23 bytes,
        // leaving the four variables that are appended after the two replaced lines.
        QTest::newRow("repeated variable replaced on every line")
            << QByteArray("TARNIS_API_IMAGE_TAG=a\nTARNIS_API_IMAGE_TAG=b") << Tags({{"api", "c"}})
            << QByteArray("TARNIS_API_IMAGE_TAG=c\nTARNIS_API_IMAGE_TAG=c\n" + five_tags("c").mid(23));
        QTest::newRow("byte-order mark dropped, missing final line ending added")
            << QByteArray(BOM + five_tags("latest").chopped(1)) << Tags() << five_tags("latest");
        QTest::newRow("indented assignment is not the variable")
            << QByteArray(" TARNIS_API_IMAGE_TAG=old\n") << Tags()
            << QByteArray(" TARNIS_API_IMAGE_TAG=old\n" + five_tags("latest"));
        // Other managed-looking keys are not touched by the tag merge.
        QTest::newRow("other release keys untouched")
            << QByteArray("MONGO_IMAGE=mongo:7.0\nTARNIS_EXTRA_IMAGE_TAG=3\n") << Tags()
            << QByteArray("MONGO_IMAGE=mongo:7.0\nTARNIS_EXTRA_IMAGE_TAG=3\n" + five_tags("latest"));
    }

    void tag_merge() {
        QFETCH(QByteArray, existing);
        QFETCH(Tags, tags);
        QFETCH(QByteArray, expected);
        QString error;
        const std::optional<QByteArray> merged = merge_configured_stack_image_tags(existing, tags, &error);
        QVERIFY2(merged.has_value(), qPrintable(error));
        QCOMPARE(*merged, expected);
        // A second merge of the result with the same tags must give the same bytes.
        QCOMPARE(merge_configured_stack_image_tags(*merged, tags).value_or(QByteArray()), expected);
    }

    void invalid_tag_fails_data() {
        QTest::addColumn<QString>("component");
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("message");
        QTest::newRow("leading hyphen") << "api"
                                        << "-beta"
                                        << "Invalid Docker image tag for api: -beta";
        // A tag of 129 characters is rejected.
        QTest::newRow("129 characters")
            << "remote-gateway" << QString(129, QLatin1Char('a'))
            << "Invalid Docker image tag for remote-gateway: " + QString(129, QLatin1Char('a'));
        // The tag is trimmed before it is checked and before it is quoted in the message, so only
        // inner blanks remain.
        QTest::newRow("blank inside, trimmed in the message") << "web"
                                                              << " 1 0 "
                                                              << "Invalid Docker image tag for web: 1 0";
        QTest::newRow("only blanks") << "ingestion"
                                     << "   "
                                     << "Invalid Docker image tag for ingestion: ";
        QTest::newRow("shell text") << "remote-agent"
                                    << "1;rm -rf /"
                                    << "Invalid Docker image tag for remote-agent: 1;rm -rf /";
        // A line feed inside the tag fails validation, so it can never split the value into a
        // second assignment line.
        QTest::newRow("line feed inside") << "api"
                                          << "1\nMONGO_IMAGE=evil"
                                          << "Invalid Docker image tag for api: 1\nMONGO_IMAGE=evil";
    }

    void invalid_tag_fails() {
        QFETCH(QString, component);
        QFETCH(QString, tag);
        QFETCH(QString, message);
        QString error;
        // The error text is compared exactly against the expected message.
        QVERIFY(!merge_configured_stack_image_tags("A=1\n", {{component, tag}}, &error).has_value());
        QCOMPARE(error, message);

        // The file is not touched and no temporary file appears.
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral(".env"));
        write_bytes(path, "A=1\n");
        // Validation fails before anything is written, so the file keeps its bytes and no
        // temporary file appears.
        const EnvFileUpdate update = apply_configured_stack_image_tags(path, {{component, tag}});
        QVERIFY(!update.ok());
        QVERIFY(!update.changed);
        QCOMPARE(update.error, message);
        QCOMPARE(read_bytes(path), QByteArray("A=1\n"));
        QCOMPARE(other_files(dir.path(), QStringLiteral(".env")), QStringList());
    }

    void apply_creates_a_missing_file() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("deploy/docker/.env"));
        // The missing file and its missing parent folders are both created.
        const EnvFileUpdate update = apply_configured_stack_image_tags(path, {{"web", "2.1.0"}});
        QVERIFY2(update.ok(), qPrintable(update.error));
        QVERIFY(update.changed);
        QCOMPARE(
            read_bytes(path),
            QByteArray(
                "TARNIS_API_IMAGE_TAG=latest\nTARNIS_INGESTION_IMAGE_TAG=latest\nTARNIS_WEB_IMAGE_TAG=2.1.0\n"
                "TARNIS_REMOTE_AGENT_IMAGE_TAG=latest\nTARNIS_REMOTE_GATEWAY_IMAGE_TAG=latest\n"));
        // Only the new file is left in the created folder.
        QCOMPARE(other_files(QFileInfo(path).absolutePath(), QStringLiteral(".env")), QStringList());
    }

    void apply_writes_only_on_change_data() {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<bool>("changed");
        QTest::newRow("five tags already there") << five_tags("1.4.0") << false;
        QTest::newRow("five tags with CRLF and operator lines")
            << QByteArray("# operator\r\nWEB_PORT=1\r\n" + five_tags("1.4.0", "\r\n")) << false;
        // The tags already match, but dropping the mark changes the bytes, so the file is
        // rewritten.
        QTest::newRow("same tags behind a byte-order mark") << QByteArray(BOM + five_tags("1.4.0")) << true;
        QTest::newRow("other tag") << five_tags("1.3.0") << true;
        // chopped(39) removes the last line, "TARNIS_REMOTE_GATEWAY_IMAGE_TAG=latest\n", which is
        // 32 + 6 + 1 bytes long.
        QTest::newRow("one variable missing") << five_tags("1.4.0").chopped(39) << true;
        QTest::newRow("empty file") << QByteArray() << true;
    }

    void apply_writes_only_on_change() {
        QFETCH(QByteArray, stored);
        QFETCH(bool, changed);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral(".env"));
        write_bytes(path, stored);
        // A fixed old modification time shows whether the file was rewritten.
        const QDateTime old_time(QDate(2001, 2, 3), QTime(4, 5, 6), Qt::UTC);
        {
            // The file is opened only to set its time, and the scope closes it before apply reads
            // it.
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(old_time, QFileDevice::FileModificationTime));
        }
        const Tags tags = {{"api", "1.4.0"}};
        EnvFileUpdate update = apply_configured_stack_image_tags(path, tags);
        QVERIFY2(update.ok(), qPrintable(update.error));
        QCOMPARE(update.changed, changed);
        if (changed) {
            QVERIFY(!read_bytes(path).startsWith(BOM));
            QVERIFY(QFileInfo(path).lastModified() != old_time);
        } else {
            QCOMPARE(read_bytes(path), stored);
            // An unchanged time proves that no write took place, not just that the same bytes were
            // written.
            QCOMPARE(QFileInfo(path).lastModified(), old_time);
        }
        // A second run finds nothing to do.
        const QByteArray written = read_bytes(path);
        update = apply_configured_stack_image_tags(path, tags);
        QVERIFY(update.ok());
        QVERIFY(!update.changed);
        QCOMPARE(read_bytes(path), written);
        QCOMPARE(other_files(dir.path(), QStringLiteral(".env")), QStringList());
    }

    void apply_replaces_through_the_named_temporary_file() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral(".env"));
        // For ".env" the temporary name becomes "..env.<pid>.tmp", a leading dot followed by the
        // file name.
        const QString temporary = process_temporary_path(path);
        QCOMPARE(temporary,
                 dir.filePath(QStringLiteral("..env.%1.tmp").arg(QCoreApplication::applicationPid())));
        // A leftover of an earlier run with the same process id is overwritten, then gone.
        write_bytes(temporary, "stale");
        write_bytes(path, "A=1\n");
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        // Empty tags still add all five variables with latest, so the file changes and passes
        // through the temporary file.
        const EnvFileUpdate update = apply_configured_stack_image_tags(path, {});
        QVERIFY2(update.ok(), qPrintable(update.error));
        QVERIFY(update.changed);
        QCOMPARE(read_bytes(path), "A=1\n" + five_tags("latest"));
        QVERIFY(!QFileInfo::exists(temporary));
        // The operator's narrowed permissions survive the replacement.
        QCOMPARE(QFile::permissions(path) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }

    void apply_reports_file_errors_data() {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QString>("mentions");
        QTest::newRow("not UTF-8") << QByteArray("NAME=M\xFCller\n") << "not valid UTF-8";
        // An empty stored value marks the case where the path is made a folder instead of a file.
        QTest::newRow("path is a folder") << QByteArray() << ".env";
    }

    void apply_reports_file_errors() {
        QFETCH(QByteArray, stored);
        QFETCH(QString, mentions);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral(".env"));
        if (stored.isEmpty()) {
            QVERIFY(QDir().mkpath(path));
        } else {
            write_bytes(path, stored);
        }
        const EnvFileUpdate update = apply_configured_stack_image_tags(path, {});
        QVERIFY(!update.ok());
        QVERIFY(!update.changed);
        QVERIFY2(update.error.contains(mentions), qPrintable(update.error));
        if (!stored.isEmpty()) {
            QCOMPARE(read_bytes(path), stored);
        }
        QCOMPARE(other_files(dir.path(), QStringLiteral(".env")), QStringList());
    }

    void failed_write_leaves_the_old_file() {
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("docker"));
        const QString path = folder + QStringLiteral("/.env");
        const QByteArray stored = "A=1\n";
        // A non-root user cannot create a file in a folder that has no write permission, so the
        // temporary file cannot be made.
        if (geteuid() != 0) {
            write_bytes(path, stored);
            QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
            const EnvFileUpdate update = apply_configured_stack_image_tags(path, {});
            // Write permission is restored before checking so the temporary folder can be removed
            // afterwards.
            QFile::setPermissions(folder,
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            check_failed_write(update, path, stored, QStringList());
            return;
        }
        // Root ignores folder permissions; a full disk makes the write fail instead.
        tarnis::test::TinyDisk disk(folder);
        if (!disk.mounted()) {
            QSKIP("cannot mount a small tmpfs here");
        }
        write_bytes(path, stored);
        disk.fill();
        const EnvFileUpdate update = apply_configured_stack_image_tags(path, {});
        // The only extra entry expected is "filler", from filling the disk.
        check_failed_write(update, path, stored, QStringList({"filler"}));
    }

private:
    // Shared checks for a failed write: an error that names the folder, no change reported, the
    // old bytes kept, and no entries beyond the expected others.
    void check_failed_write(const EnvFileUpdate& update, const QString& path, const QByteArray& stored,
                            const QStringList& others) {
        QVERIFY(!update.ok());
        QVERIFY(!update.changed);
        QVERIFY(update.error.contains(QFileInfo(path).absolutePath()));
        QCOMPARE(read_bytes(path), stored);
        QCOMPARE(other_files(QFileInfo(path).absolutePath(), QStringLiteral(".env")), others);
    }
};

QTEST_GUILESS_MAIN(ComposeEnvTest)
#include "tst_compose_env.moc"
