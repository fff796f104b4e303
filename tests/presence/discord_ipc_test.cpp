// The Discord IPC client against a fake Discord on a Unix socket: where it
// looks, whose socket it accepts, what it sends, and how it meets a peer
// that misbehaves.

#include "presence/discord_ipc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "test_support/fake_discord.h"
#include "test_support/temp_dir.h"

namespace qn {
namespace {

using test::FakeDiscord;
using namespace std::chrono_literals;

// Both limits are 300 ms, so the cases in which the peer falls silent end soon and stay well under
// the 2 s bound checked below.
constexpr DiscordIpcOptions kQuick{std::chrono::milliseconds(300), std::chrono::milliseconds(300)};

// gtest builds a new fixture for each test, so each has its own runtime folder. The order of the
// members matters: runtime reads run.path() while it is built, and it is destroyed before the
// folder.
struct DiscordIpcTest : ::testing::Test {
  test::TempDir run;
  test::ScopedEnv runtime{"XDG_RUNTIME_DIR", run.path().string()};
};

TEST_F(DiscordIpcTest, LooksInTheFirstFolderSetAndInThePackagedProgramsFolders) {
  test::ScopedEnv tmpdir("TMPDIR", "/var/tmp/x");
  auto c = discord_socket_candidates();
  // Ten socket numbers times three folders. The number changes slowest: entries 0 to 2 are number
  // 0 in the three folders, and entry 29 is 9 * 3 + 2, number 9 in the last one.
  ASSERT_EQ(c.size(), 30u);
  EXPECT_EQ(c[0], run.path() / "discord-ipc-0");
  EXPECT_EQ(c[1], run.path() / "app/com.discordapp.Discord/discord-ipc-0");
  EXPECT_EQ(c[2], run.path() / "snap.discord/discord-ipc-0");
  EXPECT_EQ(c[29], run.path() / "snap.discord/discord-ipc-9");

  // Hides the value set by the fixture for the rest of this test, so the search moves on to
  // TMPDIR. TMPDIR had no effect on the list above while XDG_RUNTIME_DIR was set.
  test::ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(discord_socket_candidates()[0], std::filesystem::path("/var/tmp/x/discord-ipc-0"));
  // With none of the four variables set, /tmp is the last resort.
  test::ScopedEnv no_tmpdir("TMPDIR", std::nullopt), no_tmp("TMP", std::nullopt), no_temp("TEMP", std::nullopt);
  EXPECT_EQ(discord_socket_candidates()[0], std::filesystem::path("/tmp/discord-ipc-0"));
}

TEST_F(DiscordIpcTest, NoSocketIsNotFound) {
  auto c = DiscordIpc::connect("123", kQuick);
  ASSERT_FALSE(c);
  // This text means that no candidate exists. A candidate that exists but can't be used gives
  // "failed to connect to IPC socket" instead, as the ownership test shows.
  EXPECT_EQ(c.error().text, "failed to find IPC socket");
}

TEST_F(DiscordIpcTest, FindsTheSocketOfTheSnapPackageAndSendsTheHandshake) {
  // Number 3 in the third folder is candidate 3 * 3 + 2 = 11, so connect has to pass over eleven
  // missing paths first.
  FakeDiscord discord(run.path() / "snap.discord" / "discord-ipc-3");
  auto c = DiscordIpc::connect("1234567890123456789", kQuick);
  ASSERT_TRUE(c) << c.error().text;
  // connect also reads the answer to its handshake, so the fake has already received that frame
  // here and no wait is needed.
  auto got = discord.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].opcode, 0u);
  EXPECT_EQ(got[0].payload, (nlohmann::json{{"v", 1}, {"client_id", "1234567890123456789"}}));
}

TEST_F(DiscordIpcTest, OnlyASocketOfThisUserIsUsed) {
  {
    // An ordinary file under the socket's name exists but can't be connected to, which gives the
    // connect error and not the "failed to find" one.
    std::ofstream(run.path() / "discord-ipc-0") << "not a socket";
    auto c = DiscordIpc::connect("1", kQuick);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text, "failed to connect to IPC socket");
    // Frees the path for the fake socket bound to it next.
    std::filesystem::remove(run.path() / "discord-ipc-0");
  }
  // The part above has already run for every user; only what follows needs the right to change an
  // owner.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a socket to another user needs root";
  FakeDiscord other(run.path() / "discord-ipc-0");
  ASSERT_EQ(::chown((run.path() / "discord-ipc-0").c_str(), 65534, 65534), 0);
  auto c = DiscordIpc::connect("1", kQuick);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text, "failed to connect to IPC socket");
  // Zero connections shows that the owner is checked before connecting, so the other user's
  // process sees nothing of this client.
  EXPECT_EQ(other.connections(), 0);

  // A socket of this user further down the list is still found.
  FakeDiscord mine(run.path() / "discord-ipc-1");
  EXPECT_TRUE(DiscordIpc::connect("1", kQuick));
}

TEST_F(DiscordIpcTest, AHandshakeAnsweredWithACloseFrameFails) {
  FakeDiscord discord(run.path() / "discord-ipc-0");
  // Set before connect, because the handshake is answered during that call. Opcode 2 is the close
  // frame, and its "message" member ends up in the error text.
  discord.on_handshake([](const FakeDiscord::Received&) {
    return FakeDiscord::Reply{FakeDiscord::json_frame(2, nlohmann::json{{"code", 4000}, {"message", "Invalid Client ID"}}),
                              true, false};
  });
  auto c = DiscordIpc::connect("1", kQuick);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text, "Discord closed the connection: Invalid Client ID");
}

TEST_F(DiscordIpcTest, SetAndClearCarryThisProcessAndAFreshNonce) {
  FakeDiscord discord(run.path() / "discord-ipc-0");
  auto c = DiscordIpc::connect("1", kQuick);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->set_activity(nlohmann::ordered_json{{"type", 2}, {"details", "Song"}}));
  auto first = c->read_reply();
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE(c->clear_activity());
  ASSERT_TRUE(c->read_reply());

  auto cmds = discord.commands();
  ASSERT_EQ(cmds.size(), 2u);
  // The form of a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (auto& cmd : cmds) {
    EXPECT_EQ(cmd.payload["cmd"], "SET_ACTIVITY");
    EXPECT_EQ(cmd.payload["args"]["pid"], ::getpid());
    EXPECT_TRUE(std::regex_match(cmd.payload["nonce"].get<std::string>(), uuid)) << cmd.payload;
  }
  EXPECT_EQ(cmds[0].payload["args"]["activity"], (nlohmann::json{{"type", 2}, {"details", "Song"}}));
  // Clearing sends the same SET_ACTIVITY command with the activity member left out, not set to
  // null.
  EXPECT_FALSE(cmds[1].payload["args"].contains("activity"));
  EXPECT_NE(cmds[0].payload["nonce"], cmds[1].payload["nonce"]);
  // The reply carries the nonce of its command, which is how read_reply can tell it from the
  // answer to another one.
  EXPECT_EQ(first->payload["nonce"], cmds[0].payload["nonce"]);
}

TEST_F(DiscordIpcTest, RepliesToOtherCommandsAreSkippedAndPingsAnswered) {
  FakeDiscord discord(run.path() / "discord-ipc-0");
  // One answer holds three frames back to back. read_reply has to skip the error, whose nonce is
  // not its own, answer the ping, and return the third frame, all in a single call.
  discord.on_command([](const FakeDiscord::Received& r) {
    std::string bytes = FakeDiscord::json_frame(1, nlohmann::json{{"cmd", "SET_ACTIVITY"}, {"evt", "ERROR"},
                                                             {"data", {{"message", "stale"}}}, {"nonce", "other"}});
    bytes += FakeDiscord::json_frame(3, nlohmann::json{{"ping", 7}});
    bytes += FakeDiscord::echo(r).bytes;
    return FakeDiscord::Reply{bytes, false, false};
  });
  auto c = DiscordIpc::connect("1", kQuick);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->set_activity(nlohmann::ordered_json{{"type", 2}}));
  auto reply = c->read_reply();
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_TRUE(reply->payload["evt"].is_null());
  // The pong is written while read_reply runs, but the fake may take it in later, so the test
  // waits. Frame 0 is the handshake, 1 the command and 2 the pong.
  ASSERT_TRUE(discord.wait_until([](auto& all) { return all.size() >= 3; }));
  auto got = discord.received();
  EXPECT_EQ(got[2].opcode, 4u);
  EXPECT_EQ(got[2].payload, (nlohmann::json{{"ping", 7}}));
}

// Every way a peer can answer badly ends the read with the client's text,
// within the deadline.
TEST_F(DiscordIpcTest, BadRepliesFailWithTheClientsText) {
  const std::string ok_json = R"({"cmd":"SET_ACTIVITY","evt":null})";
  // The first 8 bytes of a frame are its header, four for the opcode and four for the length. This
  // one announces 100 bytes, while the cases using it send the 33 of ok_json.
  const std::string header_of_100 = FakeDiscord::frame(1, std::string_view(std::string(100, ' '))).substr(0, 8);
  struct Case {
    const char* name;
    FakeDiscord::Reply reply;
    const char* text;
  };
  // The length bytes 01 00 01 00 are little-endian for 65537, and the client refuses them from the
  // header without waiting for a body. Strings holding NUL bytes are built with an explicit size,
  // since a plain literal would end at the first NUL. In the opcode cases the body is valid JSON,
  // so only the opcode can be the cause.
  const Case cases[] = {
      {"garbage", {"hello, this is not a frame", false, false}, "failed to decode opcode"},
      {"unknown opcode", {FakeDiscord::frame(7, std::string_view(ok_json)), false, false}, "failed to decode opcode"},
      {"handshake from the server", {FakeDiscord::frame(0, std::string_view(ok_json)), false, false}, "failed to decode opcode"},
      {"length above the cap", {FakeDiscord::frame(1, std::string_view(ok_json)).substr(0, 4) + std::string("\x01\x00\x01\x00", 4),
                                false, false}, "failed to decode header"},
      {"length that lies, then silence", {header_of_100 + ok_json, false, false}, "failed to read to IPC socket"},
      {"hang-up mid-frame", {header_of_100 + ok_json, true, false}, "failed to read to IPC socket"},
      {"hang-up mid-header", {std::string("\x01\x00\x00", 3), true, false}, "failed to read to IPC socket"},
      {"stall", {"", false, true}, "failed to read to IPC socket"},
      {"invalid UTF-8", {FakeDiscord::frame(1, std::string_view("{\"a\":\"\xff\xfe\"}")), false, false},
       "failed to recieve valid UTF-8 response"},
      {"not JSON", {FakeDiscord::frame(1, std::string_view("{nope")), false, false}, "failed to parse response json"},
      {"JSON that is not an object", {FakeDiscord::frame(1, std::string_view("[1,2]")), false, false},
       "failed to parse response json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new fake on the same path. The client is declared after it and so goes
    // first at the end of the round.
    FakeDiscord discord(run.path() / "discord-ipc-0");
    discord.on_command([&c](const FakeDiscord::Received&) { return c.reply; });
    auto client = DiscordIpc::connect("1", kQuick);
    ASSERT_TRUE(client) << client.error().text;
    ASSERT_TRUE(client->set_activity(nlohmann::ordered_json{{"type", 2}}));
    const auto start = std::chrono::steady_clock::now();
    auto reply = client->read_reply();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text, c.text);
    // The bound leaves room for a slow machine above the 300 ms limits, yet fails if a read waits
    // without a deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

TEST_F(DiscordIpcTest, WritingToAGoneDiscordFailsWithoutSigpipe) {
  auto discord = std::make_unique<FakeDiscord>(run.path() / "discord-ipc-0");
  discord->on_command([](const FakeDiscord::Received&) { return FakeDiscord::Reply{"", true, false}; });
  auto c = DiscordIpc::connect("1", kQuick);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->set_activity(nlohmann::ordered_json{{"type", 2}}));
  // The second write must come after the hang-up. While the peer is still open, the write could
  // succeed into the socket buffer and the test would prove nothing.
  ASSERT_TRUE(discord->wait_for_hang_up(1));
  Status second = c->clear_activity();
  ASSERT_FALSE(second);  // the process is still here: no SIGPIPE
  EXPECT_EQ(second.error().text, "failed to write to IPC socket");
}

TEST_F(DiscordIpcTest, CloseSendsTheCloseFrame) {
  FakeDiscord discord(run.path() / "discord-ipc-0");
  auto c = DiscordIpc::connect("1", kQuick);
  ASSERT_TRUE(c);
  c->close();
  EXPECT_FALSE(c->is_open());
  // Lets the fake read up to the end of the connection, so the last frame it holds is the close
  // frame.
  ASSERT_TRUE(discord.wait_for_hang_up(1));
  EXPECT_EQ(discord.received().back().opcode, 2u);
  Status after = c->clear_activity();
  ASSERT_FALSE(after);
  // After close the client refuses the call itself, with a text of its own and not the write error
  // of a lost peer.
  EXPECT_EQ(after.error().text, "not connected to IPC socket");
}

TEST(DiscordErrorMessage, DataMessageThenTopLevelMessageElseNoReason) {
  using J = nlohmann::json;
  struct Case {
    J payload;
    const char* message;
  };
  // Only a missing data.message falls through to the top-level one. An empty string counts as a
  // message and is returned as it is, while a value of the wrong type, such as 5, gives "no reason
  // given" even with a usable "message" beside it.
  const Case cases[] = {
      {J{{"data", {{"message", "bad button"}}}, {"message", "top"}}, "bad button"},
      {J{{"data", {{"code", 4000}}}, {"message", "top"}}, "top"},
      {J{{"data", {{"message", ""}}}}, ""},
      {J{{"data", {{"message", 5}}}, {"message", "top"}}, "no reason given"},
      {J{{"code", 1000}}, "no reason given"},
      {J::object(), "no reason given"},
  };
  for (const Case& c : cases) EXPECT_EQ(discord_error_message(c.payload), c.message) << c.payload;
}

}  // namespace
}  // namespace qn
