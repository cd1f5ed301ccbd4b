/*
 * Keeps the server's shared state in Redis, so that several instances can work on the same
 * records. Commands go over one mutex-guarded connection that is reopened when it breaks, while a
 * subscription has a second connection read by its own thread. Records are stored as JSON under
 * prefixed keys, and Redis itself expires them. Steps that must not interleave with another
 * instance's are single Redis commands or Lua scripts. Opening the store connects at once, and
 * closing it wakes and joins the subscriber thread.
 */
#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "discovery/server_store.h"
#include "logger/logger.h"

namespace lorvane::discovery {
namespace {

using Json = nlohmann::json;
constexpr std::string_view kPrefix = "lorvane:";
// Bounds only the opening of a connection; it sets no limit on waiting for a reply, which the
// subscriber's long blocking read relies on.
constexpr std::chrono::seconds kConnectTimeout{3};

struct ReplyFree {
  void operator()(redisReply* r) const noexcept { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;
struct ContextFree {
  void operator()(redisContext* c) const noexcept { redisFree(c); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextFree>;

// The defaults stand for whatever parts the URL leaves out.
struct RedisAddress {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string password;
  int db = 0;
};

Result<RedisAddress> ParseUrl(std::string_view url) {
  RedisAddress a;
  std::string_view rest = url;
  if (rest.starts_with("redis://")) rest.remove_prefix(8);
  // The last '@' ends the credentials, so a password may itself contain '@'. Cutting them off
  // before the searches for '/' and ':' lets it contain those as well.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view auth = rest.substr(0, at);
    // A user name before the first colon is dropped; without a colon the whole text is the
    // password.
    if (size_t colon = auth.find(':'); colon != std::string_view::npos)
      auth.remove_prefix(colon + 1);
    a.password = std::string(auth);
    rest.remove_prefix(at + 1);
  }
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    std::string_view db = rest.substr(slash + 1);
    if (!db.empty()) {
      auto [p, ec] = std::from_chars(db.data(), db.data() + db.size(), a.db);
      // Requiring the parse to reach the end rejects trailing text such as "2x", which from_chars
      // alone would accept as 2.
      if (ec != std::errc() || p != db.data() + db.size()) {
        return Error::Invalid(fmt::format("invalid redis URL {}: bad database number", url));
      }
    }
    rest = rest.substr(0, slash);
  }
  // A bracketed IPv6 host without a port ends in ']', and its last colon is then part of the
  // address, not the start of a port.
  if (size_t colon = rest.rfind(':'); colon != std::string_view::npos && rest.back() != ']') {
    std::string_view port = rest.substr(colon + 1);
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), a.port);
    if (ec != std::errc() || p != port.data() + port.size() || a.port <= 0 || a.port > 65535) {
      return Error::Invalid(fmt::format("invalid redis URL {}: bad port", url));
    }
    rest = rest.substr(0, colon);
  }
  if (rest.starts_with('[') && rest.ends_with(']')) rest = rest.substr(1, rest.size() - 2);
  if (!rest.empty()) a.host = std::string(rest);
  return a;
}

// The kind keeps equal ids apart: Key("pin", "x") is "lorvane:pin:x" and Key("value", "x") is
// "lorvane:value:x". Channel names are built the same way, so publisher and subscriber agree.
std::string Key(std::string_view kind, std::string_view id) {
  return fmt::format("{}{}:{}", kPrefix, kind, id);
}

// Extends or removes a presence record only while it belongs to the given session.
constexpr const char* kTouchScript = R"(
local v = redis.call('GET', KEYS[1])
if not v then return 0 end
local r = cjson.decode(v)
if r.instance ~= ARGV[1] or r.session ~= ARGV[2] then return 0 end
if ARGV[3] == 'del' then return redis.call('DEL', KEYS[1]) end
return redis.call('PEXPIRE', KEYS[1], ARGV[3]))";

// Counting and setting the expiry run as one script, so a counter cannot be left behind without an
// expiry. Only the first hit sets it, which keeps later hits from stretching the window.
constexpr const char* kHitScript = R"(
local n = redis.call('INCR', KEYS[1])
if n == 1 then redis.call('PEXPIRE', KEYS[1], ARGV[1]) end
return n)";

// The session number is written as a string because the Lua script compares it with a string
// argument, and a Lua number would lose precision above 2^53. Invalid UTF-8 is replaced, as dump
// would otherwise throw on it.
std::string ToJson(const PresenceRecord& r) {
  return Json{{"id", r.id},
              {"name", r.name},
              {"publicKey", r.public_key},
              {"addresses", r.addresses},
              {"publicAddr", r.public_addr},
              {"paired", r.paired},
              {"instance", r.instance},
              {"session", std::to_string(r.session)}}
      .dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Text that is not a JSON object gives nullopt, which callers see as an absent device; missing
// fields take defaults. The field names must match those ToJson writes, and the script also reads
// "instance" and "session".
std::optional<PresenceRecord> PresenceFromJson(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  PresenceRecord r;
  r.id = j.value("id", "");
  r.name = j.value("name", "");
  r.public_key = j.value("publicKey", "");
  r.addresses = j.value("addresses", std::vector<std::string>{});
  r.public_addr = j.value("publicAddr", "");
  r.paired = j.value("paired", std::vector<std::string>{});
  r.instance = j.value("instance", "");
  r.session = std::stoull(j.value("session", "0"));
  return r;
}

std::string ToJson(const PinRecord& r) {
  return Json{{"deviceId", r.device_id},
              {"name", r.name},
              {"publicKey", r.public_key},
              {"expiresAt", r.expires_at}}
      .dump(-1, ' ', false, Json::error_handler_t::replace);
}

class RedisStore : public Store {
 public:
  explicit RedisStore(RedisAddress address) : address_(std::move(address)) {}
  ~RedisStore() override { Close(); }

  // Opens a separate, ready-to-use connection on each call; Open, command and Subscribe all start
  // from here. Authentication comes before the database choice because a server that requires a
  // password refuses other commands until then.
  Result<ContextPtr> Connect() {
    timeval tv{static_cast<time_t>(kConnectTimeout.count()), 0};
    ContextPtr c(redisConnectWithTimeout(address_.host.c_str(), address_.port, tv));
    auto where = fmt::format("failed to connect to redis at {}:{}", address_.host, address_.port);
    // hiredis returns null only when it cannot allocate a context; other failures come back as a
    // context with `err` set.
    if (c == nullptr) return Error(ErrorCode::kUnavailable, where + ": out of memory");
    if (c->err) return Error(ErrorCode::kUnavailable, fmt::format("{}: {}", where, c->errstr));
    if (!address_.password.empty()) {
      ReplyPtr r(
          static_cast<redisReply*>(redisCommand(c.get(), "AUTH %s", address_.password.c_str())));
      if (!r || r->type == REDIS_REPLY_ERROR) {
        return Error(ErrorCode::kPermissionDenied, where + ": authentication failed");
      }
    }
    // A new connection starts on database 0, so a reconnect has to select again.
    if (address_.db != 0) {
      ReplyPtr r(static_cast<redisReply*>(redisCommand(c.get(), "SELECT %d", address_.db)));
      if (!r || r->type == REDIS_REPLY_ERROR) {
        return Error(ErrorCode::kInvalidArgument, where + ": cannot select database");
      }
    }
    return c;
  }

  Status Open() {
    auto c = Connect();
    if (!c) return c.error();
    ctx_ = std::move(*c);
    return OkStatus();
  }

  Status PutPresence(const PresenceRecord& record, std::chrono::milliseconds ttl) override {
    // Value and expiry go in one SET, so no failure in between can leave a presence record that
    // never expires.
    auto r = command({"SET", Key("presence", record.id), ToJson(record), "PX", ms(ttl)});
    if (!r) return r.error();
    return OkStatus();
  }

  Result<std::vector<std::optional<PresenceRecord>>> GetPresences(
      const std::vector<std::string>& ids) override {
    std::vector<std::optional<PresenceRecord>> out;
    // MGET without keys is an error in Redis, so an empty request is answered here.
    if (ids.empty()) return out;
    std::vector<std::string> args{"MGET"};
    for (const auto& id : ids) args.push_back(Key("presence", id));
    auto r = command(args);
    if (!r) return r.error();
    // MGET answers in the order of its keys, with nil for a missing one, which keeps the results
    // aligned with `ids`.
    for (size_t i = 0; i < (*r)->elements; ++i) {
      redisReply* e = (*r)->element[i];
      out.push_back(e->type == REDIS_REPLY_STRING ? PresenceFromJson({e->str, e->len})
                                                  : std::nullopt);
    }
    return out;
  }

  Status TouchPresence(std::string_view id, std::string_view instance, uint64_t session,
                       std::chrono::milliseconds ttl) override {
    // The script checks the owner and extends the life in one step, so no other instance can
    // replace the record in between. A refused touch still answers OK.
    auto r = command({"EVAL", kTouchScript, "1", Key("presence", id), std::string(instance),
                      std::to_string(session), ms(ttl)});
    if (!r) return r.error();
    return OkStatus();
  }

  Result<bool> RemovePresence(std::string_view id, std::string_view instance,
                              uint64_t session) override {
    auto r = command({"EVAL", kTouchScript, "1", Key("presence", id), std::string(instance),
                      std::to_string(session), "del"});
    if (!r) return r.error();
    // The script returns 0 for a missing record or another owner, and DEL's count of 1 when it
    // removed the record.
    return (*r)->type == REDIS_REPLY_INTEGER && (*r)->integer > 0;
  }

  Result<bool> PutPin(std::string_view pin, const PinRecord& record,
                      std::chrono::milliseconds ttl) override {
    auto r = command({"SET", Key("pin", pin), ToJson(record), "NX", "PX", ms(ttl)});
    if (!r) return r.error();
    // SET with NX answers a status when it stored the PIN and nil when the key already exists.
    return (*r)->type == REDIS_REPLY_STATUS;
  }

  Result<std::optional<PinRecord>> TakePin(std::string_view pin) override {
    // GETDEL reads and deletes in one step, so two instances given the same PIN cannot both
    // receive it.
    auto r = command({"GETDEL", Key("pin", pin)});
    if (!r) return r.error();
    if ((*r)->type != REDIS_REPLY_STRING) return std::optional<PinRecord>();
    Json j = Json::parse(std::string_view((*r)->str, (*r)->len), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::optional<PinRecord>();
    PinRecord p;
    p.device_id = j.value("deviceId", "");
    p.name = j.value("name", "");
    p.public_key = j.value("publicKey", "");
    p.expires_at = j.value("expiresAt", int64_t{0});
    return std::optional<PinRecord>(std::move(p));
  }

  Result<int64_t> Hit(std::string_view key, std::chrono::milliseconds window) override {
    auto r = command({"EVAL", kHitScript, "1", Key("hit", key), ms(window)});
    if (!r) return r.error();
    return static_cast<int64_t>((*r)->integer);
  }

  Result<bool> PutValue(std::string_view key, std::string_view value, std::chrono::milliseconds ttl,
                        bool only_new) override {
    std::vector<std::string> args{"SET", Key("value", key), std::string(value), "PX", ms(ttl)};
    if (only_new) args.push_back("NX");
    auto r = command(args);
    if (!r) return r.error();
    // Without `only_new`, SET overwrites and answers a status; with it, nil means the key was
    // there already.
    return (*r)->type == REDIS_REPLY_STATUS;
  }

  Result<std::optional<std::string>> TakeValue(std::string_view key) override {
    auto r = command({"GETDEL", Key("value", key)});
    if (!r) return r.error();
    if ((*r)->type != REDIS_REPLY_STRING) return std::optional<std::string>();
    return std::optional<std::string>(std::string((*r)->str, (*r)->len));
  }

  Status Publish(std::string_view instance, std::string_view message) override {
    // Redis replies with the number of subscribers reached. That number is ignored, so OK does not
    // prove that an instance received the message.
    auto r = command({"PUBLISH", Key("instance", instance), std::string(message)});
    if (!r) return r.error();
    return OkStatus();
  }

  Status Subscribe(std::string_view instance,
                   std::function<void(std::string)> on_message) override {
    // A subscribed connection accepts little besides subscription commands, so it cannot be shared
    // with command().
    auto c = Connect();
    if (!c) return c.error();
    std::string channel = Key("instance", instance);
    // redisCommand also reads the confirmation of the subscription, so messages published after
    // this point reach the loop below.
    ReplyPtr r(static_cast<redisReply*>(
        redisCommand(c->get(), "SUBSCRIBE %b", channel.data(), channel.size())));
    if (!r || r->type == REDIS_REPLY_ERROR) {
      return Error(ErrorCode::kUnavailable, "failed to subscribe to " + channel);
    }
    // Noted before the context moves into the thread, because Close needs the descriptor to
    // interrupt the read.
    sub_fd_ = (*c)->fd;
    subscriber_ = std::thread([this, ctx = std::move(*c), on_message = std::move(on_message)] {
      while (!closing_) {
        void* raw = nullptr;
        if (redisGetReply(ctx.get(), &raw) != REDIS_OK) {
          if (!closing_) logger::Error("DISCOVERY", "Redis subscription lost: %s", ctx->errstr);
          return;
        }
        ReplyPtr reply(static_cast<redisReply*>(raw));
        // A published message arrives as three elements: the word "message", the channel and the
        // payload. Replies of another shape are skipped.
        if (reply->type == REDIS_REPLY_ARRAY && reply->elements == 3 &&
            reply->element[2]->type == REDIS_REPLY_STRING) {
          on_message(std::string(reply->element[2]->str, reply->element[2]->len));
        }
      }
    });
    return OkStatus();
  }

  void Close() override {
    // Setting the flag before the shutdown tells the thread that the failed read is intended, so
    // it exits without logging a lost subscription. A second call, such as the destructor's after
    // an explicit Close, returns here.
    if (closing_.exchange(true)) return;
    // Shutting the socket down wakes the subscriber out of its blocking read.
    if (sub_fd_ >= 0) ::shutdown(sub_fd_, SHUT_RDWR);
    if (subscriber_.joinable()) subscriber_.join();
  }

 private:
  // Redis rejects a SET whose expiry is 0 and deletes the key on PEXPIRE 0, so shorter times are
  // raised to 1 ms.
  static std::string ms(std::chrono::milliseconds d) {
    return std::to_string(std::max<int64_t>(1, d.count()));
  }

  // Runs one command; a broken connection is opened again once before giving up.
  Result<ReplyPtr> command(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      // The pointers refer into `args`, which must outlive the call. Passing lengths keeps spaces
      // and zero bytes in values intact.
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    // Held through reconnecting and waiting for the reply, since a hiredis context must not be
    // used by two threads at once.
    std::lock_guard lock(mu_);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!ctx_ || ctx_->err) {
        auto c = Connect();
        if (!c) return c.error();
        ctx_ = std::move(*c);
      }
      ReplyPtr r(static_cast<redisReply*>(
          redisCommandArgv(ctx_.get(), static_cast<int>(argv.size()), argv.data(), lens.data())));
      // No reply means the connection failed and `err` is set, so the second attempt begins by
      // reconnecting. An error reply comes over a working connection and is returned without a
      // retry.
      if (!r) continue;
      if (r->type == REDIS_REPLY_ERROR) {
        return Error(ErrorCode::kUnavailable,
                     fmt::format("redis {}: {}", args[0], std::string_view(r->str, r->len)));
      }
      return r;
    }
    return Error(ErrorCode::kUnavailable,
                 fmt::format("redis {}: {}", args[0], ctx_ ? ctx_->errstr : "not connected"));
  }

  const RedisAddress address_;
  std::mutex mu_;
  ContextPtr ctx_;  // guarded by mu_
  std::thread subscriber_;
  int sub_fd_ = -1;
  std::atomic<bool> closing_{false};
};

}  // namespace

// A malformed URL or an unreachable server fails here, not at the first command.
Result<std::unique_ptr<Store>> NewRedisStore(std::string_view url) {
  auto address = ParseUrl(url);
  if (!address) return address.error();
  auto store = std::make_unique<RedisStore>(std::move(*address));
  LORVANE_RETURN_IF_ERROR(store->Open());
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace lorvane::discovery
