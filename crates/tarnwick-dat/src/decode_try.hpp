// Early return for the record decoders, so that a decoder reads as its layout: one line per
// field. The error is passed up unchanged.
#pragma once

#include <expected>
#include <utility>

// Evaluates `expr` (a DecodeResult<T>); on failure returns its error, else moves the value into
// `target`.
#define TARNWICK_READ(target, expr)                                \
  do {                                                             \
    auto tarnwick_result_ = (expr);                                \
    if (!tarnwick_result_) {                                       \
      return std::unexpected(std::move(tarnwick_result_.error())); \
    }                                                              \
    (target) = std::move(*tarnwick_result_);                       \
  } while (false)

// Evaluates `expr` (a DecodeResult<void>); on failure returns its error.
#define TARNWICK_CHECK(expr)                                       \
  do {                                                             \
    auto tarnwick_result_ = (expr);                                \
    if (!tarnwick_result_) {                                       \
      return std::unexpected(std::move(tarnwick_result_.error())); \
    }                                                              \
  } while (false)
