/*
 * Fetches a URL and parses its body as JSON inside the client's body check; the check stores the
 * value in a shared_ptr that is read once the request succeeds.
 */
#include "core/http_client/dio_http_json.h"

#include "core/json/json_writer.h"

#include <memory>

namespace vexmora::http {

QCoro::Task<JsonResponse> getJson(DioHttpClient& client, QString url) {
  auto parsed = std::make_shared<boost::json::value>();
  HttpResponse response = co_await client.get(std::move(url), [parsed](const HttpResponse& answer) {
    bool ok = false;
    *parsed = vexmora::json::parse(std::string_view(answer.data.constData(), answer.data.size()), &ok);
    if (!ok) throw FormatError("The answer is not valid JSON");
  });
  co_return JsonResponse{std::move(response), std::move(*parsed)};
}

}  // namespace vexmora::http
