#pragma once
// Bytes from the kernel's cryptographic generator.
#include <cstdint>
#include <span>

#include "base/result.hpp"

namespace quillmox::platform {

// getrandom (looping on EINTR and short reads), else /dev/urandom; an error when both fail.
base::Status fill_random(std::span<std::uint8_t> out);

namespace detail {
// The same with the sources chosen, so the fallback can be tested.
base::Status fill_random_from(std::span<std::uint8_t> out, bool use_getrandom,
                              const char* fallback_path);
}  // namespace detail

}  // namespace quillmox::platform
