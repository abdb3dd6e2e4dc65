#include "platform/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/detail/child_launch.hpp"
#include "platform/detail/child_state.hpp"
#include "platform/wake_descriptor.hpp"

namespace quillmox::platform {

namespace {

// After the release a reader still hands out what the terminal had buffered, but no more than
// this, so a background process that keeps writing cannot hold the reader open.
constexpr std::size_t kDrainLimitAfterRelease = 256 * 1024;

base::Error released_error() { return base::Error("the pseudo-terminal has been released"); }

void close_if_open(int& fd) noexcept {
  if (fd >= 0) close(fd);
  fd = -1;
}

base::Result<int> duplicate(int fd) {
  if (fd < 0) return base::fail(released_error());
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return base::fail_errno(errno);
  return copy;
}

// Opens the slave of `master` close-on-exec from birth; the path form covers old kernels.
base::Result<int> open_slave(int master) {
  const int peer = ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (peer >= 0) return peer;
  char name[128];
  if (ptsname_r(master, name, sizeof name) != 0) return base::fail_errno(errno);
  const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return base::fail_errno(errno);
  return slave;
}

// The master's poll events for writing; none on a timeout or a signal.
base::Result<short> poll_for_room(int master, std::chrono::milliseconds timeout) {
  pollfd fds{master, POLLOUT, 0};
  if (poll(&fds, 1, static_cast<int>(timeout.count())) < 0) {
    if (errno == EINTR) return short{0};
    return base::fail_errno(errno);
  }
  return fds.revents;
}

// The master reports a hang-up from the moment every slave descriptor has closed, and it may
// report room beside it for good: the closed side's line discipline still takes input, and in
// canonical mode with no line pending it discards the excess without end, so the master never
// fills. The hang-up alone is the end.
base::Status fail_if_hung_up(short events) {
  if ((events & (POLLHUP | POLLERR)) != 0) return base::fail_errno(EIO);
  return {};
}

winsize to_winsize(base::TerminalGrid size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  return ws;
}

}  // namespace

// ---- reader ----

PtyReader::PtyReader(int fd, std::shared_ptr<WakeDescriptor> released)
    : fd_(fd), released_(std::move(released)) {}
PtyReader::PtyReader(PtyReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      released_(std::move(other.released_)),
      drained_after_release_(other.drained_after_release_) {}
PtyReader& PtyReader::operator=(PtyReader&& other) noexcept {
  if (this != &other) {
    close_if_open(fd_);
    fd_ = std::exchange(other.fd_, -1);
    released_ = std::move(other.released_);
    drained_after_release_ = other.drained_after_release_;
  }
  return *this;
}
PtyReader::~PtyReader() { close_if_open(fd_); }

base::Result<PtyReader> PtyReader::try_clone() const {
  QM_TRY_ASSIGN(const int copy, duplicate(fd_));
  return PtyReader(copy, released_);
}

base::Result<std::size_t> PtyReader::read(std::span<char> buffer) {
  if (fd_ < 0) return base::fail(released_error());
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {released_->fd(), POLLIN, 0}};
    // Once released, only what is already there is handed out. One poll watches both: a release
    // seen beside waiting output counts from this read on.
    const int ready = drained_after_release_.has_value() ? poll(fds, 1, 0) : poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return base::fail_errno(errno);
    }
    if (!drained_after_release_ && (fds[1].revents & POLLIN) != 0) drained_after_release_ = 0;
    const bool released = drained_after_release_.has_value();
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      if (released && *drained_after_release_ >= kDrainLimitAfterRelease) return 0;
      const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
      if (got >= 0) {
        if (released) *drained_after_release_ += static_cast<std::size_t>(got);
        return static_cast<std::size_t>(got);
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == EIO) return 0;  // the last slave descriptor has closed
      return base::fail_errno(errno);
    }
    if (released) return 0;
  }
}

bool PtyReader::ready() const {
  if (fd_ < 0) return true;
  pollfd fds[2] = {{fd_, POLLIN, 0}, {released_->fd(), POLLIN, 0}};
  return poll(fds, 2, 0) > 0;
}

// ---- writer ----

PtyWriter::PtyWriter(PtyWriter&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
PtyWriter& PtyWriter::operator=(PtyWriter&& other) noexcept {
  if (this != &other) {
    close_if_open(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}
PtyWriter::~PtyWriter() { close_if_open(fd_); }

base::Status PtyWriter::write_all(std::string_view bytes) {
  if (fd_ < 0) return base::fail(released_error());
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return base::fail_errno(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

base::Status PtyWriter::set_nonblocking() {
  if (fd_ < 0) return base::fail(released_error());
  const int flags = fcntl(fd_, F_GETFL);
  if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return base::fail_errno(errno);
  return {};
}

base::Result<std::size_t> PtyWriter::write_now(std::string_view bytes) {
  if (fd_ < 0) return base::fail(released_error());
  // The master may go on taking input after the end, so the hang-up is looked for first.
  QM_TRY_ASSIGN(const short events, poll_for_room(fd_, std::chrono::milliseconds(0)));
  QM_TRY(fail_if_hung_up(events));
  for (;;) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written >= 0) return static_cast<std::size_t>(written);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return base::fail_errno(errno);
  }
}

base::Result<bool> PtyWriter::wait_for_room(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return base::fail(released_error());
  QM_TRY_ASSIGN(const short events, poll_for_room(fd_, timeout));
  QM_TRY(fail_if_hung_up(events));
  return (events & POLLOUT) != 0;
}

// ---- master ----

PtyMaster::PtyMaster(int fd, std::shared_ptr<WakeDescriptor> released)
    : fd_(fd), released_(std::move(released)) {}
PtyMaster::PtyMaster(PtyMaster&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      writer_taken_(other.writer_taken_),
      released_(std::move(other.released_)) {}
PtyMaster& PtyMaster::operator=(PtyMaster&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    writer_taken_ = other.writer_taken_;
    released_ = std::move(other.released_);
  }
  return *this;
}
PtyMaster::~PtyMaster() { release(); }

void PtyMaster::release() noexcept {
  if (fd_ < 0) return;
  if (released_) released_->ring();  // never drained: every reader sees it from now on
  close_if_open(fd_);
}

base::Status PtyMaster::resize(base::TerminalGrid size) {
  if (fd_ < 0) return base::fail(released_error());
  const winsize ws = to_winsize(size);
  if (ioctl(fd_, TIOCSWINSZ, &ws) != 0) return base::fail_errno(errno);
  return {};
}

base::Result<PtyReader> PtyMaster::try_clone_reader() const {
  QM_TRY_ASSIGN(const int copy, duplicate(fd_));
  return PtyReader(copy, released_);
}

base::Result<PtyWriter> PtyMaster::take_writer() {
  if (writer_taken_) return base::fail("the input writer has already been taken");
  QM_TRY_ASSIGN(const int copy, duplicate(fd_));
  writer_taken_ = true;
  return PtyWriter(copy);
}

// ---- slave ----

PtySlave::PtySlave(PtySlave&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
PtySlave& PtySlave::operator=(PtySlave&& other) noexcept {
  if (this != &other) {
    close_if_open(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}
PtySlave::~PtySlave() { close_if_open(fd_); }

base::Result<PtyChild> PtySlave::spawn(const PtyCommand& command) const {
  if (fd_ < 0) return base::fail(released_error());
  const detail::ChildLaunch launch{
      .streams = {fd_, fd_, fd_},
      .controlling_terminal = fd_,
      .new_session = true,
      .die_with_parent = true,
  };
  auto child = detail::launch_child(command, launch);
  if (!child) return base::fail(std::move(child).error().error);
  return std::move(*child);
}

// ---- open ----

base::Result<PtyPair> open_pty(base::TerminalGrid size) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return base::fail_errno(errno);
  // From here on the descriptors close themselves on every early return.
  PtyMaster master_side(master, nullptr);
  if (grantpt(master) != 0 || unlockpt(master) != 0) return base::fail_errno(errno);
  QM_TRY_ASSIGN(const int slave, open_slave(master));
  PtySlave slave_side(slave);

  termios modes{};
  if (tcgetattr(slave, &modes) != 0) return base::fail_errno(errno);
  modes.c_iflag |= IUTF8;
  if (tcsetattr(slave, TCSANOW, &modes) != 0) return base::fail_errno(errno);
  const winsize ws = to_winsize(size);
  if (ioctl(master, TIOCSWINSZ, &ws) != 0) return base::fail_errno(errno);

  QM_TRY_ASSIGN(WakeDescriptor released, WakeDescriptor::open());
  master_side.released_ = std::make_shared<WakeDescriptor>(std::move(released));
  return PtyPair{std::move(master_side), std::move(slave_side)};
}

}  // namespace quillmox::platform
