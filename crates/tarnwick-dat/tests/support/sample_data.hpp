// Generated sample contents for compression tests and benchmarks: English-like text and
// record-like binary data, deterministic for a given seed.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <tarnwick_dat/bytes.hpp>
#include <vector>

namespace tarnwick_dat::test {

// Words drawn from a skewed vocabulary with spaces, punctuation and line breaks.
inline Bytes text_like(std::size_t size, std::uint32_t seed = 1) {
  std::mt19937 rng(seed);
  static constexpr const char* kSyllables[] = {"the", "an",   "or",  "in", "ing", "er", "al", "on",
                                               "re",  "st",   "en",  "at", "ed",  "ar", "ro", "ly",
                                               "ter", "tion", "ver", "ma", "de",  "co", "li", "so",
                                               "un",  "pe",   "wa",  "ha", "mo",  "ti"};
  // A fixed vocabulary, used with a Zipf-like skew so that common words repeat nearby.
  std::vector<std::string> words;
  for (int i = 0; i < 2000; ++i) {
    std::string word;
    const int parts = 1 + static_cast<int>(rng() % 3);
    for (int p = 0; p < parts; ++p) word += kSyllables[rng() % std::size(kSyllables)];
    words.push_back(word);
  }
  std::vector<double> weights(words.size());
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = 1.0 / static_cast<double>(i + 1);
  std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());

  Bytes out;
  out.reserve(size + 32);
  bool capital = true;
  while (out.size() < size) {
    std::string word = words[pick(rng)];
    if (capital) word[0] = static_cast<char>(word[0] - 'a' + 'A');
    capital = false;
    out.insert(out.end(), word.begin(), word.end());
    const unsigned r = rng() % 100;
    if (r < 6) {
      out.push_back('.');
      capital = true;
    } else if (r < 10) {
      out.push_back(',');
    }
    out.push_back(r == 0 ? '\n' : ' ');
  }
  out.resize(size);
  return out;
}

// Records of little-endian words and floats, as archive files hold: ids that count up, flags
// from a small set, coordinates that drift, and some random noise.
inline Bytes binary_like(std::size_t size, std::uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> drift(0.0f, 0.5f);
  Bytes out;
  out.reserve(size + 64);
  std::uint32_t id = 0x13000000;
  float x = 0, y = 0, z = 0;
  auto put = [&](const void* data, std::size_t n) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + n);
  };
  while (out.size() < size) {
    ++id;
    const std::uint32_t flags = std::array<std::uint32_t, 4>{0, 1, 0x10, 0x8001}[rng() % 4];
    x += drift(rng);
    y += drift(rng);
    z = static_cast<float>(rng() % 8) * 0.25f;
    const std::uint32_t noise = static_cast<std::uint32_t>(rng());
    put(&id, 4);
    put(&flags, 4);
    put(&x, 4);
    put(&y, 4);
    put(&z, 4);
    put(&noise, rng() % 2 ? 4 : 2);
  }
  out.resize(size);
  return out;
}

}  // namespace tarnwick_dat::test
