// The processor architecture this program was built for, by the name the
// system gives it (uname -m): the diagnostic report shows it, and the
// self-update fetches the package built for it.
#pragma once

#include <string_view>

namespace kavro::util::platform {

inline constexpr std::string_view kBuildArchitecture =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__i386__)
    "x86";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#elif defined(__powerpc64__)
    "powerpc64";
#else
    "unknown";
#endif

}  // namespace kavro::util::platform
