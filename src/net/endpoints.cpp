/*
 * Finds an entry by exact name in a linear scan and lets the HTTP client replace its address.
 */
#include "net/endpoints.hpp"

#include "net/http_client.hpp"

namespace quorvi::net::endpoints {

std::span<const Entry> all() { return kEntries; }

std::string address(std::string_view name) {
  for (const auto& entry : kEntries) {
    if (entry.name == name) return http_client::endpoint(entry.name, entry.default_address);
  }
  return {};
}

}  // namespace quorvi::net::endpoints
