#pragma once
// An error whose message quotes outside text (a header, a query).  The quote
// is kept apart and cut near the limit of printed outside text: a record
// escapes it like any other outside text while the rest of the message stays
// the agent's own, and a huge quote costs no huge copy.
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tolvane::platform {

class QuotingError : public std::invalid_argument {
public:
    // what() is `before`, the kept bytes of `quote` as they are, `after`.
    QuotingError(std::string_view before, std::string_view quote, std::string_view after);

    // The message as a line carries it.
    void append_to(std::string& out) const;

private:
    std::size_t before_size_;
    std::size_t quote_size_;  // bytes of the quote kept in what()
    std::size_t left_out_;    // bytes of the quote dropped
};

// The text of `error` as a line carries it: a QuotingError's own words as
// they are and its quote as outside text; any other error's whole text as
// outside text, since it may quote anything.
void append_error_text(std::string& out, const std::exception& error);
std::string error_text(const std::exception& error);

}  // namespace tolvane::platform
