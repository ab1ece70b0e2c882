#define FUSE_USE_VERSION 312
#include "fuse_session.hpp"

#include <errno.h>
#include <fmt/format.h>
#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarnwick_dat::mount::detail {

namespace {

// The archive does not change while mounted, so the kernel may keep names, attributes and
// contents for as long as it likes.
constexpr double kTimeout = 86400.0;

// One entry of a listing with attributes, as its reply will carry it.
struct ListedEntry {
  std::string name;
  fuse_entry_param entry;
  off_t next;  // the position after it
};

// One reply to a listing with attributes: the entries of a directory from a position on that fit
// in the size asked for. They are encoded with the request that asks for them (encode_listing),
// since libfuse's encoder takes the request, and a listing built ahead has none yet.
struct Listing {
  std::vector<ListedEntry> entries;
  bool more = false;  // the directory goes on after them
};

// The bytes an entry takes in a reply: the kernel's wire form, which libfuse writes. Only a budget
// for building a listing; encoding it stops where the reply is full.
std::size_t listed_size(std::string_view name) {
  fuse_direntplus wire{};
  wire.dirent.namelen = static_cast<std::uint32_t>(name.size());
  return FUSE_DIRENTPLUS_SIZE(&wire);
}

struct Context {
  FileSystem* file_system = nullptr;
  const SessionOptions* options = nullptr;
  // The kernel can open files without asking (set at INIT): then no OPEN and no RELEASE come,
  // and reads find their content by inode.
  bool open_without_asking = false;
  // For pushing contents into the kernel's cache ahead of its reads (see store_ahead).
  fuse_session* session = nullptr;
  std::atomic<bool> can_store{true};
  // The listing reply built ahead of its request (see op_readdirplus), and which request it is.
  std::mutex prepared_mutex{};
  std::optional<Listing> prepared{};
  fuse_ino_t prepared_inode = 0;
  off_t prepared_offset = 0;
  std::size_t prepared_size = 0;
};

void mark_answering();

// Every request goes through here: the first one tells that the file system answers.
Context& context(fuse_req_t req) {
  mark_answering();
  return *static_cast<Context*>(fuse_req_userdata(req));
}

struct stat to_stat(const Context& context, const Attributes& attributes) {
  struct stat st {};
  st.st_ino = attributes.inode;
  st.st_mode = attributes.directory ? (S_IFDIR | (0555 & ~context.options->umask))
                                    : (S_IFREG | (0444 & ~context.options->umask));
  st.st_nlink = attributes.links;
  st.st_uid = context.options->uid;
  st.st_gid = context.options->gid;
  st.st_size = static_cast<off_t>(attributes.size);
  st.st_blksize = 4096;
  st.st_blocks = static_cast<blkcnt_t>((attributes.size + 511) / 512);
  st.st_atim = st.st_mtim = st.st_ctim = context.options->time;
  return st;
}

void reply_entry(fuse_req_t req, const std::expected<Attributes, int>& attributes) {
  fuse_entry_param entry{};
  if (!attributes) {
    if (attributes.error() != ENOENT) {
      fuse_reply_err(req, attributes.error());
      return;
    }
    entry.ino = 0;  // a name that is not there, remembered like the others
  } else {
    entry.ino = attributes->inode;
    entry.generation = 1;
    entry.attr = to_stat(context(req), *attributes);
    entry.attr_timeout = kTimeout;
  }
  entry.entry_timeout = kTimeout;
  fuse_reply_entry(req, &entry);
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  reply_entry(req, context(req).file_system->lookup(parent, name));
}

void op_getattr(fuse_req_t req, fuse_ino_t inode, fuse_file_info*) {
  auto attributes = context(req).file_system->attributes(inode);
  if (!attributes) {
    fuse_reply_err(req, attributes.error());
    return;
  }
  const struct stat st = to_stat(context(req), *attributes);
  fuse_reply_attr(req, &st, kTimeout);
}

void op_opendir(fuse_req_t req, fuse_ino_t inode, fuse_file_info* info) {
  auto attributes = context(req).file_system->attributes(inode);
  if (!attributes) {
    fuse_reply_err(req, attributes.error());
    return;
  }
  if (!attributes->directory) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  info->keep_cache = 1;
  info->cache_readdir = 1;
  fuse_reply_open(req, info);
}

void op_readdir(fuse_req_t req, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info*) {
  std::vector<char> buffer(size);
  std::size_t used = 0;
  std::string name_copy;
  auto listed = context(req).file_system->list(
      inode, static_cast<std::uint64_t>(offset),
      [&](std::string_view name, const Attributes& attributes, std::uint64_t next) {
        name_copy.assign(name);
        struct stat st {};
        st.st_ino = attributes.inode;
        st.st_mode = attributes.directory ? S_IFDIR : S_IFREG;
        const std::size_t need = fuse_add_direntry(req, nullptr, 0, name_copy.c_str(), nullptr, 0);
        if (used + need > size) return false;
        fuse_add_direntry(req, buffer.data() + used, size - used, name_copy.c_str(), &st,
                          static_cast<off_t>(next));
        used += need;
        return true;
      });
  if (!listed) {
    fuse_reply_err(req, listed.error());
    return;
  }
  fuse_reply_buf(req, buffer.data(), used);
}

// The listing of `inode` from `offset`, `size` bytes at most. An entry whose attributes cannot be
// had goes without them; its lookup then fails. Built `ahead` of its request (see
// op_readdirplus), it reports nothing: where an entry's attributes cannot be had without
// naming a damaged file or rendering a Region it fails with EAGAIN, and the request, when it
// comes, does both as it always has.
std::expected<Listing, int> list_with_attributes(Context& ctx, fuse_ino_t inode, off_t offset,
                                                 std::size_t size, bool ahead) {
  Listing listing;
  std::size_t used = 0;
  bool quiet_failed = false;
  auto listed = ctx.file_system->list(
      inode, static_cast<std::uint64_t>(offset),
      [&](std::string_view name, const Attributes& attributes, std::uint64_t next) {
        const std::size_t need = listed_size(name);
        if (used + need > size) {
          listing.more = true;
          return false;
        }
        fuse_entry_param entry{};
        entry.attr.st_ino = attributes.inode;
        entry.attr.st_mode = attributes.directory ? S_IFDIR : S_IFREG;
        if (name != "." && name != "..") {
          std::optional<Attributes> full;
          if (ahead) {
            full = ctx.file_system->attributes_ahead(attributes.inode);
            if (!full) {
              quiet_failed = true;
              return false;
            }
          } else if (auto found = ctx.file_system->attributes(attributes.inode); found) {
            full = *found;
          }
          if (full) {
            entry.ino = full->inode;
            entry.generation = 1;
            entry.attr = to_stat(ctx, *full);
            entry.attr_timeout = kTimeout;
            entry.entry_timeout = kTimeout;
          }
        }
        listing.entries.push_back({std::string(name), entry, static_cast<off_t>(next)});
        used += need;
        return true;
      });
  if (!listed) return std::unexpected(listed.error());
  if (quiet_failed) return std::unexpected(EAGAIN);
  return listing;
}

// Encodes `listing` as the reply to `req` (`size` bytes at most), and drops from it the entries
// that did not fit, so that what it then holds is what the reply carries.
std::vector<char> encode_listing(fuse_req_t req, Listing& listing, std::size_t size) {
  std::vector<char> bytes(size);
  std::size_t used = 0;
  std::size_t encoded = 0;
  for (const ListedEntry& listed : listing.entries) {
    const std::size_t need = fuse_add_direntry_plus(
        req, bytes.data() + used, size - used, listed.name.c_str(), &listed.entry, listed.next);
    if (used + need > size) break;
    used += need;
    ++encoded;
  }
  if (encoded < listing.entries.size()) {
    listing.entries.resize(encoded);
    listing.more = true;
  }
  bytes.resize(used);
  return bytes;
}

// Listing with attributes, so that a walk over the tree (cp -r, ls -l, find) needs no lookup per
// name. A program lists a directory in a row of requests, each waiting for the one before; the
// next one is therefore built as soon as this one is answered (while the kernel takes in this
// one), and answered at once when it comes as expected.
void op_readdirplus(fuse_req_t req, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info*) {
  Context& ctx = context(req);
  std::optional<Listing> listing;
  {
    std::lock_guard lock(ctx.prepared_mutex);
    if (ctx.prepared && ctx.prepared_inode == inode && ctx.prepared_offset == offset &&
        ctx.prepared_size == size)
      listing = std::move(ctx.prepared);
    ctx.prepared.reset();
  }
  if (!listing) {
    auto built = list_with_attributes(ctx, inode, offset, size, false);
    if (!built) {
      fuse_reply_err(req, built.error());
      return;
    }
    listing = std::move(*built);
  }
  const std::vector<char> reply = encode_listing(req, *listing, size);
  fuse_reply_buf(req, reply.data(), reply.size());

  if (!listing->more || listing->entries.empty()) return;
  const off_t after = listing->entries.back().next;
  auto next = list_with_attributes(ctx, inode, after, size, true);
  if (!next) return;
  std::lock_guard lock(ctx.prepared_mutex);
  ctx.prepared = std::move(*next);
  ctx.prepared_inode = inode;
  ctx.prepared_offset = after;
  ctx.prepared_size = size;
}

void op_init(void* userdata, fuse_conn_info* connection) {
  auto* ctx = static_cast<Context*>(userdata);
  ctx->open_without_asking = (connection->capable & FUSE_CAP_NO_OPEN_SUPPORT) != 0;
  // Every listing with attributes, not only a directory's first: by default the kernel lists
  // the rest without them unless lookups came in between, and a walk that reads a directory
  // whole before it visits the files (cp -r) then costs one LOOKUP round trip per name.
  connection->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
}

void op_open(fuse_req_t req, fuse_ino_t inode, fuse_file_info* info) {
  Context& ctx = context(req);
  auto file = ctx.file_system->open(inode, info->flags);
  if (!file) {
    fuse_reply_err(req, file.error());
    return;
  }
  // Per file, OPEN and RELEASE are two of the three round trips a copy costs. Where the kernel
  // can do without them, this answer (the first open's, after the same checks) says so, and it
  // opens every file from then on by itself; reads then come without a handle. Nothing an
  // open can refuse reaches here on this read-only mount: the kernel refuses writing itself.
  if (ctx.open_without_asking) {
    fuse_reply_err(req, ENOSYS);
    return;
  }
  info->fh = reinterpret_cast<std::uint64_t>(file->get());
  info->keep_cache = 1;
  info->noflush = 1;
  if (fuse_reply_open(req, info) == 0) file->release();  // now owned by the kernel's handle
}

// After a file's first read has been answered: when the reader goes through a directory in
// listing order, the next files' contents go into the kernel's page cache now (whole, and marked
// up to date), so that reading them costs the reader no round trip to this daemon: a copy of many
// small files otherwise waits for one READ per file. This runs after the answer, while the
// reader writes out what it got. A store waits for the pages' locks; if the reader has meanwhile
// started reading one of these files itself, its READ is answered by another of the session's
// threads and the store then finds the pages up to date. An inode the kernel has forgotten
// refuses the store (ENOENT), and its read later comes as usual.
void store_ahead(Context& ctx, fuse_ino_t inode) {
  if (!ctx.can_store.load(std::memory_order_relaxed)) return;
  ctx.file_system->read_ahead(inode, [&](std::uint64_t next, const Bytes& bytes) {
    fuse_bufvec buffer = FUSE_BUFVEC_INIT(bytes.size());
    buffer.buf[0].mem = const_cast<std::uint8_t*>(bytes.data());
    const int stored = fuse_lowlevel_notify_store(ctx.session, next, 0, &buffer,
                                                  static_cast<fuse_buf_copy_flags>(0));
    if (stored == -ENOSYS || stored == -ENODEV) {  // an old kernel, or the mount is going
      ctx.can_store.store(false, std::memory_order_relaxed);
      return false;
    }
    return true;
  });
}

void op_read(fuse_req_t req, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info* info) {
  Context& ctx = context(req);
  auto* file = reinterpret_cast<OpenFile*>(info->fh);
  if (file == nullptr) {  // opened by the kernel alone
    auto held = ctx.file_system->read(inode, static_cast<std::uint64_t>(offset), size);
    if (!held) {
      fuse_reply_err(req, held.error());
      return;
    }
    fuse_reply_buf(req, reinterpret_cast<const char*>(held->bytes.data()), held->bytes.size());
  } else {
    auto bytes = ctx.file_system->read(*file, static_cast<std::uint64_t>(offset), size);
    if (!bytes) {
      fuse_reply_err(req, bytes.error());
      return;
    }
    fuse_reply_buf(req, reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }
  if (offset == 0) store_ahead(ctx, inode);
}

void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info* info) {
  delete reinterpret_cast<OpenFile*>(info->fh);
  fuse_reply_err(req, 0);
}

// What df shows: the archive's size and its file count; nothing is free, as nothing can be
// written.
void op_statfs(fuse_req_t req, fuse_ino_t) {
  const DatDatabase& database = context(req).file_system->database();
  constexpr unsigned long kBlock = 4096;
  struct statvfs st {};
  st.f_bsize = st.f_frsize = kBlock;
  st.f_blocks = (database.archive_size() + kBlock - 1) / kBlock;
  st.f_files = database.entries().size();
  st.f_namemax = 255;
  fuse_reply_statfs(req, &st);
}

// Every operation that would change something.
template <typename... Args>
void read_only(fuse_req_t req, Args...) {
  fuse_reply_err(req, EROFS);
}

fuse_lowlevel_ops operations() {
  fuse_lowlevel_ops ops{};
  ops.init = op_init;
  ops.lookup = op_lookup;
  ops.getattr = op_getattr;
  ops.opendir = op_opendir;
  ops.readdir = op_readdir;
  ops.readdirplus = op_readdirplus;
  ops.open = op_open;
  ops.read = op_read;
  ops.release = op_release;
  ops.statfs = op_statfs;
  ops.setattr = read_only;
  ops.mknod = read_only;
  ops.mkdir = read_only;
  ops.unlink = read_only;
  ops.rmdir = read_only;
  ops.symlink = read_only;
  ops.rename = read_only;
  ops.link = read_only;
  ops.write = read_only;
  ops.create = read_only;
  ops.setxattr = read_only;
  ops.removexattr = read_only;
  ops.fallocate = read_only;
  ops.copy_file_range = read_only;
  return ops;
}

// libfuse's own messages. Until the file system has served its first request they are kept:
// they explain a mount that fails (an option the kernel refuses shows only when it answers the
// first request). From then on, and with what was kept, they go to the mount's log.
std::mutex g_log_mutex;
std::string g_partial_line;  // libfuse writes a line in pieces
std::string g_fuse_message;  // the lines kept, "; " between them
bool g_started = false;
std::function<void(const std::string&)> g_serving_log;
std::atomic<bool> g_answering{false};

void emit_line_locked(std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  if (line.empty()) return;
  if (g_started && g_serving_log) {
    g_serving_log("libfuse: " + line);
    return;
  }
  if (!g_fuse_message.empty()) g_fuse_message += "; ";
  g_fuse_message += line;
}

void fuse_log_sink(enum fuse_log_level, const char* format, va_list args) {
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  std::lock_guard lock(g_log_mutex);
  g_partial_line += text;
  for (std::size_t end; (end = g_partial_line.find('\n')) != std::string::npos;) {
    emit_line_locked(g_partial_line.substr(0, end));
    g_partial_line.erase(0, end + 1);
  }
}

std::string take_fuse_message() {
  std::lock_guard lock(g_log_mutex);
  if (!g_partial_line.empty()) emit_line_locked(std::exchange(g_partial_line, {}));
  return std::exchange(g_fuse_message, {});
}

// The first request after INIT: the file system answers. What libfuse said so far goes to the log.
void mark_answering() {
  if (g_answering.load(std::memory_order_relaxed) || g_answering.exchange(true)) return;
  std::lock_guard lock(g_log_mutex);
  g_started = true;
  if (g_fuse_message.empty() || !g_serving_log) return;
  g_serving_log("libfuse: " + std::exchange(g_fuse_message, {}));
}

// "fuse: unknown option(s): `-o uid=1000 -o x'" becomes "-o: libfuse does not know the options
// uid=1000, x"; other refusals keep libfuse's words.
std::string refused_options_message(const std::string& why) {
  constexpr std::string_view kUnknown = "unknown option(s): `";
  const auto start = why.find(kUnknown);
  const auto end = start == std::string::npos ? start : why.find('\'', start + kUnknown.size());
  if (end == std::string::npos)
    return "FUSE options refused" + (why.empty() ? std::string() : ": " + why);
  std::istringstream words(why.substr(start + kUnknown.size(), end - start - kUnknown.size()));
  // libfuse gathers what it does not know into one comma-separated "-o" value.
  std::vector<std::string> unknown;
  for (std::string word; words >> word;) {
    if (word == "-o") continue;
    std::istringstream options(word);
    for (std::string option; std::getline(options, option, ',');)
      if (!option.empty()) unknown.push_back(option);
  }
  if (unknown.empty()) return "FUSE options refused: " + why;
  std::string list;
  for (const std::string& option : unknown) list += (list.empty() ? "" : ", ") + option;
  return fmt::format("-o: libfuse does not know the option{} {}", unknown.size() == 1 ? "" : "s",
                     list);
}

// Commas and backslashes are special inside a FUSE option value.
std::string escape_option(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == ',' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

struct ArgsDeleter {
  void operator()(fuse_args* args) const {
    fuse_opt_free_args(args);
    delete args;
  }
};

struct SessionDeleter {
  void operator()(fuse_session* session) const { fuse_session_destroy(session); }
};

// Why the file system at `mount_point` does not answer as the one just mounted; nothing when it
// does. The stat goes through the kernel to the daemon, which must have answered INIT and then
// this request.
std::optional<std::string> probe(const std::string& mount_point, dev_t before) {
  constexpr long kFuseSuperMagic = 0x65735546;
  struct stat st {};
  if (::stat(mount_point.c_str(), &st) != 0) return std::string(std::strerror(errno));
  struct statfs fs {};
  if (::statfs(mount_point.c_str(), &fs) != 0) return std::string(std::strerror(errno));
  if (st.st_dev == before || fs.f_type != kFuseSuperMagic) return "nothing is mounted there";
  return std::nullopt;
}

// Reads what the daemon reports until it closes its end, `limit` bytes at most, for at most
// `timeout`.
std::string read_report(int fd, std::size_t limit, std::chrono::milliseconds timeout) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (text.size() < limit) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd poll_fd{fd, POLLIN, 0};
    const int ready = ::poll(&poll_fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Waits for `pid` to end, for at most `timeout`; then kills it.
void reap(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Undoes a mount whose daemon is gone (killed while it did not answer).
void detach_mount(const std::string& mount_point) {
  if (::umount2(mount_point.c_str(), MNT_DETACH) == 0 || errno != EPERM) return;
  // Not root: the setuid helper may.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("fusermount3", "fusermount3", "-u", "-z", "-q", mount_point.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid > 0) reap(pid, std::chrono::seconds(10));
}

// What the daemon tells the calling process over their socket: kMounted once the mount is in
// place; kFailed, the status as one byte and the message, when it ends before it answers.
constexpr char kMounted = 'M';
constexpr char kFailed = 'F';

void tell(int fd, std::string_view text) {
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);  // a caller that has gone costs nothing
}

// The calling process's side of a background start: waits for the daemon to mount, then for the
// file system to answer a stat through the kernel (the daemon must have answered INIT and this
// request). On any failure the daemon is reaped and nothing stays mounted.
std::expected<void, fe::Failure> wait_for_daemon(int channel, pid_t daemon,
                                                 const SessionOptions& options, dev_t before,
                                                 const std::string& real_mount_point) {
  constexpr auto kTimeout = std::chrono::seconds(30);
  // The daemon's report (`read` of it already read), or `why` when it said nothing.
  auto failed = [&](const std::string& read, std::string why) {
    const std::string report = read + read_report(channel, 4096, std::chrono::seconds(5));
    ::close(channel);
    reap(daemon, std::chrono::seconds(5));
    // A daemon that was killed leaves a dead mount, which only the mount table still shows.
    if (is_mount_point(real_mount_point)) detach_mount(real_mount_point);
    if (report.size() >= 2 && report[0] == kFailed)
      return fe::Failure{static_cast<unsigned char>(report[1]), report.substr(2)};
    return fe::Failure{fe::kOutputFailed, std::move(why)};
  };
  const std::string first = read_report(channel, 1, kTimeout);
  if (first != std::string_view(&kMounted, 1)) {
    if (first.empty()) ::kill(daemon, SIGKILL);  // silent all this time: stop it
    return std::unexpected(failed(
        first,
        fmt::format("cannot mount {}: the daemon ended before it mounted", options.mount_point)));
  }

  auto answered = std::async(std::launch::async, probe, options.mount_point, before);
  if (answered.wait_for(kTimeout) == std::future_status::timeout) {
    ::kill(daemon, SIGKILL);  // the connection aborts, and the stat with it
    answered.wait();
    return std::unexpected(failed({}, fmt::format("cannot mount {}: the file system did not answer "
                                                  "within {} s",
                                                  options.mount_point, kTimeout.count())));
  }
  if (const std::optional<std::string> problem = answered.get())
    return std::unexpected(
        failed({}, fmt::format("cannot mount {}: the file system does not answer: {}",
                               options.mount_point, *problem)));
  ::close(channel);
  return {};
}

// One session in this process: mount, serve with several threads until unmounted or a signal,
// unmount. `mounted` is called once the mount is in place.
std::expected<void, fe::Failure> run_session(FileSystem& file_system, const SessionOptions& options,
                                             const std::function<void()>& mounted) {
  Context context_data{&file_system, &options};
  const fuse_lowlevel_ops ops = operations();

  std::unique_ptr<fuse_args, ArgsDeleter> args(new fuse_args(FUSE_ARGS_INIT(0, nullptr)));
  auto add = [&](const std::string& arg) { fuse_opt_add_arg(args.get(), arg.c_str()); };
  add("tarnwick-dat");
  add("-o");
  add("fsname=" + escape_option(options.fsname) + ",subtype=tarnwick-dat,default_permissions");
  for (const std::string& option : options.fuse_options) {
    add("-o");
    add(option);
  }
  add("-o");
  add("ro");  // last, so that nothing before it can turn writing on

  take_fuse_message();
  fuse_set_log_func(fuse_log_sink);
  std::unique_ptr<fuse_session, SessionDeleter> session(
      fuse_session_new(args.get(), &ops, sizeof ops, &context_data));
  if (!session)
    return std::unexpected(fe::Failure{fe::kUsage, refused_options_message(take_fuse_message())});
  context_data.session = session.get();
  if (fuse_set_signal_handlers(session.get()) != 0)
    return std::unexpected(fe::Failure{fe::kOutputFailed, "cannot set signal handlers"});
  if (fuse_session_mount(session.get(), options.mount_point.c_str()) != 0) {
    fuse_remove_signal_handlers(session.get());
    const std::string why = take_fuse_message();
    return std::unexpected(fe::Failure{fe::kOutputFailed, "cannot mount " + options.mount_point +
                                                              (why.empty() ? "" : ": " + why)});
  }
  if (mounted) mounted();
  {
    std::lock_guard lock(g_log_mutex);
    g_serving_log = [&file_system](const std::string& line) { file_system.log(line); };
  }

  fuse_loop_config* config = fuse_loop_cfg_create();
  fuse_loop_cfg_set_clone_fd(config, 0);
  const int served = fuse_session_loop_mt(session.get(), config);
  fuse_loop_cfg_destroy(config);
  const bool answered = g_answering.load();
  const std::string why = take_fuse_message();
  fuse_session_unmount(session.get());
  fuse_remove_signal_handlers(session.get());
  session.reset();
  {
    std::lock_guard lock(g_log_mutex);
    g_serving_log = nullptr;
  }
  fuse_set_log_func(nullptr);
  // A signal ends the loop with its number; only a negative value is an error.
  if (served >= 0) return {};
  const std::string reason = why.empty() ? std::strerror(-served) : why;
  return std::unexpected(fe::Failure{
      fe::kOutputFailed, answered
                             ? fmt::format("serving {} failed: {}", options.mount_point, reason)
                             : fmt::format("cannot mount {}: {}", options.mount_point, reason)});
}

}  // namespace

namespace {

// A path as /proc/self/mountinfo writes it: blanks, tabs, newlines and backslashes as \ooo.
std::string unescape_mountinfo(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

}  // namespace

bool is_mount_point(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    if (unescape_mountinfo(field) == path) return true;
  }
  return false;
}

std::expected<void, fe::Failure> serve(FileSystem& file_system, const SessionOptions& options) {
  if (options.foreground) return run_session(file_system, options, {});

  // The mount point's device before the mount (once mounted, its root is on another one), and its
  // name as the mount table gives it.
  struct stat before {};
  ::stat(options.mount_point.c_str(), &before);
  char resolved[PATH_MAX];
  const std::string real_mount_point =
      ::realpath(options.mount_point.c_str(), resolved) != nullptr ? resolved : options.mount_point;
  // A socket, not a pipe: the daemon sends with MSG_NOSIGNAL, so a caller that has already gone
  // costs it no SIGPIPE.
  int channel[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
    return std::unexpected(fe::Failure{
        fe::kOutputFailed, fmt::format("cannot start the daemon: {}", std::strerror(errno))});
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int code = errno;
    ::close(channel[0]);
    ::close(channel[1]);
    return std::unexpected(fe::Failure{
        fe::kOutputFailed, fmt::format("cannot start the daemon: {}", std::strerror(code))});
  }
  if (pid > 0) {
    ::close(channel[1]);
    return wait_for_daemon(channel[0], pid, options, before.st_dev, real_mount_point);
  }

  // The daemon: a session of its own, no terminal, no hold on any directory (the mount point is
  // absolute). It mounts and serves; the calling process learns how the start went.
  ::close(channel[0]);
  ::setsid();
  if (::chdir("/") != 0) {
    // Nothing depends on the working directory.
  }
  if (const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC); null_fd >= 0) {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null_fd, fd);
    ::close(null_fd);
  }
  const int report = channel[1];
  auto served = run_session(file_system, options, [&] { tell(report, {&kMounted, 1}); });
  if (!served) {
    std::string text{kFailed, static_cast<char>(served.error().status)};
    tell(report, text + served.error().message);
  }
  ::close(report);
  return served;
}

}  // namespace tarnwick_dat::mount::detail
