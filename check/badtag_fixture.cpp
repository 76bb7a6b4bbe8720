// A test case with a reserved tag: its registration fails at start-up.

#include <catch2/catch.hpp>

TEST_CASE("Reserved tag", "[!foo]") {
    CHECK(true);
}
