/*
 * Turns errors into text in several forms: a debug form that shows kind and payload, a single line
 * for messages, and a framed backtrace of several lines. IoError values come from the factories
 * here, built from an errno value or a fixed message; a DecodeError puts context entries around
 * one, and a DatError holds one of several alternatives and chooses its format by the type it
 * holds. Where a single line carries free text, it passes through flatten, which replaces line
 * breaks. Quoted payloads pass through quote_debug, which escapes them instead.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <tarnwick_dat/error.hpp>
#include <tarnwick_dat/paths.hpp>
#include <tarnwick_dat/record_cursor.hpp>

namespace tarnwick_dat::error {

namespace {

// A coarse grouping: EACCES and EPERM share one kind, and a code without a case becomes Other. No
// detail is lost by that, since from_os stores the number and the system's message beside the
// kind.
IoErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case EINTR:
      return IoErrorKind::Interrupted;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case EISDIR:
      return IoErrorKind::IsADirectory;
    case ENOMEM:
      return IoErrorKind::OutOfMemory;
    default:
      return IoErrorKind::Other;
  }
}

std::string errno_message(int code) {
  char buffer[256];
#ifdef _WIN32
  // The C runtime's messages, which are those of POSIX systems for the common errors.
  if (strerror_s(buffer, sizeof buffer, code) != 0) return "Unknown error " + std::to_string(code);
  return buffer;
#else
  // GNU strerror_r returns a pointer that may or may not be `buffer`.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  // `text` may point into the local `buffer`, so the characters are copied into the returned
  // string here, before the buffer goes out of scope.
  return text;
#endif
}

// The text of an I/O error as a message line: the OS message with its number, or the message.
std::string io_text(const IoError& e) {
  // The number is added only when the error came from the system: ENOENT on Linux reads "No such
  // file or directory (os error 2)".
  if (e.os_code()) return e.message() + " (os error " + std::to_string(*e.os_code()) + ")";
  return e.message();
}

// Messages may carry text from the archive's own data (a Corruption's text, a path): one line.
std::string flatten(std::string text) {
  // One space per character, so a CR LF pair leaves two spaces and the length stays the same.
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return text;
}

constexpr std::string_view kRule = "━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━";

}  // namespace

std::string_view to_string(IoErrorKind kind) noexcept {
  switch (kind) {
    case IoErrorKind::NotFound:
      return "NotFound";
    case IoErrorKind::PermissionDenied:
      return "PermissionDenied";
    case IoErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::InvalidInput:
      return "InvalidInput";
    case IoErrorKind::InvalidData:
      return "InvalidData";
    case IoErrorKind::Interrupted:
      return "Interrupted";
    case IoErrorKind::IsADirectory:
      return "IsADirectory";
    case IoErrorKind::OutOfMemory:
      return "OutOfMemory";
    case IoErrorKind::ArchiveChanged:
      return "ArchiveChanged";
    case IoErrorKind::Other:
      return "Other";
  }
  // Reached only by a value that matches no case. The switch has no default label, so a compiler
  // can warn when a new enumerator lacks its case.
  return "Other";
}

IoError IoError::from_os(int code) {
  return IoError(kind_of_errno(code), code, errno_message(code));
}

// Without an OS code, io_text adds no number and debug() picks the "Custom" form.
IoError IoError::custom(IoErrorKind kind, std::string message) {
  return IoError(kind, std::nullopt, std::move(message));
}

IoError IoError::unexpected_eof() {
  return custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
}

IoError IoError::not_enough_bytes() {
  return custom(IoErrorKind::UnexpectedEof, "not enough bytes in reader");
}

IoError IoError::invalid_seek() {
  return custom(IoErrorKind::InvalidInput, "invalid seek to a negative or overflowing position");
}

IoError IoError::out_of_memory() noexcept {
  // This runs when memory is short and is noexcept, so building the string must not allocate.
  // sizeof counts the terminator: 13 characters and the NUL make 14, within the limit of 16.
  static_assert(sizeof("out of memory") <= 16, "the message must fit the short-string storage");
  return IoError(IoErrorKind::OutOfMemory, std::nullopt, std::string("out of memory"));
}

// DatError::archive_changed() recognises this error by its kind, not by its message.
IoError IoError::archive_changed() {
  return custom(IoErrorKind::ArchiveChanged, "the archive changed while it was being read");
}

std::string IoError::text() const { return flatten(io_text(*this)); }

// The presence of an OS code decides the form, for example `Os { code: 2, kind: NotFound, message:
// "..." }`. The message is escaped rather than flattened, so a line break in it shows as \n.
std::string IoError::debug() const {
  std::string out;
  if (os_code_) {
    out = "Os { code: " + std::to_string(*os_code_) + ", kind: ";
    out += to_string(kind_);
    out += ", message: " + quote_debug(message_) + " }";
  } else {
    out = "Custom { kind: ";
    out += to_string(kind_);
    out += ", error: " + quote_debug(message_) + " }";
  }
  return out;
}

ContextEntry ContextEntry::for_field(std::string_view record, std::string_view field,
                                     std::string file, std::uint32_t line) {
  std::string message = "While parsing field '";
  message += field;
  message += "' in ";
  message += record;
  // The names are copied on their own as well as into the message, so the entry does not depend on
  // the storage behind the two views. With no error of its own, the entry prints as its message
  // alone.
  return ContextEntry{.message = std::move(message),
                      .file = std::move(file),
                      .line = line,
                      .error = std::nullopt,
                      .record = std::string(record),
                      .field = std::string(field)};
}

// Context follows the I/O error in stored order, as in "not enough bytes in reader (first;
// second)". File and line are left out here; text() shows them. Flattening comes last, so it
// covers the context messages too.
std::string DecodeError::one_line() const {
  std::string out = io_text(io_);
  if (!context_.empty()) {
    out += " (";
    for (std::size_t i = 0; i < context_.size(); ++i) {
      if (i > 0) out += "; ";
      out += context_[i].message;
      if (context_[i].error) out += ": " + io_text(*context_[i].error);
    }
    out += ")";
  }
  return flatten(std::move(out));
}

// Without context there is no frame, just the error's own line. `bold` puts terminal escape codes
// around the root error's text only, so pass false where the output is not a terminal. The result
// has no final newline.
std::string DecodeError::text(bool bold) const {
  if (context_.empty()) return io_text(io_);
  std::string out;
  out += "╺";
  out += kRule;
  out += "┅ Backtrace ┅";
  out += kRule;
  out += "╸\n";
  out += "Error: ";
  if (bold) out += "\x1b[1m";
  out += io_text(io_);
  if (bold) out += "\x1b[0m";
  out += "\n";
  for (std::size_t i = 0; i < context_.size(); ++i) {
    const ContextEntry& entry = context_[i];
    out += ' ';
    out += std::to_string(i);
    out += ": ";
    out += entry.message;
    if (entry.error) {
      out += ": ";
      out += io_text(*entry.error);
    }
    out += "\n     at ";
    out += entry.file;
    out += ':';
    out += std::to_string(entry.line);
    out += '\n';
  }
  out += "╺";
  out += kRule;
  // Thirteen characters, the width of "┅ Backtrace ┅", so the closing rule is as wide as the
  // opening one.
  out += "━━━━━━━━━━━━━";
  out += kRule;
  out += "╸";
  return out;
}

std::string_view to_string(DatError::Kind kind) noexcept {
  switch (kind) {
    case DatError::Kind::Io:
      return "Io";
    case DatError::Kind::BinRead:
      return "BinRead";
    case DatError::Kind::NotFound:
      return "NotFound";
    case DatError::Kind::DuplicateId:
      return "DuplicateId";
    case DatError::Kind::DuplicateNamespacedId:
      return "DuplicateNamespacedId";
    case DatError::Kind::InvalidMagic:
      return "InvalidMagic";
    case DatError::Kind::UnsupportedVersion:
      return "UnsupportedVersion";
    case DatError::Kind::InvalidNamespace:
      return "InvalidNamespace";
    case DatError::Kind::Corruption:
      return "Corruption";
    case DatError::Kind::DecompressionFailed:
      return "DecompressionFailed";
    case DatError::Kind::PathError:
      return "PathError";
    case DatError::Kind::Other:
      return "Other";
  }
  return "Other";
}

std::string DatError::debug(bool bold) const {
  // The kind's name comes first, so the visitor adds only the payload: id 5 gives NotFound(5),
  // with the id in decimal.
  std::string out(to_string(kind()));
  auto wrap = [&out](const std::string& inner) { out += "(" + inner + ")"; };
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // The choice must be made at compile time: each branch uses members that other
        // alternatives lack, and a plain `if` would not compile.
        if constexpr (std::is_same_v<T, Io>) {
          wrap(v.error.debug());
        } else if constexpr (std::is_same_v<T, BinRead>) {
          wrap(v.error.text(bold));
        } else if constexpr (std::is_same_v<T, NotFound> || std::is_same_v<T, DuplicateId>) {
          wrap(std::to_string(v.id));
        } else if constexpr (std::is_same_v<T, DuplicateNamespacedId>) {
          out += " { namespace: " + quote_debug(v.namespace_) +
                 ", file_id: " + std::to_string(v.file_id) + " }";
        } else if constexpr (std::is_same_v<T, UnsupportedVersion>) {
          wrap(std::to_string(v.version));
        } else if constexpr (std::is_same_v<T, DecompressionFailed>) {
          wrap(std::to_string(v.value));
        } else if constexpr (std::is_same_v<T, PathError>) {
          out += " { path: " + quote_debug(path_to_utf8(v.path)) + ", source: " + v.source.debug() +
                 " }";
        } else {
          // InvalidMagic, InvalidNamespace, Corruption, Other: one text payload.
          wrap(quote_debug(v.text));
        }
      },
      value_);
  return out;
}

std::string DatError::one_line() const {
  return std::visit(
      [this](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Io>) {
          return v.error.text();
        } else if constexpr (std::is_same_v<T, BinRead>) {
          return v.error.one_line();
        } else if constexpr (std::is_same_v<T, NotFound>) {
          // The width of 10 includes the "0x", so id 0x1234 prints as 0x00001234.
          return fmt::format("no file {:#010x} in the archive", v.id);
        } else if constexpr (std::is_same_v<T, PathError>) {
          return flatten("cannot open " + path_to_utf8(v.path) + ": " + io_text(v.source));
        } else if constexpr (std::is_same_v<T, InvalidMagic> ||
                             std::is_same_v<T, InvalidNamespace> || std::is_same_v<T, Corruption> ||
                             std::is_same_v<T, Other>) {
          return flatten(v.text);
        } else {
          // Declared for callers and never raised by the library: the debug form says it all.
          return flatten(debug());
        }
      },
      value_);
}

bool DatError::archive_changed() const noexcept {
  // Only the Io alternative counts; an error of this kind held inside a BinRead or a PathError
  // gives false.
  const auto* io = get_if<Io>();
  return io != nullptr && io->error.kind() == IoErrorKind::ArchiveChanged;
}

std::string quote_debug(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Plain char may be signed; unconverted, bytes from 0x80 up could be negative, fail the test
    // below and give wrong indices into kHex.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Well-formed UTF-8 is kept as it is; any other byte (a path need not be UTF-8) is
      // escaped, so the quoted text is always valid UTF-8.
      const std::size_t length = utils::text::utf8_sequence_at(s, i);
      if (length == 0) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
      } else {
        out.append(s.substr(i, length));
        // The loop's own ++i takes the last step: a 2-byte sequence adds 1 here and 1 there.
        i += length - 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xf];
          out += "}";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace tarnwick_dat::error
