// verify: the whole archive checked, one line per problem; status 1 when there is one. -q prints
// the problems alone. --sums FILE also checks every file's content against a list `sum` wrote.
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <tarnwick_dat/fe/json.hpp>
#include <tarnwick_dat/fe/sums.hpp>
#include <tarnwick_dat/fe/verify.hpp>

#include "tool.hpp"

namespace tarnwick_dat::cli {

namespace {

// The list named with --sums, read and parsed; a list that cannot be read or parsed is a usage
// error that names it.
std::expected<std::map<std::uint32_t, Sha256>, Failure> read_sums(const std::string& path) {
  // UTF-8 text on the command line; a wide path at the system on Windows.
  const std::filesystem::path file = path_from_utf8(path);
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error))
    return fail(kUsage, fmt::format("--sums: {} is not a readable file", path));
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  if (in.peek() != std::ifstream::traits_type::eof()) text << in.rdbuf();
  if (!in || in.bad()) return fail(kUsage, fmt::format("--sums: cannot read {}", path));
  auto sums = parse_sums(text.str());
  if (!sums) return fail(kUsage, fmt::format("--sums: {}: {}", path, sums.error()));
  return std::move(*sums);
}

}  // namespace

Outcome run_verify(Context& context) {
  const Options& options = context.options;
  std::optional<std::map<std::uint32_t, Sha256>> listed;
  if (!options.sums.empty()) {
    auto sums = read_sums(options.sums.front());
    if (!sums) return std::unexpected(sums.error());
    listed = std::move(*sums);
  }
  // The checker reads the directory itself, so that it reports damage the reader stops at.
  ArchiveRequest how;
  how.load_directory = false;
  auto archive = open_archive(options, how);
  if (!archive) return std::unexpected(archive.error());
  const Report report = verify_archive(archive->database);
  if (archive->changed()) return fail(kArchiveChanged, std::string(kArchiveChangedMessage));

  // The sums need the directory loaded; one the reader refuses leaves them unchecked, and the
  // checker has said why.
  std::optional<SumCheck> sums;
  if (listed) {
    if (auto loaded = open_archive(options); loaded) {
      sums = check_sums(loaded->database, *listed);
      if (loaded->changed()) return fail(kArchiveChanged, std::string(kArchiveChangedMessage));
    }
  }
  const bool ok = report.ok() && (!listed || (sums && sums->problems.empty()));

  if (options.json) {
    Json document = to_json(report);
    if (listed) {
      Json problems = Json::array();
      if (sums)
        for (const SumProblem& problem : sums->problems)
          problems.push_back({{"kind", to_string(problem.kind)},
                              {"id", problem.id},
                              {"message", problem.message}});
      document["ok"] = ok;
      document["sums"] = {{"list", options.sums.front()},
                          {"checked", sums ? Json(sums->checked) : Json(nullptr)},
                          {"problems", std::move(problems)}};
    }
    if (auto printed = write_json(document); !printed) return printed;
    return ok ? kOk : kCheckFailed;
  }
  std::string text = format_text(report, kProblemsPerKind, options.quiet);
  if (listed) {
    if (sums) {
      for (const SumProblem& problem : sums->problems)
        text += fmt::format("{}: {}: {}\n", hex_id(problem.id), to_string(problem.kind),
                            problem.message);
      if (!options.quiet)
        text += fmt::format("sums: {} file{} checked against {}, {} problem{}\n", sums->checked,
                            sums->checked == 1 ? "" : "s", options.sums.front(),
                            sums->problems.size(), sums->problems.size() == 1 ? "" : "s");
    } else {
      text += fmt::format("sums: not checked: the directory cannot be read\n");
    }
  }
  if (auto printed = write_stdout(text); !printed) return printed;
  return ok ? kOk : kCheckFailed;
}

}  // namespace tarnwick_dat::cli
