#include <fmt/format.h>

#include <algorithm>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/fe/messages.hpp>
#include <tarnwick_dat/fe/select.hpp>

namespace tarnwick_dat::fe {

namespace {

std::string io_text(const IoError& error) {
  if (error.os_code()) return fmt::format("{} (os error {})", error.message(), *error.os_code());
  return error.message();
}

// Messages may carry text from the archive's own data; keep them on one line.
std::string flatten(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return text;
}

bool is_end_of_data(const IoError& error) {
  return !error.os_code() && error.kind() == IoErrorKind::UnexpectedEof;
}

// "file_size" out of "While parsing field 'file_size' in DatHeader"; empty when the error names
// no such record.
std::string failed_field(const DecodeError& error, std::string_view record) {
  for (const auto& entry : error.context()) {
    const std::string& m = entry.message;
    const auto open = m.find('\'');
    const auto close = m.find('\'', open + 1);
    if (open == std::string::npos || close == std::string::npos) continue;
    if (m.ends_with(std::string(" in ") + std::string(record)))
      return m.substr(open + 1, close - open - 1);
  }
  return {};
}

}  // namespace

std::string one_line(const DecodeError& error) {
  std::string text = io_text(error.io());
  if (error.has_context()) {
    text += " (";
    bool first = true;
    for (const auto& entry : error.context()) {
      if (!first) text += "; ";
      text += entry.message;
      if (entry.error) text += ": " + io_text(*entry.error);
      first = false;
    }
    text += ")";
  }
  return flatten(std::move(text));
}

std::string reason(const DatError& error) {
  if (const auto* e = error.get_if<DatError::Io>())
    return flatten("read failed: " + io_text(e->error));
  if (const auto* e = error.get_if<DatError::BinRead>()) return one_line(e->error);
  if (const auto* e = error.get_if<DatError::NotFound>())
    return fmt::format("no file {} in the archive", hex_id(e->id));
  if (const auto* e = error.get_if<DatError::PathError>()) return flatten(io_text(e->source));
  return flatten(error.debug());
}

std::string one_line(const DatError& error) {
  if (const auto* e = error.get_if<DatError::PathError>())
    return flatten(fmt::format("cannot open {}: {}", e->path.string(), io_text(e->source)));
  return reason(error);
}

std::string plain_message(const DatError& error) {
  if (const auto* e = error.get_if<DatError::Io>()) {
    if (is_end_of_data(e->error))
      return "damaged: its block chain runs past the end of the archive";
    return flatten("read error: " + e->error.message());
  }
  if (const auto* e = error.get_if<DatError::NotFound>())
    return fmt::format("no file {} in the archive", hex_id(e->id));
  if (const auto* e = error.get_if<DatError::Corruption>()) return flatten("damaged: " + e->text);
  if (const auto* e = error.get_if<DatError::BinRead>())
    return flatten("damaged: " + one_line(e->error));
  if (const auto* e = error.get_if<DatError::PathError>())
    return flatten(fmt::format("cannot open {}: {}", e->path.string(), e->source.message()));
  return flatten(error.debug());
}

std::string plain_open_message(const DatError& error, std::optional<std::uint64_t> file_size) {
  constexpr std::uint64_t kHeaderEnd = kHeaderOffset + kHeaderSize;
  if (const auto* e = error.get_if<DatError::BinRead>()) {
    if (!failed_field(e->error, "DatHeader").empty()) {
      if (file_size && *file_size < kHeaderEnd)
        return fmt::format("not a portal archive: the file has {} byte{}, its header needs {}",
                           *file_size, *file_size == 1 ? "" : "s", kHeaderEnd);
      return flatten("cannot read the archive's header: " + one_line(e->error));
    }
    if (const std::string field = failed_field(e->error, "DatFileEntry"); !field.empty())
      return "the archive's directory is damaged: a node lists more entries than it can hold";
    return flatten("cannot read the archive's header: " + one_line(e->error));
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
    return flatten(fmt::format("cannot open {}: {}", e->path.string(), e->source.message()));
  return flatten(error.debug());
}

std::string debug_message(const DatError& error) { return flatten(error.debug()); }

Failure decode_failure(std::uint32_t id, const DecodeError& error) {
  return {kDecodeFailed, fmt::format("{}: Region does not decode: {}", hex_id(id), one_line(error)),
          error.text()};
}

}  // namespace tarnwick_dat::fe
