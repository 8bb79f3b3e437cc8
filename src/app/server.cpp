#include "app/server.h"

#include "app/connection_slots.h"
#include "app/request_parse.h"
#include "app/request_reader.h"
#include "app/response_head.h"
#include "app/router.h"
#include "app/startup_interrupt.h"
#include "platform/log.h"
#include "platform/open_files.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>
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
struct Connection final : ConnectionSlots::Holder {
    explicit Connection(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}

    void allow(std::chrono::seconds limit) {
        deadline = Clock::now() + limit;
        if (deadline < armed) timer.cancel();
    }
    void close() {
        beast::error_code ignored;
        socket.close(ignored);
    }
    void evict() override { close(); }

    tcp::socket socket;
    net::steady_timer timer;
    Clock::time_point deadline = Clock::now();
    Clock::time_point armed = Clock::time_point::max();
    bool finished = false;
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

// Feeds `reader` (through `step`, its head or its body step) what arrives
// until it decides; what it takes is dropped from `buffer`, the rest stays
// for the next step.  nullopt: the connection ended or failed first.
awaitable<std::optional<Step>> read_until_decided(Connection& connection, beast::flat_buffer& buffer,
                                                  RequestReader& reader,
                                                  Step (RequestReader::*step)(std::string_view, std::size_t&)) {
    for (;;) {
        if (buffer.size() > 0) {
            std::size_t taken = 0;
            const Step decided = (reader.*step)(text_of(buffer), taken);
            buffer.consume(taken);
            if (decided != Step::more) co_return decided;
        }
        // The reader refuses a request before its bytes fill the buffer.
        const std::size_t room = beast::read_size(buffer, 65536);
        if (room == 0) co_return Step::bad;
        auto [error, bytes] = co_await connection.socket.async_read_some(buffer.prepare(room), as_tuple_awaitable);
        if (error) co_return std::nullopt;
        buffer.commit(bytes);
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

awaitable<void> answer_stop(Connection& connection, const std::string& peer, const std::string& line, bool head,
                            Clock::time_point started) {
    const std::string text = fmt::format(
        "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nConnection: close\r\n"
        "Content-Length: 21\r\nDate: {}\r\n\r\n{}",
        http_date(), head ? "" : "Internal Server Error");
    connection.allow(std::chrono::seconds(k_request_timeout_seconds));
    co_await net::async_write(connection.socket, net::buffer(text), as_tuple_awaitable);
    platform::access_line(peer, line, 500, head ? 0 : 21, seconds_since(started));
    beast::error_code ignored;
    connection.socket.shutdown(tcp::socket::shutdown_both, ignored);
    end_process(1);
}

// Closing a socket with received bytes unread makes the kernel reset the
// connection, and the client may lose the answer before it reads it.  So
// after an answer that left a body unread: stop sending, then read and drop
// what still arrives, for a short while and at most what one request may
// hold.  The connection may lose its slot meanwhile, like one waiting for a
// head.
awaitable<void> linger(Connection& connection, ConnectionSlots& slots) {
    beast::error_code ignored;
    connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
    slots.start_waiting(connection);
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

// The server's own answer to a request it cannot take; the access line only
// when the answer went out.  The client may still be sending the rest of
// that request, so the connection lingers before it closes.
awaitable<void> answer_bare(Connection& connection, ConnectionSlots& slots, Step step, const std::string& peer,
                            const std::string& line, Clock::time_point started) {
    const bool too_long = step == Step::too_long;
    const std::string text = bare_answer(too_long ? "414 Request URI Too Long" : "400 Bad Request");
    connection.allow(std::chrono::seconds(k_request_timeout_seconds));
    auto [error, sent] = co_await net::async_write(connection.socket, net::buffer(text), as_tuple_awaitable);
    if (error) co_return;
    platform::access_line(peer, line, too_long ? 414 : 400, 0, seconds_since(started));
    co_await linger(connection, slots);
}

// Serves the requests of one connection until it closes.  The head of each
// request is checked before its body is read: the token covers no part of
// the body, and a refused client gets no chance to make the agent hold one.
awaitable<void> serve_requests(Connection& connection, ConnectionSlots& slots, const std::string& peer) {
    // At most one head's worth: body bytes go into the body as they arrive.
    beast::flat_buffer buffer(k_header_limit);
    // Kept across the requests of a connection so its memory is reused.
    std::string answer_head;

    for (;;) {
        RequestReader reader;
        slots.start_waiting(connection);
        connection.allow(std::chrono::seconds(k_head_timeout_seconds));
        const auto head = co_await read_until_decided(connection, buffer, reader, &RequestReader::read_head);
        slots.stop_waiting(connection);
        auto started = Clock::now();
        if (!head) co_return;
        if (*head != Step::head) {
            co_await answer_bare(connection, slots, *head, peer, reader.line(text_of(buffer)), started);
            co_return;
        }

        connection.allow(std::chrono::seconds(k_request_timeout_seconds));
        RequestMessage& message = reader.message();
        const std::string line = request_line(message);
        Request request = to_request(message, peer);
        bool keep_alive = message.keep_alive();
        bool body_unread = false;
        std::optional<Outcome> outcome = check_request(request, unix_now());
        if (outcome) {
            // The unread body cannot be told from the next request.
            body_unread = reader.body_left();
            if (body_unread) keep_alive = false;
        } else {
            if (reader.body_left()) {
                const auto body = co_await read_until_decided(connection, buffer, reader, &RequestReader::read_body);
                if (!body) co_return;
                if (*body != Step::complete) {
                    co_await answer_bare(connection, slots, *body, peer, line, started);
                    co_return;
                }
                request.body = std::move(message.body());
            }
            outcome = route_request(request);
        }
        const bool head_only = request.method == "HEAD";
        if (outcome->stop_process) co_await answer_stop(connection, peer, line, head_only, started);

        const std::string& body = outcome->response.body;
        answer_head.clear();
        append_response_head(answer_head, outcome->response, message.version(), keep_alive, body.size(),
                             http_date());
        std::array<net::const_buffer, 2> answer{net::buffer(answer_head),
                                                net::buffer(body.data(), head_only ? 0 : body.size())};
        connection.allow(std::chrono::seconds(k_request_timeout_seconds));
        beast::error_code write_error;
        send_now(connection.socket, answer, write_error);
        if (!write_error && answer[0].size() + answer[1].size() > 0) {
            auto [rest_error, rest] = co_await net::async_write(connection.socket, answer, as_tuple_awaitable);
            write_error = rest_error;
        }
        platform::access_line(peer, line, outcome->response.status,
                              static_cast<long long>(head_only ? 0 : body.size()), seconds_since(started));
        if (!write_error && body_unread) co_await linger(connection, slots);
        if (write_error || !keep_alive) co_return;
    }
}

// One connection from admission to close.  Whatever goes wrong while it is
// served ends this connection only.
awaitable<void> session(std::shared_ptr<Connection> connection, ConnectionSlots& slots) {
    beast::error_code ec;
    auto remote = connection->socket.remote_endpoint(ec);
    const std::string peer = ec ? std::string() : remote.address().to_string();
    try {
        connection->socket.non_blocking(true, ec);
        net::co_spawn(connection->socket.get_executor(), watch(connection), net::detached);
        co_await serve_requests(*connection, slots, peer);
    } catch (const std::exception& error) {
        platform::log_record(platform::Level::Error, "app", fmt::format("Exception on connection from {}", peer),
                             error.what());
    } catch (...) {
        platform::log_record(platform::Level::Error, "app", fmt::format("Exception on connection from {}", peer));
    }
    slots.release(*connection);
    connection->socket.shutdown(tcp::socket::shutdown_send, ec);
    connection->close();
    connection->finished = true;
    connection->timer.cancel();
}

// Pause after a failed accept: when descriptors run out, the connection
// waiting in the queue fails again at once, and retrying without a pause
// would spin the one thread.
constexpr auto k_accept_pause = std::chrono::milliseconds(50);

// Admits a new connection and starts serving it; false when that failed
// (for want of memory, say).
bool start_session(tcp::socket socket, ConnectionSlots& slots) {
    try {
        auto connection = std::make_shared<Connection>(std::move(socket));
        // Over the cap with no slot to free: closed at once.
        if (!slots.admit(*connection)) return true;
        net::co_spawn(connection->socket.get_executor(), session(connection, slots), net::detached);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

awaitable<void> listen(tcp::acceptor& acceptor, ConnectionSlots& slots) {
    net::steady_timer pause(acceptor.get_executor());
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(as_tuple_awaitable);
        if (error == net::error::operation_aborted) co_return;
        bool started = !error && start_session(std::move(socket), slots);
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
    // destroyed give their slots back.
    ConnectionSlots slots(static_cast<std::size_t>(connection_cap(descriptors)));
    net::io_context io{1};
    tcp::endpoint endpoint{net::ip::make_address_v4("0.0.0.0"), port};
    tcp::acceptor acceptor{io};
    acceptor.open(endpoint.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(net::socket_base::max_listen_connections);

    net::signal_set interrupt(io, SIGINT);
    interrupt.async_wait([&](const beast::error_code& error, int) {
        if (error) return;
        std::fputs(k_interrupt_trace, stderr);
        platform::print_line("Ctrl+C pressed. Shutting down.");
        beast::error_code ignored;
        acceptor.close(ignored);
        io.stop();
    });

    net::co_spawn(io, listen(acceptor, slots), net::detached);
    // An exception that escapes a handler outside any connection's own code
    // ends that handler only; the loop goes on with the others.
    for (;;) {
        try {
            io.run();
            return 0;
        } catch (const std::exception& error) {
            platform::log_record(platform::Level::Error, "app", "Exception in the server loop", error.what());
        }
    }
}

}  // namespace tolvane::app
