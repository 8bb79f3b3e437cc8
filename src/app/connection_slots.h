#pragma once
// The server's connection slots: how many connections may be open at once,
// and which one gives up its slot when a new one arrives and all are taken.
//
// Only a connection that waits for a request head (a fresh one, or one kept
// alive between requests) can lose its slot, the one that has waited longest
// first: holding a slot then costs a client a steady stream of new
// connections, while a connection whose request is being read, handled or
// answered keeps its slot.  Connections enter the queue of waiting ones in
// the order they start waiting, so its front is always the longest waiting;
// every step is a few pointer moves.
#include <boost/intrusive/list.hpp>

#include <cstddef>

namespace tolvane::app {

class ConnectionSlots {
public:
    // A connection as the slots see it; the server's connections derive
    // from it.
    class Holder : public boost::intrusive::list_base_hook<
                       boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
    public:
        virtual ~Holder() = default;

    private:
        friend class ConnectionSlots;
        // Ends the connection at once; its slot is no longer its own.
        virtual void evict() = 0;
        bool holds_slot_ = false;
    };

    explicit ConnectionSlots(std::size_t capacity) : capacity_(capacity) {}
    ConnectionSlots(const ConnectionSlots&) = delete;
    ConnectionSlots& operator=(const ConnectionSlots&) = delete;

    // Gives `holder`, a new connection, a slot, evicting the connection that
    // has waited longest for a request head when every slot is taken.  False
    // when no slot can be freed: the new connection is to be closed at once.
    bool admit(Holder& holder);
    // The connection ends: its slot, if it still has one, is free again.
    void release(Holder& holder);

    // `holder` starts or stops waiting for a request head.
    void start_waiting(Holder& holder);
    void stop_waiting(Holder& holder) { holder.unlink(); }

    std::size_t capacity() const { return capacity_; }
    std::size_t taken() const { return taken_; }

private:
    using Queue = boost::intrusive::list<Holder, boost::intrusive::constant_time_size<false>>;

    std::size_t capacity_;
    std::size_t taken_ = 0;
    Queue waiting_;
};

}  // namespace tolvane::app
