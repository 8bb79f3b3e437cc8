#pragma once
// Room for the request bodies being read at once.  Only a signed POST to
// /set_token reads a body, and its connection keeps its slot while it does;
// without a bound, a holder of a token (or anyone replaying a captured
// request within its time window) could make the agent hold a megabyte per
// connection, and every slot with it.  So the bodies read at once share a
// budget of memory, in all and per peer address; a body that does not fit
// waits, and its connection stays evictable while it waits.
//
// A body is counted at what reading it may cost: the length it announces
// (a chunked body: twice the largest, for the growth of its text), plus a
// read buffer of a whole head's window.
//
// Plain bookkeeping: the server's connections wait as Waiters and are woken
// when room is given back; they then try again.
#include <boost/intrusive/list.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

namespace tolvane::app {

class BodyRoom {
public:
    struct WaitingTag;
    using WaitingHook = boost::intrusive::list_base_hook<boost::intrusive::tag<WaitingTag>,
                                                         boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;
    // Tagged, so that a connection can also be a slot holder.
    class Waiter : public WaitingHook {
    public:
        virtual ~Waiter() = default;
        // Room was given back: try again.
        virtual void wake() = 0;
    };

    BodyRoom(std::size_t total, std::size_t per_peer) : total_(total), per_peer_(per_peer) {}
    BodyRoom(const BodyRoom&) = delete;
    BodyRoom& operator=(const BodyRoom&) = delete;

    // What reading a body of `announced` bytes (nullopt: chunked) costs.
    static std::size_t cost_of(std::optional<std::size_t> announced);

    // Takes `bytes` for a body from `peer` if they fit in both budgets.
    bool try_take(const std::string& peer, std::size_t bytes);
    // Gives back what try_take took, and wakes every waiter.
    void give_back(const std::string& peer, std::size_t bytes);
    // `waiter` is woken (once) by the next give_back; it stops waiting by
    // being destroyed or by `stop_waiting`.
    void wait(Waiter& waiter);
    static void stop_waiting(Waiter& waiter) { waiter.WaitingHook::unlink(); }

    std::size_t taken() const { return taken_; }
    // Peers with a body being read.
    std::size_t peers() const { return by_peer_.size(); }

private:
    std::size_t total_;
    std::size_t per_peer_;
    std::size_t taken_ = 0;
    std::unordered_map<std::string, std::size_t> by_peer_;
    boost::intrusive::list<Waiter, boost::intrusive::base_hook<WaitingHook>,
                           boost::intrusive::constant_time_size<false>>
        waiting_;
};

}  // namespace tolvane::app
