#include <gtest/gtest.h>

#include "platform/url/url.hpp"

namespace vael::url {
namespace {

TEST(Url, SerialisesAbsoluteUrlsTheStandardWay) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTPS://Relay.Example:443/", "https://relay.example/"},
      {"https://relay.example", "https://relay.example/"},
      {"https://relay.example:8443/a/./b/../c?x=1#f", "https://relay.example:8443/a/c?x=1#f"},
      {"  https://r.example/\t\n ", "https://r.example/"},
      {"https:\\\\r.example\\p", "https://r.example/p"},
      {"https:r.example", "https://r.example/"},
      {"http://user:p%40ss@host:80/", "http://user:p%40ss@host/"},
      {"http://a@b@host/", "http://a%40b@host/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://127.0.0.1./", "http://127.0.0.1/"},
      {"http://[0:0:0:0:0:0:0:1]:99/", "http://[::1]:99/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"https://h.example/a b\"<>`{}^", "https://h.example/a%20b%22%3C%3E%60%7B%7D%5E"},
      {"https://h.example/?q='x y", "https://h.example/?q=%27x%20y"},
      {"x-relay://h.example/?q='x", "x-relay://h.example/?q='x"},
      {"https://h.example/%2e%2E/x/%2e", "https://h.example/x/"},
      {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
      {"quic:/path//x", "quic:/path//x"},
      {"foo://", "foo://"},
      {"foo:/.//x", "foo:/.//x"},
      {"file:///C|/x", "file:///C:/x"},
      {"file://localhost/etc", "file:///etc"},
      {"https://h.example:0000443/", "https://h.example/"},
  };
  for (const auto& [in, want] : cases) {
    auto got = parse_and_serialize(in);
    ASSERT_TRUE(got.has_value()) << in << ": " << got.error();
    EXPECT_EQ(*got, want) << in;
    // Serialised forms are fixed points.
    EXPECT_EQ(parse_and_serialize(*got).value_or("?"), want) << in;
  }
}

TEST(Url, RefusesWhatIsNotAnAbsoluteUrl) {
  for (const char* in : {"", "relay.example", "/path", "1http://x/", "https://", "https://:443/", "https://h:65536/",
                         "https://h:12a/", "https://u@/", "http://[::1/", "http://[1::2::3]/", "http://[::g]/",
                         "http://a b/", "http://h%20x/", "http://256.0.0.1/", "http://1.2.3.4.5/", "http://0x100000000/",
                         "https://bücher.example/", "https://xn--bcher-kva.example/", "https://h^x/"}) {
    EXPECT_FALSE(parse_and_serialize(in).has_value()) << in;
  }
  EXPECT_EQ(parse_and_serialize("https://bücher.example/").error(), "host needs international domain-name processing");
}

}  // namespace
}  // namespace vael::url
