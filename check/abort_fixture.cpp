// Breaks the precondition of check_almost_equalV during a run, to show the
// framework's fatal-signal handling. "[control]" runs to a normal exit.

#include <vector>

#include <catch2/catch.hpp>
#include "utils_test.h"

TEST_CASE("Vectors of different lengths", "[sizes]") {
    const std::vector<double> v1(3, 1.0);
    const std::vector<double> v2(2, 1.0);
    CHECK(check_almost_equalV(v1, v2, 0.1));
}

TEST_CASE("Vectors of equal lengths", "[control]") {
    const std::vector<double> v1(3, 1.0);
    CHECK(check_almost_equalV(v1, v1, 0.1));
}
