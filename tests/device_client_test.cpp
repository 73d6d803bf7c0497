/*
 * Checks the client side of the device protocol over local connections to a simulated device,
 * whose script says how it answers and at which step it misbehaves. The usual path is to start the
 * device, connect, log in for a LoginId, send upgrade commands and then compare the messages the
 * device recorded. Upgrade commands return 0 when accepted, the device's own code when refused and
 * -1 when the exchange fails, whereas a refused login is -1 as well. Tests in which the device
 * leaves the client waiting use the impatient limits, so that they end soon.
 */
#include "protocol/device_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "sim/device_simulator.h"
#include "tests/support/sim_fixture.h"

namespace protocol {
namespace {

using sim::DeviceSimulator;
using sim::Fault;
using sim::Script;
using sim::Step;
using ::testing::ElementsAre;
using testing_support::kImpatientLimits;
using testing_support::kTestLimits;
using testing_support::Messages;

// The helpers build on one another: Connect opens a socket, LoggedIn adds the login, and Applying
// goes on until the device reports progress. The caller owns the returned socket, and the
// connection lasts only as long as the caller keeps it.
class DeviceClientTest : public testing_support::DeviceTest {
 protected:
  net::Socket Connect() {
    net::Socket socket = ConnectDevice("127.0.0.1", device_->PortText(), kTestLimits);
    // EXPECT and not ASSERT, because an ASSERT can only be used in a function returning void.
    // After a failure here the test goes on with a closed socket.
    EXPECT_TRUE(socket.IsOpen());
    return socket;
  }
  // Connects and logs in, so that the upgrade commands have a LoginId to work with.
  net::Socket LoggedIn(LoginId& id) {
    net::Socket socket = Connect();
    EXPECT_EQ(LoginDevice(socket, "admin", "tovel", id, kTestLimits), 0);
    return socket;
  }
  // A connection on which the device has taken the start command and reports progress.
  net::Socket Applying(Script script) {
    Start(std::move(script));
    LoginId id{};
    net::Socket socket = LoggedIn(id);
    // An announced size of 0 is met at once, so the start command may follow without any data in
    // between.
    EXPECT_EQ(SendUpgradeSize(socket, 0, kTestLimits), 0);
    EXPECT_EQ(SendUpgradeStart(socket, kTestLimits), 0);
    return socket;
  }
};

TEST_F(DeviceClientTest, LoginSendsTheExactPayloadAndReturnsTheDevicesId) {
  // Six bytes come back but a LoginId holds four, so 5 and 4 must be dropped.
  Start(Script{.login_payload = std::vector<std::uint8_t>{9, 8, 7, 6, 5, 4}});
  net::Socket socket = Connect();
  LoginId id{};
  // Fifteen characters are the longest name that fits: the last byte of its 16-byte field stays
  // zero, as the expected payload shows. Two such fields make the length of 32.
  ASSERT_EQ(LoginDevice(socket, "abcdefghijklmno", "pw", id, kTestLimits), 0);
  EXPECT_THAT(id, ElementsAre(9, 8, 7, 6));

  const auto messages = Messages(device_->Events());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].header.Magic, MSG_MAGIC);
  EXPECT_EQ(messages[0].header.Code, CMD_LOGIN);
  EXPECT_EQ(messages[0].header.Length, 32);
  const std::vector<std::uint8_t> expected = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k',
                                              'l', 'm', 'n', 'o', 0,   'p', 'w', 0,   0,   0,   0,
                                              0,   0,   0,   0,   0,   0,   0,   0,   0,   0};
  EXPECT_EQ(messages[0].payload, expected);
}

TEST_F(DeviceClientTest, ShortLoginRepliesPadTheIdWithZeros) {
  const std::vector<std::pair<std::vector<std::uint8_t>, LoginId>> cases = {
      {{}, {0, 0, 0, 0}},
      {{0xAB, 0xCD}, {0xAB, 0xCD, 0, 0}},
      {{1, 2, 3, 4}, {1, 2, 3, 4}},
      {std::vector<std::uint8_t>(LOGIN_REPLY_MAX, 0x5A), {0x5A, 0x5A, 0x5A, 0x5A}},
  };
  for (const auto& [payload, expected] : cases) {
    SCOPED_TRACE(payload.size());
    Start(Script{.login_payload = payload});
    net::Socket socket = Connect();
    // Filled with FF beforehand, so that the zeros expected after a short reply must have been
    // written by LoginDevice and cannot be left over from the initial value.
    LoginId id{0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(LoginDevice(socket, "admin", "tovel", id, kTestLimits), 0);
    EXPECT_EQ(id, expected);
    // The id goes back unchanged: the device accepts the request only for an id it issued.
    EXPECT_EQ(SendUpgradeRequest(socket, id, TARGET_DSP, kTestLimits), 0);
    // For the reply AB CD the request carries AB CD 00 00 and then the target as four
    // little-endian bytes, 01 00 00 00.
    EXPECT_THAT(Messages(device_->Events()).back().payload,
                ElementsAre(expected[0], expected[1], expected[2], expected[3], 1, 0, 0, 0));
  }
}

TEST_F(DeviceClientTest, LoginFailsOnRefusalAndOnLengthsOutsideTheBuffer) {
  using Cause = ClientError::Cause;
  struct Case {
    const char* name;
    Script script;
    Cause cause;
  };
  // login_length sets the announced length apart from the payload. With 8 announced and 2 sent,
  // the client waits for six bytes that never come and times out, while a closed connection is
  // told apart as kClosed. Three bytes of a banner are already enough to rule the protocol out, so
  // that cause wins over the close that follows.
  Case cases[] = {
      {"refused", Script{.faults = {{Step::kLogin, Fault::Refuse(3)}}}, Cause::kRefused},
      {"negative length", Script{.login_length = -1}, Cause::kBadLength},
      {"length above 472", Script{.login_length = LOGIN_REPLY_MAX + 1}, Cause::kBadLength},
      {"payload shorter than announced",
       Script{.login_payload = std::vector<std::uint8_t>{1, 2}, .login_length = 8},
       Cause::kTimedOut},
      {"closed after 5 reply bytes", Script{.faults = {{Step::kLogin, Fault::CloseAfter(5)}}},
       Cause::kClosed},
      {"closed before the reply", Script{.faults = {{Step::kLogin, Fault::CloseAfter(0)}}},
       Cause::kClosed},
      {"wrong credentials", Script{.credentials = std::pair<std::string, std::string>{"root", "x"}},
       Cause::kRefused},
      // Something else at the port: no refusal, whatever its bytes would read as a code.
      {"an SSH server's banner", Script{.greeting = "SSH-2.0-OpenSSH_9.2\r\n"},
       Cause::kNotTheProtocol},
      {"three bytes of a banner, then closed",
       Script{.faults = {{Step::kLogin, Fault::CloseAfter(0)}}, .greeting = "SSH"},
       Cause::kNotTheProtocol},
      {"a reply under another magic", Script{.reply_magic = {'X', 'X', 'X', 'X'}},
       Cause::kNotTheProtocol},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.script);
    net::Socket socket = Connect();
    LoginId id{};
    // Declared inside the loop so that a cause left by an earlier case cannot satisfy the check.
    ClientError error;
    // Impatient: the device that announces more than it sends would otherwise keep us waiting.
    EXPECT_EQ(LoginDevice(socket, "admin", "tovel", id, kImpatientLimits, &error), -1);
    EXPECT_EQ(error.cause, c.cause);
  }
  EXPECT_EQ(Describe({Cause::kNotTheProtocol}), "not an upgrade device");
}

TEST_F(DeviceClientTest, RefusedLoginLeavesItsPayloadUnread) {
  Fault refusal = Fault::Refuse(3);
  // The refusal brings 8 bytes of payload after its header, which the client has no use for.
  refusal.payload_length = 8;
  Start(Script{.faults = {{Step::kLogin, refusal}}});
  net::Socket socket = Connect();
  LoginId id{};
  ASSERT_EQ(LoginDevice(socket, "admin", "tovel", id, kTestLimits), -1);
  std::uint8_t rest[8];
  // All 8 bytes are still there, so the client stopped after the reply's header. Whoever went on
  // using this socket would read them as the start of the next reply.
  EXPECT_EQ(RecvAll(socket, rest, 8, kTestLimits.reply), 8);
}

TEST_F(DeviceClientTest, OverlongLoginReplyIsRefusedBeforeItsPayloadIsRead) {
  Start(Script{.login_payload = std::vector<std::uint8_t>(LOGIN_REPLY_MAX + 1, 7)});
  net::Socket socket = Connect();
  LoginId id{};
  ASSERT_EQ(LoginDevice(socket, "admin", "tovel", id, kTestLimits), -1);
  std::vector<std::uint8_t> rest(LOGIN_REPLY_MAX + 1);
  // The whole payload of 473 bytes, one over the limit of 472, is still waiting: the announced
  // length alone decided the refusal.
  EXPECT_EQ(RecvAll(socket, rest.data(), LOGIN_REPLY_MAX + 1, kTestLimits.reply),
            LOGIN_REPLY_MAX + 1);
}

TEST_F(DeviceClientTest, CredentialsTooLongForTheirFieldSendNothing) {
  Start();
  net::Socket socket = Connect();
  LoginId id{};
  // Sixteen characters are one too many for a field that must keep a zero at its end. The next
  // call does the same with the password, and RebootDevice passes the failure on.
  EXPECT_EQ(LoginDevice(socket, "abcdefghijklmnop", "tovel", id, kTestLimits), -1);
  EXPECT_EQ(LoginDevice(socket, "admin", "0123456789abcdef", id, kTestLimits), -1);
  EXPECT_EQ(RebootDevice("127.0.0.1", device_->PortText(), "abcdefghijklmnop", "x", kTestLimits),
            -1);
  // Closing before the wait lets the device finish its record, so an empty list really means that
  // nothing was sent and not that it is still on the way.
  socket.Close();
  ASSERT_TRUE(device_->WaitAllClosed());
  EXPECT_TRUE(device_->Codes().empty());
}

// Each upgrade command on a logged-in connection, by the step the device sees it as.
struct CommandCase {
  const char* name;
  Step step;
  std::uint32_t code;
  std::int32_t length;
  // One signature for all the commands, so that a single loop can run each of them against each
  // outcome; commands that need no id ignore it.
  std::function<std::int32_t(net::Socket&, const LoginId&, const ClientLimits&)> send;
};

std::vector<CommandCase> Commands() {
  // Static because the function objects are called after this function has returned. It also lets
  // the lambda use the chunk without capturing it.
  static const std::vector<std::uint8_t> chunk(1000, 0x42);
  return {
      {"request", Step::kUpgradeRequest, CMD_UPGRADE_REQUEST, 8,
       [](net::Socket& s, const LoginId& id, const ClientLimits& l) {
         return SendUpgradeRequest(s, id, TARGET_IPC, l);
       }},
      {"size", Step::kUpgradeSize, CMD_UPGRADE_SIZE, 4,
       [](net::Socket& s, const LoginId&, const ClientLimits& l) {
         return SendUpgradeSize(s, 1000, l);
       }},
      {"data", Step::kUpgradeData, CMD_UPGRADE_DATA, 1000,
       [](net::Socket& s, const LoginId&, const ClientLimits& l) {
         return SendUpgradeData(s, chunk, l);
       }},
      // The device takes the start command only after the announced bytes have arrived.
      {"start", Step::kUpgradeStart, CMD_UPGRADE_START, 0,
       [](net::Socket& s, const LoginId&, const ClientLimits& l) {
         // -2 is none of the results the outcomes expect (7, -1 and 0), so a failed size command
         // cannot pass for a failed start.
         return SendUpgradeSize(s, 0, l) == 0 ? SendUpgradeStart(s, l) : -2;
       }},
  };
}

TEST_F(DeviceClientTest, CommandsPassTheDevicesCodeThroughAndFailOnBrokenReplies) {
  struct Outcome {
    const char* name;
    std::optional<Fault> fault;
    std::array<std::uint8_t, 4> reply_magic;
    std::int32_t expected;
  };
  // The code is read as a signed 32-bit number, so FFFFFFFF comes out as -1 and cannot be told
  // from a broken connection by the result alone.
  const Outcome outcomes[] = {
      {"refused with 7", Fault::Refuse(7), MSG_MAGIC, 7},
      {"refused with -1", Fault::Refuse(0xFFFFFFFF), MSG_MAGIC, -1},
      {"closed after 5 reply bytes", Fault::CloseAfter(5), MSG_MAGIC, -1},
      {"closed without reply", Fault::CloseAfter(0), MSG_MAGIC, -1},
      {"silent", Fault::Silent(), MSG_MAGIC, -1},
      {"accepted under another magic", std::nullopt, {'X', 'X', 'X', 'X'}, 0},
  };
  for (const CommandCase& command : Commands()) {
    for (const Outcome& outcome : outcomes) {
      SCOPED_TRACE(std::string(command.name) + ": " + outcome.name);
      Script script;
      // The fault is set for this command's step only, so the login, and the size command sent
      // before a start, still go through.
      if (outcome.fault) script.faults[command.step] = *outcome.fault;
      script.progress.clear();
      Start(script);
      LoginId id{};
      net::Socket socket = LoggedIn(id);
      // Only the login's reply is held to the magic.
      script.reply_magic = outcome.reply_magic;
      // Changed only after the login, which would itself fail under another magic and leave no
      // connection to test the command on.
      device_->SetScript(script);
      EXPECT_EQ(command.send(socket, id, kImpatientLimits), outcome.expected);
      const auto messages = Messages(device_->Events());
      // Stops here if nothing was recorded, since back() on an empty vector is undefined.
      ASSERT_FALSE(messages.empty());
      EXPECT_EQ(messages.back().header.Magic, MSG_MAGIC);
      EXPECT_EQ(messages.back().header.Code, command.code);
      EXPECT_EQ(messages.back().header.Length, command.length);
    }
  }
}

TEST_F(DeviceClientTest, ChunkSizesOutsideOneTo32768SendNothing) {
  Start();
  LoginId id{};
  net::Socket socket = LoggedIn(id);
  const std::vector<std::uint8_t> too_big(UPGRADE_CHUNK_SIZE + 1);
  EXPECT_EQ(SendUpgradeData(socket, {}, kTestLimits), -1);
  EXPECT_EQ(SendUpgradeData(socket, too_big, kTestLimits), -1);
  const std::vector<std::uint8_t> largest(UPGRADE_CHUNK_SIZE, 0x33);
  EXPECT_EQ(SendUpgradeData(socket, largest, kTestLimits), 0);
  // Equality with the one accepted chunk also shows that the refused calls left no bytes behind.
  EXPECT_EQ(device_->Upload(), largest);
  // The login and the one accepted chunk, nothing else.
  EXPECT_EQ(device_->Codes().size(), 2u);
}

TEST_F(DeviceClientTest, SizeIsAnnouncedAsLittleEndian) {
  Start();
  LoginId id{};
  net::Socket socket = LoggedIn(id);
  // Four different bytes, so that any other order would show: the lowest, 4, has to go first.
  ASSERT_EQ(SendUpgradeSize(socket, 0x01020304, kTestLimits), 0);
  EXPECT_THAT(Messages(device_->Events()).back().payload, ElementsAre(4, 3, 2, 1));
}

TEST_F(DeviceClientTest, ProgressReportsAreReadAsFourBytesWhateverTheirLength) {
  Script script;
  // An entry is a percentage and, where given, the code and the length its header announces. The
  // lengths 0 and 99 do not match the four bytes read, yet the report after each one must still be
  // read from its proper start.
  script.progress = {{10, CMD_UPGRADE_PROGRESS, 0},
                     {250},
                     {-1},
                     {100, CMD_UPGRADE_PROGRESS, 99},
                     {5, 0 /* another code */, 4}};
  net::Socket socket = Applying(script);
  EXPECT_EQ(RecvUpgradeProgress(socket, kTestLimits), 10);
  // 250 is passed on as it came: the function does not limit the value to 100, so a caller cannot
  // count on that range.
  EXPECT_EQ(RecvUpgradeProgress(socket, kTestLimits), 250);
  EXPECT_EQ(RecvUpgradeProgress(socket, kTestLimits), -1);  // the device's -1: same as failure
  EXPECT_EQ(RecvUpgradeProgress(socket, kTestLimits), 100);
  EXPECT_EQ(RecvUpgradeProgress(socket, kTestLimits), -1);  // a report of another code
}

TEST_F(DeviceClientTest, ProgressFailsWhenTheDeviceFallsSilentOrHangsUp) {
  for (const bool hang_up : {false, true}) {
    SCOPED_TRACE(hang_up ? "hangs up" : "silent");
    Script script;
    script.progress = sim::Reports({40});
    script.close_after_progress = hang_up;
    net::Socket socket = Applying(script);
    EXPECT_EQ(RecvUpgradeProgress(socket, kImpatientLimits), 40);
    // Silence ends in a timeout and hanging up in a closed connection, but both return the same
    // -1.
    EXPECT_EQ(RecvUpgradeProgress(socket, kImpatientLimits), -1);
  }
}

TEST_F(DeviceClientTest, WritingToADeviceThatHungUpFailsWithoutKillingTheProcess) {
  // The device closes the connection on the login without answering, which leaves the client with
  // an open socket to a peer that is gone.
  Start(Script{.faults = {{Step::kLogin, Fault::CloseAfter(0)}}});
  net::Socket socket = Connect();
  LoginId id{};
  ASSERT_EQ(LoginDevice(socket, "admin", "tovel", id, kTestLimits), -1);
  // The writes below test nothing unless the device has closed its end first.
  ASSERT_TRUE(device_->WaitAllClosed());
  // The first write after the peer's close may still be buffered; the reset makes a later
  // one fail. Without MSG_NOSIGNAL that one would raise SIGPIPE.
  const std::vector<std::uint8_t> chunk(UPGRADE_CHUNK_SIZE, 1);
  std::int32_t result = 0;
  // Stops at the first failure and gives up after five chunks, so the test ends even if no write
  // fails.
  for (int i = 0; i < 5 && result != -1; ++i) result = SendUpgradeData(socket, chunk, kTestLimits);
  EXPECT_EQ(result, -1);
}

TEST_F(DeviceClientTest, RebootLogsInOnItsOwnConnectionAndAlwaysClosesIt) {
  struct Case {
    const char* name;
    std::optional<Fault> fault;
    std::int32_t expected;
  };
  // Unlike a refused login, a refused restart hands back the device's own code, here 9.
  const Case cases[] = {{"accepted", std::nullopt, 0},
                        {"refused", Fault::Refuse(9), 9},
                        {"no reply", Fault::CloseAfter(3), -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    if (c.fault) script.faults[Step::kReboot] = *c.fault;
    Start(script);
    EXPECT_EQ(RebootDevice("127.0.0.1", device_->PortText(), "admin", "tovel", kTestLimits),
              c.expected);
    EXPECT_THAT(device_->Codes(), ElementsAre(CMD_LOGIN, CMD_REBOOT));
    // The test holds no socket of its own, so this succeeds only if RebootDevice closed its
    // connection, whatever the outcome.
    ASSERT_TRUE(device_->WaitAllClosed());
    EXPECT_EQ(device_->ConnectionsOpened(), 1);
    const auto messages = Messages(device_->Events());
    EXPECT_EQ(messages.back().header.Length, 0);
  }
}

TEST_F(DeviceClientTest, RebootWithALoginRefusedSendsNoRestart) {
  Start(Script{.faults = {{Step::kLogin, Fault::Refuse(1)}}});
  // The login's code 1 is not passed on; the result is the general -1.
  EXPECT_EQ(RebootDevice("127.0.0.1", device_->PortText(), "admin", "tovel", kTestLimits), -1);
  // With the connection closed the record is final, so a restart sent after the refusal would be
  // in the list below.
  ASSERT_TRUE(device_->WaitAllClosed());
  EXPECT_THAT(device_->Codes(), ElementsAre(CMD_LOGIN));
}

TEST(ConnectDevice, RefusesTextsThatAreNotAPlainAddressAndPortBeforeConnecting) {
  DeviceSimulator device;
  ASSERT_TRUE(device.Listening());
  const std::string port = device.PortText();
  // Each row has one bad half and one good one, so a refusal can only be due to the bad half. Some
  // forms, such as 0x7f.0.0.1, are accepted as addresses by inet_aton, so leaving the check to
  // such a function would let them through.
  const std::pair<std::string, std::string> bad[] = {
      {"", port},
      {"127.0.0", port},
      {"127.0.0.1.1", port},
      {"127.0.0.256", port},
      {"localhost", port},
      {"0x7f.0.0.1", port},
      {"127.0.0.01", port},
      {" 127.0.0.1", port},
      {"127.0.0.1", ""},
      {"127.0.0.1", "65536"},
      {"127.0.0.1", "-1"},
      {"127.0.0.1", "+80"},
      {"127.0.0.1", "6258 "},
      {"127.0.0.1", "0x10"},
      {"127.0.0.1", "99999999999"},
  };
  for (const auto& [address, port_text] : bad) {
    SCOPED_TRACE(address + ":" + port_text);
    EXPECT_FALSE(ConnectDevice(address, port_text, kTestLimits).IsOpen());
  }
  // The same device is reached with proper texts, so the failures above came from the texts and
  // not from a device that was down.
  EXPECT_TRUE(ConnectDevice("127.0.0.1", port, kTestLimits).IsOpen());
  // The temporary socket closes at the end of the statement above. Waiting for two events gives
  // the device time to record the connection before it is counted.
  EXPECT_TRUE(device.WaitUntil([](const auto& events) { return events.size() >= 2; }));
  // One connection, the good one: none of the bad texts led to an attempt that reached the device.
  EXPECT_EQ(device.ConnectionsOpened(), 1);
}

TEST(ConnectDevice, FailsWhenNothingListens) {
  std::string port;
  {
    DeviceSimulator device;  // take a free port, then give it back
    // The text is kept outside the block because the device, and with it the listening port, is
    // gone when the block ends.
    port = device.PortText();
  }
  EXPECT_FALSE(ConnectDevice("127.0.0.1", port, kTestLimits).IsOpen());
}

TEST(RecvAll, ZeroOrNegativeCountsReadNothing) {
  net::Socket closed;  // any recv on it would fail
  std::uint8_t byte = 0;
  EXPECT_EQ(RecvAll(closed, &byte, 0, kTestLimits.reply), 0);
  EXPECT_EQ(RecvAll(closed, &byte, -4, kTestLimits.reply), 0);
  // This -1 shows that the socket cannot be read, so the two zeros above were returned without
  // touching it.
  EXPECT_EQ(RecvAll(closed, &byte, 1, kTestLimits.reply), -1);
}

}  // namespace
}  // namespace protocol
