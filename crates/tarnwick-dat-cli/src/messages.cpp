/*
 * Turns the library's error objects into text for a single line of output. The overloads of
 * one_line serve decode errors and archive errors; reason gives the cause alone, and one_line
 * falls back on it for all but path errors, where it puts the path in front.
 */
#include <fmt/format.h>

#include <algorithm>
#include <tarnwick_dat/cli/messages.hpp>
#include <tarnwick_dat/cli/select.hpp>

namespace tarnwick_dat::cli {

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

}  // namespace

std::string one_line(const DecodeError& error) {
  // The cause comes first and its context follows in brackets, as in "cause (reading a; reading b:
  // other cause)"; without context there are no brackets.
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
  // Kinds not handled above show their debug text, so a new kind still gives a message.
  return flatten(error.debug());
}

std::string one_line(const DatError& error) {
  if (const auto* e = error.get_if<DatError::PathError>())
    return flatten(fmt::format("cannot open {}: {}", e->path.string(), io_text(e->source)));
  return reason(error);
}

}  // namespace tarnwick_dat::cli
