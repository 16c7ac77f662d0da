// Tasks with FTP sources, and the IP filter, run by the download tool against real servers:
// vsftpd, pyftpdlib and nginx.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/DownloadFixture.h"
#include "tests/net/FtpServer.h"

namespace bw::test {
namespace {

class FtpDownloadTest : public DownloadFixture {
 protected:
  void SetUp() override {
    DownloadFixture::SetUp();
    if (IsSkipped()) return;
    if (!VsftpdServer::Installed() || !PyFtpServer::Installed()) {
      GTEST_SKIP() << "vsftpd and python3-pyftpdlib are needed (scripts/deps.sh installs them)";
    }
  }

  VsftpdServer& StartVsftpd(const std::string& address = "127.0.0.1") {
    vsftpd_ = std::make_unique<VsftpdServer>(dir_.Path("www"), dir_.Path("vsftpd"), address);
    EXPECT_TRUE(vsftpd_->Running()) << ReadLog(dir_.Path("vsftpd/vsftpd.out"));
    return *vsftpd_;
  }

  std::vector<std::string> P2spOptions(const std::string& torrent) const {
    return {"-t", torrent, "-o", Target(), "--progress", "json", "--timeout", "20"};
  }

  std::unique_ptr<VsftpdServer> vsftpd_;
};

// The mirror is held to a few MiB/s: a login takes a few round trips that a fast mirror would
// not leave the FTP server time for on so small a content.
TEST_F(FtpDownloadTest, P2spTaskFromAnFtpServerAndAMirror) {
  MakeContent(16 << 20);
  std::vector<std::string> options = P2spOptions(MakeTorrent(18));
  options.push_back(StartVsftpd().FtpUrl(std::string("/") + kName));
  options.push_back(MirrorUrl(StartMirror("limit_rate 3m;")));
  RunBwget(options);
  ExpectTargetIsTheContent();
  StopMirrors();
  EXPECT_GT(vsftpd_->BytesSent(), 0) << vsftpd_->Log();
  EXPECT_GT(mirrors_[0]->BytesSent(), 0) << MirrorRequests();
  EXPECT_GE(vsftpd_->BytesSent() + SentByAll(), static_cast<int64_t>(content_.size()));
}

// Without a torrent the size comes from the FTP server's answer to SIZE, and the file is named
// after the address.
TEST_F(FtpDownloadTest, FtpOnlyTaskLearnsItsSizeBySize) {
  MakeContent((5 << 20) + 4321);
  VsftpdServer& vsftpd = StartVsftpd();
  RunBwget({"-d", dir_.Path("out"), "--progress", "none", "--timeout", "20", vsftpd.FtpUrl(std::string("/") + kName)});
  ExpectTargetIsTheContent();
  EXPECT_EQ(vsftpd.Commands("SIZE"), std::vector<std::string>{kName}) << vsftpd.Log();
}

// A server that refuses the login is asked once and never again; the others finish the task.
// (An anonymous-only vsftpd refuses any other user at once.)
TEST_F(FtpDownloadTest, ServerRefusingTheLoginIsRetired) {
  MakeContent(4 << 20);
  VsftpdServer& refusing = StartVsftpd();
  std::vector<std::string> options = P2spOptions(MakeTorrent(18));
  options.push_back("ftp://someone:secret@127.0.0.1:" + std::to_string(refusing.Port()) + "/" + kName);
  options.push_back(MirrorUrl(StartMirror("limit_rate 2m;")));
  RunBwget(options);
  ExpectTargetIsTheContent();
  EXPECT_EQ(refusing.Commands("USER"), std::vector<std::string>{"someone"}) << refusing.Log();
  EXPECT_EQ(refusing.BytesSent(), 0);
}

// A mirror on a blocked address stays unused, and one on an address the filter lets through
// serves the whole content.
TEST_F(FtpDownloadTest, FilteredMirrorIsNeverAsked) {
  MakeContent(4 << 20);
  const std::string filter = dir_.Path("filter.txt");
  std::ofstream(filter) << "# test filter\n127.0.0.2-127.0.0.2 0\n127.0.0.1-127.0.0.1 200\n";
  NginxServer blocked(dir_.Path("www"), dir_.Path("blocked"), "", "127.0.0.2");
  ASSERT_TRUE(blocked.Running()) << blocked.ErrorLog();
  VsftpdServer& blockedFtp = StartVsftpd("127.0.0.2");
  NginxServer& open = StartMirror();
  RunBwget({"-t", MakeTorrent(18), "-o", Target(), "--progress", "none", "--timeout", "20", "--ip-filter", filter,
            blocked.Url(std::string("/") + kName), blockedFtp.FtpUrl(std::string("/") + kName), MirrorUrl(open)});
  ExpectTargetIsTheContent();
  StopMirrors();
  blocked.Stop();
  EXPECT_TRUE(blocked.Requests().empty());
  EXPECT_TRUE(blockedFtp.Commands("USER").empty()) << blockedFtp.Log();
  EXPECT_GE(open.BytesSent(), static_cast<int64_t>(content_.size()));
}

TEST_F(FtpDownloadTest, UnreadableFilterFileStopsBwget) {
  RunBwget({"-o", Target(), "--ip-filter", dir_.Path("missing.txt"), "ftp://127.0.0.1:9/x"}, 2);
  EXPECT_NE(lastOutput_.find("cannot read the IP filter"), std::string::npos) << lastOutput_;
}

}  // namespace
}  // namespace bw::test
