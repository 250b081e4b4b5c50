#pragma once
// Whether this build runs under ThreadSanitizer. Qt hands large raster
// fills to threads of its own, synchronised through futexes the checker
// cannot see, so drawing a big picture there reports races that are not.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool UnderThreadChecker = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool UnderThreadChecker = true;
#else
inline constexpr bool UnderThreadChecker = false;
#endif
#else
inline constexpr bool UnderThreadChecker = false;
#endif
