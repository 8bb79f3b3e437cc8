#include "app/server.h"

#include "app/auth.h"
#include "app/body_room.h"
#include "app/connection_slots.h"
#include "app/limits.h"
#include "app/request_parse.h"
#include "app/request_reader.h"
#include "app/response_head.h"
#include "app/router.h"
#include "app/startup_interrupt.h"
#include "platform/log.h"
#include "platform/quoting_error.h"
#include "platform/open_files.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>
#include <malloc.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace tolvane::app {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using net::awaitable;
using net::use_awaitable;
using Clock = std::chrono::steady_clock;
using Step = RequestReader::Step;
constexpr auto as_tuple_awaitable = net::as_tuple(use_awaitable);

// RFC 7231 date of the current second, rebuilt only when the second changes.
const std::string& http_date() {
    static std::time_t cached_second = 0;
    static std::string cached;
    std::time_t now = std::time(nullptr);
    if (now != cached_second) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        char buffer[64];
        std::size_t n = std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cached.assign(buffer, n);
        cached_second = now;
    }
    return cached;
}

double unix_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The answers the server itself gives before the application sees a request.
std::string bare_answer(const char* status_line) {
    return fmt::format("HTTP/1.1 {}\r\nConnection: close\r\nContent-length: 0\r\n\r\n", status_line);
}

[[noreturn]] void end_process(int status) {
    std::fflush(nullptr);
    _exit(status);
}

// A connection's socket, its slot, and the deadline of its current step
// (waiting for a request head, reading a body or writing an answer).  Moving
// the deadline later is a plain store; one timer per connection wakes when
// the deadline it was armed for has come and closes the socket only if the
// deadline has not moved on meanwhile.  Arming a timer for every read and
// write instead costs more than the rest of a small request.  Only a
// deadline earlier than the armed one (the shorter wait for a head after a
// longer step) wakes the timer early to re-arm it.
//
// A connection whose body waits for room sleeps on `room_timer`, which room
// given back, an eviction or the deadline's close cut short.
struct Connection final : ConnectionSlots::Holder, BodyRoom::Waiter {
    explicit Connection(tcp::socket s)
        : socket(std::move(s)), timer(socket.get_executor()), room_timer(socket.get_executor()) {}

    void allow(std::chrono::seconds limit) {
        deadline = Clock::now() + limit;
        if (deadline < armed) timer.cancel();
    }
    void close() {
        beast::error_code ignored;
        socket.close(ignored);
        room_timer.cancel();
    }
    void evict() override { close(); }
    void wake() override { room_timer.cancel(); }

    tcp::socket socket;
    net::steady_timer timer;
    net::steady_timer room_timer;
    Clock::time_point deadline = Clock::now();
    Clock::time_point armed = Clock::time_point::max();
    bool finished = false;
    // Nothing has been read yet.  A client usually sends its head with the
    // connect, so the first read is tried at once: a read that waits, even
    // for bytes already there, hands its result back a turn of the event
    // loop later, and a turn of a crowd of busy connections can take long.
    bool fresh = true;
};

awaitable<void> watch(std::shared_ptr<Connection> connection) {
    for (;;) {
        connection->armed = connection->deadline;
        connection->timer.expires_at(connection->armed);
        co_await connection->timer.async_wait(as_tuple_awaitable);
        if (connection->finished) co_return;
        if (Clock::now() >= connection->deadline) {
            connection->close();
            co_return;
        }
    }
}

std::string_view text_of(const beast::flat_buffer& buffer) {
    auto data = buffer.data();
    return {static_cast<const char*>(data.data()), data.size()};
}

using ReadStep = Step (RequestReader::*)(std::string_view, std::size_t&);

// How much the next read asks for.  A head's read grows the buffer a few
// times over what it holds, so the buffer grows in a few steps toward a
// large head and holds at most a few heads of what a client pipelined: the
// rest waits in the socket, where the kernel's fixed buffer bounds it.  A
// body's bytes leave the buffer as they arrive.
std::size_t read_room(const beast::flat_buffer& buffer, ReadStep step) {
    const std::size_t space = buffer.max_size() - buffer.size();
    if (step == &RequestReader::read_body) return std::min<std::size_t>(space, k_header_limit);
    return std::min(space, std::max(k_first_read, (k_head_growth - 1) * buffer.size()));
}

// Feeds `reader` (through `step`, its head or its body step) what arrives
// until it decides; what it takes is dropped from `buffer`, the rest stays
// for the next step.  nullopt: the connection ended or failed first.
//
// A read that filled all the room it was given most likely left more
// waiting: the next one is tried at once, without a trip through the event
// loop; so is a new connection's first.
awaitable<std::optional<Step>> read_until_decided(Connection& connection, beast::flat_buffer& buffer,
                                                  RequestReader& reader, ReadStep step) {
    bool more_waiting = std::exchange(connection.fresh, false);
    for (;;) {
        if (buffer.size() > 0) {
            std::size_t taken = 0;
            const Step decided = (reader.*step)(text_of(buffer), taken);
            buffer.consume(taken);
            if (decided != Step::more) co_return decided;
        }
        // The reader refuses a request before its bytes fill the buffer.
        const std::size_t room = read_room(buffer, step);
        if (room == 0) co_return Step::bad;
        beast::error_code error;
        std::size_t bytes = 0;
        if (more_waiting) bytes = connection.socket.read_some(buffer.prepare(room), error);
        if (!more_waiting || error == net::error::would_block || error == net::error::try_again) {
            std::tie(error, bytes) =
                co_await connection.socket.async_read_some(buffer.prepare(room), as_tuple_awaitable);
        }
        if (error) co_return std::nullopt;
        buffer.commit(bytes);
        more_waiting = bytes == room;
    }
}

// Sends as much of an answer as the socket takes right now and drops that
// part from `answer`.  An answer usually fits at once, which saves a trip
// through the scheduler (and an extra epoll_wait) per request; only the rest,
// if any, waits for the socket.  The socket is non-blocking, so this never
// holds up the thread.
void send_now(tcp::socket& socket, std::array<net::const_buffer, 2>& answer, beast::error_code& error) {
    std::size_t sent = socket.write_some(answer, error);
    if (error == net::error::would_block) error = {};
    for (auto& part : answer) {
        std::size_t done = std::min(sent, part.size());
        part += done;
        sent -= done;
    }
}

// What goes back for one request.  It is all a connection keeps once the
// request itself (its parsed head, its copies and its body) is freed, so a
// client that reads its answer slowly, or not at all, holds only this.  One
// is kept per connection, so that its small strings are reused.
struct Reply {
    std::string head;  // status line and fields
    std::string body;  // empty for HEAD
    std::string line;  // the start of the request line, for the access line
    std::size_t line_left_out = 0;  // bytes of the line not kept
    int status = 0;
    long long logged_bytes = 0;
    Clock::time_point started;
    bool keep_alive = false;
    bool linger = false;        // part of the request is still unread
    bool stop_process = false;  // /stop: exit once the answer is out
    bool bare = false;          // the server's own 400 or 414: logged only once sent

    // Ready for the next request: the texts are emptied, and those that
    // grew large for one request are given back.
    void recycle() {
        for (std::string* text : {&head, &body, &line}) {
            if (text->capacity() > k_kept_text) {
                *text = std::string();
            } else {
                text->clear();
            }
        }
        status = 0;
        line_left_out = 0;
        logged_bytes = 0;
        keep_alive = linger = stop_process = bare = false;
    }
    static constexpr std::size_t k_kept_text = 1024;
};

// The access line prints only the start of a long request line, so only
// that is kept while the answer goes out: with the rest of a character that
// straddles the cut, which the line then leaves out whole.
void keep_line(Reply& reply, std::string_view line) {
    const std::size_t kept = std::min(line.size(), platform::k_outside_text_limit + 3);
    reply.line.assign(line.substr(0, kept));
    reply.line_left_out = line.size() - kept;
}

void bare_reply(Reply& reply, Step step) {
    const bool too_long = step == Step::too_long;
    reply.head = bare_answer(too_long ? "414 Request URI Too Long" : "400 Bad Request");
    reply.status = too_long ? 414 : 400;
    // The client may still be sending the rest of the request.
    reply.linger = true;
    reply.bare = true;
}

// /stop's answer: the server's own 500, then the process ends.
void stop_reply(Reply& reply, bool head_only) {
    reply.head = fmt::format(
        "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nConnection: close\r\n"
        "Content-Length: 21\r\nDate: {}\r\n\r\n",
        http_date());
    reply.body = head_only ? "" : "Internal Server Error";
    reply.status = 500;
    reply.logged_bytes = static_cast<long long>(reply.body.size());
    reply.stop_process = true;
}

void set_answer(Reply& reply, Response& response, unsigned version, bool head_only) {
    append_response_head(reply.head, response, version, reply.keep_alive, response.body.size(), http_date());
    if (!head_only) reply.body = std::move(response.body);
    reply.status = response.status;
    reply.logged_bytes = static_cast<long long>(reply.body.size());
}

// What every connection shares: the slots, the room for bodies, and the
// listening socket, which is also looked at between requests.
struct Shared {
    ConnectionSlots slots;
    BodyRoom body_room;
    tcp::acceptor* acceptor = nullptr;
    Clock::time_point next_accept_check{};
};

bool start_session(tcp::socket socket, Shared& shared);

// Connections already queued are taken in one go, up to this many: taking
// one per turn of the event loop would make a newcomer wait a full turn
// (every busy connection served once) for each connection queued before
// it, seconds when a crowd keeps the queue full.
constexpr int k_accept_batch = 256;

// Takes up to `most` connections waiting in the listen queue without
// waiting.  False when an accept (`error` says why) or a start failed.
bool take_queued(Shared& shared, int most, beast::error_code& error) {
    for (int taken = 0; taken < most; ++taken) {
        tcp::socket next = shared.acceptor->accept(error);
        if (error == net::error::would_block || error == net::error::try_again) {
            error = {};
            return true;
        }
        if (error || !start_session(std::move(next), shared)) return false;
    }
    return true;
}

// The event loop looks at the listen queue once a turn, and under a crowd
// of busy connections a turn can take a good part of a second.  So between
// requests the queue is also looked at every few milliseconds: a newcomer
// is accepted, and its head (usually sent with the connect) answered, at
// once.  Only while slots are free, and a few at a time: a connection
// evicted here ends only on the loop's next turn, and a crowd reconnecting
// as fast as it is dropped would otherwise pile up thousands of them.
constexpr auto k_accept_check_interval = std::chrono::milliseconds(5);
constexpr int k_accept_between_requests = 8;

void accept_between_requests(Shared& shared) {
    const auto now = Clock::now();
    if (now < shared.next_accept_check) return;
    shared.next_accept_check = now + k_accept_check_interval;
    const std::size_t free_slots = shared.slots.capacity() - shared.slots.taken();
    const int most = static_cast<int>(std::min<std::size_t>(free_slots, k_accept_between_requests));
    beast::error_code ignored;
    take_queued(shared, most, ignored);
}

// The agent works for a signed request: its connection keeps its slot for
// as long as this lives, and may lose it again afterwards.
class AgentAtWork {
public:
    AgentAtWork(ConnectionSlots& slots, Connection& connection) : slots_(slots), connection_(connection) {
        slots_.protect(connection_);
    }
    ~AgentAtWork() { slots_.expose(connection_); }
    AgentAtWork(const AgentAtWork&) = delete;
    AgentAtWork& operator=(const AgentAtWork&) = delete;

private:
    ConnectionSlots& slots_;
    Connection& connection_;
};

// Room taken for one body, given back when the request is done with.
class BodyRoomTaken {
public:
    BodyRoomTaken(BodyRoom& room, const std::string& peer) : room_(room), peer_(peer) {}
    ~BodyRoomTaken() {
        if (bytes_ > 0) room_.give_back(peer_, bytes_);
    }
    BodyRoomTaken(const BodyRoomTaken&) = delete;
    BodyRoomTaken& operator=(const BodyRoomTaken&) = delete;

    // Waits, evictable, until `bytes` fit; false when the connection was
    // closed meanwhile (evicted, or out of time).
    awaitable<bool> take(Connection& connection, std::size_t bytes) {
        while (!room_.try_take(peer_, bytes)) {
            room_.wait(connection);
            connection.room_timer.expires_at(Clock::time_point::max());
            co_await connection.room_timer.async_wait(as_tuple_awaitable);
            BodyRoom::stop_waiting(connection);
            if (!connection.socket.is_open()) co_return false;
        }
        bytes_ = bytes;
        co_return true;
    }

private:
    BodyRoom& room_;
    const std::string& peer_;
    std::size_t bytes_ = 0;
};

// The body of a signed request that takes one, read into `request`, in a
// time of its own.  A body refused by the reader leaves its bare answer in
// `reply`.  False: the connection ended or failed first.
awaitable<bool> read_body(Connection& connection, beast::flat_buffer& buffer, RequestReader& reader,
                          Request& request, Reply& reply) {
    connection.allow(std::chrono::seconds(k_request_timeout_seconds));
    const auto body = co_await read_until_decided(connection, buffer, reader, &RequestReader::read_body);
    if (!body) co_return false;
    if (*body != Step::complete) {
        bare_reply(reply, *body);
    } else {
        request.body = std::move(reader.message().body());
    }
    co_return true;
}

// Reads one request and decides its answer into `reply`.  The head is
// checked before anything else is read: a refused client gets no chance to
// make the agent hold a body, and only the route that takes a body (a
// signed POST to /set_token) reads one; any other is answered with its body
// unread.  A connection keeps its slot for sure only while the agent reads
// the body of a signed request and runs its handler; waiting for room for
// the body, or for the client to read its answer, it may lose it.  False:
// the connection ended or failed first.
awaitable<bool> take_request(Connection& connection, beast::flat_buffer& buffer, Shared& shared,
                             const std::string& peer, Reply& reply) {
    RequestReader reader;
    const auto head = co_await read_until_decided(connection, buffer, reader, &RequestReader::read_head);
    reply.started = Clock::now();
    if (!head) co_return false;
    if (*head != Step::head) {
        keep_line(reply, reader.line(text_of(buffer)));
        bare_reply(reply, *head);
        co_return true;
    }

    RequestMessage& message = reader.message();
    keep_line(reply, request_line(message));
    reply.keep_alive = message.keep_alive();
    Request request = to_request(message, peer);
    std::optional<Outcome> outcome = check_request(request, unix_now());
    BodyRoomTaken body_room(shared.body_room, peer);
    if (!outcome) {
        const bool reads_body = reader.body_left() && takes_body(request);
        if (reads_body) {
            // Waiting for room counts against the body's time.
            connection.allow(std::chrono::seconds(k_request_timeout_seconds));
            if (!co_await body_room.take(connection, BodyRoom::cost_of(reader.announced_length()))) co_return false;
        }
        std::optional<AgentAtWork> at_work;
        if (requires_token(request)) at_work.emplace(shared.slots, connection);
        if (reads_body) {
            if (!co_await read_body(connection, buffer, reader, request, reply)) co_return false;
            if (reply.bare) co_return true;
        }
        outcome = route_request(request);
    }
    const bool head_only = request.method == "HEAD";
    if (outcome->stop_process) {
        stop_reply(reply, head_only);
        co_return true;
    }
    // An unread body cannot be told from the next request.
    reply.linger = reader.body_left();
    if (reply.linger) reply.keep_alive = false;
    set_answer(reply, outcome->response, message.version(), head_only);
    co_return true;
}

// Sends what the socket takes of `reply` right now and answers the rest,
// empty when all of it went.  Most answers go out at once, without a
// coroutine frame or a trip through the scheduler.
std::array<net::const_buffer, 2> send_at_once(Connection& connection, const Reply& reply, beast::error_code& error) {
    std::array<net::const_buffer, 2> answer{net::buffer(reply.head), net::buffer(reply.body)};
    connection.allow(std::chrono::seconds(k_request_timeout_seconds));
    send_now(connection.socket, answer, error);
    return answer;
}

bool all_sent(const std::array<net::const_buffer, 2>& rest) { return rest[0].size() + rest[1].size() == 0; }

// /stop: the answer is out, the process ends.
[[noreturn]] void stop_after_answer(Connection& connection) {
    beast::error_code ignored;
    connection.socket.shutdown(tcp::socket::shutdown_both, ignored);
    end_process(1);
}

// The rest of an answer that did not go out at once; false when the
// connection failed first.
awaitable<bool> send_rest(Connection& connection, std::array<net::const_buffer, 2> rest) {
    auto [error, sent] = co_await net::async_write(connection.socket, rest, as_tuple_awaitable);
    co_return !error;
}

// Closing a socket with received bytes unread makes the kernel reset the
// connection, and the client may lose the answer before it reads it.  So
// after an answer that left part of a request unread: stop sending, then
// read and drop what still arrives, for a short while and at most what one
// request may hold.  The connection may lose its slot meanwhile.
awaitable<void> linger(Connection& connection) {
    beast::error_code ignored;
    connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
    connection.allow(std::chrono::seconds(k_linger_seconds));
    // One thread runs every connection and nothing reads what lands here.
    static std::array<char, 4096> sink;
    std::size_t left = k_header_limit + k_body_limit;
    while (left > 0) {
        auto [error, bytes] = co_await connection.socket.async_read_some(
            net::buffer(sink.data(), std::min(left, sink.size())), as_tuple_awaitable);
        if (error) co_return;
        left -= bytes;
    }
}

// A read buffer that grew for a large request is given back once it is
// empty, so that an idle connection holds no more than a small one.
constexpr std::size_t k_idle_buffer_capacity = 4096;

void trim_idle(beast::flat_buffer& buffer) {
    if (buffer.size() == 0 && buffer.capacity() > k_idle_buffer_capacity) buffer.shrink_to_fit();
}

// An answer that waits for its reader may wait up to the answer's time, and
// a client can keep many such connections.  Meanwhile the connection keeps
// the answer and what it already took of the next request only if that is
// small; otherwise that is dropped, and the connection closes once the
// answer is out, as it would before a body it never read.
void shrink_while_answer_waits(beast::flat_buffer& buffer, Reply& reply) {
    if (buffer.size() > k_idle_buffer_capacity) {
        buffer.clear();
        reply.keep_alive = false;
        reply.linger = true;
    }
    buffer.shrink_to_fit();
}

// Serves the requests of one connection until it closes.
awaitable<void> serve_requests(Connection& connection, Shared& shared, const std::string& peer) {
    // At most one head's worth: body bytes go into the body as they arrive.
    beast::flat_buffer buffer(k_header_limit);
    Reply reply;
    for (;;) {
        connection.allow(std::chrono::seconds(k_head_timeout_seconds));
        if (!co_await take_request(connection, buffer, shared, peer, reply)) co_return;
        trim_idle(buffer);
        beast::error_code error;
        const auto rest = send_at_once(connection, reply, error);
        if (!error && !all_sent(rest)) shrink_while_answer_waits(buffer, reply);
        const bool sent = !error && (all_sent(rest) || co_await send_rest(connection, rest));
        if (sent || !reply.bare) {
            platform::access_line(peer, reply.line, reply.status, reply.logged_bytes, seconds_since(reply.started),
                                  reply.line_left_out);
        }
        if (reply.stop_process) stop_after_answer(connection);
        if (!sent) co_return;
        accept_between_requests(shared);
        if (reply.linger) {
            // Nothing of the request is needed any more while the rest of it drains.
            reply = Reply();
            buffer = beast::flat_buffer();
            co_await linger(connection);
            co_return;
        }
        if (!reply.keep_alive) co_return;
        reply.recycle();
        // Requests already received (pipelined) are taken one per turn of
        // the event loop: a client that queues thousands would otherwise
        // hold the one thread until its send buffer filled, and a thousand
        // such clients for seconds.
        if (buffer.size() > 0) co_await net::post(connection.socket.get_executor(), use_awaitable);
    }
}

// One connection from admission to close.  Whatever goes wrong while it is
// served ends this connection only.
awaitable<void> session(std::shared_ptr<Connection> connection, Shared& shared, std::string peer) {
    beast::error_code ec;
    try {
        connection->socket.non_blocking(true, ec);
        net::co_spawn(connection->socket.get_executor(), watch(connection), net::detached);
        co_await serve_requests(*connection, shared, peer);
    } catch (const std::exception& error) {
        platform::log_record(platform::Level::Error, "app", fmt::format("Exception on connection from {}", peer),
                             platform::error_text(error));
    } catch (...) {
        platform::log_record(platform::Level::Error, "app", fmt::format("Exception on connection from {}", peer));
    }
    shared.slots.release(*connection);
    connection->socket.shutdown(tcp::socket::shutdown_send, ec);
    connection->close();
    connection->finished = true;
    connection->timer.cancel();
}

// A burst of connections (a flood, say) leaves the heap with free memory
// that the allocator keeps for itself; once many connections have ended it
// is handed back to the system.  Looked at every few seconds, so that a
// steady trickle of connections costs nothing.
constexpr auto k_trim_interval = std::chrono::seconds(2);
constexpr std::size_t k_trim_after_closed = 64;

awaitable<void> return_freed_memory(const ConnectionSlots& slots) {
    net::steady_timer timer(co_await net::this_coro::executor);
    std::size_t closed_before = slots.released();
    for (;;) {
        timer.expires_after(k_trim_interval);
        co_await timer.async_wait(as_tuple_awaitable);
        if (slots.released() - closed_before >= k_trim_after_closed) malloc_trim(0);
        closed_before = slots.released();
    }
}

// Pause after a failed accept: when descriptors run out, the connection
// waiting in the queue fails again at once, and retrying without a pause
// would spin the one thread.
constexpr auto k_accept_pause = std::chrono::milliseconds(50);

// Admits a new connection and starts serving it; false when that failed
// (for want of memory, say).
bool start_session(tcp::socket socket, Shared& shared) {
    std::shared_ptr<Connection> connection;
    try {
        beast::error_code ec;
        const auto remote = socket.remote_endpoint(ec);
        std::string peer = ec ? std::string() : remote.address().to_string();
        connection = std::make_shared<Connection>(std::move(socket));
        // Over the cap with no slot to free: closed at once.
        if (!shared.slots.admit(*connection, peer)) return true;
        net::co_spawn(connection->socket.get_executor(), session(connection, shared, std::move(peer)),
                      net::detached);
        return true;
    } catch (const std::exception&) {
        if (connection) shared.slots.release(*connection);
        return false;
    }
}

awaitable<void> listen(Shared& shared) {
    tcp::acceptor& acceptor = *shared.acceptor;
    net::steady_timer pause(acceptor.get_executor());
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(as_tuple_awaitable);
        if (error == net::error::operation_aborted) co_return;
        const bool started =
            !error && start_session(std::move(socket), shared) && take_queued(shared, k_accept_batch - 1, error);
        if (!started && error != net::error::connection_aborted) {
            pause.expires_after(k_accept_pause);
            co_await pause.async_wait(as_tuple_awaitable);
        }
    }
}

}  // namespace

int connection_cap(std::uint64_t descriptor_limit) {
    const std::uint64_t reserve = k_descriptor_reserve;
    const std::uint64_t spare = descriptor_limit > 2 * reserve ? descriptor_limit - reserve : descriptor_limit / 2;
    return static_cast<int>(std::clamp<std::uint64_t>(spare, 1, k_max_connections));
}

int serve(unsigned short port) {
    const std::uint64_t descriptors = platform::raise_open_file_limit(k_max_connections + k_descriptor_reserve);
    // Declared before the event loop: connections still open when it is
    // destroyed give their slots and body room back.
    Shared shared{ConnectionSlots(static_cast<std::size_t>(connection_cap(descriptors))),
                  BodyRoom(k_body_room_total, k_body_room_per_peer)};
    net::io_context io{1};
    tcp::endpoint endpoint{net::ip::make_address_v4("0.0.0.0"), port};
    tcp::acceptor acceptor{io};
    acceptor.open(endpoint.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    // Accepted sockets take their buffer sizes from the listening socket; the
    // receive side must be set before listen so that the window scale
    // offered in the handshake agrees with it.
    acceptor.set_option(net::socket_base::receive_buffer_size(k_socket_receive_buffer));
    acceptor.set_option(net::socket_base::send_buffer_size(k_socket_send_buffer));
    // The kernel hands over a connection once its first bytes have arrived
    // (or after k_defer_accept_seconds), so the first read of an accepted
    // connection finds its head, and a connection that sends nothing holds
    // no slot meanwhile.
    acceptor.set_option(
        net::detail::socket_option::integer<IPPROTO_TCP, TCP_DEFER_ACCEPT>(k_defer_accept_seconds));
    acceptor.bind(endpoint);
    acceptor.listen(k_listen_backlog);
    // The accept loop takes queued connections without waiting.
    acceptor.non_blocking(true);

    net::signal_set interrupt(io, SIGINT);
    interrupt.async_wait([&](const beast::error_code& error, int) {
        if (error) return;
        std::fputs(k_interrupt_trace, stderr);
        platform::print_line("Ctrl+C pressed. Shutting down.");
        beast::error_code ignored;
        acceptor.close(ignored);
        io.stop();
    });

    shared.acceptor = &acceptor;
    net::co_spawn(io, listen(shared), net::detached);
    net::co_spawn(io, return_freed_memory(shared.slots), net::detached);
    // An exception that escapes a handler outside any connection's own code
    // ends that handler only; the loop goes on with the others.
    for (;;) {
        try {
            io.run();
            return 0;
        } catch (const std::exception& error) {
            platform::log_record(platform::Level::Error, "app", "Exception in the server loop",
                                 platform::error_text(error));
        }
    }
}

}  // namespace tolvane::app
