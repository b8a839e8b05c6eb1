// The main dialog on the patch-server road with a fake connection: the request on connect, replies 85 and
// 96, the closes, hostile replies; then the same road once against a loopback server with the real client.
#include "LauncherApp.h"
#include "UpdaterDlg.h"
#include "config/LauncherConfig.h"

#include "LoopbackServer.h"
#include "net/PacketChannel.h"
#include "net/SocketLayer.h"
#include "net/TcpClient.h"

#include "RoadDialog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <vector>

namespace {

using launcher_test::Bytes;
using launcher_test::FakeChannel;
using launcher_test::kLeftOpen;
using launcher_test::List96;
using launcher_test::PutInt32;
using launcher_test::PutText;
using launcher_test::Reply85;
using launcher_test::RoadDialog;

// Each test gets a fresh FakeChannel with empty queues and zero stops, and SetUp first registers
// the progress control class and sets up edition 0, so every RoadDialog comes up the same way.
class PatchServerRoadTest : public ::testing::Test {
 protected:
  void SetUp() override { launcher_test::PrepareMainDialog(); }
  FakeChannel channel;
};

TEST_F(PatchServerRoadTest, ConnectSendsRequest85WithVersionAndCountryCode) {
  std::string status;
  RoadDialog dialog(&channel, [&](RoadDialog& d) {
    d.m_nInstalledVersion = 30;
    d.Deliver(WM_NET_CONNECTED, 0x12);
    status = d.m_strStatus;
    d.Finish();
  });
  // Finish ends the dialog with kLeftOpen (77) only while it is still visible, so this result
  // shows that connecting alone did not close the dialog.
  EXPECT_EQ(dialog.DoModal(), kLeftOpen);
  const std::string country = CLauncherConfig::GetInstance().GetCountryCode();
  // The request is 20 bytes and the country code starts at offset 16, so at most 3 characters fit
  // and byte 19 stays zero.
  ASSERT_LE(country.size(), 3u);
  // Byte 0 holds the id 85, bytes 2 and 3 hold the length 20 in little-endian order, and byte 12
  // holds the installed version 30; every other byte is zero.
  Bytes expected = {85, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 30, 0, 0, 0, 0, 0, 0, 0};
  PutText(expected, 16, country);
  ASSERT_EQ(channel.sent.size(), 1u);
  EXPECT_EQ(channel.sent[0], expected);
  EXPECT_EQ(dialog.m_nConnectCount, 1);
  // The status is read inside the script because the dialog's state after DoModal is not what the
  // connect step left.
  EXPECT_EQ(status, dialog.GetStatusText(3));
}

TEST_F(PatchServerRoadTest, Reply85WithoutFilesStartsTheGame) {
  // Reply85 takes the version and the file count; its other defaults are host "dl.example", port
  // 8080, code "code" and sub address "/patch/", which the checks below expect.
  channel.incoming.push_back(Reply85(31, 0));
  RoadDialog dialog(&channel, [](RoadDialog& d) {
    d.m_nInstalledVersion = 30;
    d.Deliver(WM_NET_CONNECTED);
    d.Deliver(WM_TIMER, 0);  // timer 0 polls the replies
  });
  // IDOK comes from the StartGame override, which counts the start and then calls OnOK.
  EXPECT_EQ(dialog.DoModal(), IDOK);
  EXPECT_EQ(dialog.gameStarts, 1);
  EXPECT_EQ(channel.stops, 1);
  EXPECT_EQ(dialog.m_nServerVersion, 30);  // the installed version: nothing to download
  EXPECT_EQ(dialog.m_bDone, 1);
  EXPECT_EQ(dialog.m_Progress.GetPos(), 100);
  EXPECT_EQ(dialog.m_strStatus, dialog.GetStatusText(6));
  EXPECT_EQ(dialog.m_strDownloadHostText, "dl.example");
  EXPECT_EQ(dialog.m_strSubAddressText, "/patch/");
  EXPECT_EQ(dialog.m_nVersionServerPort, 8080);
  EXPECT_EQ(dialog.m_strPatchCode, "code");
}

TEST_F(PatchServerRoadTest, Reply85WithFilesThenReply96RestartsTheWorkerOnce) {
  std::string statusAfter85;
  int countAfter85 = 0;
  bool tableAfter85 = false;
  RoadDialog dialog(&channel, [&](RoadDialog& d) {
    d.m_nInstalledVersion = 30;
    d.Deliver(WM_NET_CONNECTED);
    // The reply is queued only after the connect step, so the poll at the next line is the first
    // to see it.
    channel.incoming.push_back(Reply85(31, 7));
    d.Deliver(WM_TIMER, 0);
    statusAfter85 = d.m_strStatus;
    // The count is taken before the list replies are polled, because the list handling may change
    // the table.
    countAfter85 = static_cast<int>(d.m_PatchFiles.size());
    // Empty records only: names come from the version check of the worker, whose download checks them.
    tableAfter85 = d.m_PatchFiles.size() == 7 && d.m_PatchFiles[6].name[0] == '\0' && d.m_PatchFiles[6].size == 0;
    channel.incoming.push_back(List96());
    channel.incoming.push_back(List96());  // the worker already runs: changes nothing
    d.Deliver(WM_TIMER, 0);
    d.Finish();
  });
  EXPECT_EQ(dialog.DoModal(), kLeftOpen);
  EXPECT_EQ(statusAfter85, dialog.GetStatusText(3));
  EXPECT_EQ(countAfter85, 7);
  EXPECT_TRUE(tableAfter85);
  EXPECT_EQ(dialog.m_nServerVersion, 31);
  // StartWorker returns ++workerStarts > 1, so the start from OnInitDialog fails and leaves the
  // dialog idle, while the restart returns true and sets m_bBusy.
  EXPECT_EQ(dialog.workerStarts, 2);  // the one of OnInitDialog and one restart
  EXPECT_EQ(dialog.m_bBusy, 1);
  EXPECT_EQ(channel.stops, 1);
  EXPECT_EQ(dialog.m_strStatus, dialog.GetStatusText(7));
  EXPECT_EQ(dialog.gameStarts, 0);
}

TEST_F(PatchServerRoadTest, RefusalShowsTextFiveAndCloses) {
  // A version of 0 with a nonzero count is the refusal case: nothing from the reply is stored and
  // text 5 is shown.
  channel.incoming.push_back(Reply85(0, 3));
  RoadDialog dialog(&channel, [](RoadDialog& d) {
    d.Deliver(WM_NET_CONNECTED);
    d.Deliver(WM_TIMER, 0);
  });
  EXPECT_EQ(dialog.DoModal(), IDOK);
  EXPECT_EQ(dialog.messages, std::vector<std::string>{dialog.GetStatusText(5)});
  EXPECT_EQ(dialog.m_nServerVersion, 0);
  EXPECT_EQ(dialog.m_strDownloadHostText, "");
  EXPECT_EQ(dialog.gameStarts, 0);
}

TEST_F(PatchServerRoadTest, ClosedBeforeAnyConnectionShowsTheFailureAndCloses) {
  // The popup is the dialog's companion window; the test checks that the close path destroys it.
  HWND companion = ::CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 50, 50, nullptr, nullptr, nullptr, nullptr);
  RoadDialog dialog(&channel, [&](RoadDialog& d) {
    d.m_hCompanion = companion;
    d.Deliver(WM_NET_CLOSED, 0, 1);
  });
  EXPECT_EQ(dialog.DoModal(), IDOK);
  EXPECT_EQ(dialog.messages, std::vector<std::string>{dialog.GetStatusText(4)});
  EXPECT_FALSE(::IsWindow(companion));
}

TEST_F(PatchServerRoadTest, ClosedAfterAConnectionOnlyStopsPolling) {
  bool open = false;
  RoadDialog dialog(&channel, [&](RoadDialog& d) {
    d.Deliver(WM_NET_CONNECTED);
    // The same close message with lParam 0 after a connection leaves the dialog open, as the Open
    // check shows.
    d.Deliver(WM_NET_CLOSED, 0, 0);
    open = d.Open();
    d.Finish();
  });
  EXPECT_EQ(dialog.DoModal(), kLeftOpen);
  EXPECT_TRUE(open);
  EXPECT_TRUE(dialog.messages.empty());
}

TEST_F(PatchServerRoadTest, AReplyThatCameJustBeforeTheCloseIsHandled) {
  // The reply is queued before the close and no timer is delivered, so only the close handling can
  // read it.
  channel.incoming.push_back(Reply85(31, 0));
  RoadDialog dialog(&channel, [](RoadDialog& d) {
    d.m_nInstalledVersion = 30;
    d.Deliver(WM_NET_CONNECTED);
    d.Deliver(WM_NET_CLOSED, 0, 0);  // the server answered and closed before the first poll
  });
  EXPECT_EQ(dialog.DoModal(), IDOK);
  EXPECT_EQ(dialog.gameStarts, 1);
  EXPECT_EQ(dialog.m_bDone, 1);
}

TEST_F(PatchServerRoadTest, HostileRepliesDoNothingHarmful) {
  // The full 583-byte layout is filled with 'A', so no text field has a terminator; only the id,
  // the version at 12, the port at 296 and the count 2 at 300 are set.
  Bytes unterminated(583, 'A');
  unterminated[0] = 85;
  unterminated[1] = 0;
  PutInt32(unterminated, 12, 31);
  PutInt32(unterminated, 296, 8080);
  PutInt32(unterminated, 300, 2);
  Bytes shortReply = Reply85(31, 2);
  // The reply is one byte shorter than its 583-byte layout.
  shortReply.resize(582);
  // Bytes 0 and 1 hold the id in little-endian order: 0x2C + 0x01 * 256 = 300.
  Bytes stray(40, 0);
  stray[0] = 0x2C;
  stray[1] = 0x01;  // id 300

  struct Case {
    const char* name;
    std::vector<Bytes> replies;
    bool busy;     // a worker runs
    bool stored;   // the reply's values are taken
    bool refused;  // the connection is ended and the failure shown
  };
  const Case cases[] = {
      {"unterminated texts", {unterminated}, false, true, false},
      {"count -1", {Reply85(31, -1)}, false, false, true},
      {"count past any table", {Reply85(31, 0x7FFFFFFF)}, false, false, true},
      {"shorter than its layout", {shortReply}, false, false, false},
      {"id without a meaning, a packet of 3 bytes", {stray, Bytes{85, 0, 0}}, false, false, false},
      {"while a worker runs", {Reply85(31, 2)}, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChannel fake;
    fake.incoming.assign(c.replies.begin(), c.replies.end());
    RoadDialog dialog(&fake, [&](RoadDialog& d) {
      d.m_nInstalledVersion = 30;
      // The busy flag is seen only by the poll at 193; it is cleared before Finish.
      d.m_bBusy = c.busy ? 1 : 0;
      d.Deliver(WM_NET_CONNECTED);
      d.Deliver(WM_TIMER, 0);
      d.m_bBusy = 0;
      d.Finish();
    });
    EXPECT_EQ(dialog.DoModal(), kLeftOpen);
    EXPECT_EQ(dialog.gameStarts, 0);
    // Only the failed start from OnInitDialog is counted; no hostile reply starts a worker.
    EXPECT_EQ(dialog.workerStarts, 1);
    EXPECT_EQ(fake.stops, c.refused ? 1 : 0);
    if (c.refused) {
      EXPECT_EQ(dialog.m_strStatus, dialog.GetMessageText(2));
    }
    if (c.stored) {
      EXPECT_EQ(dialog.m_nServerVersion, 31);
      // The stored texts are cut: 253 characters each for the host (field 16..295) and the sub
      // address (field 329..582), and 25 for the code, whose whole field is 304..328.
      EXPECT_EQ(dialog.m_strDownloadHostText, std::string(253, 'A'));
      EXPECT_EQ(dialog.m_strSubAddressText, std::string(253, 'A'));
      EXPECT_EQ(dialog.m_strPatchCode, std::string(25, 'A'));
      EXPECT_EQ(dialog.m_PatchFiles.size(), 2u);
    } else {
      EXPECT_EQ(dialog.m_nServerVersion, 0);
      EXPECT_EQ(dialog.m_strDownloadHostText, "");
      EXPECT_TRUE(dialog.m_PatchFiles.empty());
    }
  }
}

// Once a reply has ended the road, whatever the server sent after it is dropped: a list reply starts no worker,
// a second information reply is not taken.
TEST_F(PatchServerRoadTest, RepliesAfterTheOneThatEndedTheRoadAreDropped) {
  struct Case {
    const char* name;
    Bytes ending;
    int gameStarts;
    // The result is IDOK when the reply itself ends the dialog (a game start or a refusal), and
    // kLeftOpen when only the connection is stopped.
    INT_PTR result;
  };
  const Case cases[] = {
      {"nothing to download: the game starts", Reply85(31, 0), 1, IDOK},
      {"count -1", Reply85(31, -1), 0, kLeftOpen},
      {"count past any table", Reply85(31, 0x7FFFFFFF), 0, kLeftOpen},
      {"the server refuses", Reply85(0, 3), 0, IDOK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChannel fake;
    // After each ending reply come a list reply and a second information reply with version 32;
    // the checks below show that neither took effect.
    fake.incoming = {c.ending, List96(), Reply85(32, 2)};
    std::string statusAfter;
    RoadDialog dialog(&fake, [&](RoadDialog& d) {
      d.m_nInstalledVersion = 30;
      d.Deliver(WM_NET_CONNECTED);
      d.Deliver(WM_TIMER, 0);
      d.Deliver(WM_NET_CLOSED, 0, 0);  // the connection ends after the stop; what is left is read
      d.Deliver(WM_TIMER, 0);
      statusAfter = d.m_strStatus;
      d.Finish();
    });
    EXPECT_EQ(dialog.DoModal(), c.result);
    // All three packets were read off the queue, so they were dropped and not left unread.
    EXPECT_TRUE(fake.incoming.empty());
    EXPECT_EQ(dialog.gameStarts, c.gameStarts);
    EXPECT_EQ(dialog.workerStarts, 1) << "a later list reply started the update worker";
    EXPECT_EQ(dialog.m_bBusy, 0);
    EXPECT_TRUE(dialog.m_PatchFiles.empty());
    EXPECT_NE(dialog.m_nServerVersion, 32);
    EXPECT_NE(statusAfter, dialog.GetStatusText(7));
  }
}

// The whole road once with the real client: connect, request, reply 85 without files, the game starts.
TEST_F(PatchServerRoadTest, LoopbackServerWithTheRealClient) {
  // The test stops here unless Winsock setup returns 1.
  ASSERT_EQ(InitWinsock(), 1);
  Bytes request(20, 0);
  bool requestRead = false;
  // On its own thread the server reads exactly the 20-byte request, answers with a version 30
  // reply that lists no files, and then waits for the client to close.
  net_test::LoopbackServer server([&](SOCKET s) {
    requestRead = net_test::ReceiveExactly(s, request.data(), 20);
    const Bytes reply = Reply85(30, 0);
    net_test::SendAll(s, reply.data(), static_cast<int>(reply.size()));
    net_test::WaitForPeerClose(s);
  });
  // No fake channel: StartPatchServer connects the real client to the loopback port.
  RoadDialog dialog(nullptr, [&](RoadDialog& d) {
    d.m_nInstalledVersion = 30;
    d.m_strUpdateServer = "127.0.0.1";
    d.m_nUpdateServerPort = server.Port();
    EXPECT_TRUE(d.StartPatchServer());
  });
  EXPECT_EQ(dialog.DoModal(), IDOK);
  // The global client's thread is joined before the checks, so the socket work has finished.
  g_TcpClient.Join();
  EXPECT_EQ(dialog.gameStarts, 1);
  EXPECT_EQ(dialog.m_nConnectCount, 1);
  ASSERT_TRUE(requestRead);
  EXPECT_EQ(request[0], 85);
  // Offset 12 holds the installed version 30 that was set in the script.
  EXPECT_EQ(request[12], 30);
  EXPECT_EQ(request[4], 0);  // the first packet after SetNotifyWindow
}

}  // namespace
