/*
 * Turns the library's errors into wording for output. The plain functions test an error's kind
 * step by step, rewrite the cases they know in everyday terms and fall back to the library's own
 * one-line text for the rest. plain_message words an error in general, while plain_open_message
 * reads the same kinds as trouble with the header or directory. The other functions stay close to
 * the library's text, and decode_failure combines both styles.
 */
#include <fmt/format.h>

#include <algorithm>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/fe/messages.hpp>
#include <tarnwick_dat/fe/select.hpp>
#include <tarnwick_dat/paths.hpp>

namespace tarnwick_dat::fe {

namespace {

// Messages may carry text from the archive's own data; keep them on one line.
std::string flatten(std::string text) {
  // Each line break character becomes one space, so "\r\n" leaves two and the length does not
  // change.
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return text;
}

// An error that carries a system code is a failed read even if its kind is UnexpectedEof, so it
// does not count as data that ended early.
bool is_end_of_data(const IoError& error) {
  return !error.os_code() && error.kind() == IoErrorKind::UnexpectedEof;
}

// The field of `record` ("DatHeader", "DatFileEntry") that a decode error names, from its
// context entries' data; empty when it names none.
std::string failed_field(const DecodeError& error, std::string_view record) {
  // The first matching context entry wins, even if its field is empty, which callers then take as
  // no field named.
  for (const auto& entry : error.context())
    if (entry.record == record) return entry.field;
  return {};
}

}  // namespace

std::string one_line(const DecodeError& error) { return error.one_line(); }

std::string plain_reason(const DecodeError& error) {
  if (!is_end_of_data(error.io())) return flatten(error.one_line());
  if (const std::string field = failed_field(error, "DatHeader"); !field.empty())
    return fmt::format("the file ends inside the header's field '{}'", field);
  return "the file ends inside the record (a field runs past its last byte)";
}

// A path error yields only its source's text here; one_line below uses the error's full line for
// that case and this function for the others.
std::string reason(const DatError& error) {
  if (const auto* e = error.get_if<DatError::Io>()) return "read failed: " + e->error.text();
  if (const auto* e = error.get_if<DatError::PathError>()) return e->source.text();
  return error.one_line();
}

std::string one_line(const DatError& error) {
  if (error.get_if<DatError::PathError>() != nullptr) return error.one_line();
  return reason(error);
}

std::string plain_message(const DatError& error) {
  if (const auto* e = error.get_if<DatError::Io>()) {
    // This test comes before the end-of-data one, so that a changed archive which also ends early
    // is not reported as damaged.
    if (error.archive_changed()) return e->error.message();
    if (is_end_of_data(e->error))
      return "damaged: its block chain runs past the end of the archive";
    return flatten("read error: " + e->error.message());
  }
  if (error.kind() == DatError::Kind::NotFound) return error.one_line();
  if (const auto* e = error.get_if<DatError::Corruption>()) return flatten("damaged: " + e->text);
  if (const auto* e = error.get_if<DatError::BinRead>())
    return "damaged: " + plain_reason(e->error);
  if (const auto* e = error.get_if<DatError::PathError>())
    return flatten(fmt::format("cannot open {}: {}", path_to_utf8(e->path), e->source.message()));
  return error.one_line();
}

std::string plain_open_message(const DatError& error, std::optional<std::uint64_t> file_size) {
  if (const auto* e = error.get_if<DatError::BinRead>()) {
    if (!failed_field(e->error, "DatHeader").empty()) {
      // The size is optional; without it, or when the file is long enough for a header, the
      // general sentence below is used. A size of 1 gives "1 byte", while 0 gives "0 bytes".
      if (file_size && *file_size < kHeaderEnd)
        return fmt::format("not a portal archive: the file has {} byte{}, its header needs {}",
                           *file_size, *file_size == 1 ? "" : "s", kHeaderEnd);
      return "cannot read the archive's header: " + plain_reason(e->error);
    }
    if (!failed_field(e->error, "DatFileEntry").empty())
      return "the archive's directory is damaged: a node lists more entries than it can hold";
    return "cannot read the archive's header: " + plain_reason(e->error);
  }
  if (const auto* e = error.get_if<DatError::Io>()) {
    if (is_end_of_data(e->error))
      return "the archive's directory is damaged: a node's block chain runs past the end of "
             "the file";
    return flatten("cannot read the archive: " + e->error.message());
  }
  if (const auto* e = error.get_if<DatError::Corruption>())
    return flatten("the archive's directory is damaged: " + e->text);
  if (const auto* e = error.get_if<DatError::PathError>())
    return flatten(fmt::format("cannot open {}: {}", path_to_utf8(e->path), e->source.message()));
  return error.one_line();
}

std::string debug_message(const DatError& error) { return flatten(error.debug()); }

// The failure carries two texts: a short message with the id and the plain reason, and the error's
// full text, which is not flattened here.
Failure decode_failure(std::uint32_t id, const DecodeError& error) {
  return {kDecodeFailed,
          fmt::format("{}: Region does not decode: {}", hex_id(id), plain_reason(error)),
          error.text()};
}

}  // namespace tarnwick_dat::fe
