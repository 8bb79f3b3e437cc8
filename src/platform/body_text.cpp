/*
 * Chooses a decoder for a reply body from its Content-Type and produces UTF-8 text. body_text cuts
 * the header value at semicolons, settles the media type and the charset, and then hands the body
 * to the matching decoder, with repair_utf8 as the fallback when iconv does not take the charset
 * name. The strict check and the repair both step through the bytes with utf8_sequence, so they
 * agree on what is well-formed. No state is kept between calls.
 */
#include "platform/body_text.h"

#include "platform/reading.h"

#include <iconv.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace tolvane::platform {
namespace {

constexpr std::string_view k_replacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.  Sets
// `bad` to the length of the ill-formed prefix that one U+FFFD replaces.
std::size_t utf8_sequence(std::string_view s, std::size_t& bad) {
    // `s` must hold at least one byte; both callers check that input is left before they call.
    const auto b0 = static_cast<unsigned char>(s[0]);
    bad = 1;
    if (b0 < 0x80) return 1;
    std::size_t need;
    // These bounds apply to the second byte only. After E0 and F0 the raised floor shuts out
    // overlong forms, after ED the lowered ceiling shuts out surrogates, and after F4 it stops the
    // range at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < need; ++i) {
        if (i >= s.size()) return 0;
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
        // For E2 82 41 the third byte fails with `bad` at 2, so repair_utf8 writes one U+FFFD for
        // E2 82 and then reads 41 as the letter A. For ED A0 80 the second byte fails with `bad`
        // at 1, and the three bytes end up as three U+FFFD.
        bad = i + 1;
    }
    return need;
}

bool valid_utf8(std::string_view bytes) {
    std::size_t i = 0, bad = 0;
    while (i < bytes.size()) {
        std::size_t n = utf8_sequence(bytes.substr(i), bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out += c;
        } else {
            // An ISO-8859-1 byte value is the code point itself, so two UTF-8 bytes are enough: E9
            // becomes C3 A9.
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}

std::string ascii_to_utf8(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) < 0x80) {
            out += c;
        } else {
            out += k_replacement;
        }
    }
    return out;
}

// Any other charset through iconv; nullopt when iconv does not know it.
std::optional<std::string> iconv_to_utf8(const std::string& charset, std::string_view bytes) {
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    // The added 16 bytes leave room for the closing flush even when the body is empty.
    std::vector<char> buffer(4 * bytes.size() + 16);
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* dst = buffer.data();
        std::size_t dst_left = buffer.size();
        std::size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
        // iconv moves `dst` past what it converted before it stopped, so the good text ahead of a
        // bad byte is kept even when the call reports an error.
        out.append(buffer.data(), buffer.size() - dst_left);
        if (rc == static_cast<std::size_t>(-1)) {
            if (errno == E2BIG) continue;
            // EILSEQ or a truncated sequence at the end: one byte is lost.
            out += k_replacement;
            // `in` stands at the start of the sequence that failed; stepping over one byte
            // guarantees that the loop makes progress.
            ++in;
            --in_left;
            // Returns the converter to its initial shift state, so the bytes after the error are
            // read afresh.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    char* dst = buffer.data();
    std::size_t dst_left = buffer.size();
    iconv(cd, nullptr, nullptr, &dst, &dst_left);
    out.append(buffer.data(), buffer.size() - dst_left);
    iconv_close(cd);
    return out;
}

std::string unquote(std::string_view value) {
    // Quotes are peeled off each end separately, so an unpaired quote is dropped as well.
    value = trim(value);
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    return std::string(value);
}

}  // namespace

std::string repair_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0, bad = 0;
    while (i < bytes.size()) {
        std::size_t n = utf8_sequence(bytes.substr(i), bad);
        if (n == 0) {
            out += k_replacement;
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string body_text(std::string_view content_type, std::string_view body) {
    std::string media_type;
    std::string charset;
    bool first = true;
    std::size_t start = 0;
    while (start <= content_type.size()) {
        std::size_t end = content_type.find(';', start);
        if (end == std::string_view::npos) end = content_type.size();
        std::string_view part = trim(content_type.substr(start, end - start));
        // The first piece is taken as the media type even if it contains an equals sign. Among
        // several charset parameters the last one wins, because the loop runs on to the end.
        if (first) {
            media_type = lower(part);
            first = false;
        } else if (std::size_t eq = part.find('='); eq != std::string_view::npos) {
            if (lower(trim(part.substr(0, eq))) == "charset") charset = lower(unquote(part.substr(eq + 1)));
        }
        start = end + 1;
    }

    if (charset.empty()) {
        if (starts_with(media_type, "text/")) return latin1_to_utf8(body);
        if (media_type == "application/json") return repair_utf8(body);
        return valid_utf8(body) ? std::string(body) : latin1_to_utf8(body);
    }
    if (charset == "utf-8" || charset == "utf8") return repair_utf8(body);
    if (charset == "iso-8859-1" || charset == "latin-1" || charset == "latin1" || charset == "iso8859-1") {
        return latin1_to_utf8(body);
    }
    if (charset == "us-ascii" || charset == "ascii") return ascii_to_utf8(body);
    if (auto text = iconv_to_utf8(charset, body)) return *text;
    return repair_utf8(body);
}

}  // namespace tolvane::platform
