// Random identifiers.
#pragma once

#include <string>

namespace vorn {

/// A random UUID of version 4 in its lower-case hyphenated form, from the operating system's
/// cryptographic random source (client ids must not be predictable).
std::string uuid_v4();

}  // namespace vorn
