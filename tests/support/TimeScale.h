#pragma once

#include <chrono>

namespace testing_support {

// How many times longer than in a plain build every time limit of the tests is. A sanitizer slows
// every step of the program: on two cores loaded with other work, a call-off's summary came up to
// 330 ms after the signal under ThreadSanitizer against up to 100 ms in the plain build, and the
// process's exit after it took over a second more. The factors hold a wide margin above that, so
// that a loaded machine fails no test that the program passes; a limit the program promises is
// checked as promised in the plain build.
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
