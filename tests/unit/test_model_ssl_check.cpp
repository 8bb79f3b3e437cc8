#include "model/ssl_check.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;
using tolvane::model::check_ssl_expired;
using tolvane::model::shell_quote;
using tolvane::model::SslCheck;

namespace {

using Clock = std::chrono::steady_clock;

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "ssl_check_XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// ---- certificates and servers ----------------------------------------------

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// A self-signed certificate that ends `seconds_left` seconds from now.
std::unique_ptr<SSL_CTX, CtxFree> make_server_context(long seconds_left) {
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
    if (!key) throw std::runtime_error("EVP_EC_gen");
    std::unique_ptr<X509, CertFree> cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60L * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), seconds_left);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) throw std::runtime_error("X509_sign");

    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
        throw std::runtime_error("SSL_CTX set-up");
    }
    return ctx;
}

enum class Serve { Tls, Plain, Stall };

// A loopback server on a free port that serves connections one after the
// other on its own thread until destroyed.
class LoopbackServer {
public:
    LoopbackServer(Serve mode, long seconds_left = 0) : mode_(mode) {
        if (mode == Serve::Tls) ctx_ = make_server_context(seconds_left);
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            listen(listen_fd_, 8) != 0 ||
            getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("listen");
        }
        port_ = ntohs(addr.sin_port);
        if (pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        thread_ = std::thread([this] { loop(); });
    }
    ~LoopbackServer() {
        char byte = 1;
        ssize_t ignored = write(stop_pipe_[1], &byte, 1);
        (void)ignored;
        thread_.join();
        close(listen_fd_);
        close(stop_pipe_[0]);
        close(stop_pipe_[1]);
    }
    int port() const { return port_; }

private:
    // Waits for `fd` or the stop byte; false once stopping.
    bool wait_readable(int fd) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        while (poll(fds, 2, -1) < 0) {
        }
        return (fds[1].revents & POLLIN) == 0;
    }

    void loop() {
        while (wait_readable(listen_fd_)) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            serve(fd);
            close(fd);
        }
    }

    void serve(int fd) {
        switch (mode_) {
            case Serve::Stall:
                wait_readable(stop_pipe_[0]);  // hold the connection, say nothing
                return;
            case Serve::Plain: {
                const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
                ssize_t ignored = write(fd, reply, sizeof reply - 1);
                (void)ignored;
                return;
            }
            case Serve::Tls: {
                timeval limit{5, 0};
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                SSL* ssl = SSL_new(ctx_.get());
                SSL_set_fd(ssl, fd);
                if (SSL_accept(ssl) == 1) {
                    char buffer[256];
                    while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
                    }
                    SSL_shutdown(ssl);
                }
                SSL_free(ssl);
                return;
            }
        }
    }

    Serve mode_;
    std::unique_ptr<SSL_CTX, CtxFree> ctx_;
    int listen_fd_ = -1;
    int port_ = 0;
    int stop_pipe_[2] = {-1, -1};
    std::thread thread_;
};

// A loopback port with nothing listening on it.
int closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

json result_of(const SslCheck& check) { return json(check.result); }

// ---- the check ---------------------------------------------------------------

struct ExpiryCase {
    const char* name;
    long seconds_left;
    const char* days;
};

void PrintTo(const ExpiryCase& c, std::ostream* os) { *os << c.name; }

class SslExpiry : public testing::TestWithParam<ExpiryCase> {};

TEST_P(SslExpiry, CountsWholeDaysTowardZero) {
    const ExpiryCase& c = GetParam();
    LoopbackServer server(Serve::Tls, c.seconds_left);
    const std::string port = std::to_string(server.port());
    SslCheck check = check_ssl_expired("127.0.0.1", port);
    EXPECT_TRUE(check.status);
    EXPECT_EQ(check.code, 200);
    // The four keys in their order, the port as the text passed in.
    EXPECT_EQ(check.result.dump(), R"({"domain":"127.0.0.1","port":")" + port +
                                       R"(","expired_days":")" + c.days + R"(","exec_status":0})");
}

INSTANTIATE_TEST_SUITE_P(
    Table, SslExpiry,
    testing::Values(ExpiryCase{"ThirtyAndAHalfDaysAhead", 30L * 86400 + 43200, "30"},
                    ExpiryCase{"TwelveHoursAhead", 12L * 3600, "0"},
                    ExpiryCase{"TenHoursAgo", -10L * 3600, "0"},
                    ExpiryCase{"ThirtySixHoursAgo", -36L * 3600, "-1"},
                    ExpiryCase{"FourHundredDaysAhead", 400L * 86400 + 3600, "400"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SslCheck, PortNumberIsKeptAsANumber) {
    LoopbackServer server(Serve::Tls, 5L * 86400 + 3600);
    json result = result_of(check_ssl_expired("127.0.0.1", server.port()));
    EXPECT_EQ(result["port"], json(server.port()));
    EXPECT_EQ(result["expired_days"], "5");
}

TEST(SslCheck, DefaultPortIs443AsANumber) {
    SslCheck check = check_ssl_expired("127.0.0.1");
    json result = result_of(check);
    EXPECT_TRUE(result["port"].is_number_integer());
    EXPECT_EQ(result["port"], 443);
    EXPECT_EQ(result["domain"], "127.0.0.1");
    EXPECT_EQ(result["exec_status"], 0);
}

TEST(SslCheck, ClosedPortGivesZero) {
    std::string port = std::to_string(closed_port());
    json result = result_of(check_ssl_expired("127.0.0.1", port));
    EXPECT_EQ(result, json({{"domain", "127.0.0.1"}, {"port", port}, {"expired_days", "0"},
                            {"exec_status", 0}}));
}

TEST(SslCheck, PortWithoutTlsGivesZero) {
    LoopbackServer server(Serve::Plain);
    json result = result_of(check_ssl_expired("127.0.0.1", std::to_string(server.port())));
    EXPECT_EQ(result["expired_days"], "0");
    EXPECT_EQ(result["exec_status"], 0);
}

TEST(SslCheck, UnfinishedHandshakeGivesZeroWithinAboutFiveSeconds) {
    LoopbackServer server(Serve::Stall);
    auto start = Clock::now();
    json result = result_of(check_ssl_expired("127.0.0.1", std::to_string(server.port())));
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(result["expired_days"], "0");
    EXPECT_EQ(result["exec_status"], 0);
    EXPECT_GE(took, 4.5);
    EXPECT_LT(took, 8.0);
}

TEST(SslCheck, UnresolvableNameGivesZero) {
    json result = result_of(check_ssl_expired("no-such-host.invalid", "443"));
    EXPECT_EQ(result["expired_days"], "0");
    EXPECT_EQ(result["exec_status"], 0);
}

TEST(SslCheck, RejectsAPortThatIsNeitherNumberNorText) {
    EXPECT_THROW(check_ssl_expired("127.0.0.1", json::array()), std::invalid_argument);
}

// ---- quoting -----------------------------------------------------------------

TEST(ShellQuote, SingleQuotesWithEscapedQuotes) {
    EXPECT_EQ(shell_quote(""), "''");
    EXPECT_EQ(shell_quote("example.com"), "'example.com'");
    EXPECT_EQ(shell_quote("a'b"), "'a'\\''b'");
    EXPECT_EQ(shell_quote("''"), "''\\'''\\'''");
    EXPECT_EQ(shell_quote("$(x) `y` \\ \n"), "'$(x) `y` \\ \n'");
}

// Values that would run `touch <marker>` if a shell interpreted them.
std::vector<std::string> injections(const std::string& marker) {
    const std::string touch = "touch '" + marker + "'";
    const std::string touch_bare = "touch " + marker;
    return {
        "x'; " + touch_bare + "; echo '",
        "x; " + touch_bare,
        "$(" + touch_bare + ")",
        "`" + touch_bare + "`",
        "x\n" + touch_bare + "\n",
        "x' \"$(" + touch_bare + ")\" '",
        "x'\\''; " + touch_bare + " #",
        "x\" ; " + touch + " ; \"",
        "x && " + touch_bare + " || true",
        "'",
        "x | " + touch_bare,
        "${IFS}" + touch_bare,
    };
}

TEST(SslCheck, HostileDomainOrPortNeverRunsACommand) {
    TempDir dir;
    const std::string marker = (dir.path() / "pwned").string();
    for (const std::string& bad : injections(marker)) {
        SCOPED_TRACE(bad);
        for (int which = 0; which < 2; ++which) {
            std::string domain = which == 0 ? bad : "127.0.0.1";
            std::string port = which == 0 ? "443" : bad;
            json result = result_of(check_ssl_expired(domain, port));
            EXPECT_EQ(result["domain"], domain);
            EXPECT_EQ(result["port"], port);
            EXPECT_EQ(result["expired_days"], "0");
            EXPECT_EQ(result["exec_status"], 0);
            EXPECT_FALSE(fs::exists(marker));
        }
    }
}

// With a stand-in openssl on PATH that records its arguments, the hostile
// values must arrive as exactly the words they are.
TEST(SslCheck, DomainAndPortReachOpensslAsLiteralWords) {
    TempDir dir;
    const fs::path fake = dir.path() / "openssl";
    {
        std::ofstream script(fake);
        script << "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"" << dir.path().string()
               << "/$1.args\"\ncat >/dev/null\n";
    }
    fs::permissions(fake, fs::perms::owner_all);
    const char* old_path_c = std::getenv("PATH");
    const std::string old_path = old_path_c ? old_path_c : "/usr/bin:/bin";
    setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);

    const std::string marker = (dir.path() / "pwned").string();
    for (const std::string& bad : injections(marker)) {
        SCOPED_TRACE(bad);
        const std::string port = "44'3 $(x)";
        check_ssl_expired(bad, port);
        std::ifstream in(dir.path() / "s_client.args", std::ios::binary);
        std::stringstream recorded;
        recorded << in.rdbuf();
        std::string expected;
        for (const std::string& word :
             {std::string("s_client"), std::string("-servername"), bad, std::string("-connect"),
              bad + ":" + port}) {
            expected += word;
            expected += '\0';
        }
        EXPECT_EQ(recorded.str(), expected);
        EXPECT_FALSE(fs::exists(marker));
    }
    setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
