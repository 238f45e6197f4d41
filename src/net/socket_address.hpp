#pragma once
// Socket addresses as text, the way offers and peers are named to the pages.
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace quorvi::net::socket_address {

// "a.b.c.d".
std::string ipv4_text(in_addr address);
// The IPv4 or IPv6 address (no port); empty for any other family.
std::string address_text(const sockaddr_storage& address);
// `address_text` of the connected peer of `fd`; empty when it has none.
std::string peer_text(int fd);

}  // namespace quorvi::net::socket_address
