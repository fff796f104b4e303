/*
 * Downloads one cover and passes its bytes to `Media`. `fetch_artwork` drives the steps: the
 * address is chosen, the request is sent with its limits, the reply is checked, and either the
 * picture is applied or one log line is written.
 */
#include "media/artwork.h"

#include <utility>

#include "media/media_log.h"
#include "media/media_state.h"

namespace qn {

std::string artwork_request_url(std::string_view cover, const ArtworkSource& source) {
  if (!source.media_host_prefix.empty() && cover.starts_with(source.media_host_prefix)) {
    std::string url = source.service_origin;
    url += kResizePath;
    url += cover;
    return url;
  }
  return std::string(cover);
}

// The parameters are taken by value because the coroutine outlives the caller's expression while
// it waits for the reply.
Task<Result<std::string>> download_artwork(ArtworkSource source, std::string cover) {
  HttpRequest request;
  request.url = artwork_request_url(cover, source);
  request.headers.emplace_back("Accept", std::string(kCoverAccept));
  request.options.max_redirects = kCoverRedirects;
  request.options.total_timeout = kCoverTimeout;
  request.options.max_body_bytes = kCoverLimit;
  Result<HttpResponse> reply = co_await source.client.send(std::move(request));
  if (!reply) co_return reply.error();
  if (reply->status < 200 || reply->status > 299) {
    std::string_view phrase = http_reason_phrase(reply->status);
    co_return make_error("HTTP " + std::to_string(reply->status) + " " +
                         std::string(phrase.empty() ? "<unknown status code>" : phrase));
  }
  // A body past the limit was abandoned as soon as it passed it.
  const std::uint64_t size = reply->body_cut ? reply->body_received : reply->body.size();
  // Exactly 4,194,304 bytes pass; an empty or cut body fails, and the message gives the byte
  // count.
  if (size == 0 || size > kCoverLimit || reply->body_cut) co_return make_error(std::to_string(size) + " bytes");
  co_return std::move(reply->body);
}

Task<void> fetch_artwork(std::shared_ptr<Media> media, std::shared_ptr<MediaSession> session,
                         std::uint64_t generation, std::string cover, ArtworkSource source) {
  Result<std::string> image = co_await download_artwork(std::move(source), std::move(cover));
  if (!image) {
    media_log("cover: " + image.error().text);
    co_return;
  }
  media->apply_artwork(*session, generation, *image);
}

}  // namespace qn
