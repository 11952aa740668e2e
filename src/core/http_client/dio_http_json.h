#pragma once
// JSON reads over DioHttpClient: the body is parsed inside the request, so an unparsable answer
// is a DioException of kind unknown whose inner error is a FormatError (and is not retried).
//
//   JsonResponse r = co_await getJson(client, "https://host/info.json");
//   r.data.as_object()["country_code"]
#include "core/http_client/dio_http_client.h"

#include <boost/json/value.hpp>

namespace vexmora::http {

struct JsonResponse {
  HttpResponse response;
  boost::json::value data;
};

QCoro::Task<JsonResponse> getJson(DioHttpClient& client, QString url);

}  // namespace vexmora::http
