/*
 * Shares a fixed number of slots among connections, counting holders per peer. A full table admits
 * a newcomer only by evicting an exposed holder, and refuses it when none is exposed. A holder
 * starts out exposed, and protect and expose move it out of and into its peer's eviction queue.
 */
#include "app/connection_slots.h"

namespace tolvane::app {

bool ConnectionSlots::admit(Holder& holder, const std::string& peer) {
    if (taken_ >= capacity_) {
        if (by_exposed_.empty()) return false;
        Holder& victim = by_exposed_.rbegin()->exposed.front();
        // Released first, so the slot is already free when evict() runs, and a further release of
        // the victim returns at once.
        release(victim);
        victim.evict();
    }
    auto [entry, added] = peers_.try_emplace(peer);
    if (added) entry->second.address = &entry->first;
    ++entry->second.holders;
    holder.peer_ = &entry->second;
    ++taken_;
    expose(holder);
    return true;
}

void ConnectionSlots::release(Holder& holder) {
    Peer* peer = holder.peer_;
    if (peer == nullptr) return;
    // Needs peer_ still set, so it comes before the reset.
    protect(holder);
    holder.peer_ = nullptr;
    --taken_;
    ++released_;
    if (--peer->holders == 0) peers_.erase(*peer->address);
}

void ConnectionSlots::protect(Holder& holder) {
    if (!holder.exposed_) return;
    Peer& peer = *holder.peer_;
    leave_order(peer);
    holder.exposed_ = false;
    holder.unlink();
    --peer.exposed_count;
    join_order(peer);
}

void ConnectionSlots::expose(Holder& holder) {
    if (holder.exposed_ || holder.peer_ == nullptr) return;
    Peer& peer = *holder.peer_;
    leave_order(peer);
    holder.exposed_ = true;
    holder.exposed_at_ = exposures_++;
    peer.exposed.push_back(holder);
    ++peer.exposed_count;
    join_order(peer);
}

// Only peers with exposed holders are in the set, so this runs before the count changes and
// join_order after: going from 1 to 0 erases the peer and does not reinsert it.
void ConnectionSlots::leave_order(Peer& peer) {
    if (peer.exposed_count > 0) by_exposed_.erase(by_exposed_.iterator_to(peer));
}

void ConnectionSlots::join_order(Peer& peer) {
    if (peer.exposed_count > 0) by_exposed_.insert(peer);
}

}  // namespace tolvane::app
