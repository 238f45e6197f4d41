#pragma once
// format_text("复制 {} 到 {} 失败: {}", a, b, c): each "{}" takes the next argument
// (texts as they are, numbers in decimal). g++ 12 has no <format>; message templates
// of this system are written with "{}" placeholders, so this is all they need.
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace quorvi::base {
namespace detail {

template <class T>
void append_text_arg(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, char>) {
    out += value;
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::integral<T>) {
    out += std::to_string(value);
  } else {
    out += std::string_view(value);
  }
}

}  // namespace detail

template <class... Args>
std::string format_text(std::string_view tmpl, const Args&... args) {
  std::string out;
  out.reserve(tmpl.size() + 16 * sizeof...(Args));
  auto next = [&](const auto& value) {
    const auto at = tmpl.find("{}");
    if (at == std::string_view::npos) return;
    out.append(tmpl.substr(0, at));
    detail::append_text_arg(out, value);
    tmpl.remove_prefix(at + 2);
  };
  (next(args), ...);
  out.append(tmpl);
  return out;
}

}  // namespace quorvi::base

// Message texts are built with format_text everywhere.
namespace quorvi {
using base::format_text;
}  // namespace quorvi
