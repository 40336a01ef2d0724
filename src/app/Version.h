/*
 * Names the application and its version, both logged when main starts.
 */
#pragma once

namespace tuvik {
constexpr const char* kAppName = "wendro";
constexpr const char* kAppVersion = "0.1.36";
} // namespace tuvik
