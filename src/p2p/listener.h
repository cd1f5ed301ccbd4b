#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

namespace lorvane::p2p {

// A source of incoming connections that is not a listening TCP socket (the relay listener),
// served by the peer server like the main listener. Accept and Close may be called from
// different threads; Close makes a pending and every later Accept fail.
class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection and returns a connected stream socket, owned by the caller.
  virtual Result<int> Accept() = 0;
  virtual void Close() = 0;
  // The listener's address as logs show it.
  virtual std::string Addr() const = 0;
};

// Text form of a listening socket's local address, "[::]:50051" or "0.0.0.0:50051".
std::string ListenerAddress(int listen_fd);

// Holds each new connection until its ClientHello has arrived, then hands the connection over,
// with the bytes already read, if the client offers TLS 1.3; a client that offers only older
// versions gets a protocol_version alert and is closed, anything else is closed at once. This is
// how the peer port refuses TLS 1.2: the TLS library under gRPC has no minimum-version setting,
// and it picks the highest version both sides offer, so a hello that lists TLS 1.3 ends in TLS
// 1.3. One thread serves all pending connections; each may take at most `hello_timeout`.
class Tls13Gate {
 public:
  // Receives a connection that passed, with the bytes read from it so far; owns `fd` after.
  using Handoff = std::function<void(int listener_fd, int fd, std::string received)>;

  explicit Tls13Gate(Handoff handoff,
                     std::chrono::milliseconds hello_timeout = std::chrono::seconds(10),
                     size_t max_pending = 256);
  ~Tls13Gate();
  Tls13Gate(const Tls13Gate&) = delete;
  Tls13Gate& operator=(const Tls13Gate&) = delete;

  // Takes ownership of the connected socket `fd`. After Stop the socket is closed at once.
  void Submit(int listener_fd, int fd);
  // Closes every connection still waiting and joins the thread. Safe to call twice.
  void Stop();

 private:
  struct Pending {
    int listener_fd;
    int fd;
    std::string received;
    std::chrono::steady_clock::time_point deadline;
  };
  void run();
  // True when the connection is settled (handed over or closed).
  bool readFrom(Pending& p);

  const Handoff handoff_;
  const std::chrono::milliseconds hello_timeout_;
  const size_t max_pending_;
  const int wake_fd_;
  std::mutex mu_;
  std::vector<Pending> incoming_;  // guarded by mu_
  bool stopped_ = false;           // guarded by mu_
  std::thread thread_;
};

// Accepts connections on a listening TCP socket (not owned) and submits them to a gate, until
// Stop or until accepting fails for good. Temporary failures (no descriptors left) are retried
// after a short pause.
class AcceptLoop {
 public:
  AcceptLoop(int listen_fd, Tls13Gate& gate);
  ~AcceptLoop();
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  // Blocks until the loop has ended; returns why it ended (success after Stop).
  Status Wait();
  void Stop();

 private:
  Status run();

  const int listen_fd_;
  Tls13Gate& gate_;
  const int stop_fd_;
  std::mutex mu_;
  bool done_ = false;  // guarded by mu_
  Status result_;      // guarded by mu_
  std::condition_variable_any done_cv_;
  std::thread thread_;
};

}  // namespace lorvane::p2p
