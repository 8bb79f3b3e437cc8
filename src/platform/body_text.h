#pragma once
// Turns an HTTP reply body into UTF-8 text the way the agent reads replies:
// the charset that Content-Type names; without one, ISO-8859-1 for a text/*
// type, UTF-8 for application/json, and otherwise UTF-8 when the bytes are
// valid UTF-8 and ISO-8859-1 when they are not.  Bytes that do not decode
// become U+FFFD; an unknown charset reads as UTF-8.
#include <string>
#include <string_view>

namespace tolvane::platform {

std::string body_text(std::string_view content_type, std::string_view body);

// The bytes as UTF-8 with every ill-formed sequence replaced by U+FFFD.
std::string repair_utf8(std::string_view bytes);

}  // namespace tolvane::platform
