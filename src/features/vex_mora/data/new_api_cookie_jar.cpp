/*
 * Keeps the login cookies on disk: the jar holds them in memory through QNetworkCookieJar and
 * mirrors them into one text file, one cookie per line in full Set-Cookie form. The constructor
 * creates the folder and loads the file. Each override that changes the jar calls the base class
 * first and then save(), which rewrites the whole file through QSaveFile. Expired cookies are
 * dropped on load and left out on save, while session cookies are kept both ways.
 */
#include "features/vex_mora/data/new_api_cookie_jar.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QNetworkCookie>
#include <QSaveFile>
#include <QStandardPaths>

#include "core/logger/logger.h"

namespace vexmora {
namespace {

constexpr QFileDevice::Permissions kOwnerOnlyFolder =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
constexpr QFileDevice::Permissions kOwnerOnlyFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

const logging::Logger& jarLogger() { return logging::Logger::named("NewApiCookieJar"); }

// Session cookies have no expiry date, so they never count as expired; others expire at or before
// the current UTC time.
bool expired(const QNetworkCookie& cookie) {
  return !cookie.isSessionCookie() && cookie.expirationDate() <= QDateTime::currentDateTimeUtc();
}

}  // namespace

NewApiCookieJar::NewApiCookieJar(QString directory) : directory_(std::move(directory)) {
  // An empty directory, which NewApiCookieDirectory returns when there is no app-data location, is
  // refused just like a failed mkpath.
  if (directory_.isEmpty() || !QDir().mkpath(directory_))
    throw NewApiCookieJarError("cannot create the cookie folder " + directory_.toStdString());
  // Applied to an existing folder too; the result is not checked.
  QFile::setPermissions(directory_, kOwnerOnlyFolder);
  load();
}

QString NewApiCookieJar::filePath() const { return directory_ + QStringLiteral("/cookies.txt"); }

QByteArray NewApiCookieJar::cookieHeaderFor(const QUrl& url) const {
  QList<QByteArray> pairs;
  // NameAndValueOnly gives "name=value", so two matching cookies give e.g. "session=abc; lang=en";
  // the base class's cookiesForUrl picks which cookies apply.
  for (const QNetworkCookie& cookie : cookiesForUrl(url)) pairs.append(cookie.toRawForm(QNetworkCookie::NameAndValueOnly));
  return pairs.join("; ");
}

bool NewApiCookieJar::setCookiesFromUrl(const QList<QNetworkCookie>& cookieList, const QUrl& url) {
  const bool changed = QNetworkCookieJar::setCookiesFromUrl(cookieList, url);
  // An expired cookie sent by the service removes the stored one, which the base class does
  // without reporting a change.
  save();
  return changed;
}

bool NewApiCookieJar::insertCookie(const QNetworkCookie& cookie) {
  const bool changed = QNetworkCookieJar::insertCookie(cookie);
  // The file is written only when the base class reports a change.
  if (changed) save();
  return changed;
}

bool NewApiCookieJar::updateCookie(const QNetworkCookie& cookie) {
  const bool changed = QNetworkCookieJar::updateCookie(cookie);
  if (changed) save();
  return changed;
}

bool NewApiCookieJar::deleteCookie(const QNetworkCookie& cookie) {
  const bool changed = QNetworkCookieJar::deleteCookie(cookie);
  if (changed) save();
  return changed;
}

void NewApiCookieJar::deleteAllCookies() {
  // setAllCookies does not save, so the file is rewritten here; it ends up empty rather than
  // removed.
  setAllCookies({});
  save();
}

void NewApiCookieJar::load() {
  QFile file(filePath());
  if (!file.exists()) return;
  // Tightened before opening, so a file left readable by others is corrected on load.
  QFile::setPermissions(file.fileName(), kOwnerOnlyFile);
  if (!file.open(QIODevice::ReadOnly)) {
    jarLogger().warning("cannot read " + filePath().toStdString() + ": " + file.errorString().toStdString());
    return;
  }
  QList<QNetworkCookie> cookies;
  while (!file.atEnd()) {
    // Each line holds one cookie as save() writes it; a line that does not parse yields no cookie.
    const QByteArray line = file.readLine().trimmed();
    if (line.isEmpty()) continue;
    for (const QNetworkCookie& cookie : QNetworkCookie::parseCookies(line))
      if (!expired(cookie) && !cookie.domain().isEmpty()) cookies.append(cookie);
  }
  // Replaces the list without saving, so loading never writes the file.
  setAllCookies(cookies);
}

void NewApiCookieJar::save() {
  // Expired cookies are left out of the file only; allCookies() in memory still holds them.
  QList<QNetworkCookie> kept;
  for (const QNetworkCookie& cookie : allCookies())
    if (!expired(cookie)) kept.append(cookie);
  QSaveFile file(filePath());
  if (!file.open(QIODevice::WriteOnly)) {
    jarLogger().warning("cannot write " + filePath().toStdString() + ": " + file.errorString().toStdString());
    return;
  }
  file.setPermissions(kOwnerOnlyFile);
  for (const QNetworkCookie& cookie : kept) {
    file.write(cookie.toRawForm(QNetworkCookie::Full));
    file.write("\n");
  }
  // commit() replaces cookies.txt only on success; on failure the previous file stays and the
  // newer cookies live only in memory.
  if (!file.commit()) {
    jarLogger().warning("cannot write " + filePath().toStdString() + ": " + file.errorString().toStdString());
    return;
  }
  QFile::setPermissions(filePath(), kOwnerOnlyFile);
}

QString NewApiCookieDirectory() {
  // Empty when the platform has no such location; the jar constructor then throws.
  const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  if (base.isEmpty()) return {};
  return base + QStringLiteral("/new_api_cookies");
}

// Built on first read; a NewApiCookieJarError from the constructor reaches whoever reads the
// provider.
const ProviderKey<NewApiCookieJar> NewApiCookieJarProvider{
    "NewApiCookieJarProvider", [](StateContainer&) { return std::make_shared<NewApiCookieJar>(NewApiCookieDirectory()); }};

}  // namespace vexmora
