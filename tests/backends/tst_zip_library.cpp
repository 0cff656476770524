/*
 * Checks the table of libzip functions loaded at run time. One test writes a one-entry archive
 * with the zip fixture and reads it back through the table's function pointers: count, name,
 * content, error text, then the error-code path of opening a missing file. The other test checks
 * that a missing library, or a real library without libzip's symbols, fails with a message naming
 * the problem and libzip4, and leaves the table's open pointer empty.
 */
#include "backends/zip_library.h"
#include "support/zip_fixture.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace tarnis;

class ZipLibraryTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void loaded_library_reads_an_archive() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("package.zip"));
        QVERIFY(test::write_zip(path, {{QStringLiteral("Release/a.txt"), QByteArray("alpha")}}));

        QString error;
        const ZipLibrary* zip = zip_library(&error);
        QVERIFY2(zip, qPrintable(error));
        int code = 0;
        // On failure open stores a libzip error code in code; the missing-archive check below
        // reuses it.
        zip_t* archive = zip->open(QFile::encodeName(path).constData(), ZIP_RDONLY, &code);
        QVERIFY(archive);
        QCOMPARE(zip->get_num_entries(archive, 0), zip_int64_t(1));
        QCOMPARE(QByteArray(zip->get_name(archive, 0, 0)), QByteArray("Release/a.txt"));
        zip_file_t* file = zip->fopen_index(archive, 0, 0);
        QVERIFY(file);
        // The buffer is zeroed and larger than the five bytes read, so QByteArray(buffer) stops at
        // the terminator right after alpha.
        char buffer[16] = {};
        QCOMPARE(zip->fread(file, buffer, sizeof(buffer)), zip_int64_t(5));
        QCOMPARE(QByteArray(buffer), QByteArray("alpha"));
        QCOMPARE(zip->fclose(file), 0);
        QVERIFY(QByteArray(zip->strerror(archive)).size() > 0);
        zip->discard(archive);

        // The code left by the failed open is turned into a zip_error_t, so its text can be
        // checked for the missing-file message and then released with error_fini.
        QVERIFY(!zip->open(QFile::encodeName(dir.filePath(QStringLiteral("missing.zip"))).constData(), ZIP_RDONLY, &code));
        zip_error_t open_error;
        zip->error_init_with_code(&open_error, code);
        QVERIFY(QByteArray(zip->error_strerror(&open_error)).contains("No such file"));
        zip->error_fini(&open_error);
    }

    void unusable_library_is_reported_clearly_data() {
        QTest::addColumn<QString>("file_name");
        QTest::addColumn<QString>("expected");
        // A file name that cannot be found must be echoed in the error. libc.so.6 loads but lacks
        // zip_open, the first libzip entry point checked.
        QTest::newRow("missing") << QStringLiteral("libtarnis-no-such-zip.so.9") << QStringLiteral("libtarnis-no-such-zip.so.9");
        // A real library that is not libzip: the first entry point it lacks is named.
        QTest::newRow("not libzip") << QStringLiteral("libc.so.6") << QStringLiteral("lacks the function zip_open");
    }

    void unusable_library_is_reported_clearly() {
        QFETCH(QString, file_name);
        QFETCH(QString, expected);
        ZipLibrary library;
        QString error;
        QVERIFY(!load_zip_library(file_name, &library, &error));
        QVERIFY2(error.contains(expected), qPrintable(error));
        QVERIFY2(error.contains(QStringLiteral("libzip4")), qPrintable(error));
        // After a failed load the open pointer stays null, so callers cannot use a half-filled
        // table.
        QVERIFY(!library.open);
    }
};

QTEST_GUILESS_MAIN(ZipLibraryTest)
#include "tst_zip_library.moc"
