#pragma once
// The readable name of a type, as a trace names an error's type.
#include <string>
#include <typeinfo>

namespace tolvane::platform {

// "std::invalid_argument" rather than the mangled "St16invalid_argument";
// the mangled name where it cannot be demangled.
std::string readable_type_name(const std::type_info& type);

}  // namespace tolvane::platform
