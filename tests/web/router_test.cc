/*
 * Tests route_for's table of method and path to Route, and client_address_text's rendering of a
 * peer address without its port.
 */
#include "web/router.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace larkspire {
namespace {

TEST(RouteFor, Table) {
  struct Case {
    const char* method;
    const char* path;
    Route route;
  };
  // GET and HEAD match only in exact case, for any path. POST in any case routes to chat when the
  // path's first 20 bytes are "/v1/chat/completions", so query strings and longer suffixes still
  // match.
  const Case cases[] = {
      {"GET", "/anything", Route::kStatic},
      {"HEAD", "/", Route::kStatic},
      {"get", "/", Route::kNotFound},  // static methods are case-sensitive
      {"Head", "/", Route::kNotFound},
      {"POST", "/v1/chat/completions", Route::kChat},
      {"post", "/v1/chat/completions", Route::kChat},           // POST in any case
      {"PoSt", "/v1/chat/completions?stream=1", Route::kChat},  // query string after it
      {"POST", "/v1/chat/completionsXYZ", Route::kChat},        // only 20 bytes compared
      {"POST", "/v1/chat", Route::kNotFound},                   // shorter path
      {"POST", "/V1/chat/completions", Route::kNotFound},       // the path is case-sensitive
      {"POST", "/", Route::kNotFound},
      {"PUT", "/v1/chat/completions", Route::kNotFound},
      {"DELETE", "/", Route::kNotFound},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(route_for(c.method, c.path), c.route) << c.method << " " << c.path;
  }
}

TEST(ClientAddressText, AddressWithoutPort) {
  PeerAddress v4;
  // inet_pton writes the 4 address bytes into the front of octets. With ipv6 left false, only
  // those bytes are expected to be used.
  inet_pton(AF_INET, "192.0.2.7", v4.octets.data());
  v4.port = 5555;
  EXPECT_EQ(client_address_text(v4), "192.0.2.7");

  PeerAddress v6;
  v6.ipv6 = true;
  inet_pton(AF_INET6, "2001:db8::1", v6.octets.data());
  v6.port = 80;
  EXPECT_EQ(client_address_text(v6), "2001:db8::1");

  // With no address known, the text is "unknown" instead of an empty string.
  EXPECT_EQ(client_address_text(std::nullopt), "unknown");
}

}  // namespace
}  // namespace larkspire
