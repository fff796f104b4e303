// The connection watch's decisions, with a made-up clock and silence.

#include "common/http_liveness.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <map>

namespace qn {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionWatch::Clock;

ConnectionEnds ends(const char* local, int local_port, const char* peer, int peer_port) {
  return ConnectionEnds{*Endpoint::parse(local, local_port), *Endpoint::parse(peer, peer_port)};
}

struct WatchFixture {
  ConnectionWatch watch{ConnectionWatch::Settings{25'000ms, 20'000ms}};
  Clock::time_point t0 = Clock::now();
  std::chrono::milliseconds quiet{0};
  ConnectionWatch::ConnId conn = 0;

  WatchFixture() {
    watch.opened(7);
    const auto e = ends("10.0.0.2", 4000, "192.0.2.1", 443);
    conn = *watch.placed(e, [e](int) { return std::optional(e); });
    watch.started(conn, "https://service.example");
  }
  ConnectionWatch::Actions at(std::chrono::milliseconds t) {
    return watch.tick(t0 + t, [this](int) { return std::optional(quiet); });
  }
};

TEST(Endpoint, LibcurlsTextAndTheKernelsAddressesOfOneEndCompareEqual) {
  sockaddr_storage v4{};
  auto& in = reinterpret_cast<sockaddr_in&>(v4);
  in.sin_family = AF_INET;
  in.sin_port = htons(443);
  ::inet_pton(AF_INET, "192.0.2.1", &in.sin_addr);
  sockaddr_storage v6{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(v6);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(443);
  ::inet_pton(AF_INET6, "2001:db8::1", &in6.sin6_addr);

  EXPECT_EQ(Endpoint::of(v4), Endpoint::parse("192.0.2.1", 443));
  EXPECT_EQ(Endpoint::of(v4), Endpoint::parse("::ffff:192.0.2.1", 443));
  EXPECT_EQ(Endpoint::of(v6), Endpoint::parse("2001:db8::1", 443));
  EXPECT_EQ(Endpoint::of(v6), Endpoint::parse("2001:db8:0::1%eth0", 443));
  EXPECT_NE(Endpoint::of(v4), Endpoint::parse("192.0.2.1", 80));
  EXPECT_NE(Endpoint::of(v6), Endpoint::parse("2001:db8::2", 443));
  for (const char* bad : {"", "host.example", "192.0.2", "%eth0", "1.2.3.4.5"}) {
    EXPECT_FALSE(Endpoint::parse(bad, 1)) << bad;
  }
  sockaddr_storage unix_socket{};
  unix_socket.ss_family = AF_UNIX;
  EXPECT_FALSE(Endpoint::of(unix_socket));
}

// Linux hands the same local port to connections towards different peers:
// a request is matched to the connection with both of its ends, whatever
// the order the connections were opened in.
TEST(ConnectionWatch, ConnectionsThatShareALocalPortAreToldApartByTheirPeer) {
  const auto to_service = ends("10.0.0.2", 40000, "192.0.2.1", 443);
  const auto to_media = ends("10.0.0.2", 40000, "198.51.100.7", 443);
  const auto to_service_v6 = ends("2001:db8::2", 40000, "2001:db8::1", 443);
  for (const bool service_first : {true, false}) {
    ConnectionWatch watch{ConnectionWatch::Settings{}};
    const std::map<int, ConnectionEnds> fds = {{7, to_service}, {8, to_media}, {9, to_service_v6}};
    for (int fd : service_first ? std::vector{7, 8, 9} : std::vector{9, 8, 7}) watch.opened(fd);
    int lookups = 0;
    const auto ends_of = [&](int fd) {
      ++lookups;
      return std::optional(fds.at(fd));
    };
    const auto service = watch.placed(to_service, ends_of);
    const auto media = watch.placed(to_media, ends_of);
    const auto service_v6 = watch.placed(to_service_v6, ends_of);
    ASSERT_TRUE(service && media && service_v6);
    EXPECT_NE(*service, *media);
    EXPECT_NE(*service, *service_v6);
    EXPECT_NE(*media, *service_v6);
    EXPECT_EQ(watch.placed(to_media, ends_of), media);
    EXPECT_FALSE(watch.placed(ends("10.0.0.2", 40000, "203.0.113.9", 443), ends_of));
    EXPECT_EQ(lookups, 3);  // each socket's ends are read once

    // The probe for the media connection is asked for that connection only.
    watch.started(*media, "https://media.example:443");
    const auto actions = watch.tick(Clock::now(), [](int) { return std::optional(30'000ms); });
    ASSERT_EQ(actions.probes.size(), 1u);
    EXPECT_EQ(actions.probes[0].conn, *media);
    EXPECT_EQ(actions.probes[0].origin, "https://media.example:443");
  }
}

TEST(ConnectionWatch, ASocketNotYetConnectedIsLearntLater) {
  ConnectionWatch watch{ConnectionWatch::Settings{}};
  watch.opened(7);
  const auto e = ends("127.0.0.1", 5000, "127.0.0.1", 443);
  bool connected = false;
  const auto ends_of = [&](int) { return connected ? std::optional(e) : std::nullopt; };
  EXPECT_FALSE(watch.placed(e, ends_of));
  connected = true;
  EXPECT_TRUE(watch.placed(e, ends_of));
}

TEST(ConnectionWatch, AProbeThatWentElsewhereIsNotRepeatedBeforeAnInterval) {
  // HTTP/1.1: the busy connection cannot carry the probe, libcurl opens
  // another one, and the probe's answer says nothing about this one.
  WatchFixture f;
  f.quiet = 25'000ms;
  ASSERT_EQ(f.at(25'000ms).probes.size(), 1u);
  f.watch.probe_placed(f.conn, f.conn + 100, f.t0 + 25'000ms);
  f.watch.probe_ended(f.conn);
  for (auto t : {25'200ms, 30'000ms, 49'800ms}) {
    f.quiet = t;
    EXPECT_TRUE(f.at(t).probes.empty()) << t.count();
  }
  f.quiet = 50'000ms;
  EXPECT_EQ(f.at(50'000ms).probes.size(), 1u);
}

TEST(ConnectionWatch, AnUnansweredProbeOnTheConnectionDropsIt) {
  WatchFixture f;
  f.quiet = 25'000ms;
  ASSERT_EQ(f.at(25'000ms).probes.size(), 1u);
  f.watch.probe_placed(f.conn, f.conn, f.t0 + 25'000ms);
  f.quiet = 44'000ms;
  EXPECT_TRUE(f.at(44'000ms).drops.empty());
  f.quiet = 45'000ms;
  const auto actions = f.at(45'000ms);
  ASSERT_EQ(actions.drops.size(), 1u);
  EXPECT_EQ(actions.drops[0].fd, 7);
}

// A connection that lay idle in the pool longer than the probe interval is
// not probed the moment a request rides on it again: its silence counts from
// then.
TEST(ConnectionWatch, SilenceCountsFromWhenAnIdleConnectionIsUsedAgain) {
  ConnectionWatch watch{ConnectionWatch::Settings{25'000ms, 20'000ms}};
  const auto t0 = Clock::now();
  watch.opened(7);
  const auto e = ends("10.0.0.2", 4000, "192.0.2.1", 443);
  const auto conn = *watch.placed(e, [e](int) { return std::optional(e); });
  watch.started(conn, "https://service.example", t0);
  watch.ended(conn);
  // 60 s idle, then used again; the kernel says nothing arrived since.
  watch.started(conn, "https://service.example", t0 + 60'000ms);
  const auto quiet_since_t0 = [&](std::chrono::milliseconds t) {
    return watch.tick(t0 + t, [t](int) { return std::optional(t); });
  };
  EXPECT_TRUE(quiet_since_t0(60'200ms).probes.empty());
  EXPECT_TRUE(quiet_since_t0(84'800ms).probes.empty());
  EXPECT_EQ(quiet_since_t0(85'000ms).probes.size(), 1u);
}

// Dropping the pool's idle connections takes those that carried requests
// and carry none now; one being set up, one in use and one being probed stay.
TEST(ConnectionWatch, OnlyIdleConnectionsThatCarriedRequestsAreDroppedOnRequest) {
  ConnectionWatch watch{ConnectionWatch::Settings{}};
  std::map<int, ConnectionEnds> fds;
  for (int fd = 1; fd <= 4; ++fd) {
    fds.emplace(fd, ends("127.0.0.1", 5000 + fd, "127.0.0.1", 443));
    watch.opened(fd);
  }
  const auto ends_of = [&](int fd) { return std::optional(fds.at(fd)); };
  const auto idle = *watch.placed(fds.at(1), ends_of);
  const auto busy = *watch.placed(fds.at(2), ends_of);
  const auto probed = *watch.placed(fds.at(3), ends_of);
  // fd 4: opened, its first request not placed yet.
  for (auto conn : {idle, busy, probed}) watch.started(conn, "https://service.example:443");
  ASSERT_EQ(watch.tick(Clock::now(), [](int) { return std::optional(30'000ms); }).probes.size(), 3u);
  for (auto conn : {idle, busy}) watch.probe_ended(conn);
  watch.ended(idle);
  watch.ended(probed);  // its probe is still out

  const auto drops = watch.drop_idle();
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].conn, idle);
  EXPECT_EQ(drops[0].fd, 1);
  EXPECT_TRUE(watch.drop_idle().empty());  // once
  watch.ended(busy);
  ASSERT_EQ(watch.drop_idle().size(), 1u);
}

}  // namespace
}  // namespace qn
