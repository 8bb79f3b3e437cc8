#include "app/body_room.h"

#include "app/limits.h"

#include <algorithm>

namespace tolvane::app {

std::size_t BodyRoom::cost_of(std::optional<std::size_t> announced) {
    // A body of known length has its text reserved at once; a chunked one
    // grows by doubling, up to twice the limit.
    const std::size_t body = announced ? std::min(*announced, k_body_limit) : 2 * k_body_limit;
    return body + k_header_limit;
}

bool BodyRoom::try_take(const std::string& peer, std::size_t bytes) {
    if (taken_ + bytes > total_) return false;
    auto found = by_peer_.find(peer);
    const std::size_t held = found == by_peer_.end() ? 0 : found->second;
    if (held + bytes > per_peer_) return false;
    if (found == by_peer_.end()) {
        by_peer_.emplace(peer, bytes);
    } else {
        found->second += bytes;
    }
    taken_ += bytes;
    return true;
}

void BodyRoom::give_back(const std::string& peer, std::size_t bytes) {
    auto found = by_peer_.find(peer);
    if (found == by_peer_.end()) return;
    bytes = std::min(bytes, found->second);
    found->second -= bytes;
    taken_ -= bytes;
    if (found->second == 0) by_peer_.erase(found);
    // Every waiter tries again: which one fits depends on its peer.  There
    // are at most as many as connections, and room comes back once per body.
    while (!waiting_.empty()) {
        Waiter& next = waiting_.front();
        waiting_.pop_front();
        next.wake();
    }
}

void BodyRoom::wait(Waiter& waiter) {
    if (!waiter.WaitingHook::is_linked()) waiting_.push_back(waiter);
}

}  // namespace tolvane::app
