/*
 * Carries out an HTTP or HTTPS call with libcurl and returns either the reply or a classified
 * failure. perform owns the redirect loop and calls run_hop once per URL; run_hop builds the
 * header list, resolves the host and calls attempt for one address after another until one
 * connects. attempt configures a new curl handle, and the callbacks on_body, on_header and
 * on_progress report to it through a HopState. Since libcurl returns just a general code when a
 * callback stops a transfer, the flags in HopState are what tells attempt the real reason.
 */
#include "platform/http_client.h"

#include "platform/host_addresses.h"
#include "platform/reply_head.h"
#include "platform/settings.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace tolvane::platform {

// Generated at build time from the system's public root bundle.
extern const unsigned char k_ca_bundle_data[];
extern const std::size_t k_ca_bundle_size;

namespace {

using Clock = std::chrono::steady_clock;
using Fields = std::vector<std::pair<std::string, std::string>>;

// curl_global_init is not safe to race with other curl calls; a function-local
// static runs it exactly once, whichever thread gets here first.
void ensure_global_init() {
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    // The result is kept with the static, so after a failed initialisation every later call throws
    // again without another try.
    if (rc != CURLE_OK) throw std::runtime_error(std::string("curl_global_init: ") + curl_easy_strerror(rc));
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values, which a plain char above 127 can be;
               // hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool has_field(const Fields& fields, std::string_view name) {
    return std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return iequals(f.first, name); });
}

void remove_field(Fields& fields, std::string_view name) {
    std::erase_if(fields, [&](const auto& f) { return iequals(f.first, name); });
}

// The defaults in their fixed order, with the caller's fields merged in.
Fields merge_fields(const HttpCall& call) {
    Fields fields{{"User-Agent", k_default_user_agent}};
    if (call.decode_content) fields.emplace_back("Accept-Encoding", "gzip, deflate");
    fields.emplace_back("Accept", "*/*");
    fields.emplace_back("Connection", "keep-alive");
    for (const auto& field : call.headers) {
        // A caller's field replaces a default in place, keeping the default's position and
        // spelling of the name; others go to the end. If the caller repeats a name, the last value
        // wins.
        auto it = std::find_if(fields.begin(), fields.end(),
                               [&](const auto& f) { return iequals(f.first, field.first); });
        if (it != fields.end()) {
            it->second = field.second;
        } else {
            fields.push_back(field);
        }
    }
    // Length and Host are the client's to compute.
    remove_field(fields, "Content-Length");
    // run_hop supplies both anew for each hop, because a redirect can change the host and drop the
    // body.
    remove_field(fields, "Host");
    return fields;
}

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

std::string url_part(CURLU* u, CURLUPart part, unsigned flags, bool& present) {
    char* value = nullptr;
    // curl_url_get allocates the string it returns. It is copied and released here, and curl_free
    // accepts the null left by a missing part.
    present = curl_url_get(u, part, &value, flags) == CURLUE_OK && value != nullptr;
    std::string out = present ? value : "";
    curl_free(value);
    return out;
}

// The pieces of a URL that run_hop needs. Unless `valid` is set, only `error` has a meaning.
struct Target {
    bool valid = false;
    std::string error;
    std::string host_field;  // Host value: host, and ":port" when not the default
    std::string host;        // lower case, IDNA-encoded; IPv6 in brackets
    std::string port;        // the scheme's default when the URL names none
};

Target parse_target(const std::string& url) {
    Target t;
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) {
        t.error = "out of memory";
        return t;
    }
    if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
        t.error = std::string("Invalid URL '") + url + "': " + curl_url_strerror(rc);
        return t;
    }
    bool present = false;
    std::string scheme = url_part(u.get(), CURLUPART_SCHEME, 0, present);
    if (scheme != "http" && scheme != "https") {
        t.error = "No connection adapter for URL '" + url + "': only http and https are supported";
        return t;
    }
    // The encoded form is used for the Host field, the look-up and the pin alike, so all three
    // name the same host.
    std::string host = url_part(u.get(), CURLUPART_HOST, CURLU_PUNYCODE, present);
    if (!present || host.empty()) {
        t.error = "Invalid URL '" + url + "': no host";
        return t;
    }
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // This flag hides a port equal to the scheme's default: an http URL with port 80 gets a Host
    // value without a port, one with 8080 gets ":8080" appended.
    std::string port = url_part(u.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT, present);
    t.host_field = present && !port.empty() ? host + ":" + port : host;
    t.host = host;
    // The pin entries always need a number, so the default is filled in here, such as 443 for
    // https.
    t.port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT, present);
    t.valid = true;
    return t;
}

// State of a single transfer, shared by attempt and the callbacks, which run inside
// curl_easy_perform. Each address tried gets a new one, so no partial body or head carries over.
struct HopState {
    Clock::time_point start;
    Clock::time_point last_activity;
    long stall_ms = 0;
    bool stalled = false;
    bool too_large = false;
    ReplyHead head;
    bool location_present = false;
    curl_off_t last_down = 0;
    curl_off_t last_up = 0;
    std::size_t max_body = 0;
    std::string body;
    CURL* easy = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* st = static_cast<HopState*>(user);
    std::size_t n = size * count;
    st->last_activity = Clock::now();
    // The limit is tested before anything is stored, so the body never grows beyond max_body. With
    // a limit of 10 and 8 bytes held, a piece of 2 fits and a piece of 3 ends the transfer. When
    // decoding is on, the bytes counted are the decoded ones.
    if (st->body.size() + n > st->max_body) {
        st->too_large = true;
        // Returning a count other than the one received makes libcurl stop with a write error;
        // too_large records why.
        return 0;
    }
    st->body.append(data, n);
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* st = static_cast<HopState*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    st->last_activity = Clock::now();
    if (!st->head.feed(line)) return 0;  // ends the transfer
    if (line.starts_with("HTTP/")) {
        // A new status line (after a 1xx, say) starts a new head.
        st->location_present = false;
    } else if (line.size() >= 9 && iequals(line.substr(0, 9), "Location:")) {
        // Kept apart from libcurl's resolved URL, so that perform can tell a reply without this
        // field from one whose value gave no usable URL.
        st->location_present = true;
    }
    return n;
}

// Ends a hop whose reply has stopped moving for longer than the stall limit.
// libcurl calls this at least about once a second.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* st = static_cast<HopState*>(user);
    auto now = Clock::now();
    // A change in either direction counts as movement, so a long upload is not mistaken for a
    // stalled reply.
    if (dlnow != st->last_down || ulnow != st->last_up) {
        st->last_down = dlnow;
        st->last_up = ulnow;
        st->last_activity = now;
    }
    curl_off_t ready_us = 0;
    // This time stays zero until the connection, including any TLS handshake, is ready for the
    // request.
    curl_easy_getinfo(st->easy, CURLINFO_PRETRANSFER_TIME_T, &ready_us);
    if (ready_us <= 0) {
        // Still connecting: the connect limit governs.
        st->last_activity = now;
        return 0;
    }
    // The stall clock starts no earlier than the moment the connection was ready. With the last
    // call at 100 ms, readiness at 900 ms and a limit of 500 ms, a check at 1000 ms sees 100 ms of
    // silence rather than 900.
    st->last_activity = std::max(st->last_activity, st->start + std::chrono::microseconds(ready_us));
    // A stall limit of zero or less turns this check off.
    if (st->stall_ms > 0 && now - st->last_activity > std::chrono::milliseconds(st->stall_ms)) {
        st->stalled = true;
        // A non-zero return makes libcurl abort the transfer.
        return 1;
    }
    return 0;
}

// Outcome of one hop. `failure` has a meaning only while `ok` is false, and the reply fields only
// once it is true.
struct HopResult {
    bool ok = false;
    HttpFailure failure{HttpFailureKind::Other, {}, false};
    long status = 0;
    std::string content_type;
    std::string body;
    std::string location;  // resolved absolute URL of a redirect, if any
    bool location_present = false;
};

// `head` tells whether a complete reply head had arrived before the failure; the default suits
// failures from before the exchange.
HopResult fail(HttpFailureKind kind, std::string description, bool head = false) {
    HopResult r;
    r.failure = HttpFailure{kind, std::move(description), head};
    return r;
}

// A line break inside a name or value would start another header line in the request, and a NUL
// would cut the line short when it is passed on as a C string.
bool safe_field(const std::string& s) {
    return s.find_first_of("\r\n") == std::string::npos && s.find('\0') == std::string::npos;
}

HopResult attempt(const HttpCall& call, const std::string& url, const std::string& method,
                  const std::string* body, curl_slist* fields, const std::string& ca_pem,
                  const std::string& pinned_address);

// One request and its reply.  The host name is resolved first, without a time
// limit of ours; then each of its addresses in turn gets the connect limit,
// until one connects.
HopResult run_hop(const HttpCall& call, const std::string& url, const std::string& method,
                  const std::string* body, const Fields& fields, const std::string& ca_pem) {
    Target target = parse_target(url);
    if (!target.valid) return fail(HttpFailureKind::Other, target.error);

    // Every field is placed by hand, in order; a field named with no value
    // ("Name:") tells libcurl to leave out one it would add on its own.
    curl_slist* raw = nullptr;
    auto add = [&raw](const std::string& line) {
        // On failure the append returns null and leaves the old list alone. `raw` is therefore
        // overwritten only after success, and the handler below can still free the list.
        curl_slist* next = curl_slist_append(raw, line.c_str());
        if (next == nullptr) throw std::bad_alloc();
        raw = next;
    };
    std::unique_ptr<curl_slist, SlistDeleter> list;
    try {
        add("Host: " + target.host_field);
        for (const auto& [name, value] : fields) {
            if (name.empty() || !safe_field(name) || !safe_field(value) || name.find(':') != std::string::npos) {
                // `list` does not own the chain yet, so this early return has to free it by hand.
                curl_slist_free_all(raw);
                return fail(HttpFailureKind::Other, "Invalid header field '" + name + "'");
            }
            // "Name;" is libcurl's spelling of a field with an empty value.
            add(value.empty() ? name + ";" : name + ": " + value);
        }
        // A POST with an empty body still announces its length, as "Content-Length: 0".
        if (body != nullptr) add("Content-Length: " + std::to_string(body->size()));
        for (const char* own : {"Accept", "Expect", "Content-Type", "Transfer-Encoding", "User-Agent",
                                "Accept-Encoding", "Connection"}) {
            // Fields that the caller or the defaults have set are left as they are; only the rest
            // are suppressed.
            if (!has_field(fields, own)) add(std::string(own) + ":");
        }
    } catch (...) {
        curl_slist_free_all(raw);
        throw;
    }
    list.reset(raw);

    // libcurl's connect limit would count the name look-up too, so it is
    // handed the addresses ready-made, each for an attempt of its own.
    std::vector<std::string> pins{""};
    // Only a bracketed IPv6 host skips the look-up. A numeric IPv4 host goes through resolve_host
    // like a name.
    if (!target.host.starts_with('[')) {
        HostAddresses addresses = resolve_host(target.host);
        if (addresses.numeric.empty()) {
            return fail(HttpFailureKind::CannotConnect,
                        url + ": Could not resolve host: " + target.host + " (" + addresses.error + ")");
        }
        pins.clear();
        // Each entry has the form host:port:address. Host and port must equal those libcurl takes
        // from the URL, or the entry would not apply and libcurl would look the name up itself.
        for (const auto& address : addresses.numeric) pins.push_back(target.host + ":" + target.port + ":" + address);
    }
    for (std::size_t i = 0;; ++i) {
        HopResult result = attempt(call, url, method, body, list.get(), ca_pem, pins[i]);
        // Only a failure to connect moves on to the next address. After any other failure the
        // server may already have received the request, so it is not sent again. The last
        // address's result is returned whatever it is, which also ends the loop.
        if (result.ok || result.failure.kind != HttpFailureKind::CannotConnect || i + 1 == pins.size()) return result;
    }
}

// `pinned_address` is a CURLOPT_RESOLVE entry, or empty for a numeric host.
HopResult attempt(const HttpCall& call, const std::string& url, const std::string& method,
                  const std::string* body, curl_slist* fields, const std::string& ca_pem,
                  const std::string& pinned_address) {
    // libcurl does not copy this list. Declared before the handle, it is destroyed after it.
    std::unique_ptr<curl_slist, SlistDeleter> pin;
    if (!pinned_address.empty()) {
        pin.reset(curl_slist_append(nullptr, pinned_address.c_str()));
        if (!pin) throw std::bad_alloc();
    }

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return fail(HttpFailureKind::Other, "cannot create a curl handle");
    CURL* h = easy.get();

    HopState st;
    st.start = Clock::now();
    st.last_activity = st.start;
    st.stall_ms = call.stall_timeout_ms;
    st.max_body = call.max_body_bytes;
    st.easy = h;
    char errbuf[CURL_ERROR_SIZE] = {};

    // CURL_BLOB_COPY makes libcurl take its own copy; the cast is there only because the struct's
    // data member is not const.
    curl_blob blob{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_COPY};

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Keeps libcurl from using signals for its timeouts, which would affect the whole process when
    // several threads are running.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // perform follows redirects itself, so that it can count them, adjust the method and have
    // run_hop resolve each new host.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    // A direct connection: the exchange must not change with proxy variables
    // in the environment.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, fields);
    if (pin) curl_easy_setopt(h, CURLOPT_RESOLVE, pin.get());
    // This option switches on decoding of the reply; the Accept-Encoding line actually sent comes
    // from the field list.
    if (call.decode_content) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, call.decode_content ? 1L : 0L);
    if (body != nullptr) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // With an explicit size the body may contain NUL bytes. libcurl keeps only a pointer to
        // the data, which belongs to the HttpCall and outlives the transfer.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    } else if (method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        // Makes libcurl finish after the head; it would otherwise wait for a body that a HEAD
        // reply does not have.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // Only the bundle we were given counts: never the host's store.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // Requires the certificate to match the host in the URL. A pin changes only the address
    // connected to, not the name being checked.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);

    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, call.connect_timeout_ms);
    // Zero or less sets no limit on the whole transfer, leaving the connect and stall limits.
    if (call.total_timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, call.total_timeout_ms);
    // Progress calls are off by default; without this line on_progress would not run and the stall
    // limit would have no effect.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &st);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &st);

    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
        std::string what = url + ": ";
        const bool head_complete = st.head.complete();
        // The causes recorded by the callbacks are examined before `rc`, which would show them
        // merely as a write error or an abort.
        if (!st.head.fault().empty()) {
            return fail(HttpFailureKind::Other, what + "malformed reply head: " + st.head.fault());
        }
        if (st.stalled) {
            return fail(HttpFailureKind::Timeout,
                        what + "no data received for " + std::to_string(call.stall_timeout_ms) + " ms",
                        head_complete);
        }
        if (st.too_large) {
            return fail(HttpFailureKind::Other,
                        what + "reply body exceeds " + std::to_string(call.max_body_bytes) + " bytes",
                        head_complete);
        }
        curl_off_t connected_us = 0;
        // Stays zero until the TCP connection is open, which separates the two kinds of time-out
        // below.
        curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected_us);
        switch (rc) {
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_CONNECT:
                return fail(HttpFailureKind::CannotConnect, what + detail);
            case CURLE_OPERATION_TIMEDOUT:
                // A time-out before the connection opened counts as CannotConnect, so run_hop
                // tries the next address. One during the TLS handshake or later is a Timeout and
                // ends the hop.
                return fail(connected_us > 0 ? HttpFailureKind::Timeout : HttpFailureKind::CannotConnect,
                            what + detail, head_complete);
            default:
                return fail(HttpFailureKind::Other, what + detail, head_complete);
        }
    }
    // libcurl takes a head that the peer cut short by closing as a reply.
    if (!st.head.complete()) {
        return fail(HttpFailureKind::Other, url + ": connection closed before the end of the reply head");
    }

    HopResult r;
    r.ok = true;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    char* ctype = nullptr;
    // Strings from curl_easy_getinfo belong to the handle, so they are copied before it is
    // destroyed on return.
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ctype) == CURLE_OK && ctype != nullptr) r.content_type = ctype;
    char* location = nullptr;
    // With following switched off, libcurl reports here the absolute URL it would have gone to,
    // with a relative Location already resolved against the current one.
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
        r.location = location;
    }
    r.location_present = st.location_present;
    r.body = std::move(st.body);
    return r;
}

bool is_redirect(long status) {
    // Other 3xx codes, such as 304, go back to the caller as ordinary replies.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The exception becomes an HttpFailure when the call came through perform.
    if (!in) throw std::runtime_error("cannot read CA bundle " + path);
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) throw std::runtime_error("cannot read CA bundle " + path);
    return out.str();
}

}  // namespace

std::string host_field_for(const std::string& url) {
    // The URL functions are libcurl calls too, so initialisation comes first. If it fails, the
    // exception reaches the caller, as nothing here catches it.
    ensure_global_init();
    Target t = parse_target(url);
    return t.valid ? t.host_field : std::string();
}

std::string ca_bundle_pem() {
    const std::string& path = settings().ca_bundle;
    // A configured path takes precedence over the built-in bundle, and the file is read again on
    // each call. If it cannot be read, this throws instead of falling back.
    if (!path.empty()) return read_file(path);
    return std::string(reinterpret_cast<const char*>(k_ca_bundle_data), k_ca_bundle_size);
}

std::variant<HttpReply, HttpFailure> perform(const HttpCall& call) {
    try {
        ensure_global_init();
        // The call's own file comes before the configured or built-in bundle. It is loaded once,
        // ahead of the loop, so that all hops verify against the same certificates.
        std::string ca_pem = call.ca_file.empty() ? ca_bundle_pem() : read_file(call.ca_file);

        Fields fields = merge_fields(call);
        std::string url = call.url;
        std::string method = call.method;
        // Only POST carries call.body; requests with other methods go out without one.
        bool send_body = method == "POST";
        for (int redirects = 0;; ++redirects) {
            HopResult hop = run_hop(call, url, method, send_body ? &call.body : nullptr, fields, ca_pem);
            if (!hop.ok) return hop.failure;
            // A redirect status without a Location field is returned as a normal reply.
            if (is_redirect(hop.status) && hop.location_present) {
                if (hop.location.empty() || !parse_target(hop.location).valid) {
                    return HttpFailure{HttpFailureKind::Other, url + ": invalid redirect location", true};
                }
                // `redirects` counts those already followed. A maximum of 2 permits three
                // requests, and a redirect in the third reply is the failure; with 0 the first
                // redirect already fails.
                if (redirects >= call.max_redirects) {
                    return HttpFailure{HttpFailureKind::Other,
                                       "Exceeded " + std::to_string(call.max_redirects) + " redirects.", true};
                }
                // As browsers do: 303, and 301/302 after a POST, continue as
                // GET without a body; 307 and 308 repeat the request as it was.
                if (hop.status != 307 && hop.status != 308) {
                    // After a PUT, for example, 302 and 303 lead to a GET while 301 keeps PUT.
                    if (hop.status == 303 || (hop.status == 302 && method != "HEAD") ||
                        (hop.status == 301 && method == "POST")) {
                        // HEAD stays HEAD after a 303, since a GET would fetch a body the caller
                        // did not ask for.
                        method = method == "HEAD" ? method : "GET";
                    }
                    send_body = false;
                    // These two fields describe a body that is no longer sent. `fields` lives
                    // across the loop, so they stay away from later hops as well.
                    remove_field(fields, "Content-Type");
                    remove_field(fields, "Transfer-Encoding");
                }
                url = hop.location;
                continue;
            }
            HttpReply reply;
            reply.status = hop.status;
            reply.content_type = std::move(hop.content_type);
            reply.body = std::move(hop.body);
            return reply;
        }
    } catch (const std::exception& e) {
        // Running out of memory, a failed libcurl initialisation or an unreadable CA file all
        // arrive here, so callers have just the returned variant to examine.
        return HttpFailure{HttpFailureKind::Other, e.what(), false};
    }
}

}  // namespace tolvane::platform
