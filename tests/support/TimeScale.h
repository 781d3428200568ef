#pragma once

#include <chrono>

namespace testing_support {

// How many times longer than in a plain build every time limit of the tests is. A sanitizer slows
// every step of the program, and on a loaded two-core machine that costs the ThreadSanitizer build
// up to three times the plain build's time to a call-off's end (1.2-1.7 s against 0.5 s), and the
// AddressSanitizer build about twice: the factors hold a margin above those. A limit the program
// promises is then checked as promised in the plain build only.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kTimeScale = 5;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kTimeScale = 3;
#else
inline constexpr int kTimeScale = 1;
#endif

// aLimit as this build allows it.
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> Scaled(std::chrono::duration<Rep, Period> aLimit)
{
    return aLimit * kTimeScale;
}

} // namespace testing_support
