/*
 * Opens a listening TCP socket for a port given as text and owns its descriptor. Listen resolves
 * the port to wildcard addresses and returns a listener for the first one that passes socket, bind
 * and listen; otherwise the caller gets the error of the last failed step. Moves leave -1 in the
 * source and Close skips -1, so a descriptor is not closed twice.
 */
#include "util/tcp_listener.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace lorvane::util {
namespace {

Error SysError(std::string_view port, std::string_view op, int err) {
  return Error(err == EADDRINUSE ? ErrorCode::kAlreadyExists : ErrorCode::kIo,
               fmt::format("listen tcp :{}: {}: {}", port, op, std::strerror(err)));
}

}  // namespace

Result<TcpListener> TcpListener::Listen(std::string_view port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string service(port);
  int rc = ::getaddrinfo(nullptr, service.c_str(), &hints, &res);
  if (rc != 0) {
    return Error::Invalid(fmt::format("listen tcp :{}: {}", port, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);

  // Prefer the IPv6 wildcard with IPv4 mapped in, so one socket serves both families.
  const addrinfo* chosen = nullptr;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET6) chosen = ai;
  }
  Error last = Error::Invalid(fmt::format("listen tcp :{}: no usable address", port));
  // The first pass starts at the last IPv6 entry and runs to the end of the list; the second tries
  // the whole list from its head. Without an IPv6 entry, chosen is null and the first pass does
  // nothing.
  for (const addrinfo* ai : {chosen, static_cast<const addrinfo*>(res)}) {
    for (; ai != nullptr; ai = ai->ai_next) {
      int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        last = SysError(port, "socket", errno);
        continue;
      }
      int on = 1, off = 0;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
      if (ai->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
      if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        // Read errno before close, which may overwrite it.
        last = SysError(port, "bind", errno);
        ::close(fd);
        // A taken port ends the search, so the caller sees kAlreadyExists and not the error of a
        // later address.
        if (last.Is(ErrorCode::kAlreadyExists)) return last;
        continue;
      }
      if (::listen(fd, SOMAXCONN) != 0) {
        last = SysError(port, "listen", errno);
        ::close(fd);
        continue;
      }
      return TcpListener(fd);
    }
  }
  return last;
}

TcpListener::TcpListener(TcpListener&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

TcpListener::~TcpListener() { Close(); }

// Asks the kernel, so a listener opened on port 0 reports the port it was really given. Returns 0
// if the query fails, as it does after Close.
int TcpListener::port() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

void TcpListener::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace lorvane::util
