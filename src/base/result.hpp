#pragma once
// Errors are values: every operation that can fail answers a Result whose error is
// the exact text the caller (and in the end the user) sees.
#include <expected>
#include <string>

namespace quorvi::base {

template <class T>
using Result = std::expected<T, std::string>;
using VoidResult = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace quorvi::base

// Results are the vocabulary of every module.
namespace quorvi {
using base::Result;
using base::VoidResult;
using base::fail;
}  // namespace quorvi
