#pragma once
// A text-keyed map that keeps the order in which keys first appeared. Assigning a key
// that is already there replaces its value in place, so a key sent twice by the core
// keeps its last value at its first position. Lookups switch from a scan to a hash
// index once the map grows, so large maps stay linear to build.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvi::plugin::models {

template <class V>
class OrderedMap {
 public:
  using value_type = std::pair<std::string, V>;
  using const_iterator = typename std::vector<value_type>::const_iterator;
  using iterator = typename std::vector<value_type>::iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> entries) {
    for (const auto& e : entries) insert_or_assign(e.first, e.second);
  }

  V& insert_or_assign(std::string key, V value) {
    if (auto i = index_of(key); i != npos) {
      entries_[i].second = std::move(value);
      return entries_[i].second;
    }
    if (!index_.empty() || entries_.size() + 1 >= kIndexFrom) {
      if (index_.empty()) {
        for (std::size_t k = 0; k < entries_.size(); ++k) index_.emplace(entries_[k].first, k);
      }
      index_.emplace(key, entries_.size());
    }
    entries_.emplace_back(std::move(key), std::move(value));
    return entries_.back().second;
  }

  const V* find(std::string_view key) const {
    auto i = index_of(key);
    return i == npos ? nullptr : &entries_[i].second;
  }
  V* find(std::string_view key) {
    auto i = index_of(key);
    return i == npos ? nullptr : &entries_[i].second;
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(std::size_t n) { entries_.reserve(n); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const value_type& operator[](std::size_t i) const { return entries_[i]; }

  bool operator==(const OrderedMap& other) const { return entries_ == other.entries_; }

 private:
  static constexpr std::size_t kIndexFrom = 16;
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::size_t index_of(std::string_view key) const {
    if (!index_.empty()) {
      auto it = index_.find(key);
      return it == index_.end() ? npos : it->second;
    }
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].first == key) return i;
    }
    return npos;
  }

  std::vector<value_type> entries_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
};

}  // namespace quorvi::plugin::models
