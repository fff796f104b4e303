#pragma once
// The local API: the page's requests under /api on its own origin are
// answered from the response cache or forwarded to the service, and an
// explicit offline reply stands in when the service cannot be reached.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_client.h"
#include "common/runtime.h"
#include "serve/response_cache.h"
#include "platform/scheme_exchange.h"

namespace qn {

// The origin under which the web view sees the `qn` scheme; the pages'
// Referer values begin with it.
inline constexpr std::string_view kLocalOrigin = "qn://localhost";

// The path of a request URI as the web view sent it (percent-escapes kept),
// without query or fragment; "/" when the URI has none. A URI that is
// already a path is taken as one.
std::string request_path(std::string_view uri);
// The path and query of a request URI as received ("qn://localhost/a/b?x#f"
// gives "/a/b?x"); the path is "/" when the URI has none.
std::string request_target(std::string_view uri);

// The reply for a page when the service cannot be reached; writes the
// "[api] " line with `cause` to standard error.
SchemeResponse offline_reply(std::string_view cause);

// The page's reply made from the service's: hop-by-hop, framing and
// transport headers dropped, the values of one name brought together, and a
// Location on the service's /api/ turned into a local path. None when the
// reply cannot be given to the web view as it is (a status outside
// 100..999, a header name that is not a token, a value with a control
// character).
std::optional<SchemeResponse> reply_for_page(HttpResponse&& from, std::string_view service_origin);

// Sends the request to the service and returns the reply for the page.
// Never fails: a failure to reach the service becomes the offline reply.
// When `gave_up` fires, the transfer stops at once and the reply (which
// nobody reads) says so, without the offline reply's "[api] " line.
Task<SchemeResponse> forward_to_service(const HttpClient& client, const SchemeRequest& request,
                                        std::string_view service_origin,
                                        std::shared_ptr<Cancellation> gave_up = {});

// A GET of the same target with every header of `request` and no body.
SchemeRequest clone_request_for_refresh(const SchemeRequest& request);

// One page request under /api, answered exactly once through `responder`.
Task<void> api_request_task(SchemeRequest request, HttpClient client, std::shared_ptr<ResponseCache> cache,
                            std::string service_origin, Responder responder);

// Fetches a new copy of a stale entry and clears its refresh mark.
Task<void> revalidate_task(SchemeRequest request, HttpClient client, std::shared_ptr<ResponseCache> cache,
                           std::string service_origin, std::string key);

}  // namespace qn
