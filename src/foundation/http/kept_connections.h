// Kept-alive connections counted per peer address, so that one address cannot take every place
// a server has for connections waiting on their next request.
#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace tamrel {

class KeptConnections {
 public:
  explicit KeptConnections(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}
  bool try_keep(const std::string& peer) {
    const std::lock_guard lock(mutex_);
    std::size_t& kept = kept_[peer];
    if (kept >= limit_) return false;
    ++kept;
    return true;
  }
  void release(const std::string& peer) {
    const std::lock_guard lock(mutex_);
    if (auto found = kept_.find(peer); found != kept_.end() && --found->second == 0)
      kept_.erase(found);
  }

 private:
  const std::size_t limit_;
  std::mutex mutex_;
  std::map<std::string, std::size_t> kept_;
};

// One connection's place among its address's kept connections, given back when it ends.
class KeptSlot {
 public:
  KeptSlot() = default;
  KeptSlot(const KeptSlot&) = delete;
  KeptSlot& operator=(const KeptSlot&) = delete;
  ~KeptSlot() {
    if (owner_ != nullptr) owner_->release(peer_);
  }
  // True when the connection holds a place already or gets one now.
  bool take(KeptConnections& owner, const std::string& peer) {
    if (owner_ != nullptr) return true;
    if (!owner.try_keep(peer)) return false;
    owner_ = &owner;
    peer_ = peer;
    return true;
  }

 private:
  KeptConnections* owner_ = nullptr;
  std::string peer_;
};

}  // namespace tamrel
