#pragma once
// The controller endpoint a core is spawned on, checked before anything is started:
// the socket's folder must be ours (see `choose_shared_endpoint`) and its path must
// fit a Unix socket address.
#include <cstddef>

#include "base/result.hpp"
#include "app/state.hpp"

namespace quorvi::core::controller {

// sun_path holds 108 bytes with the terminating zero.
inline constexpr std::size_t kMaxSocketPathBytes = 107;

// The shared endpoint, or "控制器套接字路径超过 107 字节: {path}" /
// "控制器套接字目录不可用: {folder}".
Result<ControllerEndpoint> spawn_endpoint();

}  // namespace quorvi::core::controller
