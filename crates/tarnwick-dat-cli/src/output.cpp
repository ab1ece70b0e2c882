/*
 * Writes whole files into an output directory through descriptors, so that a name is resolved
 * against a directory already opened and not against a path looked up again. write_file_at opens
 * the file, checks what it got, cuts it to nothing and hands the bytes to write_all. UniqueFd owns
 * the descriptors, so the early returns close them. Failures come back as text for the caller to
 * report.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <tarnwick_dat/cli/output.hpp>

namespace tarnwick_dat::cli {

namespace {

std::string errno_text(int code) { return std::system_category().message(code); }

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> UniqueFd::close() {
  const int fd = std::exchange(fd_, -1);
  // On Linux the descriptor is released even when close() fails, so it is never retried.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return std::unexpected(errno_text(errno));
  return {};
}

// write() may take fewer bytes than asked: if 4 of 10 are taken, the next call starts at offset 4
// with 6 left. An interrupted call is repeated from the same place.
std::expected<void, std::string> write_all(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<UniqueFd, std::string> open_output_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot create " + dir.string() + ": " + ec.message());
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("cannot open " + dir.string() + ": " + errno_text(errno));
  return UniqueFd(fd);
}

std::expected<void, std::string> write_file_at(int dir_fd, const std::string& name,
                                               ByteView bytes) {
  // A slash would let the name leave dir_fd, and O_NOFOLLOW guards the last path component only.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return std::unexpected("'" + name + "' is not a plain file name");
  // No O_TRUNC: nothing is cut before the checks below have passed. O_NONBLOCK keeps a planted
  // FIFO from blocking the open.
  int fd = -1;
  do {
    fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected(name + " is a symbolic link; not written through");
    return std::unexpected("cannot create " + name + ": " + errno_text(errno));
  }
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0)
    return std::unexpected("cannot inspect " + name + ": " + errno_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(name + " exists and is not a regular file");
  // Cutting a file with several links would change the content seen under its other names. A file
  // just created has one link.
  if (st.st_nlink > 1) return std::unexpected(name + " has other hard links; not written through");
  if (::ftruncate(file.get(), 0) != 0)
    return std::unexpected("cannot truncate " + name + ": " + errno_text(errno));
  if (auto written = write_all(file.get(), bytes); !written)
    return std::unexpected("cannot write " + name + ": " + written.error());
  // Closed explicitly because some file systems report a failed write only here, and the
  // destructor would drop that error.
  if (auto closed = file.close(); !closed)
    return std::unexpected("cannot write " + name + ": " + closed.error());
  return {};
}

}  // namespace tarnwick_dat::cli
