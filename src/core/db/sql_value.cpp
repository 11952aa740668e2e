/*
 * Converts values between the connection's variant form and program types. SqlRow pairs a row's
 * values with a column-name vector shared by the whole result and offers reads that widen between
 * integer and real and give text for numbers and blobs. The stored functions define the on-disk
 * forms: date-times as ISO-8601 text with Z or a ±HH:MM offset, and durations as whole seconds.
 * durationText gives the human-readable form used in messages and record text.
 */
#include "core/db/sql_value.h"

#include <QRegularExpression>

#include <cstdlib>

namespace vexmora::db {

// Linear scan; when two columns share a name, the first one is returned.
const SqlValue* SqlRow::find(const QString& column) const {
  const auto& names = *columns_;
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == column) return &values_[i];
  return nullptr;
}

const SqlValue& SqlRow::at(const QString& column) const {
  const SqlValue* v = find(column);
  if (!v) throw ReadError("No column named " + column.toStdString() + " in the result");
  return *v;
}

std::optional<qint64> SqlRow::integer(const QString& column) const {
  const SqlValue& v = at(column);
  if (isSqlNull(v)) return std::nullopt;
  if (auto i = std::get_if<qint64>(&v)) return *i;
  // A real converts by truncating toward zero, e.g. 2.9 reads as 2 and -2.9 as -2.
  if (auto d = std::get_if<double>(&v)) return static_cast<qint64>(*d);
  throw ReadError("Column " + column.toStdString() + " holds " + sqlValueText(v).toStdString() + ", not an integer");
}

std::optional<double> SqlRow::real(const QString& column) const {
  const SqlValue& v = at(column);
  if (isSqlNull(v)) return std::nullopt;
  if (auto d = std::get_if<double>(&v)) return *d;
  if (auto i = std::get_if<qint64>(&v)) return static_cast<double>(*i);
  throw ReadError("Column " + column.toStdString() + " holds " + sqlValueText(v).toStdString() + ", not a number");
}

std::optional<QString> SqlRow::text(const QString& column) const {
  const SqlValue& v = at(column);
  if (isSqlNull(v)) return std::nullopt;
  if (auto s = std::get_if<QString>(&v)) return *s;
  // SQLite has no column types of its own: a number in a text column reads as its digits.
  if (auto i = std::get_if<qint64>(&v)) return QString::number(*i);
  if (auto d = std::get_if<double>(&v)) return QString::number(*d);
  // The remaining alternative is a blob, decoded as UTF-8.
  return QString::fromUtf8(std::get<QByteArray>(v));
}

QString sqlValueText(const SqlValue& value) {
  if (isSqlNull(value)) return QStringLiteral("null");
  if (auto i = std::get_if<qint64>(&value)) return QString::number(*i);
  if (auto d = std::get_if<double>(&value)) return QString::number(*d);
  if (auto s = std::get_if<QString>(&value)) return *s;
  // Blobs show only their size, e.g. <blob of 16 bytes>, never their bytes.
  return QStringLiteral("<blob of %1 bytes>").arg(std::get<QByteArray>(value).size());
}

namespace stored {
namespace {

// Pads to two digits, e.g. 5 becomes "05".
QString twoDigits(int n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); }

QString wallClockText(const QDateTime& value) {
  return value.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

}  // namespace

QString dateTimeToSql(const QDateTime& value) {
  if (!value.isValid()) throw InvalidDataError("Cannot be mapped to SQL: Invalid date-time");
  if (value.timeSpec() == Qt::UTC) return wallClockText(value) + QLatin1Char('Z');
  const int offset = value.offsetFromUtc();
  // The offset is in seconds: +19800 is 330 minutes and becomes +05:30, while 3630 seconds leaves
  // a remainder of 30 seconds and throws.
  if (offset % 60 != 0)
    throw InvalidDataError("Cannot be mapped to SQL: Invalid UTC offset " +
                           durationText(std::chrono::seconds(offset)).toStdString());
  const int minutes = std::abs(offset) / 60;
  // -18000 gives 300 minutes and renders as " -05:00", after a space following the wall time.
  return wallClockText(value) + QLatin1Char(' ') + QLatin1Char(offset < 0 ? '-' : '+') + twoDigits(minutes / 60) +
         QLatin1Char(':') + twoDigits(minutes % 60);
}

QDateTime dateTimeFromSql(const QString& text) {
  static const QRegularExpression form(QStringLiteral(
      R"(^([+-]?\d{4,6})-(\d{2})-(\d{2})(?:[T ](\d{2})(?::?(\d{2})(?::?(\d{2})(?:[.,](\d+))?)?)?)?)"
      R"((?:([zZ])|\s?([+-])(\d{2})(?::?(\d{2}))?)?$)"));
  // Captures 1–3 hold the date, 4–6 the time, 7 the fraction, 8 Z, and 9–11 the offset sign, hours
  // and minutes. A date with no time reads as midnight, because missing captures convert to 0.
  const auto m = form.match(text.trimmed());
  if (!m.hasMatch()) throw ReadError("Invalid date format " + text.toStdString());
  const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
  if (!date.isValid()) throw ReadError("Invalid date format " + text.toStdString());
  // Milliseconds are the finest unit kept; further digits are cut off.
  const QString fraction = (m.captured(7) + QStringLiteral("000")).left(3);
  const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(), fraction.toInt());
  if (!time.isValid()) throw ReadError("Invalid date format " + text.toStdString());
  // Both a Z ending and no ending leave capture 9 empty, so both read as UTC.
  if (m.captured(9).isEmpty()) return QDateTime(date, time, Qt::UTC);
  // "+08:00" gives (8 * 60 + 0) * 60 = 28800 seconds; a minus sign makes it negative.
  int offset = (m.captured(10).toInt() * 60 + m.captured(11).toInt()) * 60;
  if (m.captured(9) == QLatin1String("-")) offset = -offset;
  return QDateTime(date, time, Qt::OffsetFromUTC, offset).toLocalTime();
}

qint64 epochMilliseconds(const QDateTime& value) { return value.toMSecsSinceEpoch(); }

qint64 durationToSql(std::chrono::microseconds value) {
  // duration_cast truncates toward zero: 2.9 s stores 2 and -1.5 s stores -1.
  return std::chrono::duration_cast<std::chrono::seconds>(value).count();
}

std::chrono::microseconds durationFromSql(qint64 seconds) { return std::chrono::seconds(seconds); }

// 3,723,500,000 µs splits into 1 h, 2 min, 3 s and 500000 µs, giving "1:02:03.500000"; a negative
// value gets a leading minus.
QString durationText(std::chrono::microseconds value) {
  const bool negative = value.count() < 0;
  qint64 micros = std::abs(value.count());
  const qint64 hours = micros / 3'600'000'000LL;
  micros %= 3'600'000'000LL;
  const qint64 minutes = micros / 60'000'000LL;
  micros %= 60'000'000LL;
  const qint64 seconds = micros / 1'000'000LL;
  micros %= 1'000'000LL;
  return QStringLiteral("%1%2:%3:%4.%5")
      .arg(negative ? QStringLiteral("-") : QString())
      .arg(hours)
      .arg(minutes, 2, 10, QLatin1Char('0'))
      .arg(seconds, 2, 10, QLatin1Char('0'))
      .arg(micros, 6, 10, QLatin1Char('0'));
}

}  // namespace stored
}  // namespace vexmora::db
