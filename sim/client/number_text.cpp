/*
 * Converts a whole word or nothing: errno is cleared first so that a range error shows, trailing
 * characters are refused, and `out` is written only after all checks have passed.
 */
#include "number_text.h"

#include <errno.h>
#include <stdlib.h>

#include <climits>
#include <cmath>

bool number_from_text(const std::string& s, double& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    double v = strtod(s.c_str(), &end);
    if (errno || *end || !std::isfinite(v)) return false;
    out = v;
    return true;
}

bool int_from_text(const std::string& s, int& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, 0);
    if (errno || *end || v < INT_MIN || v > INT_MAX) return false;
    out = static_cast<int>(v);
    return true;
}
