#pragma once

#include <QTest>

namespace tarnis::test {

// The factor by which the tests stretch their time limits. Sanitizer builds run several times
// slower and are built with a larger one; TARNIS_TEST_TIME_SCALE in the environment replaces it
// for a run on a loaded machine. It stays between 1 and 10: a larger one would stretch some limits
// past the time the faults they catch take.
double time_scale();

// `ms` stretched by the time scale.
int scaled_ms(int ms);

// `ms` stretched by the time scale, but never to `ceiling_ms` or beyond: for a limit that has to
// stay below the time a fault takes (a fake that gives up on its own after a minute, say), so that
// a hang cannot pass however far the limits are stretched.
int scaled_ms(int ms, int ceiling_ms);

// Seconds stretched by the time scale, for the time-outs handed to the code under test and for
// how long a fake takes.
int scaled_sec(int sec);

// How long the waits below give a condition: Qt Test's own 5 s, stretched.
inline int try_timeout_ms() {
    return scaled_ms(5000);
}

} // namespace tarnis::test

// QTRY_VERIFY, QTRY_VERIFY2 and QTRY_COMPARE with their 5 s stretched by the time scale.
#define TARNIS_TRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT(expr, ::tarnis::test::try_timeout_ms())
#define TARNIS_TRY_VERIFY2(expr, message)                                                                    \
    QTRY_VERIFY2_WITH_TIMEOUT(expr, message, ::tarnis::test::try_timeout_ms())
#define TARNIS_TRY_COMPARE(expr, expected)                                                                   \
    QTRY_COMPARE_WITH_TIMEOUT(expr, expected, ::tarnis::test::try_timeout_ms())
