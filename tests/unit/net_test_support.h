#pragma once
// Loopback servers for the HTTP client and gateway request tests: a raw
// socket server that keeps the exact request bytes, and the development
// gateway (tests/e2e/fake_gateway.py) run as a child process.
#include "platform/spawn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvane::test {

inline std::filesystem::path e2e_dir() {
    return std::filesystem::path(__FILE__).parent_path().parent_path() / "e2e";
}

inline int listen_loopback(int& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
        close(fd);
        throw std::runtime_error("bind/listen failed");
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// A loopback port on which nothing listens (bound, then released).
inline int refused_port() {
    int port = 0;
    close(listen_loopback(port));
    return port;
}

// Answers one connection per scripted reply, in order: reads the request
// head and its Content-Length body, keeps the bytes, writes the reply and
// closes.  A reply of "" closes at once; "<stall>" keeps the connection open
// without answering until the server ends, and a reply ending in "<stall>"
// writes what comes before it and then holds the connection the same way.
class RawServer {
public:
    explicit RawServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
        listen_fd_ = listen_loopback(port_);
        if (pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        thread_ = std::thread([this] { serve(); });
    }
    ~RawServer() {
        (void)!write(stop_pipe_[1], "x", 1);
        thread_.join();
        close(listen_fd_);
        close(stop_pipe_[0]);
        close(stop_pipe_[1]);
    }
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Waits for fd or the stop pipe; false when stopping.
    bool wait_readable(int fd) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        for (;;) {
            int rc = poll(fds, 2, -1);
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0 || (fds[1].revents & POLLIN) != 0) return false;
            return true;
        }
    }

    std::string read_request(int fd) {
        std::string data;
        char buf[4096];
        std::size_t need = std::string::npos;
        while (need == std::string::npos || data.size() < need) {
            if (!wait_readable(fd)) break;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            data.append(buf, static_cast<std::size_t>(n));
            std::size_t end = data.find("\r\n\r\n");
            if (need == std::string::npos && end != std::string::npos) {
                need = end + 4;
                std::size_t cl = data.find("\r\nContent-Length: ");
                if (cl != std::string::npos && cl < end) need += std::stoul(data.substr(cl + 18));
            }
        }
        return data;
    }

    void serve() {
        for (const auto& reply : replies_) {
            if (!wait_readable(listen_fd_)) return;
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            if (!reply.empty()) {
                std::string request = read_request(fd);
                {
                    std::lock_guard lock(mutex_);
                    requests_.push_back(request);
                }
                static constexpr std::string_view stall = "<stall>";
                if (std::string_view(reply).ends_with(stall)) {
                    (void)!write(fd, reply.data(), reply.size() - stall.size());
                    wait_readable(stop_pipe_[0]);
                } else {
                    (void)!write(fd, reply.data(), reply.size());
                }
            }
            close(fd);
        }
    }

    std::vector<std::string> replies_;
    int listen_fd_ = -1;
    int port_ = 0;
    int stop_pipe_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

// tests/e2e/fake_gateway.py as a child process; the constructor returns once
// it listens.
class GatewayProcess {
public:
    explicit GatewayProcess(const std::filesystem::path& dir, std::vector<std::string> options = {}) {
        record_ = dir / ("gateway-" + std::to_string(++counter()) + ".jsonl");
        std::vector<std::string> argv = {"/usr/bin/python3", (e2e_dir() / "fake_gateway.py").string(),
                                         "--record", record_.string()};
        argv.insert(argv.end(), options.begin(), options.end());
        child_ = platform::spawn(argv, {platform::ChildOutput::Pipe, {}});
        url_ = read_line(child_.out_fd);
        if (url_.empty()) {
            stop();
            throw std::runtime_error("the development gateway did not start");
        }
    }
    ~GatewayProcess() { stop(); }
    GatewayProcess(const GatewayProcess&) = delete;
    GatewayProcess& operator=(const GatewayProcess&) = delete;

    // The client-check URL, and the same server with another path.
    const std::string& url() const { return url_; }
    std::string base_url() const { return url_.substr(0, url_.find('/', url_.find("//") + 2)); }

    std::vector<nlohmann::json> records() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(record_);
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }

    static std::string read_line(int fd) {
        std::string line;
        char c = 0;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 15000) <= 0) return {};
            if (read(fd, &c, 1) != 1) return {};
            if (c == '\n') return line;
            line += c;
        }
    }

    void stop() {
        if (child_.pid > 0) {
            kill(child_.pid, SIGTERM);
            platform::wait_child(child_.pid);
            child_.pid = -1;
        }
        if (child_.out_fd >= 0) {
            close(child_.out_fd);
            child_.out_fd = -1;
        }
    }

    std::filesystem::path record_;
    platform::Child child_;
    std::string url_;
};

// The test CA of tests/e2e/testca.py with certificates for the given names.
inline nlohmann::json make_test_ca(const std::filesystem::path& dir, const std::vector<std::string>& hosts) {
    std::vector<std::string> argv = {"/usr/bin/python3", (e2e_dir() / "testca.py").string(), dir.string()};
    for (const auto& h : hosts) {
        argv.push_back("--host");
        argv.push_back(h);
    }
    auto done = platform::run_and_capture(argv, {platform::ChildOutput::Pipe, {}});
    if (done.status != 0) throw std::runtime_error("testca.py failed");
    return nlohmann::json::parse(done.output);
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace tolvane::test
