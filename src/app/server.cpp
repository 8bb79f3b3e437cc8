#include "app/server.h"

#include "app/request_parse.h"
#include "app/response_head.h"
#include "app/router.h"
#include "platform/log.h"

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
#include <string>

namespace tolvane::app {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using net::awaitable;
using net::use_awaitable;
constexpr auto as_tuple_awaitable = net::as_tuple(use_awaitable);

int g_connections = 0;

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

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The answers the server itself gives before the application sees a request.
std::string bare_answer(const char* status_line) {
    return fmt::format("HTTP/1.1 {}\r\nConnection: close\r\nContent-length: 0\r\n\r\n", status_line);
}

std::string first_line(const beast::flat_buffer& buffer) {
    auto data = buffer.data();
    std::string_view text(static_cast<const char*>(data.data()), data.size());
    std::size_t end = text.find("\r\n");
    if (end == std::string_view::npos) end = text.find('\n');
    return std::string(text.substr(0, std::min<std::size_t>(end, 8192)));
}

bool request_line_too_long(const beast::flat_buffer& buffer) {
    auto data = buffer.data();
    std::string_view text(static_cast<const char*>(data.data()), data.size());
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return text.size() >= k_request_line_limit;
    if (end > 0 && text[end - 1] == '\r') --end;
    return end >= k_request_line_limit;
}

[[noreturn]] void end_process(int status) {
    std::fflush(nullptr);
    _exit(status);
}

// A connection's socket and the deadline of its current step (reading one
// request or writing one answer).  Moving the deadline is a plain store; one
// timer per connection wakes when the deadline it was set for has come and
// closes the socket only if the deadline has not moved on meanwhile.  Arming
// a timer for every read and write instead costs more than the rest of a
// small request.
struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
    void allow(std::chrono::seconds limit) { deadline = std::chrono::steady_clock::now() + limit; }

    tcp::socket socket;
    net::steady_timer timer;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now();
    bool finished = false;
};

awaitable<void> watch(std::shared_ptr<Connection> connection) {
    for (;;) {
        connection->timer.expires_at(connection->deadline);
        co_await connection->timer.async_wait(as_tuple_awaitable);
        if (connection->finished) co_return;
        if (std::chrono::steady_clock::now() >= connection->deadline) {
            beast::error_code ignored;
            connection->socket.close(ignored);
            co_return;
        }
    }
}

awaitable<void> write_bare(Connection& connection, const std::string& text) {
    connection.allow(std::chrono::seconds(k_request_timeout_seconds));
    co_await net::async_write(connection.socket, net::buffer(text), as_tuple_awaitable);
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

awaitable<void> answer_stop(Connection& connection, const std::string& peer, const std::string& line,
                            std::chrono::steady_clock::time_point started) {
    std::string text = fmt::format(
        "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nConnection: close\r\n"
        "Content-Length: 21\r\nDate: {}\r\n\r\nInternal Server Error",
        http_date());
    co_await write_bare(connection, text);
    platform::access_line(peer, line, 500, 21, seconds_since(started));
    beast::error_code ignored;
    connection.socket.shutdown(tcp::socket::shutdown_both, ignored);
    end_process(1);
}

awaitable<void> session(tcp::socket socket) {
    struct Count {
        Count() { ++g_connections; }
        ~Count() { --g_connections; }
    } count;
    beast::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    std::string peer = ec ? std::string() : remote.address().to_string();
    auto connection = std::make_shared<Connection>(std::move(socket));
    connection->socket.non_blocking(true, ec);
    connection->allow(std::chrono::seconds(k_request_timeout_seconds));
    net::co_spawn(connection->socket.get_executor(), watch(connection), net::detached);
    beast::flat_buffer buffer;
    // Kept across the requests of a connection so its memory is reused.
    std::string answer_head;

    for (;;) {
        RequestParser parser;
        apply_limits(parser);
        connection->allow(std::chrono::seconds(k_request_timeout_seconds));
        auto [read_error, bytes] =
            co_await http::async_read(connection->socket, buffer, parser, as_tuple_awaitable);
        auto started = std::chrono::steady_clock::now();
        if (read_error) {
            bool parse_failure = read_error.category() == http::make_error_code(http::error::bad_target).category() &&
                                 read_error != http::error::end_of_stream &&
                                 read_error != http::error::partial_message;
            // Once the parser has taken the request line (and maybe some
            // fields) out of the buffer, the line is in the parsed message:
            // headers or a body too large are no long request line.
            const bool got_line = !parser.get().target().empty();
            const std::string line = got_line ? request_line(parser.get()) : first_line(buffer);
            const bool long_line =
                got_line ? line.size() >= k_request_line_limit : request_line_too_long(buffer);
            if (parse_failure || long_line) {
                const char* status = long_line ? "414 Request URI Too Long" : "400 Bad Request";
                co_await write_bare(*connection, bare_answer(status));
                platform::access_line(peer, line, long_line ? 414 : 400, 0, seconds_since(started));
            }
            break;
        }
        auto& message = parser.get();
        std::string line = request_line(message);
        if (line.size() >= k_request_line_limit) {
            co_await write_bare(*connection, bare_answer("414 Request URI Too Long"));
            platform::access_line(peer, line, 414, 0, seconds_since(started));
            break;
        }

        Request request = to_request(message, peer);
        Outcome outcome = handle_request(request, unix_now());
        if (outcome.stop_process) co_await answer_stop(*connection, peer, line, started);

        bool keep_alive = message.keep_alive();
        const std::string& body = outcome.response.body;
        bool head = request.method == "HEAD";
        answer_head.clear();
        append_response_head(answer_head, outcome.response, message.version(), keep_alive, body.size(),
                             http_date());
        std::array<net::const_buffer, 2> answer{net::buffer(answer_head),
                                                net::buffer(body.data(), head ? 0 : body.size())};
        connection->allow(std::chrono::seconds(k_request_timeout_seconds));
        beast::error_code write_error;
        send_now(connection->socket, answer, write_error);
        if (!write_error && answer[0].size() + answer[1].size() > 0) {
            auto [rest_error, rest] = co_await net::async_write(connection->socket, answer, as_tuple_awaitable);
            write_error = rest_error;
        }
        platform::access_line(peer, line, outcome.response.status,
                              static_cast<long long>(head ? 0 : body.size()), seconds_since(started));
        if (write_error || !keep_alive) break;
    }
    connection->socket.shutdown(tcp::socket::shutdown_send, ec);
    connection->socket.close(ec);
    connection->finished = true;
    connection->timer.cancel();
}

awaitable<void> listen(tcp::acceptor& acceptor) {
    auto executor = co_await net::this_coro::executor;
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(as_tuple_awaitable);
        if (error == net::error::operation_aborted) co_return;
        if (error) continue;
        if (g_connections >= k_max_connections) {
            beast::error_code ignored;
            socket.close(ignored);
            continue;
        }
        net::co_spawn(executor, session(std::move(socket)), net::detached);
    }
}

}  // namespace

int serve(unsigned short port) {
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
        std::fputs("Traceback (most recent call last):\nKeyboardInterrupt\n", stderr);
        platform::print_line("Ctrl+C pressed. Shutting down.");
        beast::error_code ignored;
        acceptor.close(ignored);
        io.stop();
    });

    net::co_spawn(io, listen(acceptor), net::detached);
    io.run();
    return 0;
}

}  // namespace tolvane::app
