#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace lorvane::util {

// A listening TCP socket on every interface (IPv6 with IPv4 mapped where the system has IPv6).
// The port is a text, as the user gave it; a service name works too.
class TcpListener {
 public:
  // Errors read like "listen tcp :50051: bind: Address already in use".
  static Result<TcpListener> Listen(std::string_view port);

  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();

  int fd() const { return fd_; }
  int port() const;  // the bound port number
  void Close();

 private:
  explicit TcpListener(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace lorvane::util
