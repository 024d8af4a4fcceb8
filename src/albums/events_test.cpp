/*
 * Exercises event suggestions at two levels. The EventText cases call the pure helpers for
 * distance, wording and day arithmetic directly. The fixture cases write photos, albums, members,
 * keywords and exclusions to a catalog, run the get_event_suggestions command through suggest(),
 * and pick one photo's record out of the answer with of(). All rows must be written before
 * suggest() is called, since the returned list does not follow later writes.
 */
#include "albums/events.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/album_fixture.h"

namespace kavro::albums {
namespace {

using json = core::Json;

// The one-kilometre threshold applies to the unrounded distance: 0.999 would round to 1 but still
// reads "less than 1 km", while 1.0 is already "about 1 km".
TEST(EventText, DistancesAreWordedAndNeverNaN) {
  struct Case {
    double km;
    std::string phrase;
  } cases[] = {{0.0, "less than 1 km"}, {0.4, "less than 1 km"}, {0.999, "less than 1 km"}, {1.0, "about 1 km"},
               {12.6, "about 13 km"},   {50.0, "about 50 km"},   {50.3, "about 50 km"},     {1234.4, "about 1234 km"}};
  for (const auto& c : cases) EXPECT_EQ(distance_phrase(c.km), c.phrase) << c.km;
  // Identical and antipodal points: rounding must not push the haversine
  // term outside 0..1.
  for (double lat : {0.0, 12.345678, 89.9999, -45.5}) {
    EXPECT_FALSE(std::isnan(distance_km(lat, 10.0, lat, 10.0)));
    EXPECT_FALSE(std::isnan(distance_km(lat, 0.0, -lat, 180.0)));
  }
  // Half the equator: the haversine term is 1, so the distance is 12742 × asin(1), about 20015 km.
  EXPECT_NEAR(distance_km(0, 0, 0, 180), 12742.0 * std::asin(1.0), 1e-6);
  EXPECT_NEAR(distance_km(59.9139, 10.7522, 60.3913, 5.3221), 305.0, 2.0);  // Oslo to Bergen
}

// Seconds are cut, not rounded: 00:00:59 shows as 00:00. Fractional seconds are not accepted as a
// full local time, so only the day is shown. Text without a real date, such as 30 February, comes
// back unchanged; the last case has ten characters but eleven bytes in UTF-8.
TEST(EventText, CaptureTimesAreShownAsDays) {
  struct Case {
    std::string text, shown;
  } cases[] = {
      {"2024-03-05T14:07:00", "5 Mar 2024 at 14:07"},
      {"2024-12-31T00:00:59", "31 Dec 2024 at 00:00"},
      {"2024-03-05T14:07:00.250", "5 Mar 2024"},
      {"2024-03-05", "5 Mar 2024"},
      {"2024-02-30T10:00:00", "2024-02-30T10:00:00"},
      {"sometime", "sometime"},
      {"2024-03-0é", "2024-03-0é"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_capture_time(c.text), c.shown) << c.text;
}

// Results must stay within four-digit years, so a step past 9999-12-31 or before 0000-01-01 gives
// none. Input must be a real day, not just digits in the right places.
TEST(EventText, DaysShiftAcrossMonthsAndYears) {
  EXPECT_EQ(shifted_day("2024-03-01", -1), "2024-02-29");
  EXPECT_EQ(shifted_day("2023-12-31", 1), "2024-01-01");
  EXPECT_EQ(shifted_day("9999-12-31", 1), std::nullopt);
  EXPECT_EQ(shifted_day("0000-01-01", -1), std::nullopt);
  EXPECT_EQ(shifted_day("May 1", 1), std::nullopt);
  EXPECT_EQ(shifted_day("2024-02-30", 1), std::nullopt);
}

class EventSuggestionsTest : public testing::AlbumFixture {
 protected:
  // A photo with a capture day (noon), an optional zone offset and place.
  int64_t shot(const std::string& name, std::optional<std::string> day, std::optional<int> offset = 0,
               std::optional<std::pair<double, double>> place = std::nullopt,
               std::optional<std::string> event = std::nullopt) {
    const int64_t p = photo(name, day ? std::optional<std::string>(*day + "T12:00:00") : std::nullopt);
    // The UPDATE below changes only a row that already exists and reports no error when there is
    // none, so an undated photo with an event or place gets its metadata row here first.
    if (!day) {
      if (event || place) exec("INSERT INTO photo_metadata(photo_id,version,status,read_at) VALUES(" +
                               std::to_string(p) + ",1,'complete','t')");
    }
    // The default offset of 0 counts as a recorded zone; passing nullopt writes NULL, which is
    // what raises the doubt on an event's first or last day.
    std::string set = "captured_offset_minutes=" + (offset ? std::to_string(*offset) : std::string("NULL"));
    if (place) {
      char where[80];
      // Twelve decimals matter for the 50 km edge case below: its latitude rounded to six decimals
      // moves about 5 cm north, enough to carry it past the limit.
      std::snprintf(where, sizeof where, ",latitude=%.12f,longitude=%.12f", place->first, place->second);
      set += where;
    }
    if (event) set += ",event_name='" + *event + "'";
    exec("UPDATE photo_metadata SET " + set + " WHERE photo_id=" + std::to_string(p));
    return p;
  }
  // A missing start or end is bound as null, so a test can make an event with one day or none.
  int64_t event(const std::string& name, std::optional<std::string> start, std::optional<std::string> end) {
    const int64_t a = album(name, std::nullopt, "event");
    auto st = with_db([&](catalog::Database& db) {
      auto s = db.prepare("UPDATE albums SET event_start=?1,event_end=?2 WHERE id=?3");
      s->bind(1, start).bind(2, end).bind(3, a);
      return s->run();
    });
    EXPECT_TRUE(st.ok());
    return a;
  }
  json suggest(int64_t album) { return ok("get_event_suggestions", {{"albumId", album}}); }
  // The suggestion of one photo, or null.
  static json of(const json& list, int64_t photo) {
    for (const auto& s : list)
      if (s["photo"]["id"] == photo) return s;
    // Indexing this null by key or position yields null again, so a photo missing from the list
    // fails the comparison instead of crashing the test.
    return nullptr;
  }
};

// The event runs 10 to 12 May, so dates alone admit 9 to 13 May. The photo of 8 May is left out
// unless its metadata names the event, which matches whatever the case and is worded with the
// album's own spelling.
TEST_F(EventSuggestionsTest, DatesAroundTheEventAreWordedAndDoubted) {
  const int64_t e = event("Trip", "2024-05-10", "2024-05-12");
  const int64_t before = shot("before.jpg", "2024-05-09");
  const int64_t within = shot("within.jpg", "2024-05-11");
  const int64_t far = shot("far.jpg", "2024-05-08");
  const int64_t tagged_far = shot("tagged.jpg", "2024-05-08", 0, std::nullopt, "trip");
  const int64_t last_no_zone = shot("last.jpg", "2024-05-12", std::nullopt);
  const int64_t last_zone = shot("lastzone.jpg", "2024-05-12", 120);
  const auto list = suggest(e);
  EXPECT_EQ(of(list, far), nullptr);
  EXPECT_EQ(of(list, before)["reasons"],
            json({"Taken 9 May 2024 at 12:00, a day outside the event dates; the camera clock may be off."}));
  EXPECT_EQ(of(list, before)["uncertain"], true);
  EXPECT_EQ(of(list, within)["reasons"], json({"Taken 11 May 2024 at 12:00, within the event dates."}));
  EXPECT_EQ(of(list, within)["uncertain"], false);
  EXPECT_EQ(of(list, tagged_far)["reasons"],
            json({"Its metadata names the event “Trip”.", "Taken 8 May 2024 at 12:00, outside the event dates."}));
  EXPECT_EQ(of(list, tagged_far)["uncertain"], true);
  EXPECT_EQ(of(list, last_no_zone)["reasons"],
            json({"Taken 12 May 2024 at 12:00, within the event dates.",
                  "It was taken on the first or last day and no time zone was recorded, so the camera clock may "
                  "place it on the wrong day."}));
  EXPECT_EQ(of(list, last_no_zone)["uncertain"], true);
  EXPECT_EQ(of(list, last_zone)["reasons"], json({"Taken 12 May 2024 at 12:00, within the event dates."}));
  EXPECT_EQ(of(list, last_zone)["uncertain"], false);
  // Capture order, and the keys of each record.
  EXPECT_EQ(list[0]["photo"]["id"], tagged_far);
  std::vector<std::string> keys;
  for (const auto& [k, v] : list[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"photo", "reasons", "uncertain"}));
}

// Without an end day, dates admit only 9 to 11 May, yet nothing after the start is worded as
// outside: 11 May and even the tagged 1 June read "within the event dates".
TEST_F(EventSuggestionsTest, AnEventWithOneDayWidensAroundIt) {
  const int64_t e = event("Day", "2024-05-10", std::nullopt);
  const int64_t d9 = shot("9.jpg", "2024-05-09");
  const int64_t d11 = shot("11.jpg", "2024-05-11");
  const int64_t d12 = shot("12.jpg", "2024-05-12");
  const int64_t tagged = shot("t.jpg", "2024-06-01", 0, std::nullopt, "DAY");
  const auto list = suggest(e);
  EXPECT_EQ(of(list, d12), nullptr);
  EXPECT_EQ(of(list, d11)["reasons"][0], "Taken 11 May 2024 at 12:00, within the event dates.");
  EXPECT_EQ(of(list, d9)["reasons"][0],
            "Taken 9 May 2024 at 12:00, a day outside the event dates; the camera clock may be off.");
  EXPECT_EQ(of(list, tagged)["reasons"][1], "Taken 1 Jun 2024 at 12:00, within the event dates.");
}

TEST_F(EventSuggestionsTest, PlacesAreComparedWithTheMembersCentroid) {
  const int64_t e = event("Oslo", std::nullopt, std::nullopt);
  const int64_t home = shot("home.jpg", "2024-01-01", 0, std::pair{59.9, 10.7});
  member(e, home);
  // 0.01 degree of latitude is about 1.11 km.
  auto at = [&](const std::string& name, double dlat, std::optional<std::string> event = "Oslo") {
    // The longitude equals that of the only member, so the distance is dlat × 111.195 km; 0.0036
    // degrees gives about 0.4 km.
    return shot(name, "2024-01-02", 0, std::pair{59.9 + dlat, 10.7}, event);
  };
  const int64_t near = at("near.jpg", 0.0036);
  const int64_t mid = at("mid.jpg", 12.6 / 111.195);
  const int64_t edge = at("edge.jpg", 50.0 / 111.195);
  const int64_t beyond = at("beyond.jpg", 50.3 / 111.195);
  const int64_t nowhere = shot("nowhere.jpg", "2024-01-02", 0, std::nullopt, "Oslo");
  const auto list = suggest(e);
  EXPECT_EQ(of(list, near)["reasons"][1], "Taken less than 1 km from the event’s other photos.");
  EXPECT_EQ(of(list, mid)["reasons"][1], "Taken about 13 km from the event’s other photos.");
  EXPECT_EQ(of(list, edge)["uncertain"], false);
  // Doubt follows the unrounded distance: 50.3 km is over the limit although its reason also says
  // "about 50 km".
  EXPECT_EQ(of(list, beyond)["uncertain"], true);
  EXPECT_EQ(of(list, beyond)["reasons"][1], "Taken about 50 km from the event’s other photos.");
  // A photo whose metadata names the event gets no remark about its missing place.
  EXPECT_EQ(of(list, nowhere)["reasons"], json({"Its metadata names the event “Oslo”."}));
  EXPECT_EQ(of(list, home), nullptr);
}

// Offsets are recorded here, so the zone raises no doubt although the only day is both first and
// last. The missing place is held against the photo found by date alone, not the one with the
// keyword.
TEST_F(EventSuggestionsTest, AnUntaggedPhotoWithoutAPlaceIsDoubted) {
  const int64_t e = event("Walk", "2024-01-01", "2024-01-01");
  member(e, shot("member.jpg", "2024-01-01", 0, std::pair{10.0, 10.0}));
  const int64_t bare = shot("bare.jpg", "2024-01-01", 0);
  const int64_t keyworded = shot("kw.jpg", "2024-01-01", 0);
  with_db([&](catalog::Database& db) {
    testing::library::keyword(db, keyworded, "walk");
    return 0;
  });
  const auto list = suggest(e);
  EXPECT_EQ(of(list, bare)["reasons"][1], "No location was recorded to compare with the event’s other photos.");
  EXPECT_EQ(of(list, bare)["uncertain"], true);
  EXPECT_EQ(of(list, keyworded)["reasons"][0], "It has the keyword “Walk”.");
  EXPECT_EQ(of(list, keyworded)["reasons"].size(), 2u);
}

TEST_F(EventSuggestionsTest, MembersExclusionsAndDeadPhotosAreNeverSuggested) {
  const int64_t a = album("Sea");
  const int64_t in = shot("in.jpg", std::nullopt);
  const int64_t out = shot("out.jpg", std::nullopt);
  const int64_t failed = photo("failed.jpg", std::nullopt, "failed");
  const int64_t upper = shot("upper.jpg", std::nullopt);
  const int64_t accent = shot("accent.jpg", std::nullopt);
  const int64_t plain = shot("plain.jpg", std::nullopt);
  const int64_t accent_album = album("Été");
  with_db([&](catalog::Database& db) {
    // All three carry a matching keyword, so only membership, the exclusion and the failed status
    // can keep them out.
    for (int64_t p : {in, out, failed}) testing::library::keyword(db, p, "sea");
    testing::library::keyword(db, upper, "SEA");
    // Case is ignored for ASCII letters only: "SEA" matches "Sea", but "ÉTÉ" does not match "Été".
    testing::library::keyword(db, accent, "ÉTÉ");
    testing::library::keyword(db, plain, "Été");
    return 0;
  });
  member(a, in);
  exec("INSERT INTO album_exclusions VALUES(" + std::to_string(a) + "," + std::to_string(out) + ",'t')");
  std::vector<int64_t> got;
  for (const auto& s : suggest(a)) got.push_back(s["photo"]["id"]);
  EXPECT_EQ(got, std::vector<int64_t>{upper});
  got.clear();
  for (const auto& s : suggest(accent_album)) got.push_back(s["photo"]["id"]);
  EXPECT_EQ(got, std::vector<int64_t>{plain});
  EXPECT_EQ(refused("get_event_suggestions", {{"albumId", a + 99}}), "This album is no longer in the catalog");
}

TEST_F(EventSuggestionsTest, AtMostTwoHundredInCaptureOrder) {
  const int64_t a = album("Many");
  std::vector<int64_t> dated;
  // Created before the dated photos, so ordering by id alone would put it first. Undated photos
  // come last, and with 206 candidates this one falls past the limit.
  const int64_t undated = shot("undated.jpg", std::nullopt);
  for (int i = 0; i < 205; ++i)
    dated.push_back(shot("p" + std::to_string(i) + ".jpg", "2024-01-01", 0));
  with_db([&](catalog::Database& db) {
    testing::library::keyword(db, undated, "many");
    for (int64_t p : dated) testing::library::keyword(db, p, "many");
    return 0;
  });
  const auto list = suggest(a);
  // Stops the test on a short list, since reading past the end of a const JSON array is undefined.
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list[0]["photo"]["id"], dated[0]);
  // The dated photos share one capture time, so ties must keep the order in which they were added.
  EXPECT_EQ(list[199]["photo"]["id"], dated[199]);
}

}  // namespace
}  // namespace kavro::albums
