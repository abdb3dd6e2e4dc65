#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/url.hpp"

namespace quillmox::base {
namespace {

struct UrlCase {
  std::string input;
  std::string expected;  // the href, or the failure text
};

TEST(Url, ParsesAndSerialises) {
  const UrlCase cases[] = {
      {"  wss://Relay.Example.COM:443/ws?x=1#frag \n", "wss://relay.example.com/ws?x=1#frag"},
      {"ws://h:80", "ws://h/"},
      {"ws://h:443/", "ws://h:443/"},
      {"https://h:0443/", "https://h/"},
      {"HTTP://h\\a\\b", "http://h/a/b"},
      {"http://h/a/./b/../../c/%2E%2e/d", "http://h/d"},
      {"ht\ttp://h\n/p\r", "http://h/p"},
      {"http:h", "http://h/"},
      {"http:\\\\h/x", "http://h/x"},
      {"http://u:p@h/", "http://u:p@h/"},
      {"http://a b:c:d@e@h/", "http://a%20b:c%3Ad%40e@h/"},
      {"http://@h/", "http://h/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0x7f.0.0.1/", "http://127.0.0.1/"},
      {"http://0177.0.0.1./", "http://127.0.0.1/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
      {"http://h/a b?c d'e#f g`h", "http://h/a%20b?c%20d%27e#f%20g%60h"},
      {"foo://h/a b?c d'e", "foo://h/a%20b?c%20d'e"},
      {"http://h/\xC3\xBC", "http://h/%C3%BC"},
      {"http://B\xC3\xBC"
       "cher.de/",
       "http://xn--bcher-kva.de/"},
      {"http://ex%41mple.com/", "http://example.com/"},
      {"ftp://h:21/x", "ftp://h/x"},
      {"mailto:a@b", "mailto:a@b"},
      {"foo:/.//p", "foo:/.//p"},
      {"foo://", "foo://"},
      // The Standard keeps the root of a non-special path that ".." empties; Node 20 drops it.
      {"foo://h/..", "foo://h/"},
      {"foo://h/./..?x", "foo://h/?x"},
      {"", std::string(kUrlRelativeWithoutBase)},
      {"/relay/ws", std::string(kUrlRelativeWithoutBase)},
      {"1http://h/", std::string(kUrlRelativeWithoutBase)},
      {"http://", std::string(kUrlEmptyHost)},
      {"http://u@/", std::string(kUrlEmptyHost)},
      {"http://:80/", std::string(kUrlEmptyHost)},
      {"http://h:65536/", std::string(kUrlInvalidPort)},
      {"http://h:8a/", std::string(kUrlInvalidPort)},
      {"http://1.2.3.4.5/", std::string(kUrlInvalidIpv4)},
      {"http://256.1.1.1/", std::string(kUrlInvalidIpv4)},
      {"http://4294967296/", std::string(kUrlInvalidIpv4)},
      {"http://[::1/", std::string(kUrlInvalidIpv6)},
      {"http://[1::2::3]/", std::string(kUrlInvalidIpv6)},
      {"http://[::1.2.3.04]/", std::string(kUrlInvalidIpv6)},
      {"http://a<b/", std::string(kUrlInvalidDomainCharacter)},
      {"http://a%2Fb/", std::string(kUrlInvalidDomainCharacter)},
      {"foo://a<b/", std::string(kUrlInvalidDomainCharacter)},
      {"http://\xE2\x80\x8D"
       "a/",
       std::string(kUrlInvalidIdn)},  // a lone joiner
      {"http://xn--a/", std::string(kUrlInvalidIdn)},
      {"file:///etc/passwd", std::string(kUrlFileUnsupported)},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    EXPECT_EQ(url ? url->href() : url.error().message(), c.expected) << c.input;
  }
}

TEST(Url, ExposesPartsForConnecting) {
  auto url = parse_url("wss://user:pw@[::1]/ws?room_id=r#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "wss");
  EXPECT_EQ(url->username, "user");
  EXPECT_EQ(url->password, "pw");
  EXPECT_EQ(url->host_kind, UrlHostKind::kIpv6);
  EXPECT_EQ(url->host_for_connect(), "::1");
  EXPECT_EQ(url->port_or_default(), 443);
  EXPECT_EQ(url->pathname(), "/ws");
  EXPECT_EQ(url->query, "room_id=r");
  EXPECT_EQ(url->fragment, "f");
  auto plain = parse_url("ws://10.0.0.1:9000");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->host_kind, UrlHostKind::kIpv4);
  EXPECT_EQ(plain->port_or_default(), 9000);
}

TEST(Url, SchemeAndPathSetters) {
  struct SetterCase {
    std::string input, scheme;
    bool accepted;
    std::string href;
  };
  const SetterCase cases[] = {
      {"ws://h/ws", "http", true, "http://h/ws"},   {"wss://h:443/", "https", true, "https://h/"},
      {"ws://h:443/", "https", true, "https://h/"}, {"ws://h:443/", "http", true, "http://h:443/"},
      {"ws://h/", "foo", false, "ws://h/"},         {"foo://h/", "http", false, "foo://h/"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->set_scheme(c.scheme), c.accepted) << c.input;
    EXPECT_EQ(url->href(), c.href) << c.input;
  }
  auto url = parse_url("http://h/a?q#f");
  ASSERT_TRUE(url);
  url->set_pathname("/x y/../z?#");
  EXPECT_EQ(url->href(), "http://h/z%3F%23?q#f");
  url->set_pathname("");
  EXPECT_EQ(url->href(), "http://h/?q#f");
}

// ---- differential against Node's WHATWG URL ----

std::string to_hex(const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out.empty() ? "." : out;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Node's href for each input, "" where Node refuses it.
std::vector<std::optional<std::string>> node_hrefs(const std::vector<std::string>& inputs) {
  const char* source_dir = std::getenv("QUILLMOX_SOURCE_DIR");
  const std::filesystem::path script =
      std::filesystem::path(source_dir ? source_dir : "..") / "base/tests/url_reference.js";
  const auto input_file = std::filesystem::temp_directory_path() /
                          ("quillmox_url_cases_" + std::to_string(::getpid()) + ".txt");
  {
    std::ofstream out(input_file);
    for (const auto& input : inputs) out << to_hex(input) << '\n';
  }
  const std::string command = "node '" + script.string() + "' '" + input_file.string() + "'";
  std::vector<std::optional<std::string>> results;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::string line;
    int ch;
    while ((ch = std::fgetc(pipe)) != EOF) {
      if (ch != '\n') {
        line += static_cast<char>(ch);
        continue;
      }
      results.push_back(line == "-" ? std::nullopt : std::optional(from_hex(line)));
      line.clear();
    }
    ::pclose(pipe);
  }
  std::filesystem::remove(input_file);
  return results;
}

std::vector<std::string> differential_inputs() {
  std::vector<std::string> inputs = {
      "WSS://EXAMPLE.COM:443/ws",
      "ws://example.com:80/",
      "http://example.com:443/",
      "https://example.com:80/",
      "ftp://h:21/",
      "http://h:00080/",
      "http://h:/",
      "http://h:99999/",
      "http://0x7F.1/",
      "http://0x100000000/",
      "http://1.2.3/",
      "http://1.0x10000/",
      "http://08.1.1.1/",
      "http://0.0.0.0x/",
      "http://a.1/",
      "http://1.a/",
      "http://09/",
      "http://0x/",
      "http://1.2.3.4./",
      "http://1.2.3.4../",
      "http://[::]/",
      "http://[1::]/",
      "http://[::1:2:3:4:5:6:7]/",
      "http://[1:2:3:4:5:6:7:8]/",
      "http://[1:2:3:4:5:6:7:8:9]/",
      "http://[0:0:1:0:0:1:0:0]/",
      "http://[::127.0.0.1]/",
      "http://[::1.2.3]/",
      "http://[::1]x/",
      "http://[:1]/",
      "http://[1:]/",
      "http://[ff::FF]/",
      "http://[::ffff:256.0.0.1]/",
      "http://u:p:q@h/",
      "http://u@p@h/",
      "http://:@h/",
      "http://u:@h/",
      "http://%41:%zz@h/",
      "http://u\xC3\xA4:p{}@h/",
      "http:/\\/h/",
      "http:////h/",
      "http:\\\\h\\a",
      "foo:\\\\h\\a",
      "foo://h\\a",
      "foo://u@h:99/p",
      "foo:///p",
      "foo://h:/",
      "foo://[::1]/",
      "foo://a b/",
      "foo://%zz/",
      "foo://\xC3\xA4/",
      "foo:/a/../../b",
      "foo:/a/..",
      "foo:opaque path #x",
      "foo:op\x01q",
      "http://h/a/b/../..",
      "http://h/./././",
      "http://h/%2e%2E/..%2e/x",
      "http://h/.%2E/",
      "http://h/a/%2e",
      "http://h/a/.",
      "http://h/a/..?q",
      "http://h/ws//",
      "http://h/^`{}|",
      "http://h/?^`{}|'\"<>",
      "http://h/#^`{}|'\"<> ",
      "http://h/%zz%",
      "http://h/\x7F",
      "http://h?\x7F",
      "http://h#\x7F",
      "http://h/\xF0\x9F\x98\x80",
      "http://h?\xF0\x9F\x98\x80#\xC3\xA9",
      " \x01http://h/ \x1F",
      "http\n://h/",
      "h\ttp://h/",
      "http://h\t.com/",
      "http://EXAMPLE.%43OM/",
      "http://ex%00ample/",
      "http://ex%2ample/",
      "http://a%20b/",
      "http://a^b/",
      "http://a|b/",
      "http://a_b/",
      "http://-a-.b/",
      "http://a..b/",
      "http://.a/",
      "http://a../",
      "http://xn--bcher-kva.de/",
      "http://XN--BCHER-KVA.de/",
      "http://b\xC3\xBC"
      "cher.de/",
      "http://\xE2\x84\xAA/",
      "http://\xC3\x9F.de/",
      "http://\xCF\x82.gr/",
      "http://\xEF\xBC\xA1\xEF\xBC\xA2.com/",
      "http://\xE3\x80\x82/",
      "http://a\xE3\x80\x82"
      "b/",
      "http://\xC2\xAD/",
      "http://xn--/",
      "http://xn--zz/",
      "http://\xD8\xA7"
      "a/",
      "http://%E4%BD%A0%E5%A5%BD/",
      "http://%C3%28/",
      "http://\xE4\xBD\xA0\xE5\xA5\xBD.\xE4\xB8\xAD\xE5\x9B\xBD/",
      "http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.1/",
      "ws://h/ws?room_id=a&role=cli#x",
      "wss:",
      "wss:/",
      "wss://",
      "ws:///h",
      "a+b-c.d:x",
      "a:",
      "ftp:",
      "ftp:/x",
      "mailto:",
      "javascript:alert(1)",
      "data:text/plain,hi",
      "http:#x",
      "http:?x",
      "http://h:8080:80/",
      "http://h:80a/",
      "http://[::1]:80/",
      "http://user@[::1]/",
      "http://h/a\\b?c\\d#e\\f",
      "foo://h/a\\b?c\\d",
      "non-spec:/.//",
      "non-spec:/..//",
      "non-spec:/a/..//",
      "sc://\xC3\xB1",
      "sc://\xC3\xB1.test/",
      "sc://%/",
      "sc://@/",
      "sc://te@s:t@/",
      "sc://:/",
      "sc://:12/",
      "sc://[/",
      "sc://\\/",
      "sc://]/",
      "http://\xF4\x8F\xBF\xBF/",
      "http://a\xE2\x80\x8C"
      "b/",
      "http://\xE0\xA4\x95\xE0\xA5\x8D\xE2\x80\x8C/",
      "\xC3\xA4:x",
  };
  // Random combinations of parts, from a fixed seed so every run checks the same inputs.
  const std::vector<std::string> schemes = {"http", "HTTPS", "ws", "wss", "ftp", "foo", "web+x"};
  const std::vector<std::string> seps = {"://", ":/", ":", ":\\\\", ":///", ":/\\"};
  const std::vector<std::string> users = {"", "u@", "u:p@", "a b:c@d@", "@", ":@", "%40:%3a@"};
  const std::vector<std::string> hosts = {"example.com",
                                          "EXAMPLE.com",
                                          "127.1",
                                          "0x7f.0.0.1",
                                          "[::1]",
                                          "[1:0:0:0:0:0:0:1]",
                                          "[::ffff:1.2.3.4]",
                                          "b\xC3\xBC"
                                          "cher.de",
                                          "xn--bcher-kva.de",
                                          "a%41b",
                                          "",
                                          "1.2.3.4.5",
                                          "999.1.1.1",
                                          "%zz",
                                          "ex ample",
                                          "0",
                                          "0.0",
                                          "1.2.3.09",
                                          "[0::0]",
                                          "\xE2\x80\x8D"};
  const std::vector<std::string> ports = {"", ":", ":80", ":443", ":0", ":65536", ":8a", ":21"};
  const std::vector<std::string> paths = {
      "",      "/",   "/a/./b/../c", "\\a\\b", "/%2e/x", "/a b/\xC3\xBC",
      "/ws//", "/..", "/a/%2E%2E",   "/{`}"};
  const std::vector<std::string> queries = {"", "?a='b' c", "?", "?\"#<>"};
  const std::vector<std::string> fragments = {"", "#f g`", "#", "#<\"\x01>"};
  std::mt19937 rng(20241215);
  const auto pick = [&rng](const std::vector<std::string>& from) -> const std::string& {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
  };
  for (int i = 0; i < 4000; ++i) {
    inputs.push_back(pick(schemes) + pick(seps) + pick(users) + pick(hosts) + pick(ports) +
                     pick(paths) + pick(queries) + pick(fragments));
  }
  return inputs;
}

TEST(Url, AgreesWithNodesWhatwgUrl) {
  const auto inputs = differential_inputs();
  const auto expected = node_hrefs(inputs);
  ASSERT_EQ(expected.size(), inputs.size()) << "node did not answer every input";
  int compared = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto ours = parse_url(inputs[i]);
    if (!ours && ours.error().message() == kUrlFileUnsupported) continue;
    if (ours && !ours->is_special() && inputs[i].find("/..") != std::string::npos) continue;
    ++compared;
    if (expected[i]) {
      EXPECT_TRUE(ours) << inputs[i] << " -> node " << *expected[i]
                        << ", ours: " << ours.error().message();
      if (ours) {
        EXPECT_EQ(ours->href(), *expected[i]) << inputs[i];
      }
    } else {
      EXPECT_FALSE(ours) << inputs[i] << " -> node fails, ours " << ours->href();
    }
  }
  EXPECT_GT(compared, 3000);
}

}  // namespace
}  // namespace quillmox::base
