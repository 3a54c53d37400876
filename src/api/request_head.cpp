/*
 * Judges the head of an HTTP/1.x request from raw bytes. scan_request_head skips leading empty
 * lines, has check_request_line check the request line, then walks each header field, counting the
 * fields that may not repeat and keeping the framing ones. Last, it parses Content-Length and
 * Transfer-Encoding into the RequestHead. Every failure goes through refuse(), which returns a
 * HeadScan marked REFUSED. No state is kept between calls: each call judges the given buffer from
 * its start.
 */
#include "api/request_head.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "core/text_util.h"

namespace corvane::api {
namespace {

// Methods are matched case-sensitively against this list, so "get /x HTTP/1.1" is refused as a
// malformed request line.
constexpr std::array<std::string_view, 8> kMethods = {"GET",     "HEAD",  "POST",  "PUT",
                                                      "DELETE",  "PATCH", "OPTIONS", "TRACE"};

HeadScan refuse(int status, std::string detail) {
  HeadScan scan;
  scan.state = HeadState::REFUSED;
  scan.refusal = {status, std::move(detail)};
  return scan;
}

// The characters allowed in a header field name; a blank before the colon, as in "X : 1", falls
// outside them and the field is refused.
bool is_token_char(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Visible ASCII, blanks and bytes of UTF-8 (or other 8-bit) text; never a control character.
bool is_value_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Request line: METHOD SP origin-form target SP HTTP/1.x. Answers a refusal or nothing.
std::optional<HeadScan> check_request_line(std::string_view line, RequestHead& head) {
  // Exactly two spaces are required: a missing second space or a third one, such as a blank inside
  // the target, makes the line malformed.
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return refuse(400, "malformed request line");
  const auto method = line.substr(0, sp1);
  const auto target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const auto version = line.substr(sp2 + 1);
  if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end())
    return refuse(400, "malformed request line");
  if (target.size() > kMaxTargetBytes) return refuse(414, "request target too long");
  // Only origin-form targets starting with '/' pass. A byte outside visible ASCII fails whether
  // char is signed (bytes from 0x80 are negative) or not.
  if (target.empty() || target.front() != '/' ||
      !std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c < 0x7F; }))
    return refuse(400, "malformed request line");
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return refuse(400, "malformed request line");
  head.method = method;
  head.target = target;
  head.version = version;
  return std::nullopt;
}

}  // namespace

std::string_view RequestHead::path() const {
  const std::string_view text(target);
  return text.substr(0, text.find('?'));
}

HeadScan scan_request_head(std::string_view bytes) {
  HeadScan scan;
  RequestHead& head = scan.head;
  while (bytes.substr(head.leading, 2) == "\r\n") head.leading += 2;
  const auto rest = bytes.substr(head.leading);

  const auto line_end = rest.find("\r\n");
  if (line_end == std::string_view::npos) {
    // The request line is still arriving: refuse what no further byte can make valid.
    if (rest.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos)
      return refuse(400, "malformed request line");
    // The 32 bytes leave room for the method, the spaces and the version: an unterminated line
    // longer than 8192 + 32 = 8224 bytes can only hold an over-long target.
    if (rest.size() > kMaxTargetBytes + 32) return refuse(414, "request target too long");
    return scan;
  }
  if (auto refusal = check_request_line(rest.substr(0, line_end), head)) return *refusal;

  const auto end = rest.find("\r\n\r\n", line_end);
  if (end == std::string_view::npos || end + 4 > kMaxHeadBytes) {
    // Answers 431 once more than kMaxHeadBytes have arrived without a blank line ending within
    // that limit; fewer bytes still wait as INCOMPLETE.
    if (rest.size() > kMaxHeadBytes || (end != std::string_view::npos && end + 4 > kMaxHeadBytes))
      return refuse(431, "request header fields too large");
    return scan;
  }
  head.size = end + 4;

  std::size_t fields = 0;
  int hosts = 0, origins = 0, sites = 0, lengths = 0, codings = 0;
  std::string_view length_text, coding_text;
  // No line in this range is empty, so front() below has a character: an empty line would have
  // formed the first CRLFCRLF earlier.
  for (std::size_t at = line_end + 2; at < end + 2;) {
    const auto next = rest.find("\r\n", at);
    const auto line = rest.substr(at, next - at);
    at = next + 2;
    if (++fields > kMaxHeaderFields) return refuse(431, "too many header fields");
    if (line.front() == ' ' || line.front() == '\t') return refuse(400, "folded header field");
    const auto colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos ||
        !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon),
                     [](char c) { return is_token_char(static_cast<unsigned char>(c)); }))
      return refuse(400, "malformed header field");
    const auto value = trim_blanks(line.substr(colon + 1));
    if (!std::all_of(value.begin(), value.end(), [](char c) { return is_value_char(static_cast<unsigned char>(c)); }))
      return refuse(400, "malformed header field");
    // Names are compared lowercased, so "sec-fetch-site" after "Sec-Fetch-Site" counts as a second
    // one.
    const auto name = core::ascii_lower(line.substr(0, colon));
    if (name == "host") {
      ++hosts;
    } else if (name == "origin") {
      ++origins;
    } else if (name == "sec-fetch-site") {
      ++sites;
    } else if (name == "content-length") {
      ++lengths;
      length_text = value;
    } else if (name == "transfer-encoding") {
      ++codings;
      coding_text = value;
    } else if (name == "expect") {
      head.expect_continue = core::ascii_lower(value) == "100-continue";
    }
  }
  // Repeats are refused so that no two readers of the request can settle on different copies of
  // one field.
  if (hosts > 1) return refuse(400, "repeated Host header");
  if (origins > 1) return refuse(400, "repeated Origin header");
  if (sites > 1) return refuse(400, "repeated Sec-Fetch-Site header");
  if (lengths > 1) return refuse(400, "repeated Content-Length header");
  if (codings > 1) return refuse(400, "repeated Transfer-Encoding header");
  if (lengths == 1 && codings == 1) return refuse(400, "both Content-Length and Transfer-Encoding");
  if (lengths == 1) {
    std::uint64_t length = 0;
    // from_chars takes no '+' and must consume the whole trimmed text: "5, 5" stops at the comma.
    // 9223372036854775808 parses but exceeds INT64_MAX.
    const auto [ptr, ec] = std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
    if (length_text.empty() || ec != std::errc() || ptr != length_text.data() + length_text.size() ||
        length_text.front() == '-' || length_text.front() == '+' ||
        length > static_cast<std::uint64_t>(INT64_MAX))
      return refuse(400, "invalid Content-Length");
    head.content_length = length;
  }
  if (codings == 1) {
    // Only the single coding "chunked", in any case, is taken; a list such as "gzip, chunked" is
    // refused.
    if (core::ascii_lower(coding_text) != "chunked") return refuse(400, "unsupported Transfer-Encoding");
    if (head.version == "HTTP/1.0") return refuse(400, "Transfer-Encoding in an HTTP/1.0 request");
    head.chunked = true;
  }
  scan.state = HeadState::COMPLETE;
  return scan;
}

}  // namespace corvane::api
