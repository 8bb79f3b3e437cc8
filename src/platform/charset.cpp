/*
 * Decodes a reply body to UTF-8 according to its Content-Type. decode_body_text asks
 * content_type_charset for the charset, falls back to the media type when that is empty, and then
 * runs one of the built-in decoders or iconv. Names are lower-cased before they reach the name
 * tests, which compare exact spellings. Bytes that cannot be decoded turn into U+FFFD and are not
 * reported as an error.
 */
#include "platform/charset.h"

#include "platform/utf8.h"

#include <iconv.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

namespace tolvane::platform {
namespace {

constexpr std::string_view k_replacement = "\xef\xbf\xbd";

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char matters: std::tolower is undefined for negative values other than
    // EOF, which a plain char from 0x80 up can be.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s, std::string_view chars) {
    auto b = s.find_first_not_of(chars);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(chars);
    return s.substr(b, e - b + 1);
}

std::string media_type(std::string_view content_type) {
    // Without a semicolon, find returns npos and substr keeps the whole value.
    return lower(trim(content_type.substr(0, content_type.find(';')), " \t"));
}

void append_code_point(std::string& out, unsigned char byte) {
    if (byte < 0x80) {
        out += static_cast<char>(byte);
    } else {
        out += static_cast<char>(0xC0 | (byte >> 6));
        out += static_cast<char>(0x80 | (byte & 0x3F));
    }
}

std::string decode_latin1(std::string_view bytes) {
    std::string out;
    // Each input byte yields at most two output bytes, so this reservation is enough.
    out.reserve(bytes.size() * 2);
    for (char c : bytes) append_code_point(out, static_cast<unsigned char>(c));
    return out;
}

std::string decode_ascii(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) < 0x80) {
            out += c;
        } else {
            out += k_replacement;
        }
    }
    return out;
}

bool is_utf8_name(const std::string& name) { return name == "utf-8" || name == "utf8"; }

bool is_latin1_name(const std::string& name) {
    return name == "iso-8859-1" || name == "iso8859-1" || name == "iso_8859-1" || name == "latin1" ||
           name == "latin-1" || name == "l1";
}

bool is_ascii_name(const std::string& name) { return name == "us-ascii" || name == "ascii"; }

// Any other charset through iconv; returns false when iconv does not know it.
bool decode_iconv(std::string_view bytes, const std::string& charset, std::string& out) {
    // A "//" suffix would switch iconv's own error handling on.
    if (charset.find('/') != std::string::npos) return false;
    // iconv_open takes the target first and the source second. When it fails, `out` is still
    // untouched and the caller decodes the bytes as UTF-8 instead.
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    out.clear();
    std::vector<char> buffer(4096);
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* dst = buffer.data();
        std::size_t dst_left = buffer.size();
        std::size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
        // Saved before the append below, which may allocate and so change errno.
        int error = errno;
        out.append(buffer.data(), buffer.size() - dst_left);
        // A result other than -1 means the input is used up. E2BIG only means the buffer is full,
        // so the next round carries on from `in` with the buffer free again.
        if (rc != static_cast<std::size_t>(-1) || error == E2BIG) continue;
        out += k_replacement;
        if (error == EILSEQ) {
            // On an invalid sequence `in` still points at its first byte; skipping that one byte
            // lets the loop try again from the next.
            ++in;
            --in_left;
        } else {
            break;  // EINVAL: the input ends inside a sequence
        }
    }
    char* dst = buffer.data();
    std::size_t dst_left = buffer.size();
    // A call without input makes iconv write out anything it still holds back, so it has to come
    // before iconv_close.
    iconv(cd, nullptr, nullptr, &dst, &dst_left);
    out.append(buffer.data(), buffer.size() - dst_left);
    iconv_close(cd);
    return true;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        // A positive result is the length of a well-formed sequence; otherwise its negation is the
        // number of bytes that one U+FFFD replaces. The loop depends on the result not being zero,
        // or `i` would stand still.
        int n = utf8_sequence_length(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out += k_replacement;
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

std::string content_type_charset(std::string_view content_type) {
    std::size_t pos = content_type.find(';');
    while (pos != std::string_view::npos) {
        std::size_t next = content_type.find(';', pos + 1);
        // For `text/html; charset="UTF-8"` this piece is ` charset="UTF-8"`, which gives the name
        // charset and the result utf-8. Text before the first semicolon is not searched.
        std::string_view param = content_type.substr(pos + 1, next == std::string_view::npos ? next : next - pos - 1);
        std::size_t eq = param.find('=');
        if (eq != std::string_view::npos && lower(trim(param.substr(0, eq), " \t'\"")) == "charset") {
            // The first charset parameter wins. An empty value comes back as empty text, which
            // decode_body_text treats like a missing charset.
            return lower(trim(param.substr(eq + 1), " \t'\""));
        }
        pos = next;
    }
    return {};
}

std::string decode_body_text(std::string_view bytes, std::string_view content_type) {
    std::string charset = content_type_charset(content_type);
    if (charset.empty()) {
        std::string type = media_type(content_type);
        if (type.starts_with("text/")) return decode_latin1(bytes);
        if (type == "application/json") return decode_utf8_lossy(bytes);
        return is_valid_utf8(bytes) ? std::string(bytes) : decode_latin1(bytes);
    }
    if (is_utf8_name(charset)) return decode_utf8_lossy(bytes);
    if (is_latin1_name(charset)) return decode_latin1(bytes);
    if (is_ascii_name(charset)) return decode_ascii(bytes);
    std::string out;
    if (decode_iconv(bytes, charset, out)) return out;
    return decode_utf8_lossy(bytes);
}

}  // namespace tolvane::platform
