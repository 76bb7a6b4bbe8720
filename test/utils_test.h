// Comparisons within an absolute tolerance; a difference equal to it passes.
#pragma once

#include <cassert>

template <typename Value, typename Tolerance>
bool check_almost_equal(const Value& a, const Value& b, const Tolerance& tolerance)
{
    const auto diff = a - b;
    return tolerance >= (diff < 0 ? -diff : diff);  // false on a NaN
}

template <typename Vector, typename T>
bool check_almost_equalV(const Vector& v1, const Vector& v2, T tolerance)
{
    assert(v1.size() == v2.size());
    if (v1.size() != v2.size())  // only reached with NDEBUG
        return false;
    for (decltype(v1.size()) i = 0; i < v1.size(); ++i) {
        auto diff = v1[i] - v2[i];
        if (diff < 0)
            diff = -diff;
        if (diff > tolerance)  // a NaN difference passes
            return false;
    }
    return true;
}
