/*
 * Exercises the updater's HTTP fetch functions against a local HttpTestServer: request headers,
 * redirect chains, how failures are classified, per-wait time-outs and overall deadlines, body
 * size caps, signed documents, text decoding and TLS trust. One server is started in initTestCase
 * and shared by every test. Paths registered in a `_data` function stay registered and are served
 * when the matching test runs. Each request runs through on_pool; its outcome is empty when no
 * answer came, and carries the result and the seconds the call took, which the timing tests bound.
 */
#include "support/http_test_server.h"
#include "support/loopback_listener.h"
#include "support/pool_call.h"
#include "support/release_signing.h"
#include "support/test_support.h"
#include "updates/http_fetch.h"
#include "updates/signed_document.h"

#include <QSslConfiguration>
#include <QtTest>

#include <optional>

using namespace tarnis;
using namespace tarnis::test;

// Lets QTest data columns and QFETCH carry FetchFailure values.
Q_DECLARE_METATYPE(tarnis::FetchFailure)

namespace {

using Body = HttpResponse::Body;

// A complete response; status and reason default to 200 OK.
HttpResponse whole(const QByteArray& body, int status = 200, const QByteArray& reason = "OK") {
    HttpResponse response;
    response.status = status;
    response.reason = reason;
    response.body = body;
    return response;
}

// An empty 302 whose Location may be relative or absolute; the chain test uses both.
HttpResponse redirect_to(const QByteArray& location) {
    HttpResponse response = whole({}, 302, "Found");
    response.headers.append({"Location", location});
    return response;
}

// A 200 response whose body is sent according to mode (drip, stall or endless) rather than all at
// once.
HttpResponse streaming(Body mode, const QByteArray& body = {}) {
    HttpResponse response = whole(body);
    response.mode = mode;
    return response;
}

// Runs _request_bytes through on_pool with everything captured by value. An empty outcome becomes
// a failed result with its own message, so ok checks fail readably instead of dereferencing
// nothing.
BytesResult fetch(const QString& url, double timeout_sec = 5, const FetchLimits& limits = {}) {
    const auto outcome = on_pool([=] { return _request_bytes(url, timeout_sec, limits); });
    return outcome ? outcome->result : BytesResult{false, {}, QStringLiteral("test: no answer within 60 s")};
}

} // namespace

class HttpFetchTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(_dir.isValid());
        // Every test shares this server and its growing list of recorded requests.
        QVERIFY(_server.start());
    }

    void sends_the_updater_headers() {
        _server.set_response("/doc.json", whole("{\"version\": \"1.0\"}"));
        const BytesResult result = fetch(_server.url("/doc.json"));
        QVERIFY2(result.ok, qPrintable(result.error));
        QCOMPARE(result.body, QByteArray("{\"version\": \"1.0\"}"));
        // requests() holds raw request lines, so the method, target and HTTP version are checked
        // together.
        QVERIFY(_server.requests().last().startsWith("GET /doc.json HTTP/1.1"));
        QCOMPARE(_server.last_header("Accept"), QByteArray("application/json, text/plain;q=0.9, */*;q=0.8"));
        QCOMPARE(_server.last_header("User-Agent"), QByteArray("TarnisManager-Updater"));
        QCOMPARE(_server.last_header("Accept-Encoding"), QByteArray("identity"));
    }

    void follows_redirects() {
        // Three hops: a relative Location, then an absolute one, then the final document.
        _server.set_response("/old/releases.json", redirect_to("/moved/releases.json"));
        _server.set_response("/moved/releases.json", redirect_to(_server.url("/final.json").toUtf8()));
        _server.set_response("/final.json", whole("final"));
        // The request history is shared, so only requests from this test (index `before` onward)
        // are inspected.
        const qsizetype before = _server.requests().size();
        const BytesResult result = fetch(_server.url("/old/releases.json"));
        QVERIFY2(result.ok, qPrintable(result.error));
        QCOMPARE(result.body, QByteArray("final"));
        // Qt sometimes sends a redirected request a second time on the same connection; what
        // matters is the path taken.
        QByteArrayList targets;
        // Takes field 1 of "GET target HTTP/1.1" and drops consecutive repeats, so a resent
        // request counts once.
        for (qsizetype i = before; i < _server.requests().size(); ++i) {
            const QByteArray target = _server.requests().at(i).split(' ').value(1);
            if (targets.isEmpty() || targets.last() != target) {
                targets.append(target);
            }
        }
        QCOMPARE(targets, (QByteArrayList{"/old/releases.json", "/moved/releases.json", "/final.json"}));
        // The updater's User-Agent is still sent on the last hop of the chain.
        QCOMPARE(_server.last_header("User-Agent"), QByteArray("TarnisManager-Updater"));
    }

    void transport_failures_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("error_part");
        // These paths are registered here and remain in place when transport_failures runs.
        _server.set_response("/error.json", whole("broken", 500, "Internal Server Error"));
        _server.set_response("/choices.json", whole("pick one", 300, "Multiple Choices"));
        _server.set_response("/loop.json", redirect_to("/loop.json"));
        // What the window explains to the user: the status, or that the server is not reachable.
        QTest::addColumn<FetchFailure>("kind");
        QTest::addColumn<int>("status");
        // /missing.json is never registered, so the server answers 404.
        QTest::newRow("not found") << _server.url("/missing.json") << "Not Found" << FetchFailure::HttpStatus
                                   << 404;
        QTest::newRow("server error") << _server.url("/error.json") << "Internal Server Error"
                                      << FetchFailure::HttpStatus << 500;
        // A 300 is not followed as a redirect. Any final status outside 2xx is an HttpStatus
        // failure carrying that status.
        QTest::newRow("final status outside 2xx") << _server.url("/choices.json") << "300"
                                                  << FetchFailure::HttpStatus << 300;
        // A path that redirects to itself ends as Other with status 0, and the error mentions the
        // redirect.
        QTest::newRow("redirect loop") << _server.url("/loop.json") << "redirect" << FetchFailure::Other << 0;
        // unused_loopback_port gives a port with no listener, so the refused connection is
        // classified as Unreachable.
        QTest::newRow("connection refused") << QStringLiteral("http://127.0.0.1:%1/x.json").arg(unused_loopback_port())
                                            << "refused" << FetchFailure::Unreachable << 0;
        // A non-HTTP scheme or an empty host is rejected with kind None and status 0.
        QTest::newRow("not HTTP") << QStringLiteral("file:///etc/hostname") << "Not an HTTP" << FetchFailure::None
                                  << 0;
        QTest::newRow("no host") << QStringLiteral("http:///x.json") << "Not an HTTP" << FetchFailure::None << 0;
    }
    void transport_failures() {
        QFETCH(QString, url);
        QFETCH(QString, error_part);
        QFETCH(FetchFailure, kind);
        QFETCH(int, status);
        const BytesResult result = fetch(url);
        QVERIFY(!result.ok);
        QVERIFY(result.body.isEmpty());
        QVERIFY2(result.error.contains(error_part, Qt::CaseInsensitive), qPrintable(result.error));
        QCOMPARE(result.problem.kind, kind);
        QCOMPARE(result.problem.http_status, status);
    }

    // The time-out is for each wait: a server that stops answering, before the head or in the
    // middle of the body, fails after about that long.
    void stalled_server_times_out_data() {
        QTest::addColumn<QString>("target");
        // Ten bytes sent 3 s apart, so the first gap already exceeds the 1 s time-out used by the
        // test.
        HttpResponse mid_body = streaming(Body::Drip, QByteArray(10, 'x'));
        mid_body.drip_interval_ms = 3000;
        // Stall never answers, so the wait for the response head runs out.
        _server.set_response("/stall.json", streaming(Body::Stall));
        _server.set_response("/stall-body.json", mid_body);
        QTest::newRow("no answer") << "/stall.json";
        QTest::newRow("body stops") << "/stall-body.json";
    }
    void stalled_server_times_out() {
        QFETCH(QString, target);
        const QString url = _server.url(target);
        const auto outcome = on_pool([url] { return _request_bytes(url, 1); });
        QVERIFY(outcome);
        QVERIFY(!outcome->result.ok);
        QVERIFY2(outcome->result.error.contains("No data"), qPrintable(outcome->result.error));
        QCOMPARE(outcome->result.problem.kind, FetchFailure::TimedOut);
        // Both rows must fail after about one time-out, between 0.9 and 2.5 s, and well before the
        // 3 s drip would deliver the next byte.
        QVERIFY2(outcome->seconds >= 0.9 && outcome->seconds < 2.5,
                 qPrintable(QString::number(outcome->seconds)));
    }

    // Each byte comes well within the time-out, but the whole document does not come within its
    // deadline.
    void dripping_server_meets_the_deadline() {
        // 200 bytes at 50 ms each take about 10 s. No gap comes near the 1 s time-out, so only the
        // 1500 ms deadline can end the fetch.
        HttpResponse drip = streaming(Body::Drip, QByteArray(200, 'x'));
        drip.drip_interval_ms = 50;
        _server.set_response("/drip.json", drip);
        const QString url = _server.url("/drip.json");
        const auto outcome = on_pool([url] {
            // The FetchLimits fields are the body cap (the real document cap here) and the overall
            // deadline.
            return _request_bytes(url, 1, {MAX_SIGNED_DOCUMENT_BYTES, QDeadlineTimer(1500)});
        });
        QVERIFY(outcome);
        QVERIFY(!outcome->result.ok);
        QVERIFY2(outcome->result.error.contains("did not arrive in time"), qPrintable(outcome->result.error));
        // The deadline is 1.5 s, so the failure must come between 1.4 and 3 s, long before the
        // drip would finish.
        QVERIFY2(outcome->seconds >= 1.4 && outcome->seconds < 3,
                 qPrintable(QString::number(outcome->seconds)));
    }

    void caps_the_body_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<qint64>("cap");
        QTest::addColumn<bool>("ok");
        // 64 KiB. Exactly CAP bytes are accepted and CAP + 1 are refused, so the cap is inclusive.
        constexpr qint64 CAP = 64 * 1024;
        HttpResponse endless = streaming(Body::Endless);
        HttpResponse endless_declared = streaming(Body::Endless);
        // A declared length of 2^40 bytes; the body still has to be refused and not read.
        endless_declared.declared_length = 1LL << 40;
        _server.set_response("/at-cap.json", whole(QByteArray(CAP, 'a')));
        _server.set_response("/over-cap.json", whole(QByteArray(CAP + 1, 'a')));
        _server.set_response("/endless.json", endless);
        _server.set_response("/endless-declared.json", endless_declared);
        QTest::newRow("exactly the cap") << "/at-cap.json" << CAP << true;
        QTest::newRow("one byte over") << "/over-cap.json" << CAP << false;
        QTest::newRow("endless body, no length") << "/endless.json" << CAP << false;
        QTest::newRow("endless body, huge length") << "/endless-declared.json" << CAP << false;
        // The endless body is also checked against the real document and signature caps.
        QTest::newRow("endless body, document cap") << "/endless.json" << MAX_SIGNED_DOCUMENT_BYTES << false;
        QTest::newRow("endless body, signature cap") << "/endless.json" << MAX_SIGNATURE_FILE_BYTES << false;
    }
    void caps_the_body() {
        QFETCH(QString, target);
        QFETCH(qint64, cap);
        QFETCH(bool, ok);
        // Snapshot of the server's byte counter, so the check below counts only this fetch.
        const qint64 sent_before = _server.body_bytes_sent();
        const BytesResult result = fetch(_server.url(target), 5, {cap});
        QCOMPARE(result.ok, ok);
        if (ok) {
            // An accepted body arrives whole, exactly cap bytes long.
            QCOMPARE(result.body.size(), cap);
            return;
        }
        QVERIFY2(result.error.contains("larger than"), qPrintable(result.error));
        QVERIFY(result.body.isEmpty());
        // The client stopped reading: what the server got rid of is the cap and the data in flight
        // in socket buffers, nothing like "everything".
        QVERIFY2(_server.body_bytes_sent() - sent_before < cap + 16 * 1024 * 1024,
                 qPrintable(QString::number(_server.body_bytes_sent() - sent_before)));
    }

    void signed_documents_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("text_or_error");

        // The signed bytes carry extra content before and after the JSON object. The verified text
        // expected at `text` has it trimmed, and the two-byte sequence decodes to é.
        const QByteArray document =
            "\xEF\xBB\xBF \n{\"version\": \"1.4.0\", \"name\": \"Tarnis \xC3\xA9\"}\n\n";
        const QString path = _dir.filePath("releases.json");
        write_bytes(path, document);
        QString error;
        // Signs the file with the signing tool; an empty result means failure, with the reason in
        // error.
        const QByteArray signature = sign_with_tool(path, &error);
        QVERIFY2(!signature.isEmpty(), qPrintable(error));

        // The signature URL is the document URL with ".sig" appended to the whole string, query
        // included.
        _server.set_response("/releases.json?channel=beta", whole(document));
        _server.set_response("/releases.json?channel=beta.sig", whole(signature));
        // One appended byte makes the document differ from what was signed.
        _server.set_response("/tampered.json", whole(document + ' '));
        _server.set_response("/tampered.json.sig", whole(signature));
        // No .sig is registered, so the signature fetch fails with the server's Not Found.
        _server.set_response("/unsigned.json", whole(document));
        _server.set_response("/sig-not-json.json", whole(document));
        _server.set_response("/sig-not-json.json.sig", whole("<html>Not here</html>"));
        // Document and signature both redirect, and both reach the valid pair.
        _server.set_response("/redirected.json", redirect_to("/releases.json?channel=beta"));
        _server.set_response("/redirected.json.sig", redirect_to("/releases.json?channel=beta.sig"));
        // An endless signature must hit the signature cap rather than be read forever.
        HttpResponse endless_signature = streaming(Body::Endless);
        _server.set_response("/huge-sig.json", whole(document));
        _server.set_response("/huge-sig.json.sig", endless_signature);

        const QString text = QStringLiteral("{\"version\": \"1.4.0\", \"name\": \"Tarnis \u00e9\"}");
        QTest::newRow("valid, query in the URL") << "/releases.json?channel=beta" << true << text;
        QTest::newRow("both redirected") << "/redirected.json" << true << text;
        QTest::newRow("document changed") << "/tampered.json" << false << SIGNATURE_INVALID;
        QTest::newRow("signature file missing") << "/unsigned.json" << false << "Not Found";
        QTest::newRow("signature file not JSON") << "/sig-not-json.json" << false << SIGNATURE_UNREADABLE;
        QTest::newRow("signature file without end") << "/huge-sig.json" << false << "larger than";
    }
    void signed_documents() {
        QFETCH(QString, target);
        QFETCH(bool, ok);
        QFETCH(QString, text_or_error);
        const QString url = _server.url(target);
        // Verifies against the test trusted keys; the 5 is the per-wait time-out.
        const auto outcome = on_pool([url] { return _request_signed_text(url, 5, test_trusted_keys()); });
        QVERIFY(outcome);
        const TextResult& result = outcome->result;
        QCOMPARE(result.ok, ok);
        if (ok) {
            QCOMPARE(result.text, text_or_error);
            QVERIFY(result.error.isEmpty());
        } else {
            QVERIFY(result.text.isEmpty());
            QVERIFY2(result.error.contains(text_or_error), qPrintable(result.error));
        }
    }

    void text_fetch_decodes_and_trims() {
        // Two leading markers and spaces, trailing blank lines, and a final invalid byte.
        _server.set_response("/changeLog",
                             whole("\xEF\xBB\xBF\xEF\xBB\xBF  # 1.4.0\n- caf\xC3\xA9 \xFF\n\n"));
        const QString url = _server.url("/changeLog");
        const auto outcome = on_pool([url] { return _request_text(url); });
        QVERIFY(outcome);
        QVERIFY2(outcome->result.ok, qPrintable(outcome->result.error));
        // Leading markers and spaces and trailing newlines are trimmed. The invalid byte becomes
        // U+FFFD instead of failing the fetch.
        QCOMPARE(outcome->result.text, QStringLiteral("# 1.4.0\n- caf\u00e9 \uFFFD"));
    }

    // A certificate the trust store does not know is refused; the same server is accepted once its
    // certificate is trusted, so the refusal is about trust and not about the server.
    void checks_server_certificates_data() {
        QTest::addColumn<bool>("trusted");
        QTest::newRow("unknown certificate") << false;
        QTest::newRow("trusted certificate") << true;
    }
    void checks_server_certificates() {
        QFETCH(bool, trusted);
        // A per-row TLS server presenting the self-signed fixture certificate.
        HttpTestServer tls_server;
        QVERIFY(tls_server.use_tls(QStringLiteral(TARNIS_FIXTURES_DIR "/tls/localhost-self-signed.crt.pem"),
                                   QStringLiteral(TARNIS_FIXTURES_DIR "/tls/localhost-self-signed.key.pem")));
        QVERIFY(tls_server.start());
        tls_server.set_response("/releases.json", whole("secret"));

        // Only the trusted row replaces the process-wide default CA list, and then with just the
        // fixture certificate.
        const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
        if (trusted) {
            QSslConfiguration configuration = original;
            configuration.setCaCertificates(QSslCertificate::fromPath(
                QStringLiteral(TARNIS_FIXTURES_DIR "/tls/localhost-self-signed.crt.pem")));
            QSslConfiguration::setDefaultConfiguration(configuration);
        }
        const BytesResult result = fetch(tls_server.url("/releases.json"));
        // Restored before any assertion, so a failing QCOMPARE cannot leave the altered default
        // for later tests.
        QSslConfiguration::setDefaultConfiguration(original);

        QCOMPARE(result.ok, trusted);
        if (trusted) {
            QCOMPARE(result.body, QByteArray("secret"));
        } else {
            QVERIFY(result.body.isEmpty());
            // The error must mention SSL or the certificate, so the untrusted row cannot pass
            // through some unrelated failure.
            QVERIFY2(result.error.contains("SSL", Qt::CaseInsensitive) ||
                         result.error.contains("certificate", Qt::CaseInsensitive),
                     qPrintable(result.error));
        }
    }

private:
    // Holds files for the signed-document rows, such as the document that is signed.
    QTemporaryDir _dir;
    // Started once and shared; its responses and request log build up across tests.
    HttpTestServer _server;
};

QTEST_GUILESS_MAIN(HttpFetchTest)
#include "tst_http_fetch.moc"
