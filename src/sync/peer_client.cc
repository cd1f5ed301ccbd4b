/*
 * Gives received bytes an owner that copies share, so views into them last as long as one copy
 * does.
 */
#include "sync/peer_client.h"

#include <utility>

namespace lorvane::sync {

PeerBytes::PeerBytes(std::string bytes) {
  if (bytes.empty()) return;
  auto held = std::make_shared<const std::string>(std::move(bytes));
  // Viewed only after the move: short strings keep their characters inside the object, which
  // moving relocates.
  pieces_.emplace_back(*held);
  size_ = held->size();
  owner_ = std::move(held);
}

PeerBytes::PeerBytes(std::vector<std::string_view> pieces, std::shared_ptr<const void> owner)
    : pieces_(std::move(pieces)), owner_(std::move(owner)) {
  for (std::string_view piece : pieces_) size_ += piece.size();
}

void PeerBytes::AppendTo(std::string& out) const {
  out.reserve(out.size() + size_);
  for (std::string_view piece : pieces_) out.append(piece);
}

}  // namespace lorvane::sync
