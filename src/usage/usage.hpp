#pragma once
// Usage records kept in quorvi.db. For now the per-day traffic history that the
// controller's traffic statistics feed.
#include <cstdint>

#include "base/result.hpp"

namespace quorvi::usage {

// Adds the two byte counts to today's `traffic_history` row (local date), inserting
// the row when missing; `updated_at` becomes now (Unix ms). Blocking (database).
VoidResult add_traffic_history(std::uint64_t upload, std::uint64_t download);

}  // namespace quorvi::usage
