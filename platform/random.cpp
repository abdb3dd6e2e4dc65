/*
 * Fills a caller's buffer with random bytes through two helpers that return 0 or an errno value,
 * which the outer function turns into a Status.
 */
#include "platform/random.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

namespace quillmox::platform {
namespace {

int fill_with_getrandom(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A short result moves the offset on: if 300 bytes are wanted and 256 arrive, the next call
    // asks for 44 at offset 256.
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int fill_from_file(std::span<std::uint8_t> out, const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  std::size_t done = 0;
  int err = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Reading 0 bytes sets no errno, so an early end of file is given EIO here instead of a
      // stale value.
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return err;
}

}  // namespace

namespace detail {
base::Status fill_random_from(std::span<std::uint8_t> out, bool use_getrandom,
                              const char* fallback_path) {
  // A getrandom failure is dropped and the file refills the buffer from its first byte,
  // overwriting any partial result.
  if (use_getrandom && fill_with_getrandom(out) == 0) return {};
  if (const int err = fill_from_file(out, fallback_path); err != 0) {
    return base::fail("no random bytes available", base::Error::from_errno(err));
  }
  return {};
}
}  // namespace detail

base::Status fill_random(std::span<std::uint8_t> out) {
  return detail::fill_random_from(out, true, "/dev/urandom");
}

}  // namespace quillmox::platform
