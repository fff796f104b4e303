// The activity Discord receives for a now-playing record.

#include "presence/activity.h"

#include <gtest/gtest.h>

namespace qn {
namespace {

using J = nlohmann::ordered_json;
// U+2800 is one character of three UTF-8 bytes. The trimming cases below strip other blanks but
// leave this one, so it can fill a text up to the two-character minimum.
const std::string kPad = "\u2800";

// The base record that the cases alter. Its title and artist carry outer blanks and a line feed,
// so every expected "Song" or "Artist" also checks that the text was trimmed.
NowPlaying playing() {
  NowPlaying r;
  r.title = "  Song  ";
  r.artist = " Artist\n";
  r.started_at = 1'000;
  r.ends_at = 181'000;
  return r;
}

TEST(ClipPresenceText, TrimsCutsTo128CharactersAndPadsToTwo) {
  // The Thai letter takes three bytes in UTF-8, so this text is 200 characters and 600 bytes. A
  // limit counted in bytes would give a different result from one counted in characters.
  const std::string thai200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "ก";
    return s;
  }();
  struct Case {
    std::string in, out;
  };
  // The wide space U+3000 and the no-break space U+00A0 are trimmed like ASCII blanks. The Thai
  // text keeps 128 characters, which is 384 bytes. A text that is empty after trimming becomes two
  // pads.
  const Case cases[] = {
      {" \u3000Song\u00A0", "Song"},
      {"a", "a" + kPad},
      {"", kPad + kPad},
      {" \t ", kPad + kPad},
      {thai200, thai200.substr(0, 128 * 3)},
      {std::string(128, 'x') + " tail", std::string(128, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(clip_presence_text(c.in), c.out) << c.in;
}

TEST(BuildActivity, PlayingRecordHasEveryFieldInOrder) {
  NowPlaying r = playing();
  r.cover_url = "https://media.example/c.jpg";
  r.track_url = "https://qn.example/track/1";
  // ordered_json keeps members in insertion order and the test compares dumps, so a member in
  // another place fails even when its value is right.
  const J want = J::parse(R"({
    "type": 2, "details": "Song", "state": "Artist",
    "timestamps": {"start": 1000, "end": 181000},
    "assets": {"large_image": "https://media.example/c.jpg", "large_text": "QN VARNOLT"},
    "buttons": [{"label": "ฟังบน QN VARNOLT", "url": "https://qn.example/track/1"}]})");
  EXPECT_EQ(build_activity(r, true).dump(), want.dump());
  J reduced = want;
  // With false as the second argument only the buttons go; the other members and their order stay.
  reduced.erase("buttons");
  EXPECT_EQ(build_activity(r, false).dump(), reduced.dump());
}

TEST(BuildActivity, FieldRules) {
  struct Case {
    const char* name;
    std::function<void(NowPlaying&)> change;
    std::function<void(const J&)> check;
  };
  const Case cases[] = {
      {"paused: prefix, no timestamps", [](NowPlaying& r) { r.paused = true; },
       [](const J& a) {
         EXPECT_EQ(a["state"], "หยุดไว้ · Artist");
         // Absence is tested with contains, because reading a missing member of a const json
         // object with operator[] is undefined.
         EXPECT_FALSE(a.contains("timestamps"));
       }},
      {"paused with an empty artist: trailing blank trimmed",
       [](NowPlaying& r) {
         // The blank artist leaves the prefix with a space at its end, so trimming has to follow
         // the joining.
         r.paused = true;
         r.artist = "  ";
       },
       [](const J& a) { EXPECT_EQ(a["state"], "หยุดไว้ ·"); }},
      {"one-character title, empty artist", [](NowPlaying& r) {
         r.title = "x";
         r.artist = "";
       },
       [](const J& a) {
         EXPECT_EQ(a["details"], "x" + kPad);
         EXPECT_EQ(a["state"], kPad + kPad);
       }},
      {"no start: no timestamps", [](NowPlaying& r) { r.started_at.reset(); },
       [](const J& a) { EXPECT_FALSE(a.contains("timestamps")); }},
      {"end equal to start: start only", [](NowPlaying& r) { r.ends_at = r.started_at; },
       [](const J& a) { EXPECT_EQ(a["timestamps"].dump(), R"({"start":1000})"); }},
      {"end before start: start only", [](NowPlaying& r) { r.ends_at = 5; },
       [](const J& a) { EXPECT_EQ(a["timestamps"].dump(), R"({"start":1000})"); }},
      {"cover of 256 bytes is used", [](NowPlaying& r) { r.cover_url = "https://" + std::string(248, 'c'); },
       [](const J& a) { EXPECT_EQ(a["assets"]["large_image"].get<std::string>().size(), 256u); }},
      {"cover of 257 bytes: asset key", [](NowPlaying& r) { r.cover_url = "https://" + std::string(249, 'c'); },
       [](const J& a) { EXPECT_EQ(a["assets"]["large_image"], "qn-varnolt"); }},
      {"plain http cover: asset key", [](NowPlaying& r) { r.cover_url = "http://media.example/c.jpg"; },
       [](const J& a) { EXPECT_EQ(a["assets"]["large_image"], "qn-varnolt"); }},
      {"upper-case scheme: asset key", [](NowPlaying& r) { r.cover_url = "HTTPS://media.example/c.jpg"; },
       [](const J& a) { EXPECT_EQ(a["assets"]["large_image"], "qn-varnolt"); }},
      {"track URL of 512 bytes: button", [](NowPlaying& r) { r.track_url = "https://" + std::string(504, 't'); },
       [](const J& a) { EXPECT_EQ(a["buttons"].size(), 1u); }},
      {"track URL of 513 bytes: no button", [](NowPlaying& r) { r.track_url = "https://" + std::string(505, 't'); },
       [](const J& a) { EXPECT_FALSE(a.contains("buttons")); }},
      {"bare scheme as track URL: button (8 bytes)", [](NowPlaying& r) { r.track_url = "https://"; },
       [](const J& a) { EXPECT_EQ(a["buttons"][0]["url"], "https://"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case, so one change can't leak into the next.
    NowPlaying r = playing();
    c.change(r);
    const J a = build_activity(r, true);
    EXPECT_EQ(a["type"], 2);
    EXPECT_EQ(a["assets"]["large_text"], "QN VARNOLT");
    c.check(a);
  }
}

}  // namespace
}  // namespace qn
