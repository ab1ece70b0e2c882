/*
 * Computes SHA-256 digests, writes and reads lists in the form of sha256sum, and checks an archive
 * against such a list. The digest comes from bcrypt on Windows and from nettle elsewhere, behind
 * the same function. A line made by sum_line can be read back by parse_sums, which keys the
 * digests by file id. check_sums takes that map, hashes the listed entries it can read and reports
 * the differences in id order.
 */
#include <fmt/format.h>

#ifdef _WIN32
// Windows' own SHA-256 (bcrypt.dll is part of every Windows, so the .exe stays one file).
#include <windows.h>
// windows.h first: bcrypt.h uses its types.
#include <bcrypt.h>
#else
#include <nettle/sha2.h>
#endif

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <tarnwick_dat/fe/archive.hpp>
#include <tarnwick_dat/fe/messages.hpp>
#include <tarnwick_dat/fe/select.hpp>
#include <tarnwick_dat/fe/sums.hpp>

namespace tarnwick_dat::fe {

namespace {

// Gives 0 to 15, or -1 for any other character; parse_sums relies on the sign to refuse a line.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

#ifdef _WIN32

namespace {

// A failure of the system's hash is not the archive's fault and has no status of its own: it
// becomes the tool's plain message for an exception.
void require(NTSTATUS status, const char* call) {
  if (!BCRYPT_SUCCESS(status))
    throw std::runtime_error(fmt::format("the system's SHA-256 failed: {} returned 0x{:08x}", call,
                                         static_cast<std::uint32_t>(status)));
}

// The provider is opened once and shared: a hash object made from it serves one thread.
BCRYPT_ALG_HANDLE sha256_provider() {
  // A function-local static is initialised once even when several threads arrive together. If
  // opening throws, it stays uninitialised and the next call tries again.
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    require(BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0),
            "BCryptOpenAlgorithmProvider");
    return opened;
  }();
  return provider;
}

}  // namespace

Sha256 sha256(ByteView bytes) {
  BCRYPT_HASH_HANDLE hash = nullptr;
  // No object buffer given: the system allocates the hash object itself.
  require(BCryptCreateHash(sha256_provider(), &hash, nullptr, 0, nullptr, 0, 0),
          "BCryptCreateHash");
  // Frees the hash object on each way out, including a throw from the calls below. It is declared
  // after the creation has been checked, so it holds a handle that was really made.
  struct Destroy {
    BCRYPT_HASH_HANDLE hash;
    ~Destroy() { BCryptDestroyHash(hash); }
  } destroy{hash};
  // BCryptHashData takes at most 4 GiB - 1 bytes a call.
  constexpr std::size_t kMostPerCall = std::numeric_limits<ULONG>::max();
  // Input of 5 GiB takes two calls, the first with 4294967295 bytes and the second with the
  // remaining 1073741825. Empty input makes no call, and finishing then yields the digest of zero
  // bytes.
  for (std::size_t done = 0; done < bytes.size();) {
    const std::size_t part = std::min(bytes.size() - done, kMostPerCall);
    require(
        BCryptHashData(hash, const_cast<PUCHAR>(bytes.data() + done), static_cast<ULONG>(part), 0),
        "BCryptHashData");
    done += part;
  }
  Sha256 digest{};
  require(BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0),
          "BCryptFinishHash");
  return digest;
}

#else

// The nettle calls return no status, so there is nothing to check here, unlike in the bcrypt
// variant.
Sha256 sha256(ByteView bytes) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, bytes.size(), bytes.data());
  Sha256 digest{};
  sha256_digest(&context, digest.size(), digest.data());
  return digest;
}

#endif

std::string to_hex(const Sha256& digest) {
  std::string text;
  text.reserve(2 * digest.size());
  for (const std::uint8_t b : digest) text += fmt::format("{:02x}", b);
  return text;
}

// The digest fills columns 0 to 63 and two blanks follow, so the name starts at 66, where
// parse_sums looks for it.
std::string sum_line(std::uint32_t id, const Sha256& digest) {
  return fmt::format("{}  {}\n", to_hex(digest), file_name(id));
}

// Stops at the first line it refuses and names it by number. Empty text gives an empty map, not an
// error.
std::expected<std::map<std::uint32_t, Sha256>, std::string> parse_sums(std::string_view text) {
  std::map<std::uint32_t, Sha256> sums;
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Counted before blank lines are skipped, so the number in a message is the line's place in
    // the text.
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    auto refuse = [&](std::string_view why) {
      return std::unexpected(fmt::format("line {}: {}", number, why));
    };
    Sha256 digest{};
    // 64 digits, two separator characters and at least one character of name make 67. This check
    // also keeps the indexing below within the line.
    bool hex = line.size() > 66;
    for (std::size_t i = 0; hex && i < digest.size(); ++i) {
      const int high = hex_digit(line[2 * i]);
      const int low = hex_digit(line[2 * i + 1]);
      hex = high >= 0 && low >= 0;
      digest[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    // The second separator may be a blank or the asterisk with which sha256sum marks binary mode.
    if (!hex || line[64] != ' ' || (line[65] != ' ' && line[65] != '*'))
      return refuse("not a line of sha256sum's form ('<64 hex digits>  <id>.bin')");
    std::string_view name = line.substr(66);
    // Directories in front of the name are dropped: "out/06000001.bin" gives the id 0x06000001.
    if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos)
      name.remove_prefix(slash + 1);
    const auto id = parse_id(name);
    if (!id) return refuse(fmt::format("'{}' is not a file's name as extract writes it", name));
    // emplace does not replace an existing entry, so a repeated id is noticed here. It is refused
    // even if both digests are equal.
    if (!sums.emplace(*id, digest).second)
      return refuse(fmt::format("{} is listed a second time", hex_id(*id)));
  }
  return sums;
}

std::string_view to_string(SumProblem::Kind kind) noexcept {
  switch (kind) {
    case SumProblem::Kind::Mismatch:
      return "sum_mismatch";
    case SumProblem::Kind::Missing:
      return "sum_missing";
    case SumProblem::Kind::Extra:
      return "sum_extra";
    case SumProblem::Kind::Unreadable:
      return "sum_unreadable";
  }
  return "sum_mismatch";
}

// Goes over the archive first and the list second. An unlisted entry is reported without being
// read, and an unreadable one does not stop the check. The checked count covers entries that were
// read and hashed, mismatches included.
SumCheck check_sums(const DatDatabase& database, const std::map<std::uint32_t, Sha256>& listed) {
  SumCheck result;
  const std::vector<DatFileEntry> entries = select_entries(database, Selection{});
  for (const DatFileEntry& entry : entries) {
    const auto sum = listed.find(entry.id);
    if (sum == listed.end()) {
      result.problems.push_back({SumProblem::Kind::Extra, entry.id, "in the archive, not listed"});
      continue;
    }
    auto content = read_checked(database, entry);
    if (!content) {
      result.problems.push_back(
          {SumProblem::Kind::Unreadable, entry.id, plain_message(content.error())});
      continue;
    }
    ++result.checked;
    const Sha256 digest = sha256(*content);
    if (digest != sum->second)
      result.problems.push_back({SumProblem::Kind::Mismatch, entry.id,
                                 fmt::format("the content's SHA-256 is {}, the list says {}",
                                             to_hex(digest), to_hex(sum->second))});
  }
  // The first loop sees only what the archive holds, so listed ids without an entry need this
  // second pass.
  for (const auto& [id, digest] : listed)
    if (!database.entries().contains(id))
      result.problems.push_back({SumProblem::Kind::Missing, id, "listed, not in the archive"});
  // The missing ids were appended after everything else; sorting brings them into place among the
  // other problems.
  std::stable_sort(result.problems.begin(), result.problems.end(),
                   [](const SumProblem& x, const SumProblem& y) { return x.id < y.id; });
  return result;
}

}  // namespace tarnwick_dat::fe
