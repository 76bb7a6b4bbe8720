// Tolerance comparisons on fixed values. By design 4 of the 7 assertions
// fail, so a complete run reports them and exits with status 4.

#include <cstddef>
#include <iostream>
#include <vector>

#include <catch2/catch.hpp>
#include "utils_test.h"

TEST_CASE("Test case 1", "[test1]") {
    // Runs on every entry of the body: once for each section.
    std::cout.precision(16);

    SECTION("Check almost equal") {
        CHECK(check_almost_equal(1.00, 1.01, 0.1));
        CHECK(check_almost_equal(1.00, 3.01, 0.01));
        CHECK(check_almost_equal(1.00, 1.01, 0.001));
        REQUIRE(true);
    }

    SECTION("Check almost equal on vectors") {
        unsigned int count = 5;
        std::vector<double> v1(count);
        std::vector<double> v2(count);
        for (std::size_t i = 0; i < count; ++i) {
            v1[i] = static_cast<double>(i);
            v2[i] = v1[i] + 0.0001;
        }
        CHECK(check_almost_equalV(v1, v2, 0.001));
        CHECK(check_almost_equalV(v1, v2, 0.0001));
        CHECK(check_almost_equalV(v1, v2, 0.00001));
    }
}
