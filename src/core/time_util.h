// Naive-UTC timestamps with microsecond precision, and their text forms. Pure, thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::core {

using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

Timestamp utc_now();

// ISO 8601 extended form without a zone: 2024-05-01T08:30:00, with ".123456" only when the
// microseconds are not zero.
std::string iso_timestamp(Timestamp ts);

// Reads "YYYY-MM-DD[T ]HH:MM:SS[.f{1,6}]"; nullopt for anything else.
std::optional<Timestamp> parse_timestamp(std::string_view text);

}  // namespace corvane::core
