#pragma once
// The server's connection slots: how many connections may be open at once,
// and which one gives up its slot when a new one arrives and all are taken.
//
// A connection keeps its slot for sure only while it serves a request that
// passed the token check.  Every other connection (a new one, one waiting
// for its next request head, one answering or lingering after a refused
// request, one serving a route open to all) is exposed: it may lose its
// slot.  Holding a slot without a token then costs a client a steady stream
// of new connections, while signed work is never cut off.
//
// The slot is taken from the peer address with the most exposed
// connections, so that one busy or hostile host cannot crowd out another,
// and within it from the connection that has been exposed the longest.
// Between peers holding as many, the longest-exposed connection of them all
// goes first: with a crowd spread over many addresses, one connection
// each, a newcomer would otherwise be the first to give way.
// Each peer's exposed connections form a queue in the order they became
// exposed, and the peers with any are kept ordered by the length of their
// queue.  Both are intrusive: moving a connection between protected and
// exposed, as every signed request does twice, allocates nothing.
#include <boost/intrusive/list.hpp>
#include <boost/intrusive/set.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace tolvane::app {

class ConnectionSlots {
    struct Peer;

public:
    // A connection as the slots see it; the server's connections derive
    // from it.  The hook unlinks itself only for connections destroyed with
    // the event loop at shutdown, after which the slots are not used again.
    class Holder : public boost::intrusive::list_base_hook<
                       boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
    public:
        virtual ~Holder() = default;

    private:
        friend class ConnectionSlots;
        // Ends the connection at once; its slot is no longer its own.
        virtual void evict() = 0;
        Peer* peer_ = nullptr;  // set while the connection holds a slot
        bool exposed_ = false;
        std::uint64_t exposed_at_ = 0;  // order of exposure among all connections
    };

    explicit ConnectionSlots(std::size_t capacity) : capacity_(capacity) {}
    ConnectionSlots(const ConnectionSlots&) = delete;
    ConnectionSlots& operator=(const ConnectionSlots&) = delete;

    // Gives `holder`, a new connection from address `peer`, a slot, exposed
    // from the start; when every slot is taken an exposed connection is
    // evicted first.  False when none is exposed: the new connection is to
    // be closed at once.
    bool admit(Holder& holder, const std::string& peer);
    // The connection ends: its slot, if it still has one, is free again.
    // Must be called before `holder` is destroyed.
    void release(Holder& holder);

    // `holder` starts serving a request that passed the token check: it
    // keeps its slot until it is exposed again.
    void protect(Holder& holder);
    // `holder` may lose its slot again, after every connection from the
    // same peer that was exposed before it.
    void expose(Holder& holder);

    std::size_t capacity() const { return capacity_; }
    std::size_t taken() const { return taken_; }
    // Slots given back since the start, by connections that ended or were evicted.
    std::size_t released() const { return released_; }
    // Peer addresses that hold a slot.
    std::size_t peers() const { return peers_.size(); }

private:
    using Queue = boost::intrusive::list<Holder, boost::intrusive::constant_time_size<false>>;
    struct Peer : boost::intrusive::set_base_hook<> {
        const std::string* address = nullptr;  // its key in `peers_`
        Queue exposed;
        std::size_t exposed_count = 0;
        std::size_t holders = 0;  // connections from it that hold a slot
    };
    // Fewer exposed connections first; between equal counts, the peer whose
    // longest-exposed connection is the oldest last.  A peer's key changes
    // only while it is out of the order.
    struct ByExposed {
        bool operator()(const Peer& a, const Peer& b) const {
            if (a.exposed_count != b.exposed_count) return a.exposed_count < b.exposed_count;
            return a.exposed.front().exposed_at_ > b.exposed.front().exposed_at_;
        }
    };

    void leave_order(Peer& peer);
    void join_order(Peer& peer);

    std::size_t capacity_;
    std::size_t taken_ = 0;
    std::size_t released_ = 0;
    std::uint64_t exposures_ = 0;
    std::unordered_map<std::string, Peer> peers_;  // peers holding a slot
    // Peers with exposed connections, the most last.
    boost::intrusive::multiset<Peer, boost::intrusive::compare<ByExposed>> by_exposed_;
};

}  // namespace tolvane::app
