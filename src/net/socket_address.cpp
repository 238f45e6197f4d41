/*
 * Turns binary socket addresses into numeric text with inet_ntop, without any name lookup.
 */
#include "net/socket_address.hpp"

#include <arpa/inet.h>

namespace quorvi::net::socket_address {

std::string ipv4_text(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

std::string address_text(const sockaddr_storage& address) {
  // Zero-filled, so an unknown family, which writes nothing, gives an empty string.
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, text, sizeof text);
  }
  return text;
}

std::string peer_text(int fd) {
  // sockaddr_storage has room for either family; getpeername fills in ss_family, which
  // address_text then uses to choose the cast.
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  return address_text(address);
}

}  // namespace quorvi::net::socket_address
