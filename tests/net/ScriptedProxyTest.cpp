#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "engine/net/NetAddress.h"
#include "engine/net/QSocket.h"
#include "platform/Thread.h"
#include "tests/net/FakeResolver.h"
#include "tests/net/LoopbackServer.h"
#include "tests/net/SocketPump.h"

namespace bw {
namespace {

using test::HeldText;
using test::LoopbackServer;
using test::ReadExactly;
using test::ReadUntil;
using test::ReceiveAtLeast;
using test::SendText;
using test::WriteAll;
using S = std::string;

const uint32_t kTarget = test::Ip(10, 9, 8, 7);

// What a scripted proxy read from the socket under test.
class Captured {
 public:
  void Add(const std::string& bytes) {
    std::lock_guard<std::mutex> g(lock_);
    text_ += bytes;
  }
  std::string Text() {
    std::lock_guard<std::mutex> g(lock_);
    return text_;
  }

 private:
  std::mutex lock_;
  std::string text_;
};

QProxyInfo Proxy(uint32_t type, const LoopbackServer& server) {
  QProxyInfo p;
  p.type = type;
  p.address = test::Loopback();
  p.port = server.Port();
  p.timeout = 4;
  return p;
}

TEST(ScriptedProxy, HttpTunnelQueuesPayloadUntilGrantedAndConsumesTheReply) {
  Captured request;
  LoopbackServer proxy([&](int fd) {
    request.Add(ReadUntil(fd, "\r\n\r\n"));
    platform::SleepMs(100);
    WriteAll(fd, "HTTP/1.1 200 Connection established\r\nVia: test\r\n\r\n");
    test::Echo(fd);
  });
  QProxyInfo settings = Proxy(PROXY_HTTP, proxy);
  settings.user = "Aladdin";
  settings.password = "open sesame";
  QSocket s;
  ASSERT_TRUE(s.Connect(kTarget, 443, false, &settings));
  EXPECT_FALSE(s.IsReady());
  EXPECT_EQ(SendText(s, "PAYLOAD"), 0);
  ASSERT_EQ(ReceiveAtLeast(s, 7), 7);
  EXPECT_TRUE(s.IsReady());
  EXPECT_EQ(HeldText(s), "PAYLOAD");
  EXPECT_EQ(request.Text(),
            "CONNECT 10.9.8.7:443 HTTP/1.1\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
  EXPECT_EQ(s.RemoteAddress(), kTarget);
}

TEST(ScriptedProxy, RefusalsAndBrokenRepliesFailTheReceive) {
  struct Case {
    const char* name;
    uint32_t type;
    size_t requestBytes;  // 0: an HTTP request up to its empty line
    std::string reply;
  } cases[] = {
      {"http 407", PROXY_HTTP, 0,
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n"},
      {"http closes mid-reply", PROXY_HTTP, 0, "HTTP/1.1 200 Conn"},
      {"socks4 rejected", PROXY_SOCKS4, 9, S("\0\x5b\0\0\0\0\0\0", 8)},
      {"socks4 closes mid-reply", PROXY_SOCKS4, 9, S("\0\x5a\0", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer proxy([&](int fd) {
      if (c.requestBytes) {
        ReadExactly(fd, c.requestBytes);
      } else {
        ReadUntil(fd, "\r\n\r\n");
      }
      WriteAll(fd, c.reply);
      ::shutdown(fd, SHUT_WR);
    });
    QProxyInfo settings = Proxy(c.type, proxy);
    QSocket s;
    ASSERT_TRUE(s.Connect(kTarget, 80, false, &settings));
    EXPECT_EQ(ReceiveAtLeast(s, 1), -1);
    EXPECT_FALSE(s.IsReady());
  }
}

TEST(ScriptedProxy, Socks5ReplyInPiecesWaitsForItsEnd) {
  Captured request;
  std::atomic<bool> sendRest{false};
  LoopbackServer proxy([&](int fd) {
    request.Add(ReadExactly(fd, 3));
    WriteAll(fd, S("\x05\x00", 2));
    request.Add(ReadExactly(fd, 10));
    WriteAll(fd, S("\x05\x00\x00\x01", 4));
    while (!sendRest) platform::SleepMs(5);
    WriteAll(fd, S("\x7f\0\0\x01\x1f\x90", 6));
    test::Echo(fd);
  });
  QProxyInfo settings = Proxy(PROXY_SOCKS5, proxy);
  QSocket s;
  ASSERT_TRUE(s.Connect(kTarget, 6881, false, &settings));
  for (int i = 0; i < 20 && s.ReceivedSize() < 4; ++i) {
    s.WaitReadable(1);
    EXPECT_EQ(s.Receive(), 0);
  }
  EXPECT_EQ(s.ReceivedSize(), 4);
  EXPECT_EQ(request.Text(), S("\x05\x01\x00\x05\x01\x00\x01\x0a\x09\x08\x07\x1a\xe1", 13));
  EXPECT_FALSE(s.IsReady());
  sendRest = true;
  SendText(s, "after");
  ASSERT_EQ(ReceiveAtLeast(s, 5), 5);
  EXPECT_EQ(HeldText(s), "after");
}

TEST(ScriptedProxy, Socks5HandshakeFailuresFailTheConnect) {
  struct Case {
    const char* name;
    std::string user, password;
    std::string methodReply, authReply;
  } cases[] = {
      {"no acceptable method", "", "", S("\x05\xff", 2), ""},
      {"server wants a password we lack", "", "", S("\x05\x02", 2), ""},
      {"wrong password", "u", "bad", S("\x05\x02", 2), S("\x01\x01", 2)},
      {"closes during greeting", "", "", S("\x05", 1), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer proxy([&](int fd) {
      ReadExactly(fd, 3);
      WriteAll(fd, c.methodReply);
      if (!c.authReply.empty()) {
        ReadExactly(fd, 3 + c.user.size() + c.password.size());
        WriteAll(fd, c.authReply);
      }
      ::shutdown(fd, SHUT_WR);
    });
    QProxyInfo settings = Proxy(PROXY_SOCKS5, proxy);
    settings.user = c.user;
    settings.password = c.password;
    QSocket s;
    EXPECT_FALSE(s.Connect(kTarget, 80, false, &settings));
    EXPECT_FALSE(s.IsOpen());
  }
}

TEST(ScriptedProxy, RemoteResolutionNamesTheHostToTheProxy) {
  test::FakeResolver resolver;  // answers nothing: no name may be looked up locally
  struct Case {
    uint32_t type;
    size_t requestBytes;
    std::string expected;
  } cases[] = {
      {PROXY_HTTP, 0, "CONNECT far.test:8080 HTTP/1.1\r\n\r\n"},
      {PROXY_SOCKS4A, 18, S("\x04\x01\x1f\x90\0\0\0\x01\0far.test\0", 18)},
      {PROXY_SOCKS5, 3 + 15, S("\x05\x01\x00\x05\x01\x00\x03\x08" "far.test\x1f\x90", 18)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Captured request;
    LoopbackServer proxy([&](int fd) {
      if (c.type == PROXY_SOCKS5) {
        request.Add(ReadExactly(fd, 3));
        WriteAll(fd, S("\x05\x00", 2));
        request.Add(ReadExactly(fd, c.requestBytes - 3));
      } else {
        request.Add(c.requestBytes ? ReadExactly(fd, c.requestBytes) : ReadUntil(fd, "\r\n\r\n"));
      }
      ReadExactly(fd, 1);  // until the client goes
    });
    QProxyInfo settings = Proxy(c.type, proxy);
    settings.remoteResolve = true;
    QSocket s;
    ASSERT_TRUE(s.ConnectHost("far.test", 8080, false, &settings));
    EXPECT_EQ(s.HostText(), "far.test");
    for (int i = 0; i < 200 && request.Text().size() < c.expected.size(); ++i) platform::SleepMs(5);
    EXPECT_EQ(request.Text(), c.expected);
    s.Close();
  }
  EXPECT_EQ(resolver.Lookups("far.test"), 0);
}

TEST(ScriptedProxy, HostNamesThatCouldForgeRequestLinesAreRefused) {
  LoopbackServer proxy([](int fd) { ReadExactly(fd, 1); });
  QProxyInfo settings = Proxy(PROXY_HTTP, proxy);
  settings.remoteResolve = true;
  QSocket s;
  EXPECT_FALSE(s.ConnectHost("a.test:80 HTTP/1.1\r\nX-Evil: 1\r\n", 80, false, &settings));
  EXPECT_FALSE(s.ConnectHost(std::string(256, 'a'), 80, false, &settings));
  EXPECT_FALSE(s.IsOpen());
}

TEST(ScriptedProxy, OtherVerbLeavesTheReplyForTheOwner) {
  LoopbackServer proxy([](int fd) {
    ReadUntil(fd, "\r\n\r\n");
    WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
    ReadExactly(fd, 1);
  });
  QProxyInfo settings = Proxy(PROXY_HTTP, proxy);
  settings.verb = "GET";
  QSocket s;
  ASSERT_TRUE(s.Connect(kTarget, 80, false, &settings));
  ASSERT_GE(ReceiveAtLeast(s, 40), 0);
  EXPECT_TRUE(s.IsReady());
  EXPECT_EQ(HeldText(s), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
}

TEST(ScriptedProxy, NoTunnelTalksToTheProxyDirectly) {
  LoopbackServer proxy(test::Echo);
  QProxyInfo settings = Proxy(PROXY_HTTP, proxy);
  settings.noTunnel = true;
  QSocket s;
  ASSERT_TRUE(s.Connect(kTarget, 80, false, &settings));
  EXPECT_TRUE(s.IsReady());
  SendText(s, "GET http://10.9.8.7/ HTTP/1.1\r\n\r\n");
  ASSERT_EQ(ReceiveAtLeast(s, 33), 33);
  EXPECT_EQ(HeldText(s), "GET http://10.9.8.7/ HTTP/1.1\r\n\r\n");
}

TEST(ScriptedProxy, ProcessWideRecordAppliesWhenNoneIsGiven) {
  Captured request;
  LoopbackServer proxy([&](int fd) {
    request.Add(ReadExactly(fd, 9));
    WriteAll(fd, S("\0\x5a\0\0\0\0\0\0", 8));
    test::Echo(fd);
  });
  QProxyInfo::SetGlobal(Proxy(PROXY_SOCKS4, proxy));
  QSocket s;
  const bool connected = s.Connect(kTarget, 80);
  QProxyInfo::SetGlobal(QProxyInfo{});
  ASSERT_TRUE(connected);
  SendText(s, "x");
  ASSERT_EQ(ReceiveAtLeast(s, 1), 1);
  EXPECT_EQ(request.Text(), S("\x04\x01\x00\x50\x0a\x09\x08\x07\x00", 9));
}

}  // namespace
}  // namespace bw
