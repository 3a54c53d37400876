/*
 * Feeds scan_request_head heads that are partial, complete and malformed. It checks the state each
 * one yields and, for refusals, the status. It then checks the fields a complete head fills in.
 */
#include "api/request_head.h"

#include <gtest/gtest.h>

namespace corvane::api {
namespace {

// Heads still arriving wait for more bytes; only what no further byte can repair is refused early.
TEST(RequestHead, JudgesHeadsAsTheyArrive) {
  struct Case {
    std::string bytes;
    HeadState state;
    int status = 0;
  };
  // The Content-Length value has blanks around it, which trim_blanks removes before it is parsed
  // as 12.
  const std::string full = "POST /a?b=1 HTTP/1.1\r\nHost: h\r\nContent-Length:  12 \r\n\r\n";
  // Each case gives the bytes received so far and the expected state; `status` is checked only for
  // REFUSED cases, so it stays 0 elsewhere.
  const Case cases[] = {
      {"", HeadState::INCOMPLETE},
      {"GET /tasks HTT", HeadState::INCOMPLETE},
      {"GET /tasks HTTP/1.1\r\nHost: h\r\nX-Slow: a", HeadState::INCOMPLETE},
      {"GET /tasks HTTP/1.1\r\nHost: h\r\n\r", HeadState::INCOMPLETE},
      {full, HeadState::COMPLETE},
      {"\r\n\r\n" + full, HeadState::COMPLETE},
      {"GET /x HTTP/1.0\r\n\r\n", HeadState::COMPLETE},
      {"GET /x", HeadState::INCOMPLETE},
      {"GET /x\n", HeadState::REFUSED, 400},
      {"get /x HTTP/1.1\r\n", HeadState::REFUSED, 400},
      {"GET x HTTP/1.1\r\n", HeadState::REFUSED, 400},
      {"GET /x HTTP/2\r\n", HeadState::REFUSED, 400},
      {"GET /" + std::string(kMaxTargetBytes + 40, 'a'), HeadState::REFUSED, 414},
      {"GET /x HTTP/1.1\r\n" + std::string(kMaxHeadBytes, 'a'), HeadState::REFUSED, 431},
      {"GET /x HTTP/1.1\r\nX : 1\r\n\r\n", HeadState::REFUSED, 400},
      {"GET /x HTTP/1.1\r\nX: a\x01z\r\n\r\n", HeadState::REFUSED, 400},
      {"POST /x HTTP/1.1\r\nContent-Length: +5\r\n\r\n", HeadState::REFUSED, 400},
      {"POST /x HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n", HeadState::REFUSED, 400},
      {"POST /x HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\n", HeadState::REFUSED, 400},
      {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", HeadState::REFUSED, 400},
      {"POST /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", HeadState::REFUSED, 400},
      // Two answers to "which site sent this?" would leave the guard reading one and a proxy the other.
      {"GET /x HTTP/1.1\r\nSec-Fetch-Site: same-origin\r\nsec-fetch-site: cross-site\r\n\r\n",
       HeadState::REFUSED, 400},
      {"GET /x HTTP/1.1\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\n\r\n", HeadState::COMPLETE},
  };
  for (const auto& c : cases) {
    const auto scan = scan_request_head(c.bytes);
    // The first 80 bytes name a failing case without printing the long generated ones.
    EXPECT_EQ(scan.state, c.state) << c.bytes.substr(0, 80);
    if (c.state == HeadState::REFUSED) {
      EXPECT_EQ(scan.refusal.status, c.status) << c.bytes.substr(0, 80);
    }
  }
  // A leading CRLF and a body follow the head: `leading` is 2 for the skipped pair, `size` ends at
  // the blank line so the body's 8 bytes are outside it, and path() drops "?b=1".
  const auto scan = scan_request_head("\r\n" + full + "{\"a\": 1}");
  EXPECT_EQ(scan.head.leading, 2u);
  EXPECT_EQ(scan.head.size, full.size());
  EXPECT_EQ(scan.head.method, "POST");
  EXPECT_EQ(scan.head.path(), "/a");
  EXPECT_EQ(scan.head.content_length, 12u);
  EXPECT_FALSE(scan.head.chunked);
}

}  // namespace
}  // namespace corvane::api
