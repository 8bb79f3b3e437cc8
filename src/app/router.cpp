/*
 * Turns a request into an Outcome in two steps that can run apart: the check, then matching and
 * dispatch. The match is a plain value pointing into a constant route table, and dispatch acts on
 * it. Both the check and the dispatch run inside one wrapper that turns exceptions into pages, so
 * a failing handler still yields an answer. The folder for static files is the only state here
 * that changes.
 */
#include "app/router.h"

#include "app/auth.h"
#include "app/identity.h"
#include "app/routes/handlers.h"
#include "app/static_files.h"
#include "platform/log.h"
#include "platform/quoting_error.h"
#include "platform/type_name.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace tolvane::app {
namespace {

using Handler = Response (*)(const Request&);

struct Route {
    const char* path;
    std::vector<std::string> methods;  // as the Allow header lists them
    Handler handler;                   // nullptr: /stop
    bool takes_body = false;           // its POST reads the request body
};

const std::vector<std::string> k_get = {"GET", "HEAD", "OPTIONS"};
const std::vector<std::string> k_post = {"OPTIONS", "POST"};

// Built on the first call and never changed afterwards, so the pointers a Match keeps into it stay
// valid.
const std::vector<Route>& routes() {
    static const std::vector<Route> table = {
        {"/", k_get, hello_world},          {"/stop", k_get, nullptr},
        {"/reboot", k_get, reboot},         {"/heartbeat", k_get, heartbeat},
        {"/hardware", k_get, metrics},      {"/set_token", k_post, set_token, true},
        {"/update", k_get, update},         {"/monitor", k_get, monitor},
        {"/version", k_get, ver},           {"/check_ssl", k_get, get_ssl},
    };
    return table;
}

// A plain string without a lock: set it before requests are served on other threads.
std::string g_static_root;

// For the Allow header: k_get gives "GET, HEAD, OPTIONS".
std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

bool allows(const std::vector<std::string>& methods, const std::string& method) {
    return std::find(methods.begin(), methods.end(), method) != methods.end();
}

// Where routing would take the request; kept until the check has passed.
struct Match {
    enum class Kind { NoPath, NoMethod, Options, Route, Static } kind = Kind::NoPath;
    const Route* route = nullptr;
    const std::vector<std::string>* methods = nullptr;
};

// The method is tested against the path's list before OPTIONS is singled out, so an unknown path
// gives NoPath even for OPTIONS. Route paths must match whole: "/version/" does not reach
// "/version".
Match match(const Request& request) {
    Match m;
    const std::vector<std::string>* methods = nullptr;
    for (const auto& route : routes()) {
        if (request.path == route.path) {
            m.route = &route;
            methods = &route.methods;
        }
    }
    // "/static/" has 8 characters and names no file, so it stays NoPath; "/static/a" has 9 and is
    // served. A path in the route table takes precedence.
    bool is_static = !m.route && request.path.size() > 8 && request.path.compare(0, 8, "/static/") == 0;
    if (is_static) methods = &k_get;
    if (methods == nullptr) return m;
    // Set before the method is tested, because dispatch needs the list for the Allow header of a
    // 405 as well.
    m.methods = methods;
    if (!allows(*methods, request.method)) {
        m.kind = Match::Kind::NoMethod;
    } else if (request.method == "OPTIONS") {
        m.kind = Match::Kind::Options;
    } else {
        m.kind = is_static ? Match::Kind::Static : Match::Kind::Route;
    }
    return m;
}

// A quoting error is named by the standard error it stands for.
std::string error_type_name(const std::exception& error) {
    // typeid on a reference gives the type actually thrown, not std::exception, so the record
    // names the concrete error.
    const bool quoting = dynamic_cast<const platform::QuotingError*>(&error) != nullptr;
    return platform::readable_type_name(quoting ? typeid(std::invalid_argument) : typeid(error));
}

// The path, the method and the error's text (which may quote a header or a
// query) come from the client and are cut and escaped; the line break
// between the trace's lines is the agent's own.
Response failure_page(const Request& request, std::string_view type, const std::exception* error) {
    // For GET on /version the message reads "Exception on /version [GET]". It goes to the log
    // only; the client gets the plain 500 page.
    std::string message = "Exception on ";
    platform::append_outside_text(message, request.path);
    message += " [";
    platform::append_outside_text(message, request.method);
    message += ']';
    std::string trace = "Traceback (most recent call last):\n";
    trace += type;
    trace += ": ";
    if (error) {
        platform::append_error_text(trace, *error);
    } else {
        trace += "unknown error";
    }
    platform::log_record(platform::Level::Error, "app", message, trace);
    return framework_page(500);
}

// Relies on what match set: methods for NoMethod and Options, route for Route. HEAD takes the same
// way as GET, and its answer still carries the body here.
Outcome dispatch(const Request& request, const Match& m) {
    switch (m.kind) {
        case Match::Kind::NoPath:
            return {framework_page(404)};
        case Match::Kind::NoMethod: {
            Response page = framework_page(405);
            page.headers.emplace_back("Allow", join(*m.methods));
            return {std::move(page)};
        }
        case Match::Kind::Options: {
            Response answer;
            answer.content_type = "text/html; charset=utf-8";
            answer.headers.emplace_back("Allow", join(*m.methods));
            return {std::move(answer)};
        }
        case Match::Kind::Static:
            // Drops the "/static/" prefix: "/static/a.css" asks for "a.css" below the root.
            return {serve_static(g_static_root, request.path.substr(8))};
        case Match::Kind::Route:
            break;
    }
    // The route without a handler yields an empty response and sets stop_process; ending the
    // process is left to the caller.
    if (m.route->handler == nullptr) return {Response{}, true};
    return {m.route->handler(request)};
}

// Runs `step` with the frame's answers to a failure: an HttpError is its
// page; anything else the 500 page and an error record.
template <class Step>
auto guarded(const Request& request, Step step) -> decltype(step()) {
    // The return type is that of the step, so one wrapper serves both the check (an optional
    // Outcome) and the dispatch (an Outcome).
    try {
        return step();
    } catch (const HttpError& page) {
        return Outcome{framework_page(page.status)};
    } catch (const std::exception& error) {
        return Outcome{failure_page(request, error_type_name(error), &error)};
    } catch (...) {
        // Something not derived from std::exception has no text to quote; the null pointer makes
        // the record say "unknown error".
        return Outcome{failure_page(request, "Exception", nullptr)};
    }
}

}  // namespace

void set_static_root(std::string folder) { g_static_root = std::move(folder); }

std::optional<Outcome> check_request(const Request& request, double now) {
    // The return type is spelled out because the two returns, an Outcome and nullopt, have no
    // common type to deduce.
    return guarded(request, [&]() -> std::optional<Outcome> {
        if (auto refusal = auth_check(request, identity(), now)) return Outcome{std::move(*refusal)};
        return std::nullopt;
    });
}

bool takes_body(const Request& request) {
    // Uses the same match as routing, so the decision to read a body cannot disagree with the
    // route that later runs.
    const Match m = match(request);
    return m.kind == Match::Kind::Route && m.route->takes_body && request.method == "POST";
}

Outcome route_request(const Request& request) {
    const Match m = match(request);
    return guarded(request, [&] { return dispatch(request, m); });
}

Outcome handle_request(const Request& request, double now) {
    // A refusal ends the request before it is matched, so a refused client cannot tell an unknown
    // path from a known one, nor reach /stop.
    if (auto refusal = check_request(request, now)) return std::move(*refusal);
    return route_request(request);
}

}  // namespace tolvane::app
