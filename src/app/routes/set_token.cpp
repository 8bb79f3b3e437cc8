#include "app/identity.h"
#include "app/routes/handlers.h"
#include "model/caesar.h"
#include "platform/ini.h"
#include "platform/settings.h"
#include "platform/text_forms.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::app {
namespace {

constexpr const char* k_config_file = "config.ini";

Response refusal(const char* message) { return json_response({{"code", 0}, {"message", message}}, 500); }

// application/json, or application/<anything>+json; parameters such as a
// charset do not matter.
bool declares_json(const std::optional<std::string>& content_type) {
    if (!content_type) return false;
    std::string type = content_type->substr(0, content_type->find(';'));
    const char* blanks = " \t";
    const std::size_t begin = type.find_first_not_of(blanks);
    if (begin == std::string::npos) return false;
    type = type.substr(begin, type.find_last_not_of(blanks) - begin + 1);
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (type == "application/json") return true;
    return type.size() >= 17 && type.compare(0, 12, "application/") == 0 &&
           type.compare(type.size() - 5, 5, "+json") == 0;
}

// ---- the body ----------------------------------------------------------------

// A number as written in the body: integers keep every digit, however long.
struct NumberLiteral {
    enum class Kind { Integer, Real, NotANumber, Infinite } kind;
    std::string text;
};

// One top-level member of the body, as far as the handler looks at it.
struct Member {
    enum class Kind { Null, Boolean, Number, Text, Compound } kind = Kind::Null;
    bool boolean = false;
    std::string text;
    NumberLiteral number{NumberLiteral::Kind::Integer, {}};
};

struct Body {
    bool is_object = false;
    std::optional<Member> uuid, len, token;
};

bool matches_number_grammar(std::string_view s, bool& integer) {
    std::size_t i = 0;
    if (i < s.size() && s[i] == '-') ++i;
    if (i >= s.size()) return false;
    if (s[i] == '0') {
        ++i;
    } else if (s[i] >= '1' && s[i] <= '9') {
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    } else {
        return false;
    }
    integer = i == s.size();
    if (i < s.size() && s[i] == '.') {
        if (++i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    }
    return i == s.size();
}

std::optional<NumberLiteral> special_literal(std::string_view rest) {
    for (const auto& [word, kind] : {std::pair{std::string_view("NaN"), NumberLiteral::Kind::NotANumber},
                                     std::pair{std::string_view("Infinity"), NumberLiteral::Kind::Infinite},
                                     std::pair{std::string_view("-Infinity"), NumberLiteral::Kind::Infinite}}) {
        if (rest.substr(0, word.size()) == word) return NumberLiteral{kind, std::string(word)};
    }
    return std::nullopt;
}

// Takes every number out of the body text before the JSON parser sees it, so
// that integers of any length keep their digits and the literals NaN,
// Infinity and -Infinity are accepted as numbers.  Each becomes a plain 0
// and is recorded in order.  False when a run of number characters is no
// number, which no JSON text has.
bool take_out_numbers(std::string_view text, std::string& rewritten, std::vector<NumberLiteral>& numbers) {
    auto is_number_char = [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.' || c == 'e' ||
               c == 'E';
    };
    rewritten.clear();
    bool in_string = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (in_string) {
            rewritten += c;
            if (c == '\\' && i + 1 < text.size()) {
                rewritten += text[i + 1];
                i += 2;
                continue;
            }
            if (c == '"') in_string = false;
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = true;
            rewritten += c;
            ++i;
            continue;
        }
        if (const auto special = special_literal(text.substr(i))) {
            // Padded with blanks so that it can never merge with a
            // neighbour into one number.
            numbers.push_back(*special);
            rewritten += " 0 ";
            i += special->text.size();
            continue;
        }
        if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
            std::size_t end = i;
            while (end < text.size() && is_number_char(text[end])) ++end;
            const std::string_view literal = text.substr(i, end - i);
            bool integer = false;
            if (!matches_number_grammar(literal, integer)) return false;
            numbers.push_back({integer ? NumberLiteral::Kind::Integer : NumberLiteral::Kind::Real,
                               std::string(literal)});
            rewritten += '0';
            i = end;
            continue;
        }
        rewritten += c;
        ++i;
    }
    return true;
}

// Collects the top-level members uuid, len and token; the last of several
// members of one name counts.
class BodySax : public nlohmann::json_sax<nlohmann::json> {
public:
    BodySax(Body& body, const std::vector<NumberLiteral>& numbers) : body_(body), numbers_(numbers) {}

    bool null() override { return value(Member{}); }
    bool boolean(bool v) override {
        Member m;
        m.kind = Member::Kind::Boolean;
        m.boolean = v;
        return value(std::move(m));
    }
    bool number_integer(number_integer_t) override { return number(); }
    bool number_unsigned(number_unsigned_t) override { return number(); }
    bool number_float(number_float_t, const string_t&) override { return number(); }
    bool string(string_t& v) override {
        Member m;
        m.kind = Member::Kind::Text;
        m.text = v;
        return value(std::move(m));
    }
    bool binary(binary_t&) override { return value(compound()); }
    bool start_object(std::size_t) override {
        if (depth_ == 0) body_.is_object = true;
        value(compound());
        ++depth_;
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        value(compound());
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool key(string_t& k) override {
        target_ = nullptr;
        if (depth_ == 1) {
            if (k == "uuid") target_ = &body_.uuid;
            if (k == "len") target_ = &body_.len;
            if (k == "token") target_ = &body_.token;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    static Member compound() {
        Member m;
        m.kind = Member::Kind::Compound;
        return m;
    }
    bool number() {
        Member m;
        m.kind = Member::Kind::Number;
        m.number = numbers_.at(next_number_++);
        return value(std::move(m));
    }
    bool value(Member m) {
        if (target_ != nullptr) *target_ = std::move(m);
        target_ = nullptr;
        return true;
    }

    Body& body_;
    const std::vector<NumberLiteral>& numbers_;
    std::size_t next_number_ = 0;
    int depth_ = 0;
    std::optional<Member>* target_ = nullptr;
};

std::optional<Body> parse_body(std::string_view text) {
    std::string rewritten;
    std::vector<NumberLiteral> numbers;
    if (!take_out_numbers(text, rewritten, numbers)) return std::nullopt;
    Body body;
    BodySax sax(body, numbers);
    if (!nlohmann::json::sax_parse(rewritten, &sax, nlohmann::json::input_format_t::json, true, false)) {
        return std::nullopt;
    }
    return body;
}

// ---- the shift -----------------------------------------------------------

// A text holding a decimal integer: blanks around it, an optional sign,
// digits with single underscores between them.  The sign and the digits
// without underscores; throws std::invalid_argument otherwise.
std::string integer_in_text(std::string_view text) {
    const char* blanks = " \t\n\r\f\v";
    const std::size_t begin = text.find_first_not_of(blanks);
    if (begin == std::string_view::npos) throw std::invalid_argument("invalid literal for an integer");
    text = text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
    std::string out;
    if (text.front() == '-' || text.front() == '+') {
        if (text.front() == '-') out += '-';
        text.remove_prefix(1);
    }
    bool previous_digit = false;
    for (char c : text) {
        if (std::isdigit(static_cast<unsigned char>(c))) {
            out += c;
            previous_digit = true;
        } else if (c == '_' && previous_digit) {
            previous_digit = false;
        } else {
            throw std::invalid_argument("invalid literal for an integer");
        }
    }
    if (!previous_digit) throw std::invalid_argument("invalid literal for an integer");
    return out;
}

bool positive_decimal(std::string_view digits) {
    return !digits.empty() && digits.front() != '-' && digits.find_first_not_of("+0") != std::string_view::npos;
}

// `len` as the shift and as written after the ":", once it has passed the
// check for a whole value of at least 1.
struct Shift {
    model::CaesarKey key;
    std::string text;
};

// The whole value of `len` must be at least 1: nullopt when it is not;
// throws when `len` has no whole value at all.
std::optional<Shift> shift_from(const Member& len) {
    switch (len.kind) {
        case Member::Kind::Boolean:
            if (!len.boolean) return std::nullopt;
            return Shift{model::CaesarKey(1), "True"};
        case Member::Kind::Text: {
            if (!positive_decimal(integer_in_text(len.text))) return std::nullopt;
            // A text cannot serve as a shift.
            return Shift{model::CaesarKey::not_an_integer(), len.text};
        }
        case Member::Kind::Number:
            switch (len.number.kind) {
                case NumberLiteral::Kind::Integer:
                    if (!positive_decimal(len.number.text)) return std::nullopt;
                    return Shift{model::CaesarKey::from_decimal(len.number.text), len.number.text};
                case NumberLiteral::Kind::Real: {
                    const double value = std::strtod(len.number.text.c_str(), nullptr);
                    if (!std::isfinite(value)) throw std::overflow_error("cannot convert float infinity to integer");
                    if (std::trunc(value) < 1) return std::nullopt;
                    // A fraction truncates for the check but cannot shift.
                    return Shift{model::CaesarKey::not_an_integer(), platform::real_text(value)};
                }
                case NumberLiteral::Kind::NotANumber:
                    throw std::invalid_argument("cannot convert float NaN to integer");
                case NumberLiteral::Kind::Infinite:
                    throw std::overflow_error("cannot convert float infinity to integer");
            }
            break;
        default:
            break;
    }
    throw std::invalid_argument("len has no integer value");
}

}  // namespace

Response set_token(const Request& request) {
    if (!declares_json(request.header("Content-Type"))) {
        throw std::invalid_argument("request body is not declared as JSON");
    }
    const std::optional<Body> body = parse_body(request.body);
    if (!body) return refusal("Forbidden");
    if (!body->is_object) throw std::invalid_argument("request body is not a JSON object");

    const bool uuid_matches = body->uuid ? body->uuid->kind == Member::Kind::Text && body->uuid->text == identity().uuid
                                         : identity().uuid == "-";
    if (!uuid_matches) return refusal("Forbidden UUID");

    const std::optional<Shift> shift = body->len ? shift_from(*body->len) : std::nullopt;
    if (!shift) return refusal("Params error");

    const std::string marker = platform::k_placeholder_marker;
    if (!body->token) return refusal("Params errort");
    if (body->token->kind != Member::Kind::Text) throw std::invalid_argument("token is not a text");
    const std::string& token = body->token->text;
    if (token.empty() || token == marker) return refusal("Params errort");

    const std::string token_encode = model::caesar_encrypt(token, shift->key) + ":" + shift->text;

    // Read afresh and replaced whole, never half written: a failure anywhere
    // (a file too large to read back included) leaves the file as it was.
    platform::IniConfig conf = platform::read_ini_file(k_config_file);
    conf.set("server", "token", token_encode);
    platform::write_ini_file(k_config_file, conf);
    return json_response({{"code", 1}, {"message", "success"}});
}

}  // namespace tolvane::app
