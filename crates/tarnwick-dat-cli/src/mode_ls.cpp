// ls: one line per selected entry, sorted by id; -l adds the content size and the entry words.
#include <fmt/format.h>

#include <optional>
#include <tarnwick_dat/fe/json.hpp>

#include "tool.hpp"

namespace tarnwick_dat::cli {

Outcome run_ls(Context& context) {
  auto selection = parse_selection(context.options);
  if (!selection) return std::unexpected(selection.error());
  auto archive = open_archive(context.options);
  if (!archive) return std::unexpected(archive.error());
  warn_if_not_an_archive(*archive, context.reporter);
  int status = kOk;
  auto entries = select(*archive, *selection, context, status);
  if (!entries) return std::unexpected(entries.error());
  const bool long_listing = context.options.long_listing;

  // The content size of each entry (-l): from the stream's size word, without decompressing.
  std::vector<std::optional<std::uint32_t>> content(entries->size());
  std::uint64_t unreadable = 0;
  if (long_listing) {
    for (std::size_t i = 0; i < entries->size(); ++i) {
      auto size = archive->database.content_size((*entries)[i]);
      if (size) {
        content[i] = *size;
        continue;
      }
      Failure failure = read_failure(*archive, (*entries)[i].id, size.error());
      if (failure.status == kArchiveChanged) return std::unexpected(std::move(failure));
      context.reporter.error(failure);
      ++unreadable;
      if (status == kOk) status = failure.status;
    }
  }

  if (context.options.json) {
    // Written as the entries are rendered, a buffer at a time: a whole document of a large
    // archive, as Json values and then as text, took several times the memory of the plain list.
    constexpr std::size_t kFlushAt = 1 << 16;
    JsonListWriter list({{"schema_version", kSchemaVersion}}, "entries");
    std::string text = list.open();
    for (std::size_t i = 0; i < entries->size(); ++i) {
      Json item = to_json((*entries)[i]);
      if (long_listing) item["content_size"] = content[i] ? Json(*content[i]) : Json(nullptr);
      text += list.item(item);
      if (text.size() >= kFlushAt) {
        if (auto done = write_stdout(text); !done) return done;
        text.clear();
      }
    }
    text += list.close() + "\n";
    if (auto done = write_stdout(text); !done) return done;
    return status;
  }
  std::string text;
  std::uint64_t stored_total = 0;
  std::uint64_t content_total = 0;
  std::uint64_t compressed = 0;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const DatFileEntry& entry = (*entries)[i];
    stored_total += entry.size;
    if (entry.compressed()) ++compressed;
    if (!long_listing) {
      text += fmt::format("{}  {:>10}  {:<10}  {:#010x}\n", hex_id(entry.id), entry.size,
                          entry.compressed() ? "compressed" : "stored", entry.offset);
      continue;
    }
    if (content[i]) content_total += *content[i];
    text += fmt::format("{}  {:>10}  {:>10}  {:<10}  {:>10}  {:>5}  {:#010x}\n", hex_id(entry.id),
                        entry.size, content[i] ? fmt::format("{}", *content[i]) : "?",
                        entry.compressed() ? "compressed" : "stored", entry.timestamp,
                        entry.version, entry.offset);
  }
  if (long_listing)
    text +=
        fmt::format("total: {} file{}, {} compressed, {} bytes stored, {} bytes of content{}\n",
                    entries->size(), entries->size() == 1 ? "" : "s", compressed, stored_total,
                    content_total, unreadable ? fmt::format(" ({} unreadable)", unreadable) : "");
  if (auto done = write_stdout(text); !done) return done;
  return status;
}

}  // namespace tarnwick_dat::cli
