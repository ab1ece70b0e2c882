// Errors of the archive library.
//
// `DatError` is the error of every archive operation (opening, loading the directory, reading a
// file). `DecodeError` is the error of every record reader; inside an archive operation it travels
// wrapped in `DatError`'s `BinRead` variant. The library never prints either of them: callers use
// `debug()` / `text()` or the fmt formatters at the end of this header for the exact forms, and
// `one_line()` for a message on one line.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarnwick_dat::error {

// The kinds of I/O failure the library tells apart. Names follow the usual operating-system
// error kinds; `debug()` prints them as written here.
enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  UnexpectedEof,
  InvalidInput,
  InvalidData,
  Interrupted,
  IsADirectory,
  OutOfMemory,
  // Not an operating-system kind: the archive shrank while the library was reading it through its
  // memory mapping (IoError::archive_changed).
  ArchiveChanged,
  Other,
};

std::string_view to_string(IoErrorKind kind) noexcept;

// An I/O error: either an operating-system error (with its error number) or a library-made one
// with a kind and a message.
class IoError {
 public:
  // The error for the operating-system error number `code` (errno).
  static IoError from_os(int code);
  static IoError custom(IoErrorKind kind, std::string message);
  // "failed to fill whole buffer": a fixed-width value runs past the end of the data.
  static IoError unexpected_eof();
  // "not enough bytes in reader": a counted run of bytes is cut short.
  static IoError not_enough_bytes();
  // "invalid seek to a negative or overflowing position".
  static IoError invalid_seek();
  // "out of memory", kind OutOfMemory: an allocation failed. Making it allocates nothing (the
  // message fits in the string's own storage), so it can be made when memory is exhausted.
  static IoError out_of_memory() noexcept;
  // "the archive changed while it was being read", kind ArchiveChanged: a read of the archive's
  // memory mapping met a page the file no longer has (another process truncated it).
  static IoError archive_changed();

  IoErrorKind kind() const noexcept { return kind_; }
  std::optional<int> os_code() const noexcept { return os_code_; }
  const std::string& message() const noexcept { return message_; }

  // `Os { code: 2, kind: NotFound, message: "No such file or directory" }` for an
  // operating-system error, `Custom { kind: UnexpectedEof, error: "failed to fill whole buffer" }`
  // otherwise.
  std::string debug() const;
  // The message on one line: `No such file or directory (os error 2)` for an operating-system
  // error, the message otherwise.
  std::string text() const;

  bool operator==(const IoError&) const = default;

 private:
  IoError(IoErrorKind kind, std::optional<int> os_code, std::string message)
      : kind_(kind), os_code_(os_code), message_(std::move(message)) {}

  IoErrorKind kind_;
  std::optional<int> os_code_;
  std::string message_;
};

// One step of the way a decode error took out of the readers: what was being read, and where in
// the source that reader is declared. `error` is set only for the rewind entry, which carries the
// failure of moving the file position back. An entry about a record's field names them as data
// too (`record` "DatHeader", `field` "root_offset"), so that callers need not read `message`,
// whose words are fixed for the debug form.
struct ContextEntry {
  std::string message;
  std::string file;
  std::uint32_t line = 0;
  std::optional<IoError> error;
  std::string record = {};  // empty when the entry is not about a field
  std::string field = {};

  // "While parsing field 'root_offset' in DatHeader", with the record and field set.
  static ContextEntry for_field(std::string_view record, std::string_view field, std::string file,
                                std::uint32_t line);

  bool operator==(const ContextEntry&) const = default;
};

// The error of every record reader: an I/O error, optionally with an ordered list of context
// entries added on its way out.
class DecodeError {
 public:
  explicit DecodeError(IoError io) : io_(std::move(io)) {}

  static DecodeError unexpected_eof() { return DecodeError(IoError::unexpected_eof()); }
  static DecodeError not_enough_bytes() { return DecodeError(IoError::not_enough_bytes()); }
  static DecodeError invalid_seek() { return DecodeError(IoError::invalid_seek()); }

  // The underlying I/O error.
  const IoError& io() const noexcept { return io_; }
  // Context entries in the order they were added; empty for a plain I/O decode error.
  const std::vector<ContextEntry>& context() const noexcept { return context_; }
  bool has_context() const noexcept { return !context_.empty(); }

  // Appends a context entry (a plain error becomes one with a list of one entry).
  DecodeError& add_context(ContextEntry entry) {
    context_.push_back(std::move(entry));
    return *this;
  }

  // The text form: the I/O message for a plain error; for an error with context, a framed block
  // with the underlying error and every context entry. `bold` marks the error line with terminal
  // escapes.
  std::string text(bool bold = false) const;
  // On one line: the I/O error's text, then the context entries in parentheses, separated by
  // semicolons: "failed to fill whole buffer (While parsing field 'file_size' in DatHeader)".
  std::string one_line() const;

  bool operator==(const DecodeError&) const = default;

 private:
  IoError io_;
  std::vector<ContextEntry> context_;
};

// The error of every archive operation. Variants in declaration order; several are declared for
// callers that build on the library and are never raised by it.
class DatError {
 public:
  struct Io {
    IoError error;
    bool operator==(const Io&) const = default;
  };
  struct BinRead {
    DecodeError error;
    bool operator==(const BinRead&) const = default;
  };
  struct NotFound {
    std::uint32_t id;
    bool operator==(const NotFound&) const = default;
  };
  struct DuplicateId {
    std::uint32_t id;
    bool operator==(const DuplicateId&) const = default;
  };
  struct DuplicateNamespacedId {
    std::string namespace_;
    std::uint32_t file_id;
    bool operator==(const DuplicateNamespacedId&) const = default;
  };
  struct InvalidMagic {
    std::string text;
    bool operator==(const InvalidMagic&) const = default;
  };
  struct UnsupportedVersion {
    std::uint32_t version;
    bool operator==(const UnsupportedVersion&) const = default;
  };
  struct InvalidNamespace {
    std::string text;
    bool operator==(const InvalidNamespace&) const = default;
  };
  struct Corruption {
    std::string text;
    bool operator==(const Corruption&) const = default;
  };
  struct DecompressionFailed {
    std::uint32_t value;
    bool operator==(const DecompressionFailed&) const = default;
  };
  struct PathError {
    std::filesystem::path path;
    IoError source;
    bool operator==(const PathError&) const = default;
  };
  struct Other {
    std::string text;
    bool operator==(const Other&) const = default;
  };

  using Variant = std::variant<Io, BinRead, NotFound, DuplicateId, DuplicateNamespacedId,
                               InvalidMagic, UnsupportedVersion, InvalidNamespace, Corruption,
                               DecompressionFailed, PathError, Other>;

  // Matches the order of `Variant`.
  enum class Kind {
    Io,
    BinRead,
    NotFound,
    DuplicateId,
    DuplicateNamespacedId,
    InvalidMagic,
    UnsupportedVersion,
    InvalidNamespace,
    Corruption,
    DecompressionFailed,
    PathError,
    Other,
  };

  template <typename V>
  requires std::is_constructible_v<Variant, V&&> DatError(V&& value)
      : value_(std::forward<V>(value)) {}  // NOLINT: implicit by design

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  const Variant& value() const noexcept { return value_; }

  template <typename T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value_);
  }

  // The debug form: `NotFound(318767104)`, `BinRead(failed to fill whole buffer)`,
  // `PathError { path: "...", source: Os { ... } }`. `bold` marks the error line of a framed
  // decode error (`BinRead` with context) with terminal escapes, for output to a terminal.
  std::string debug(bool bold = false) const;

  // The error as one line for a message, the one rendering every front end builds on: an I/O
  // error's text ("failed to fill whole buffer", "Input/output error (os error 5)"), a decode
  // error as DecodeError::one_line, "no file 0x13000000 in the archive", a text payload as it
  // stands, "cannot open PATH: REASON"; the debug form for the variants the library never
  // raises. Never holds a line break (text from the archive's data included).
  std::string one_line() const;

  // Whether a read failed because the archive shrank while it was being read
  // (IoError::archive_changed), which is no damage of the archive.
  bool archive_changed() const noexcept;

  bool operator==(const DatError&) const = default;

 private:
  Variant value_;
};

std::string_view to_string(DatError::Kind kind) noexcept;

// `s` in double quotes with the usual escapes (\", \\, \n, \r, \t, \0, \u{..} for other control
// characters). Well-formed UTF-8 is kept; every byte that is not part of a well-formed sequence
// is written as \xNN, so the result is valid UTF-8 whatever `s` holds.
std::string quote_debug(std::string_view s);

}  // namespace tarnwick_dat::error

namespace tarnwick_dat {
using error::DatError;
using error::DecodeError;
using error::IoError;
using error::IoErrorKind;
}  // namespace tarnwick_dat

// `{}` formats a DatError or IoError in its debug form, a DecodeError in its text form.
template <>
struct fmt::formatter<tarnwick_dat::error::DatError> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const tarnwick_dat::error::DatError& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.debug(), ctx);
  }
};

template <>
struct fmt::formatter<tarnwick_dat::error::DecodeError> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const tarnwick_dat::error::DecodeError& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};

template <>
struct fmt::formatter<tarnwick_dat::error::IoError> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const tarnwick_dat::error::IoError& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.debug(), ctx);
  }
};
