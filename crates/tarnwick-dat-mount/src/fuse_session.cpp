#define FUSE_USE_VERSION 312
#include "fuse_session.hpp"

#include <errno.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

namespace tarnwick_dat::mount::detail {

namespace {

// The archive does not change while mounted, so the kernel may keep names, attributes and
// contents for as long as it likes.
constexpr double kTimeout = 86400.0;

struct Context {
  FileSystem* file_system = nullptr;
  const SessionOptions* options = nullptr;
};

Context& context(fuse_req_t req) { return *static_cast<Context*>(fuse_req_userdata(req)); }

struct stat to_stat(const Context& context, const Attributes& attributes) {
  struct stat st {};
  st.st_ino = attributes.inode;
  st.st_mode = attributes.directory ? (S_IFDIR | 0555) : (S_IFREG | 0444);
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

// Listing with attributes, so that a walk over the tree (cp -r, ls -l, find) needs no lookup per
// name. An entry whose attributes cannot be had goes without them; its lookup then fails.
void op_readdirplus(fuse_req_t req, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info*) {
  Context& ctx = context(req);
  std::vector<char> buffer(size);
  std::size_t used = 0;
  std::string name_copy;
  auto listed = ctx.file_system->list(
      inode, static_cast<std::uint64_t>(offset),
      [&](std::string_view name, const Attributes& attributes, std::uint64_t next) {
        name_copy.assign(name);
        const std::size_t need =
            fuse_add_direntry_plus(req, nullptr, 0, name_copy.c_str(), nullptr, 0);
        if (used + need > size) return false;
        fuse_entry_param entry{};
        entry.attr.st_ino = attributes.inode;
        entry.attr.st_mode = attributes.directory ? S_IFDIR : S_IFREG;
        if (name != "." && name != "..") {
          if (auto full = ctx.file_system->attributes(attributes.inode); full) {
            entry.ino = full->inode;
            entry.generation = 1;
            entry.attr = to_stat(ctx, *full);
            entry.attr_timeout = kTimeout;
            entry.entry_timeout = kTimeout;
          }
        }
        fuse_add_direntry_plus(req, buffer.data() + used, size - used, name_copy.c_str(), &entry,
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

void op_open(fuse_req_t req, fuse_ino_t inode, fuse_file_info* info) {
  auto file = context(req).file_system->open(inode, info->flags);
  if (!file) {
    fuse_reply_err(req, file.error());
    return;
  }
  info->fh = reinterpret_cast<std::uint64_t>(file->get());
  info->keep_cache = 1;
  info->noflush = 1;
  if (fuse_reply_open(req, info) == 0) file->release();  // now owned by the kernel's handle
}

void op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* info) {
  auto* file = reinterpret_cast<OpenFile*>(info->fh);
  auto bytes = context(req).file_system->read(*file, static_cast<std::uint64_t>(offset), size);
  if (!bytes) {
    fuse_reply_err(req, bytes.error());
    return;
  }
  fuse_reply_buf(req, reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info* info) {
  delete reinterpret_cast<OpenFile*>(info->fh);
  fuse_reply_err(req, 0);
}

// Every operation that would change something.
template <typename... Args>
void read_only(fuse_req_t req, Args...) {
  fuse_reply_err(req, EROFS);
}

fuse_lowlevel_ops operations() {
  fuse_lowlevel_ops ops{};
  ops.lookup = op_lookup;
  ops.getattr = op_getattr;
  ops.opendir = op_opendir;
  ops.readdir = op_readdir;
  ops.readdirplus = op_readdirplus;
  ops.open = op_open;
  ops.read = op_read;
  ops.release = op_release;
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

// libfuse's own messages: kept while mounting (they explain a failure), handed to the mount's
// log afterwards.
std::mutex g_log_mutex;
std::string g_fuse_message;
std::function<void(const std::string&)> g_serving_log;

void fuse_log_sink(enum fuse_log_level, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  std::lock_guard lock(g_log_mutex);
  if (g_serving_log) {
    g_serving_log(line);
    return;
  }
  if (!g_fuse_message.empty()) g_fuse_message += "; ";
  g_fuse_message += line;
}

std::string take_fuse_message() {
  std::lock_guard lock(g_log_mutex);
  return std::exchange(g_fuse_message, {});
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

}  // namespace

std::expected<void, Failure> serve(FileSystem& file_system, const SessionOptions& options) {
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
  if (!session) {
    const std::string why = take_fuse_message();
    return std::unexpected(
        Failure{Failure::Kind::Usage, "FUSE options refused" + (why.empty() ? "" : ": " + why)});
  }
  if (fuse_set_signal_handlers(session.get()) != 0)
    return std::unexpected(Failure{Failure::Kind::Mount, "cannot set signal handlers"});
  if (fuse_session_mount(session.get(), options.mount_point.c_str()) != 0) {
    fuse_remove_signal_handlers(session.get());
    const std::string why = take_fuse_message();
    return std::unexpected(Failure{Failure::Kind::Mount, "cannot mount " + options.mount_point +
                                                             (why.empty() ? "" : ": " + why)});
  }
  // In the background this returns in the child only; the parent exits with status 0.
  fuse_daemonize(options.foreground ? 1 : 0);
  {
    std::lock_guard lock(g_log_mutex);
    g_serving_log = [&file_system](const std::string& line) {
      file_system.log("libfuse: " + line);
    };
  }

  fuse_loop_config* config = fuse_loop_cfg_create();
  fuse_loop_cfg_set_clone_fd(config, 0);
  const int served = fuse_session_loop_mt(session.get(), config);
  fuse_loop_cfg_destroy(config);
  fuse_session_unmount(session.get());
  fuse_remove_signal_handlers(session.get());
  session.reset();
  {
    std::lock_guard lock(g_log_mutex);
    g_serving_log = nullptr;
  }
  fuse_set_log_func(nullptr);
  // A signal ends the loop with its number; only a negative value is an error.
  if (served < 0)
    return std::unexpected(
        Failure{Failure::Kind::Mount, "serving " + options.mount_point + " failed"});
  return {};
}

}  // namespace tarnwick_dat::mount::detail
