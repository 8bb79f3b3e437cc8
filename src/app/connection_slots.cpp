#include "app/connection_slots.h"

namespace tolvane::app {

bool ConnectionSlots::admit(Holder& holder, std::string peer) {
    if (taken_ >= capacity_) {
        Holder* victim = next_to_evict();
        if (victim == nullptr) return false;
        release(*victim);
        victim->evict();
    }
    holder.peer_ = std::move(peer);
    holder.holds_slot_ = true;
    ++taken_;
    expose(holder);
    return true;
}

void ConnectionSlots::release(Holder& holder) {
    dequeue(holder);
    if (!holder.holds_slot_) return;
    holder.holds_slot_ = false;
    --taken_;
    ++released_;
}

void ConnectionSlots::expose(Holder& holder) {
    if (holder.queued_in_ != nullptr || !holder.holds_slot_) return;
    Peer& peer = peers_[holder.peer_];
    if (peer.count > 0) by_exposed_.erase({peer.count, &peer});
    peer.exposed.push_back(holder);
    by_exposed_.insert({++peer.count, &peer});
    holder.queued_in_ = &peer;
}

void ConnectionSlots::dequeue(Holder& holder) {
    Peer* peer = holder.queued_in_;
    if (peer == nullptr) return;
    holder.queued_in_ = nullptr;
    by_exposed_.erase({peer->count, peer});
    holder.unlink();
    if (--peer->count > 0) {
        by_exposed_.insert({peer->count, peer});
    } else {
        peers_.erase(holder.peer_);
    }
}

ConnectionSlots::Holder* ConnectionSlots::next_to_evict() const {
    if (by_exposed_.empty()) return nullptr;
    return &by_exposed_.rbegin()->second->exposed.front();
}

}  // namespace tolvane::app
