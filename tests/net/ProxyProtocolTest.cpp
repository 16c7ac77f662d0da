#include "engine/net/ProxyProtocol.h"

#include <gtest/gtest.h>

#include "tests/net/FakeResolver.h"

namespace bw {
namespace {

int64_t Parse(uint32_t type, const std::string& bytes) {
  return ParseProxyReply(type, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(ParseProxyReply, Table) {
  using S = std::string;
  const S ok = "HTTP/1.0 200 Connection established\r\nProxy-agent: x\r\n\r\n";
  struct Case {
    uint32_t type;
    std::string reply;
    int64_t expected;
  } cases[] = {
      {PROXY_HTTP, ok, static_cast<int64_t>(ok.size())},
      {PROXY_HTTP, ok + "payload", static_cast<int64_t>(ok.size())},
      {PROXY_HTTP, "HTTP/1.1 200 OK\n\n", 17},
      {PROXY_HTTP, "HTTP/1.1 204 No Content\r\n", kProxyReplyIncomplete},
      {PROXY_HTTP, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 43},
      {PROXY_HTTP, "HTTP/1.1 200 OK\r\ncontent-length:  5\r\n\r\nhel", kProxyReplyIncomplete},
      {PROXY_HTTP, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", kProxyReplyRefused},
      {PROXY_HTTP, "HTTP/1.1 301 Moved\r\n\r\n", kProxyReplyRefused},
      {PROXY_HTTP, "HTTP/1.1 2\r\n\r\n", kProxyReplyRefused},
      {PROXY_HTTP, "\r\n\r\n", kProxyReplyRefused},
      {PROXY_SOCKS4, S("\0\x5a\x1f\x90\x7f\0\0\x01", 8), 8},
      {PROXY_SOCKS4A, S("\0\x5a\0\0\0\0\0\0extra", 13), 8},
      {PROXY_SOCKS4, S("\0\x5b\0\0\0\0\0\0", 8), kProxyReplyRefused},
      {PROXY_SOCKS4, S("\x04\x5a", 2), kProxyReplyRefused},
      {PROXY_SOCKS4, S("\0\x5a\0", 3), kProxyReplyIncomplete},
      {PROXY_SOCKS4, S(), kProxyReplyIncomplete},
      {PROXY_SOCKS5, S("\x05\0\0\x01\x7f\0\0\x01\x1f\x90", 10), 10},
      {PROXY_SOCKS5, S("\x05\0\0\x01", 4), kProxyReplyIncomplete},
      {PROXY_SOCKS5, S("\x05\0\0\x01\x7f\0\0\x01\x1f", 9), kProxyReplyIncomplete},
      {PROXY_SOCKS5, S("\x05\0\0\x03\x03" "abc\0\x50", 10), 10},
      {PROXY_SOCKS5, S("\x05\x05", 2), kProxyReplyRefused},
      {PROXY_SOCKS5, S("\x05\0\0\x04\0\0\0\0", 8), kProxyReplyRefused},
      {PROXY_NONE, ok, kProxyReplyRefused},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(c.type, c.reply), c.expected) << c.type << " " << c.reply;
  }
}

TEST(ParseProxyReply, GrantedRepliesAreIncompleteUntilTheirLastByte) {
  const std::pair<uint32_t, std::string> replies[] = {
      {PROXY_HTTP, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"},
      {PROXY_SOCKS4, std::string("\0\x5a\0\0\0\0\0\0", 8)},
      {PROXY_SOCKS5, std::string("\x05\0\0\x03\x09localhost\x1f\x90", 16)},
  };
  for (const auto& [type, reply] : replies) {
    for (size_t n = 0; n < reply.size(); ++n) {
      EXPECT_EQ(Parse(type, reply.substr(0, n)), kProxyReplyIncomplete) << type << " at " << n;
    }
    EXPECT_EQ(Parse(type, reply), static_cast<int64_t>(reply.size())) << type;
  }
}

TEST(Base64Encode, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, out] : vectors) EXPECT_EQ(Base64Encode(in), out);
  EXPECT_EQ(Base64Encode(std::string("\xff\xfe\x00", 3)), "//4A");
}

TEST(ProxyRequests, HttpTunnelRequestCarriesCredentialsAndDomain) {
  QProxyInfo proxy;
  proxy.target = "example.test:443 HTTP/1.1\r\n";
  EXPECT_EQ(HttpTunnelRequest(proxy), "CONNECT example.test:443 HTTP/1.1\r\n\r\n");
  proxy.user = "Aladdin";
  proxy.password = "open sesame";
  proxy.domain = "CORP";
  proxy.verb = "GET";
  EXPECT_EQ(HttpTunnelRequest(proxy),
            "GET example.test:443 HTTP/1.1\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"
            "Domain: CORP\r\n\r\n");
}

TEST(ProxyRequests, SocksByteLayouts) {
  using S = std::string;
  const uint32_t ip = test::Ip(10, 1, 2, 3);
  EXPECT_EQ(Socks4Request(ip, 6881, ""), S("\x04\x01\x1a\xe1\x0a\x01\x02\x03\x00", 9));
  EXPECT_EQ(Socks4Request(ip, 80, "h.test"), S("\x04\x01\x00\x50\0\0\0\x01\0h.test\0", 16));
  EXPECT_EQ(Socks5ConnectRequest(ip, 443, ""), S("\x05\x01\x00\x01\x0a\x01\x02\x03\x01\xbb", 10));
  EXPECT_EQ(Socks5ConnectRequest(ip, 443, "h.test"), S("\x05\x01\x00\x03\x06h.test\x01\xbb", 13));
  EXPECT_EQ(Socks5AuthRequest("u", "pw"), S("\x01\x01u\x02pw", 6));
  const std::string longName(300, 'a');
  EXPECT_EQ(Socks5AuthRequest(longName, "").size(), 1u + 1 + 255 + 1);
}

}  // namespace
}  // namespace bw
