// The head of one HTTP/1.x request (request line and header fields up to the blank line), read
// and judged before the request reaches a handler. The server accepts one framing only: CRLF
// line ends, an origin-form target, at most kMaxHeaderFields fields in at most kMaxHeadBytes, at
// most one Host, Origin, Sec-Fetch-Site, Content-Length and Transfer-Encoding, a Content-Length
// of decimal digits that fits 63 bits, "chunked" as the only transfer coding and never together with a
// Content-Length. Anything else is refused with a status and a `detail` text, and the connection
// that sent it is closed, so that no byte of it is ever taken for another request.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::api {

// Largest request head (request line, fields and the blank line).
inline constexpr std::size_t kMaxHeadBytes = std::size_t{32} << 10;
// Most header fields in one request.
inline constexpr std::size_t kMaxHeaderFields = 100;
// Longest request target.
inline constexpr std::size_t kMaxTargetBytes = 8192;

struct RequestHead {
  std::size_t leading = 0;  // empty lines (CRLF) before the request line, skipped
  std::size_t size = 0;     // bytes of the head after `leading`, the blank line included
  std::string method;
  std::string target;  // as sent: path and query
  std::string version;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  bool expect_continue = false;  // "Expect: 100-continue"
  bool has_body() const { return chunked || content_length.value_or(0) > 0; }
  // The target without its query.
  std::string_view path() const;
};

// A request answered with `status` and {"detail": detail} instead of being served.
struct HeadRefusal {
  int status = 400;
  std::string detail;
};

enum class HeadState { INCOMPLETE, COMPLETE, REFUSED };

struct HeadScan {
  HeadState state = HeadState::INCOMPLETE;
  RequestHead head;      // when COMPLETE
  HeadRefusal refusal;   // when REFUSED
};

// Judges the bytes received so far on a connection for its next request. INCOMPLETE while the
// head may still become valid with more bytes; REFUSED as soon as it cannot (a malformed request
// line is refused once its line is complete, an over-long head once it passes the limit).
HeadScan scan_request_head(std::string_view bytes);

}  // namespace corvane::api
