/*
 * Checks the web client's fixed settings and the pure helpers beside it by comparing literal
 * inputs with exact results. The tests share no state, so their order does not matter. The client
 * test only reads the options of the client it gets.
 */
#include "web/client.hpp"

#include <gtest/gtest.h>

namespace dozez::web {
namespace {

TEST(WebClient, FixedUserAgentAndTimeLimit) {
  EXPECT_EQ(kUserAgent.size(), 107u);
  auto c = client();
  // Stops the test here when there is no client, because the next lines dereference c.
  ASSERT_TRUE(c);
  EXPECT_EQ(c->options().user_agent, kUserAgent);
  EXPECT_EQ(c->options().timeouts.total, http_client::Millis(20000));
}

TEST(WebClient, StatusText) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(418), "418 I'm a teapot");
  // A code without a known phrase keeps its number and gets a fixed text, even 0, which is no HTTP
  // status.
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(status_text(0), "0 <unknown status code>");
}

TEST(WebClient, FormEncoding) {
  EXPECT_EQ(form_encode("bitcoin cash & more"), "bitcoin+cash+%26+more");
  // The tilde is escaped while * - . _ stay, as in HTML form encoding; a literal plus becomes %2B
  // because a bare plus means a blank.
  EXPECT_EQ(form_encode("a*b-c.d_e~f/g?h=i+j"), "a*b-c.d_e%7Ef%2Fg%3Fh%3Di%2Bj");
  EXPECT_EQ(form_encode("caf\u00e9"), "caf%C3%A9");
}

TEST(WebClient, BodyText) {
  EXPECT_EQ(body_text("caf\xc3\xa9", "text/html; charset=utf-8"), "caf\u00e9");
  // Without a charset the bytes are read as UTF-8, so the lone 0xE9 becomes U+FFFD; an unknown
  // charset name below ends the same way.
  EXPECT_EQ(body_text("caf\xe9", "text/html"), "caf\ufffd");
  EXPECT_EQ(body_text("caf\xe9", "text/html; charset=ISO-8859-1"), "caf\u00e9");
  EXPECT_EQ(body_text("caf\xe9 \x80", "text/plain;charset=\"windows-1252\""), "caf\u00e9 \u20ac");
  EXPECT_EQ(body_text("\xcf\xf0\xe8\xe2\xe5\xf2", "text/plain; format=flowed; charset=windows-1251"),
            "\u041f\u0440\u0438\u0432\u0435\u0442");
  EXPECT_EQ(body_text("caf\xe9", "text/html; charset=no-such-charset"), "caf\ufffd");
}

TEST(WebClient, PublicAddresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"93.184.216.34", true},
      {"8.8.8.8", true},
      {"2606:4700::6810:85e5", true},
      {"127.0.0.1", false},
      {"127.255.0.9", false},
      {"0.0.0.0", false},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"192.168.1.1", false},
      {"169.254.169.254", false},
      {"100.64.0.1", false},
      {"100.128.0.1", true},
      {"192.0.2.1", false},
      {"198.18.0.1", false},
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      {"::", false},
      {"::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"::127.0.0.1", false},
      {"64:ff9b::7f00:1", false},
      {"64:ff9b::808:808", true},
      {"2002:7f00:1::", false},
      {"2002:808:808::", true},
      {"fe80::1", false},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"fec0::1", false},
      {"ff02::1", false},
      {"2001:db8::1", false},
      {"localhost", false},
      {"", false},
  };
  for (const auto& [ip, expected] : cases) EXPECT_EQ(is_public_address(ip), expected) << ip;
}

}  // namespace
}  // namespace dozez::web
