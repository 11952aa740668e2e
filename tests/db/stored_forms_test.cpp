/*
 * Tests the conversions between C++ values and their stored SQLite forms without opening a
 * database. Date-times become ISO text with a Z or a signed offset and read back as UTC or local
 * time. Durations become whole seconds, and enumerations are stored by name. The integrity checks
 * on companions, the companion text form and the log row JSON are checked by calling the functions
 * directly.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <QTimeZone>

#include "core/db/tables.h"
#include "core/json/json_writer.h"

using namespace vexmora::db;
using namespace vexmora::db::stored;

namespace {
// Keeps the wall clock given by the text and attaches a fixed UTC offset in seconds; the text is
// parsed only for its date and time.
QDateTime at(const char* wallClock, int offsetSeconds) {
  return QDateTime(QDateTime::fromString(wallClock, Qt::ISODateWithMs).date(),
                   QDateTime::fromString(wallClock, Qt::ISODateWithMs).time(), Qt::OffsetFromUTC, offsetSeconds);
}
// The same wall clock, taken as UTC.
QDateTime utcAt(const char* wallClock) {
  auto local = QDateTime::fromString(wallClock, Qt::ISODateWithMs);
  return QDateTime(local.date(), local.time(), Qt::UTC);
}
}  // namespace

TEST(DbStoredForms, WritesDateTimesAsIsoTexts) {
  struct Case {
    QDateTime value;
    const char* text;
  } cases[] = {
      {utcAt("2026-03-01T08:15:30.250"), "2026-03-01T08:15:30.250Z"},
      {utcAt("2026-03-01T08:15:30.000"), "2026-03-01T08:15:30.000Z"},
      {at("2026-03-01T16:15:30.250", 8 * 3600), "2026-03-01T16:15:30.250 +08:00"},
      {at("2026-03-01T02:45:00.005", -(5 * 3600 + 30 * 60)), "2026-03-01T02:45:00.005 -05:30"},
      {QDateTime(QDate(2026, 3, 1), QTime(8, 15, 30, 250), QTimeZone(0)), "2026-03-01T08:15:30.250 +00:00"},
  };
  // Only Qt::UTC values end in Z. A fixed offset, even zero through QTimeZone(0), is written as a
  // space and a signed hh:mm. Milliseconds always take three digits, so .000 is kept.
  for (const auto& c : cases) EXPECT_EQ(dateTimeToSql(c.value).toStdString(), c.text);
}

TEST(DbStoredForms, RefusesOffsetsThatAreNotWholeMinutes) {
  try {
    // 3630 seconds is one hour and 30 seconds, not a whole number of minutes, so the value is
    // refused rather than rounded; an invalid QDateTime is refused too.
    dateTimeToSql(at("2026-03-01T08:15:30.250", 3600 + 30));
    FAIL();
  } catch (const InvalidDataError& e) {
    EXPECT_STREQ(e.what(), "Cannot be mapped to SQL: Invalid UTC offset 1:00:30.000000");
  }
  EXPECT_THROW(dateTimeToSql(QDateTime()), InvalidDataError);
}

TEST(DbStoredForms, ReadsOffsetsAsLocalTimeAndTheRestAsUtc) {
  const QDateTime instant = utcAt("2026-03-01T08:15:30.250");
  struct Case {
    const char* text;
    QDateTime instant;
    Qt::TimeSpec zone;
  } cases[] = {
      {"2026-03-01T08:15:30.250Z", instant, Qt::UTC},
      {"2026-03-01T08:15:30.250", instant, Qt::UTC},
      {"2026-03-01 08:15:30.250", instant, Qt::UTC},
      {"2026-03-01T16:15:30.250 +08:00", instant, Qt::LocalTime},
      {"2026-03-01T16:15:30.250+0800", instant, Qt::LocalTime},
      {"2026-03-01T16:15:30.250+08", instant, Qt::LocalTime},
      {"2026-03-01T02:45:30.250 -05:30", instant, Qt::LocalTime},
      {"2026-03-01T08:15:30.250123Z", instant, Qt::UTC},  // microseconds are cut to milliseconds
  };
  // Z, no suffix and a space separator all read as UTC. Every offset form reads as local time at
  // the same instant, e.g. 02:45:30.250 at -05:30 is 08:15:30.250 UTC.
  for (const auto& c : cases) {
    const QDateTime read = dateTimeFromSql(c.text);
    EXPECT_EQ(read.toMSecsSinceEpoch(), c.instant.toMSecsSinceEpoch()) << c.text;
    EXPECT_EQ(read.timeSpec(), c.zone) << c.text;
  }
  // Empty text, a word, month 13 and hour 25 each throw ReadError.
  for (const char* bad : {"", "yesterday", "2026-13-01T00:00:00Z", "2026-03-01T25:00:00Z"})
    EXPECT_THROW(dateTimeFromSql(bad), ReadError) << bad;
}

TEST(DbStoredForms, DurationsAreWholeSecondsCutTowardsZero) {
  using std::chrono::microseconds;
  // 90.7 seconds is stored as 90 and -90.7 as -90, so the cut is towards zero; flooring would give
  // -91.
  EXPECT_EQ(durationToSql(microseconds(90'700'000)), 90);
  EXPECT_EQ(durationToSql(microseconds(-90'700'000)), -90);
  EXPECT_EQ(durationFromSql(90), std::chrono::seconds(90));
}

TEST(DbStoredForms, IntegrityCheckNamesEveryFailedColumn) {
  struct Case {
    const char* name;
    std::function<void()> write;
    std::string message;
  };
  const QDateTime now = utcAt("2026-03-01T08:15:30.250");
  // The bool picks insert (true) or update (false). Each message starts with the Sorry prefix and
  // the fixed phrase, then has one bullet per failed column, with path before provider as in table
  // order.
  const std::vector<Case> cases = {
      {"empty profile name",
       [&] { validateIntegrity(ProfileEntriesCompanion::insert("p", ProfileType::remote, true, "", now), true); },
       "• name: Must at least be 1 characters long.\n"},
      {"message without role",
       [&] {
         // role is never set, so it is absent on this insert.
         AiChatMessagesCompanion m{.id = "m", .conversationId = "c", .createdAt = now, .sequence = 1};
         validateIntegrity(m, true);
       },
       "• role: This value was required, but isn't present\n"},
      {"log without path or provider",
       [&] {
         auto e = LocalProxyLogEntriesCompanion::insert(now, "GET", "/x", "openai", "r");
         e.path = Slot<QString>::absent();
         e.provider = Slot<QString>::absent();
         validateIntegrity(e, true);
       },
       "• path: This value was required, but isn't present\n• provider: This value was required, but isn't present\n"},
      {"null in a NOT NULL column on update",
       [&] { validateIntegrity(AiChatConversationsCompanion{.title = std::nullopt}, false); },
       "• title: This column is not nullable and doesn't have a default value. Null fields thus can't be inserted.\n"},
  };
  for (const auto& c : cases) {
    try {
      c.write();
      ADD_FAILURE() << c.name;
    } catch (const InvalidDataError& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind("Sorry, ", 0), 0u) << c.name;
      EXPECT_NE(text.find(" cannot be used for that because: \n"), std::string::npos) << c.name;
      // Only the tail is compared, because the text before the bullets is checked separately
      // above.
      EXPECT_EQ(text.substr(text.size() - c.message.size()), c.message) << c.name << ": " << text;
    }
  }
  // Updates need no required columns; absent slots are fine there.
  EXPECT_NO_THROW(validateIntegrity(AiChatConversationsCompanion{.updatedAt = now}, false));
  // The type column is left to SQLite's NOT NULL.
  ProfileEntriesCompanion noType = ProfileEntriesCompanion::insert("p", ProfileType::remote, true, "n", now);
  noType.type = Slot<ProfileType>::absent();
  EXPECT_NO_THROW(validateIntegrity(noType, true));
}

TEST(DbStoredForms, CompanionTextFormShowsAbsentAndPresentSlots) {
  // Unset fields print as Value.absent(), an explicit nullopt as Value(null), and every field is
  // listed in declaration order.
  AiChatConversationsCompanion c{.id = "c1", .modelId = std::nullopt, .pinned = true};
  EXPECT_EQ(c.toString(),
            "AiChatConversationsCompanion(id: Value(c1), userId: Value.absent(), title: Value.absent(), modelId: "
            "Value(null), channelLabel: Value.absent(), createdAt: Value.absent(), updatedAt: Value.absent(), "
            "pinned: Value(true), archived: Value.absent())");
}

TEST(DbStoredForms, LogRowJsonUsesFieldNamesAndEpochMilliseconds) {
  LocalProxyLogEntryRow row{.id = 7,
                            .timestamp = at("2026-03-01T16:15:30.250", 8 * 3600),
                            .method = "POST",
                            .path = "/v1/messages",
                            .provider = "anthropic",
                            .routeId = "r1",
                            .model = "claude",
                            .latencyMs = 12};
  // Keys are the camelCase field names, the timestamp becomes epoch milliseconds of the instant
  // with its offset dropped, and unset optionals become null.
  EXPECT_EQ(vexmora::json::write(row.toJson()),
            R"({"id":7,"timestamp":1772352930250,"method":"POST","path":"/v1/messages","provider":"anthropic",)"
            R"("routeId":"r1","model":"claude","statusCode":null,"latencyMs":12,"error":null,"promptTokens":null,)"
            R"("completionTokens":null,"requestBody":null,"responseBody":null})");
}

TEST(DbStoredForms, EnumerationsAreStoredByName) {
  EXPECT_EQ(profileTypeFromName("local"), ProfileType::local);
  EXPECT_EQ(appProxyModeFromName("exclude"), AppProxyMode::exclude);
  // Names match exactly, so a capitalized Remote is refused.
  EXPECT_THROW(profileTypeFromName("Remote"), ReadError);
  EXPECT_EQ(profileTypeName(ProfileType::remote), "remote");
}
