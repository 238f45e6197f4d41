/*
 * Turns the shared endpoint choice into a usable controller address, testing the folder first and
 * the path length second, and moves the endpoint out on success.
 */
#include "core/controller.hpp"

#include "base/text_format.hpp"

namespace quorvi::core::controller {

Result<ControllerEndpoint> spawn_endpoint() {
  SharedEndpointChoice choice = choose_shared_endpoint();
  if (!choice.usable) return fail(format_text("控制器套接字目录不可用: {}", choice.folder));
  if (choice.endpoint.socket_path.size() > kMaxSocketPathBytes) {
    return fail(format_text("控制器套接字路径超过 {} 字节: {}", kMaxSocketPathBytes, choice.endpoint.socket_path));
  }
  return std::move(choice.endpoint);
}

}  // namespace quorvi::core::controller
