#pragma once
// The service's login cookie, kept across restarts.
//
// NewApiCookieJar keeps every cookie, session cookies included, in one file inside its folder
// ("new_api_cookies" in the application-support folder for the app). The folder is created
// owner-only (0700) and the file is written owner-only (0600): it holds the login.
// Every change is written at once; a write failure is logged and the cookies stay in memory.
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QString>

#include <stdexcept>

#include "core/state/state_container.h"

namespace vexmora {

class NewApiCookieJarError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class NewApiCookieJar : public QNetworkCookieJar {
  Q_OBJECT
 public:
  // Creates the folder when missing and loads the stored cookies; throws NewApiCookieJarError
  // when the folder cannot be created.
  explicit NewApiCookieJar(QString directory);

  const QString& directory() const { return directory_; }
  QString filePath() const;

  // The value of a "Cookie" request header for `url`, empty when no cookie applies.
  QByteArray cookieHeaderFor(const QUrl& url) const;

  bool setCookiesFromUrl(const QList<QNetworkCookie>& cookieList, const QUrl& url) override;
  bool insertCookie(const QNetworkCookie& cookie) override;
  bool updateCookie(const QNetworkCookie& cookie) override;
  bool deleteCookie(const QNetworkCookie& cookie) override;
  void deleteAllCookies();

  QList<QNetworkCookie> storedCookies() const { return allCookies(); }

 private:
  void load();
  void save();

  QString directory_;
};

// "<application-support folder>/new_api_cookies".
QString NewApiCookieDirectory();

// The process's jar. Reading it throws NewApiCookieJarError when the folder cannot be made.
extern const ProviderKey<NewApiCookieJar> NewApiCookieJarProvider;

}  // namespace vexmora
