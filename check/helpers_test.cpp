// Unit tests of check_almost_equal and check_almost_equalV. Built twice: as
// is, and with NDEBUG, where vectors of different lengths compare unequal.

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <catch2/catch.hpp>
#include "utils_test.h"

namespace {

const double qnan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// A vector of doubles that records the indices it is read at, in order.
struct CountingVector {
    std::vector<double> values;
    mutable std::vector<std::size_t> reads;

    std::size_t size() const { return values.size(); }
    const double& operator[](std::size_t i) const
    {
        reads.push_back(i);
        return values[i];
    }
};

// The vectors that the program's second section builds.
std::vector<double> program_v1()
{
    return {0.0, 1.0, 2.0, 3.0, 4.0};
}

std::vector<double> program_v2()
{
    std::vector<double> v = program_v1();
    for (double& x : v)
        x += 0.0001;
    return v;
}

}  // namespace

TEST_CASE("check_almost_equal compares the magnitude of the difference with the tolerance")
{
    struct Case {
        double a, b, tolerance;
        bool expected;
    };
    const Case cases[] = {
        // the program's own values
        {1.00, 1.01, 0.1, true},
        {1.00, 3.01, 0.01, false},
        {1.00, 1.01, 0.001, false},
        // a difference equal to the tolerance passes, in either order
        {1.0, 1.25, 0.25, true},
        {1.25, 1.0, 0.25, true},
        // no slack: the double difference is just above the double 0.01
        {1.0, 1.01, 0.01, false},
        // zero, negative zero and negative tolerances
        {2.0, 2.0, 0.0, true},
        {2.0, 2.0, -0.0, true},
        {0.0, -0.0, 0.0, true},
        {2.0, 2.0, -1e-300, false},
        {2.0, 3.0, -1.0, false},
        {2.0, 2.0, -inf, false},
        // NaN in either value, in the tolerance, or from two equal infinities
        {qnan, 1.0, 1.0, false},
        {1.0, qnan, 1.0, false},
        {qnan, qnan, inf, false},
        {1.0, 1.0, qnan, false},
        {inf, inf, 1.0, false},
        {-inf, -inf, inf, false},
        // infinite tolerance, infinite values, overflowing differences
        {1.0, 1e308, inf, true},
        {inf, 1.0, inf, true},
        {inf, -inf, inf, true},
        {inf, 1.0, 1e308, false},
        {1e308, -1e308, 1e308, false},
        {1e308, -1e308, inf, true},
    };
    for (const Case& c : cases) {
        CAPTURE(c.a, c.b, c.tolerance);
        CHECK(check_almost_equal(c.a, c.b, c.tolerance) == c.expected);
    }
}

TEST_CASE("check_almost_equalV fails exactly when a pair is over the tolerance")
{
    struct Case {
        std::vector<double> v1, v2;
        double tolerance;
        bool expected;
    };
    const Case cases[] = {
        // the program's own vectors: pair 2 is just over 0.0001
        {program_v1(), program_v2(), 0.001, true},
        {program_v1(), program_v2(), 0.0001, false},
        {program_v1(), program_v2(), 0.00001, false},
        // empty vectors, whatever the tolerance
        {{}, {}, 0.1, true},
        {{}, {}, qnan, true},
        {{}, {}, -1.0, true},
        // each pair exactly at the tolerance, in both directions
        {{1.0, 2.0}, {1.25, 1.75}, 0.25, true},
        // zero, negative zero and negative tolerances on identical vectors
        {{1.0, 2.0, 3.0}, {1.0, 2.0, 3.0}, 0.0, true},
        {{1.0, 2.0, 3.0}, {1.0, 2.0, 3.0}, -0.0, true},
        {{1.0, 2.0, 3.0}, {1.0, 2.0, 3.0}, -1.0, false},
        // a pair with a NaN difference counts as within
        {{qnan, inf}, {1.0, inf}, -1.0, true},
        {{qnan, 1.0}, {0.0, 1.05}, 0.1, true},
        {{1.0, qnan}, {1.05, 0.0}, 0.1, true},
        {{inf}, {inf}, 0.0, true},
        // ... but does not hide a pair over the tolerance, before or after it
        {{0.0, qnan}, {1.0, 0.0}, 0.5, false},
        {{qnan, 0.0}, {0.0, 1.0}, 0.5, false},
        // a NaN tolerance lets every pair pass; so does an infinite one
        {{0.0, 1.0}, {5.0, -7.0}, qnan, true},
        {{0.0, 1e308, inf}, {1e308, -1e308, 1.0}, inf, true},
        {{inf}, {1.0}, 1e308, false},
    };
    for (const Case& c : cases) {
        CAPTURE(c.v1, c.v2, c.tolerance);
        CHECK(check_almost_equalV(c.v1, c.v2, c.tolerance) == c.expected);
    }
}

TEST_CASE("check_almost_equalV reads pairs in order and stops at the first one over")
{
    const CountingVector v1{program_v1(), {}};
    const CountingVector v2{program_v2(), {}};
    CHECK_FALSE(check_almost_equalV(v1, v2, 0.0001));
    CHECK(v1.reads == std::vector<std::size_t>{0, 1, 2});
    CHECK(v2.reads == std::vector<std::size_t>{0, 1, 2});

    const CountingVector w1{program_v1(), {}};
    const CountingVector w2{program_v2(), {}};
    CHECK(check_almost_equalV(w1, w2, 0.001));
    CHECK(w1.reads == std::vector<std::size_t>{0, 1, 2, 3, 4});
    CHECK(w2.reads == std::vector<std::size_t>{0, 1, 2, 3, 4});
}

#ifdef NDEBUG

TEST_CASE("Without assertions, vectors of different lengths compare unequal unread")
{
    const std::size_t lengths[][2] = {{3, 2}, {2, 3}, {0, 1}, {1, 0}};
    for (const auto& n : lengths) {
        CAPTURE(n[0], n[1]);
        const CountingVector v1{std::vector<double>(n[0], 1.0), {}};
        const CountingVector v2{std::vector<double>(n[1], 1.0), {}};
        CHECK_FALSE(check_almost_equalV(v1, v2, inf));
        CHECK(v1.reads.empty());
        CHECK(v2.reads.empty());
    }
}

#else

namespace {

struct Death {
    bool by_sigabrt;
    int status;
    std::string err;
};

// Runs check_almost_equalV on vectors of the given lengths in a child
// process and reports how it ended and what it wrote to standard error.
Death compare_in_child(std::size_t n1, std::size_t n2)
{
    int fds[2];
    REQUIRE(pipe(fds) == 0);
    const pid_t pid = fork();
    REQUIRE(pid >= 0);
    if (pid == 0) {
        signal(SIGABRT, SIG_DFL);  // not the framework's handler
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        const std::vector<double> v1(n1, 1.0), v2(n2, 1.0);
        _exit(check_almost_equalV(v1, v2, 0.5) ? 10 : 11);
    }
    close(fds[1]);
    std::string err;
    char buf[512];
    ssize_t got;
    while ((got = read(fds[0], buf, sizeof buf)) > 0)
        err.append(buf, static_cast<std::size_t>(got));
    close(fds[0]);
    int status = 0;
    REQUIRE(waitpid(pid, &status, 0) == pid);
    return {WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT, status, err};
}

}  // namespace

TEST_CASE("Vectors of different lengths end the process through the assertion facility")
{
    const std::string message =
        "helpers_test: utils_test.h:16: bool check_almost_equalV(const Vector&, "
        "const Vector&, T) [with Vector = std::vector<double>; T = double]: "
        "Assertion `v1.size() == v2.size()' failed.\n";
    const std::size_t lengths[][2] = {{3, 2}, {2, 3}, {0, 1}, {1, 0}};
    for (const auto& n : lengths) {
        CAPTURE(n[0], n[1]);
        const Death death = compare_in_child(n[0], n[1]);
        CAPTURE(death.status);
        CHECK(death.by_sigabrt);
        CHECK(death.err == message);
    }
}

#endif
