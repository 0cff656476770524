/*
 * Computes the test time scale once, on first use: the build's default, replaced by a finite
 * number from the environment, then clamped to 1 through 10. The scaled_ms and scaled_sec
 * functions stretch values by it, rounding to the nearest whole unit.
 */
#include "support/test_timing.h"

#include <QByteArray>

#include <algorithm>
#include <cmath>

#ifndef TARNIS_TEST_TIME_SCALE
#define TARNIS_TEST_TIME_SCALE 1
#endif

namespace tarnis::test {

namespace {

constexpr double MIN_SCALE = 1;
constexpr double MAX_SCALE = 10;

double read_scale() {
    double scale = TARNIS_TEST_TIME_SCALE;
    bool number = false;
    const double requested = qgetenv("TARNIS_TEST_TIME_SCALE").toDouble(&number);
    if (number && std::isfinite(requested)) {
        scale = requested;
    }
    return std::clamp(scale, MIN_SCALE, MAX_SCALE);
}

} // namespace

double time_scale() {
    static const double scale = read_scale();
    return scale;
}

int scaled_ms(int ms) {
    return static_cast<int>(std::lround(ms * time_scale()));
}

int scaled_ms(int ms, int ceiling_ms) {
    // With scale 10, 8000 ms and a 60000 ms ceiling give min(80000, 59999) = 59999.
    return std::min(scaled_ms(ms), ceiling_ms - 1);
}

int scaled_sec(int sec) {
    return static_cast<int>(std::lround(sec * time_scale()));
}

} // namespace tarnis::test
