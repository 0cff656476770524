// Configures a parent project that pulls the manager in with add_subdirectory
// (tests/packaging/subproject), in a throw-away build folder, and checks that the manager's build keeps
// to its own source and build folders there: the parent's configure fails otherwise. Only configured,
// never built. Registered with CTest by packaging/CMakeLists.txt.
#include "support/cmake_configure.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

class SubprojectConfigureTest : public QObject {
    Q_OBJECT

    using Configure = tarnis::test::Configure;

    static Configure configure(const QString& build, const QStringList& options) {
        return tarnis::test::configure_cmake(QStringLiteral(TARNIS_CMAKE_COMMAND), QStringLiteral(TARNIS_CMAKE_GENERATOR),
                                             QStringLiteral(TARNIS_FIXTURE_SOURCE_DIR), build, options);
    }

    // The part of cmake's output that says why it failed: Qt Test shortens long messages.
    static QString errors(const QString& output) {
        const qsizetype error = output.indexOf(QStringLiteral("CMake Error"));
        return error >= 0 ? output.mid(error) : output.right(800);
    }

private Q_SLOTS:
    void configures_as_part_of_a_parent_data() {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<bool>("packaging");

        // What a parent gets without asking: the manager's programs, without its tests, benchmarks,
        // install rules and package, which belong to the parent.
        QTest::newRow("defaults") << QStringList{} << false;
        // Everything switched on, so that every CMake file of the manager is read.
        QTest::newRow("tests, benchmarks and package")
            << QStringList{QStringLiteral("-DTARNIS_BUILD_TESTS=ON"), QStringLiteral("-DTARNIS_BUILD_BENCH=ON"),
                           QStringLiteral("-DTARNIS_PACKAGING=ON")}
            << true;
    }

    void configures_as_part_of_a_parent() {
        QFETCH(QStringList, options);
        QFETCH(bool, packaging);

        QTemporaryDir build;
        QVERIFY(build.isValid());
        const Configure result = configure(build.path(), options);
        if (result.code != 0) {
            qWarning().noquote() << result.output;
        }
        QVERIFY2(result.code == 0, qPrintable(errors(result.output)));

        const QDir parent(build.path());
        // Generated sources and the manager's resource folder stay in its own build folder.
        QVERIFY(QFileInfo::exists(parent.filePath(QStringLiteral("tarnis/generated/updates/trusted_release_keys.cpp"))));
        QVERIFY(!parent.exists(QStringLiteral("generated")));
        QVERIFY(!parent.exists(QStringLiteral("bin")));
        QVERIFY(parent.exists(QStringLiteral("tarnis/bin/assets/favicon.png")));
        // The package settings are the manager's only where asked for, and then in its own folder;
        // the parent's CPackConfig.cmake is left to the parent.
        QVERIFY(!parent.exists(QStringLiteral("CPackConfig.cmake")));
        QCOMPARE(parent.exists(QStringLiteral("tarnis/CPackConfig.cmake")), packaging);
        QCOMPARE(parent.exists(QStringLiteral("tarnis/tests/CTestTestfile.cmake")),
                 options.contains(QStringLiteral("-DTARNIS_BUILD_TESTS=ON")));
    }
};

QTEST_GUILESS_MAIN(SubprojectConfigureTest)
#include "tst_subproject_configure.moc"
