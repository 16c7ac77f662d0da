#include "engine/sources/SourceAddress.h"

#include <gtest/gtest.h>

#include "engine/net/NetAddress.h"
#include "tests/sources/TestResolver.h"

namespace bw {
namespace {

using test::Ip;

class SourceAddressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& r = test::TestResolver();
    r.Set("Host", {0, {Ip(10, 0, 0, 2)}});
    r.Set("host", {0, {Ip(10, 0, 0, 3)}});
    r.Set("files.test", {0, {Ip(10, 0, 0, 4), Ip(10, 0, 0, 5), Ip(10, 0, 0, 6)}});
    r.Set("h", {0, {Ip(10, 0, 0, 7)}});
    r.Set("tr", {0, {Ip(10, 0, 0, 8)}});
    r.Set("tr.test", {0, {Ip(10, 0, 0, 9)}});
  }
  void TearDown() override { ClearFailedHosts(); }
};

struct Expect {
  const char* address;
  int32_t kind;
  const char* host;
  int32_t port;
  const char* path;  // requestPath for HTTP, path otherwise
  const char* fileName;
  uint32_t ip;
};

TEST_F(SourceAddressTest, UsableForms) {
  const Expect cases[] = {
      {"HTTP://Host:8080/a b/c%20d.exe?x=1", SOURCE_HTTP, "Host", 8080, "/a%20b/c%20d.exe?x=1",
       "c d.exe?x=1", Ip(10, 0, 0, 2)},
      {"Http://host", SOURCE_HTTP, "host", 80, "/", "", Ip(10, 0, 0, 3)},
      {"http://host/", SOURCE_HTTP, "host", 80, "/", "", Ip(10, 0, 0, 3)},
      {"http:\\\\host\\dir\\f.bin", SOURCE_HTTP, "host", 80, "/dir/f.bin", "f.bin", Ip(10, 0, 0, 3)},
      {"http://host/游戏/客户端.exe", SOURCE_HTTP, "host", 80,
       "/%e6%b8%b8%e6%88%8f/%e5%ae%a2%e6%88%b7%e7%ab%af.exe", "客户端.exe", Ip(10, 0, 0, 3)},
      {"http://1.2.3/x.bin", SOURCE_HTTP, "1.2.3", 80, "/x.bin", "x.bin", Ip(1, 2, 3, 0)},
      {"http://0.0.0.0/x.bin", SOURCE_HTTP, "0.0.0.0", 80, "/x.bin", "x.bin", kNoAddress},
      {"https://host/a b.bin", SOURCE_HTTP, "host", 443, "/a%20b.bin", "a b.bin", Ip(10, 0, 0, 3)},
      {"HTTPS://Host:8443", SOURCE_HTTP, "Host", 8443, "/", "", Ip(10, 0, 0, 2)},
      {"ftp://files.test/dir/f.bin", SOURCE_FTP, "files.test", 21, "/dir/f.bin", "f.bin",
       Ip(10, 0, 0, 4)},
      {"FTP://h:2121", SOURCE_FTP, "h", 2121, "/", "", Ip(10, 0, 0, 7)},
      {"ftp://h/%E6%96%87%20a.bin", SOURCE_FTP, "h", 21, "/文 a.bin", "文 a.bin", Ip(10, 0, 0, 7)},
      {"tracker://udp://tr:6969", SOURCE_TRACKER, "tr", 6969, "/", "", Ip(10, 0, 0, 8)},
      {"tracker://http://tr.test/announce?passkey=a%26b&x=1", SOURCE_TRACKER, "tr.test", 80,
       "/announce", "", Ip(10, 0, 0, 9)},
      {"TRACKER://TCP://tr.test:2710/ann", SOURCE_TRACKER, "tr.test", 2710, "/ann", "",
       Ip(10, 0, 0, 9)},
      {"btnode://10.0.0.5:6881", SOURCE_BTNODE, "", 6881, "", "", Ip(10, 0, 0, 5)},
  };
  for (const Expect& c : cases) {
    SCOPED_TRACE(c.address);
    TPeerId id(c.address);
    ASSERT_TRUE(ParseSourceAddress(id));
    EXPECT_EQ(id.parsed, 1);
    EXPECT_EQ(id.lookupFailed, 0);
    EXPECT_EQ(id.kind, c.kind);
    EXPECT_EQ(id.port, c.port);
    EXPECT_EQ(id.ip, c.ip);
    if (c.kind == SOURCE_BTNODE) {
      EXPECT_EQ(id.UrlInfoIfAny(), nullptr);
      continue;
    }
    const TUrlInfo& url = id.UrlInfo();
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(c.kind == SOURCE_HTTP ? url.requestPath : url.path, c.path);
    EXPECT_EQ(url.fileName, c.fileName);
  }
}

TEST_F(SourceAddressTest, OnlyHttpsAddressesAskForTls) {
  for (const auto& [address, tls] : {std::pair{"https://host/x", true}, {"HtTpS://host/x", true},
                                     {"http://host/x", false}, {"ftp://h/x", false}}) {
    TPeerId id(address);
    ASSERT_TRUE(ParseSourceAddress(id)) << address;
    EXPECT_EQ(id.UrlInfo().tls, tls) << address;
  }
}

TEST_F(SourceAddressTest, HttpAddressIsStoredPercentEncoded) {
  TPeerId id("http://host/a b/游.exe");
  ASSERT_TRUE(ParseSourceAddress(id));
  EXPECT_EQ(id.addressText, "http://host/a%20b/%e6%b8%b8.exe");
}

TEST_F(SourceAddressTest, FtpCredentialsAndAnonymousLogin) {
  TPeerId withUser("ftp://alice:s3cret@files.test:2100/dir/f.bin");
  ASSERT_TRUE(ParseSourceAddress(withUser));
  EXPECT_EQ(withUser.UrlInfo().user, "alice");
  EXPECT_EQ(withUser.UrlInfo().password, "s3cret");
  EXPECT_EQ(withUser.UrlInfo().host, "files.test");
  EXPECT_EQ(withUser.port, 2100);
  EXPECT_EQ(withUser.UrlInfo().path, "/dir/f.bin");
  EXPECT_EQ(withUser.UrlInfo().moreAddresses,
            (std::vector<uint32_t>{Ip(10, 0, 0, 5), Ip(10, 0, 0, 6)}));

  TPeerId userOnly("ftp://bob@h/x");
  ASSERT_TRUE(ParseSourceAddress(userOnly));
  EXPECT_EQ(userOnly.UrlInfo().user, "bob");
  EXPECT_EQ(userOnly.UrlInfo().password, "");

  TPeerId anonymous("ftp://h/x");
  ASSERT_TRUE(ParseSourceAddress(anonymous));
  EXPECT_EQ(anonymous.UrlInfo().user, "anonymous");
  EXPECT_EQ(anonymous.UrlInfo().password, kAnonymousFtpPassword);

  // Decoded, these would end a command line and start one of the address's own choosing.
  for (const char* smuggled : {"ftp://h/f.bin%0d%0aDELE%20f.bin", "ftp://u:p%0aSITE%20x@h/f.bin",
                               "ftp://u%0d@h/f.bin", "ftp://h/a%09b"}) {
    TPeerId id(smuggled);
    EXPECT_FALSE(ParseSourceAddress(id)) << smuggled;
    EXPECT_EQ(id.lookupFailed, 0) << smuggled;
  }
}

TEST_F(SourceAddressTest, TrackerSchemeAndQuery) {
  TPeerId udp("tracker://udp://tr:6969");
  ASSERT_TRUE(ParseSourceAddress(udp));
  EXPECT_EQ(udp.overTcp, 0);
  EXPECT_EQ(udp.UrlInfo().scheme, "udp");

  TPeerId http("tracker://http://tr.test/announce?passkey=a%26b&x=1");
  ASSERT_TRUE(ParseSourceAddress(http));
  EXPECT_EQ(http.overTcp, 1);
  EXPECT_EQ(http.UrlInfo().scheme, "http");
  EXPECT_EQ(http.UrlInfo().query, "passkey=a&b&x=1");  // non-HTTP lines are decoded first
}

TEST_F(SourceAddressTest, MalformedAddressesFailWithoutLookupFailure) {
  const char* cases[] = {
      "",
      "file:///c/x.torrent",
      "gopher://h/x",
      "http://",
      "http:///path",
      "http://:80/x",
      "http://host:0/x",
      "http://host:70000/x",
      "http://host:/x",
      "ftp://user:pw@/x",
      "ftp://h:99999",
      "tracker://gopher://tr/",
      "tracker://tr.test/announce",
      "tracker://udp://",
      "btnode://10.0.0.5:99999",
      "btnode://10.0.0.5:abc",
      "btnode://10.0.0.5:0",
      "btnode://0.0.0.0:6881",
      "btnode://:6881",
  };
  for (const char* address : cases) {
    TPeerId id(address);
    EXPECT_FALSE(ParseSourceAddress(id)) << address;
    EXPECT_EQ(id.lookupFailed, 0) << address;
    EXPECT_EQ(id.parsed, 0) << address;
  }
}

TEST_F(SourceAddressTest, BtNodeWithoutPortKeepsThePortItHad) {
  TPeerId id("btnode://192.168.1.9");
  id.port = 51413;
  ASSERT_TRUE(ParseSourceAddress(id));
  EXPECT_EQ(id.port, 51413);
  EXPECT_EQ(id.ip, Ip(192, 168, 1, 9));
}

TEST_F(SourceAddressTest, HostThatDoesNotResolveFailsWithLookupFailure) {
  test::TestResolver().Set("nowhere.test", {platform::kWsaHostNotFound, {}});
  TPeerId id("http://nowhere.test/f.bin");
  EXPECT_FALSE(ParseSourceAddress(id));
  EXPECT_EQ(id.lookupFailed, 1);
  EXPECT_EQ(id.ip, kNoAddress);
  EXPECT_EQ(id.parsed, 0);
}

TEST(PercentCoding, DecodeTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"%41%4a%4A", "AJJ"}, {"a%20b", "a b"}, {"%g1x", "\x01x"}, {"ab%4", "ab"},
      {"ab%", "ab"},        {"a%00b", "a"},   {"a%zzb", "a"},  {"plain", "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(PercentDecode(c.in), c.out) << c.in;
  EXPECT_EQ(PercentDecode(std::string(5000, 'a')).size(), kMaxDecodedAddress);
  std::string escaped(3000, 'a');
  for (int i = 0; i < 2000; ++i) escaped += "%41";
  EXPECT_EQ(PercentDecode(escaped), std::string(kMaxDecodedAddress - 3000, 'A').insert(0, 3000, 'a'));
}

TEST(PercentCoding, EncodeTouchesOnlyBlanksControlsAndHighBytes) {
  EXPECT_EQ(PercentEncodeAddress(std::string("a b\t\x7f\x80\xff%~", 9)), "a%20b%09\x7f%80%ff%~");
  EXPECT_EQ(PercentEncodeAddress(std::string(1, '\0')), "%00");
}

TEST(ParseSourceText, LongLineIsCutAtTheDecodeLimit) {
  TPeerId id;
  const std::string line = "ftp://h/" + std::string(6000, 'x');
  ASSERT_TRUE(ParseSourceText(line.data(), line.size(), id));
  EXPECT_EQ(id.addressText.size(), kMaxDecodedAddress);
  EXPECT_EQ(id.UrlInfo().fileName.size(), kMaxDecodedAddress - 8);
}

}  // namespace
}  // namespace bw
