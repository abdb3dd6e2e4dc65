// The one scan for credentials in URLs, with the report's and the log's password mask.
#include <gtest/gtest.h>

#include <string>

#include "base/url_credentials.hpp"

namespace quillmox::base {
namespace {

TEST(UrlCredentials, PasswordsMaskedWhereverAUrlCarriesThem) {
  struct Case {
    std::string text;
    std::string masked;
  };
  const Case cases[] = {
      {"wss://user:pw@relay.example/ws?room=1", "wss://user:***@relay.example/ws?room=1"},
      {"failed to connect relay wss://u:p@a@h:8443 now",
       "failed to connect relay wss://u:***@h:8443 now"},
      {"https://ghp_token@github.com/x.git", "https://***@github.com/x.git"},
      {"two: ws://a:b@h1 and 'http://c:d@h2'", "two: ws://a:***@h1 and 'http://c:***@h2'"},
      {"no user: https://h/path@x?q=a@b#f@g", "no user: https://h/path@x?q=a@b#f@g"},
      {"mail me@example.com, not a URL", "mail me@example.com, not a URL"},
      {"cut short ://x:y@", "cut short ://x:***@"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_url_passwords(c.text), c.masked) << c.text;
}

TEST(UrlCredentials, TheReplacementSeesTheWholeUserInformation) {
  std::string seen;
  const std::string out =
      replace_url_userinfo("x ssh://git:s3cret@host/repo", [&](std::string_view u) {
        seen = u;
        return "[redacted]";
      });
  EXPECT_EQ(seen, "git:s3cret");
  EXPECT_EQ(out, "x ssh://[redacted]@host/repo");
}

}  // namespace
}  // namespace quillmox::base
