/*
 * Provides loopback socket helpers: one has the kernel pick a TCP port and the other sends a
 * single datagram, both through the same address builder.
 */
#include "loopback.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lorvane::discovery::testing {
namespace {

sockaddr_in Loopback(unsigned short port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

}  // namespace

unsigned short FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = Loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // Binding to port 0 made the kernel choose, and getsockname wrote its choice into addr in
  // network byte order.
  return ntohs(addr.sin_port);
}

void SendUdp(unsigned short port, std::string_view datagram) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr = Loopback(port);
  ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&addr),
           sizeof(addr));
  ::close(fd);
}

}  // namespace lorvane::discovery::testing
