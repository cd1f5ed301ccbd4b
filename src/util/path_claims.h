#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

namespace lorvane::util {

// Paths that one writer at a time may write: a download, a push a peer sends, a rename a peer
// asks for. Each writer owns its temporary file from creation to the rename onto the path, and
// the index row written after the rename describes what that rename put there. Shared by the
// node's peer server and its engines; thread-safe.
class PathClaims {
 public:
  // The right to write one path, given back when it goes.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), path_(std::move(other.path_)) {}
    Claim& operator=(Claim&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        path_ = std::move(other.path_);
      }
      return *this;
    }
    ~Claim() { release(); }
    bool held() const { return owner_ != nullptr; }

   private:
    friend class PathClaims;
    Claim(PathClaims* owner, std::string path) : owner_(owner), path_(std::move(path)) {}
    void release() {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->release(path_);
    }
    PathClaims* owner_ = nullptr;
    std::string path_;
  };

  // The path's claim, or one that is not held when another writer holds the path.
  Claim TryClaim(const std::string& path) {
    std::lock_guard lock(mu_);
    if (!claimed_.insert(path).second) return Claim();
    return Claim(this, path);
  }

  // The path's claim, waiting while another writer holds it.
  Claim Wait(const std::string& path) {
    std::unique_lock lock(mu_);
    while (!claimed_.insert(path).second) released_.wait(lock);
    return Claim(this, path);
  }

 private:
  void release(const std::string& path) {
    {
      std::lock_guard lock(mu_);
      claimed_.erase(path);
    }
    released_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable released_;
  std::unordered_set<std::string> claimed_;  // guarded by mu_
};

}  // namespace lorvane::util
