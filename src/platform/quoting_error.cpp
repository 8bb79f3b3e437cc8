/*
 * Carries an error message whose middle part is outside text, and writes it out with only that
 * part treated as such. The constructor joins the three parts into what() and stores the sizes
 * needed to take them apart again. append_error_text is the way in for a caught exception of
 * whatever type, and error_text wraps it to return a string.
 */
#include "platform/quoting_error.h"

#include "platform/log.h"

#include <algorithm>

namespace tolvane::platform {
namespace {

// One byte past the limit: append_outside_text then sees whether a character
// straddles the limit, and cuts where it would have cut the whole quote.
std::size_t kept_size(std::string_view quote) { return std::min(quote.size(), k_outside_text_limit + 1); }

std::string joined(std::string_view before, std::string_view quote, std::string_view after) {
    std::string message;
    message.reserve(before.size() + quote.size() + after.size());
    message.append(before).append(quote).append(after);
    return message;
}

}  // namespace

// The quote is cut before joining, so what() holds at most one byte more than the limit of it.
// With a limit of L, a quote of L + 5 bytes keeps L + 1 and left_out_ is 4.
QuotingError::QuotingError(std::string_view before, std::string_view quote, std::string_view after)
    : std::invalid_argument(joined(before, quote.substr(0, kept_size(quote)), after)),
      before_size_(before.size()),
      quote_size_(kept_size(quote)),
      left_out_(quote.size() - kept_size(quote)) {}

void QuotingError::append_to(std::string& out) const {
    const std::string_view message = what();
    out.append(message.substr(0, before_size_));
    // The dropped byte count goes along because the kept piece alone does not show how long the
    // quote was.
    append_outside_text(out, message.substr(before_size_, quote_size_), left_out_);
    out.append(message.substr(before_size_ + quote_size_));
}

void append_error_text(std::string& out, const std::exception& error) {
    // The check is on the dynamic type, so a QuotingError caught as a plain std::exception still
    // has its quote handled apart.
    if (const auto* quoting = dynamic_cast<const QuotingError*>(&error)) {
        quoting->append_to(out);
    } else {
        append_outside_text(out, error.what());
    }
}

std::string error_text(const std::exception& error) {
    std::string out;
    append_error_text(out, error);
    return out;
}

}  // namespace tolvane::platform
