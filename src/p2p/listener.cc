/*
 * Accepts TCP connections and passes on those whose client offers TLS 1.3. The AcceptLoop thread
 * takes sockets from the listening socket and gives them to Tls13Gate::Submit, which queues them
 * under a mutex and wakes the gate's own thread. That thread polls the waiting sockets, gathers
 * their first bytes and either calls the handoff or closes them. Both threads sleep in poll and
 * are roused through an eventfd, which is also how Stop reaches them. The loop keeps a reference
 * to the gate, so the gate must outlive it.
 */
#include "p2p/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "logger/logger.h"
#include "p2p/client_hello.h"

namespace lorvane::p2p {
namespace {

using Clock = std::chrono::steady_clock;

// An eventfd adds up what is written, so several wakes before a drain merge into one. The result
// can be ignored: a write refused because the counter is full still leaves it readable.
void wake(int event_fd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(event_fd, &one, sizeof(one));
}

// One read sets the counter back to zero; without it the next poll would return at once, again and
// again.
void drain(int event_fd) {
  uint64_t value = 0;
  [[maybe_unused]] ssize_t n = ::read(event_fd, &value, sizeof(value));
}

// Needs a descriptor that is still open, so callers log before they close.
std::string peerName(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "unknown";
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return "local";
}

}  // namespace

// Asks the socket itself, so a listener bound to port 0 shows the port the system picked.
std::string ListenerAddress(int listen_fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "?";
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return "?";
}

// --- Tls13Gate ---

Tls13Gate::Tls13Gate(Handoff handoff, std::chrono::milliseconds hello_timeout, size_t max_pending)
    : handoff_(std::move(handoff)),
      hello_timeout_(hello_timeout),
      max_pending_(max_pending),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Started last, when the members that run uses are all set up.
  thread_ = std::thread([this] { run(); });
}

Tls13Gate::~Tls13Gate() {
  // The thread must be joined before its wake descriptor is closed, since it polls that
  // descriptor.
  Stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Tls13Gate::Submit(int listener_fd, int fd) {
  // Non-blocking from here on: the gate reads what has arrived, and gRPC expects it too.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  {
    std::lock_guard lock(mu_);
    if (!stopped_ && incoming_.size() < max_pending_) {
      // The deadline counts from submission and is not moved by later bytes, so sending slowly
      // gains no time. Setting fd to -1 marks the socket as taken; one that was not is closed
      // below, outside the lock.
      incoming_.push_back({listener_fd, fd, {}, Clock::now() + hello_timeout_});
      fd = -1;
    }
  }
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  wake(wake_fd_);
}

void Tls13Gate::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  wake(wake_fd_);
  // Joined without the lock, because run takes mu_ on its way out. Stop must not be called from
  // the handoff, which runs on this very thread.
  if (thread_.joinable()) thread_.join();
}

bool Tls13Gate::readFrom(Pending& p) {
  char buf[16 * 1024];
  while (true) {
    ssize_t n = ::recv(p.fd, buf, sizeof(buf), 0);
    if (n > 0) {
      p.received.append(buf, static_cast<size_t>(n));
      // Keeps a fast sender from holding the thread or filling memory. The limit is 65536 + 1024 =
      // 66560 bytes, the extra leaving room for record headers, and can be passed by at most one
      // buffer.
      if (p.received.size() > kMaxClientHelloSize + 1024) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    ::close(p.fd);  // end of stream or a failed read before a whole hello
    return true;
  }
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(p.received.data()), p.received.size());
  switch (InspectClientHello(bytes)) {
    case HelloVerdict::kNeedMore:
      // Below the limit the socket goes back to waiting; above it an unfinished hello counts as
      // malformed.
      if (p.received.size() <= kMaxClientHelloSize + 1024) return false;
      [[fallthrough]];
    case HelloVerdict::kMalformed:
      logger::Debug("P2P", "Closed connection from %s: not a TLS client hello", peerName(p.fd));
      ::close(p.fd);
      return true;
    case HelloVerdict::kNoTls13: {
      logger::Debug("P2P", "Refused TLS connection from %s: client does not offer TLS 1.3",
                    peerName(p.fd));
      auto alert = ProtocolVersionAlert();
      // MSG_NOSIGNAL makes a client that has already gone an ignored error instead of a SIGPIPE,
      // which would by default end the process.
      [[maybe_unused]] ssize_t sent = ::send(p.fd, alert.data(), alert.size(), MSG_NOSIGNAL);
      ::shutdown(p.fd, SHUT_WR);
      ::close(p.fd);
      return true;
    }
    case HelloVerdict::kOffersTls13:
      // The bytes read are gone from the socket, so they must travel with it for the TLS handshake
      // to start from the beginning. The handoff runs on the gate's thread, and the other
      // connections wait while it does.
      handoff_(p.listener_fd, p.fd, std::move(p.received));
      return true;
  }
  return true;
}

void Tls13Gate::run() {
  std::vector<Pending> pending;
  std::vector<pollfd> fds;
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) break;
      for (auto& p : incoming_) pending.push_back(std::move(p));
      incoming_.clear();
    }
    // Slot 0 is the wake descriptor, so pending[i] is found at fds[i + 1].
    fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
    auto next_deadline = Clock::time_point::max();
    for (const auto& p : pending) {
      fds.push_back(pollfd{p.fd, POLLIN, 0});
      next_deadline = std::min(next_deadline, p.deadline);
    }
    int timeout_ms = -1;
    if (!pending.empty()) {
      // Rounded up: with 0.4 ms left, rounding down would give 0 and make the loop spin until the
      // deadline.
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_deadline - Clock::now());
      // A deadline 5 ms past gives -5, raised to 0, since a negative timeout makes poll wait
      // without end.
      timeout_ms = static_cast<int>(std::max<int64_t>(0, wait.count()));
    }
    int rc = ::poll(fds.data(), fds.size(), timeout_ms);
    if (rc < 0 && errno != EINTR) {
      logger::Error("P2P", "Connection gate poll failed: %s", std::strerror(errno));
      break;
    }
    if (fds[0].revents != 0) drain(wake_fd_);

    const auto now = Clock::now();
    std::vector<Pending> still;
    still.reserve(pending.size());
    for (size_t i = 0; i < pending.size(); ++i) {
      Pending& p = pending[i];
      bool settled = false;
      if (rc > 0 && fds[i + 1].revents != 0) settled = readFrom(p);
      // Checked after reading, so a hello that arrives just as time runs out is still judged.
      if (!settled && now >= p.deadline) {
        logger::Debug("P2P", "Closed connection from %s: no TLS client hello in time",
                      peerName(p.fd));
        ::close(p.fd);
        settled = true;
      }
      if (!settled) still.push_back(std::move(p));
    }
    pending = std::move(still);
  }
  for (auto& p : pending) ::close(p.fd);
  // Sockets submitted since the last collection are still in incoming_ and are closed here.
  std::lock_guard lock(mu_);
  for (auto& p : incoming_) ::close(p.fd);
  incoming_.clear();
}

// --- AcceptLoop ---

AcceptLoop::AcceptLoop(int listen_fd, Tls13Gate& gate)
    : listen_fd_(listen_fd), gate_(gate), stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  thread_ = std::thread([this] {
    Status result = run();
    // Result and flag change together under the lock, so Wait neither misses the end nor sees a
    // half-set result.
    std::lock_guard lock(mu_);
    result_ = std::move(result);
    done_ = true;
    done_cv_.notify_all();
  });
}

AcceptLoop::~AcceptLoop() {
  Stop();
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void AcceptLoop::Stop() {
  // The loop never drains this descriptor, so it stays readable and is noticed by whichever poll
  // comes next.
  wake(stop_fd_);
  if (thread_.joinable()) thread_.join();
}

Status AcceptLoop::Wait() {
  std::unique_lock lock(mu_);
  // The condition also covers a loop that ended before Wait was called.
  done_cv_.wait(lock, [this] { return done_; });
  return result_;
}

Status AcceptLoop::run() {
  while (true) {
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("poll", "listener");
    }
    // Looked at before the listener, so a steady stream of new connections cannot delay Stop.
    if (fds[0].revents != 0) return OkStatus();
    if (fds[1].revents & POLLNVAL) {
      return Error(ErrorCode::kIo, "accept: use of closed network connection");
    }
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      gate_.Submit(listen_fd_, fd);
      continue;
    }
    const int err = errno;
    // These concern a single connection or a passing state, not the listening socket, so the loop
    // goes on.
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED ||
        err == EPROTO || err == EPERM) {
      continue;
    }
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      logger::Warn("P2P", "Accept failed, retrying: %s", std::strerror(err));
      // The waiting connection keeps the listener readable, so retrying at once would spin. The
      // pause of up to 100 ms is a poll on the stop descriptor, which lets Stop cut it short.
      pollfd stop = {stop_fd_, POLLIN, 0};
      if (::poll(&stop, 1, 100) > 0) return OkStatus();
      continue;
    }
    return Error(ErrorCode::kIo, fmt::format("accept: {}", std::strerror(err)));
  }
}

}  // namespace lorvane::p2p
