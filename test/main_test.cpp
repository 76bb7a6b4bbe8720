// Entry point of the test program: Catch2's implementation and default main.
#define CATCH_CONFIG_MAIN
#include <catch2/catch.hpp>
