#include "app/connection_slots.h"

namespace tolvane::app {

bool ConnectionSlots::admit(Holder& holder) {
    if (taken_ >= capacity_) {
        if (waiting_.empty()) return false;
        Holder& longest = waiting_.front();
        waiting_.pop_front();
        release(longest);
        longest.evict();
    }
    holder.holds_slot_ = true;
    ++taken_;
    return true;
}

void ConnectionSlots::release(Holder& holder) {
    holder.unlink();
    if (!holder.holds_slot_) return;
    holder.holds_slot_ = false;
    --taken_;
}

void ConnectionSlots::start_waiting(Holder& holder) {
    if (!holder.is_linked()) waiting_.push_back(holder);
}

}  // namespace tolvane::app
