#pragma once
// Cover pictures for the media session: one download per displayed cover,
// on the program's HTTP engine, applied only while its display is current.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/http_client.h"
#include "common/runtime.h"

namespace qn {

class Media;
class MediaSession;

inline constexpr std::uint64_t kCoverLimit = 4 * 1024 * 1024;
inline constexpr std::chrono::seconds kCoverTimeout{15};
inline constexpr int kCoverRedirects = 10;
inline constexpr std::string_view kCoverAccept = "image/jpeg,image/png;q=0.9,*/*;q=0.1";
inline constexpr std::string_view kResizePath = "/cdn-cgi/image/format=auto,fit=cover,onerror=redirect,quality=72,width=640/";

struct ArtworkSource {
  HttpClient client;
  std::string service_origin;     // "https://host", no trailing slash
  std::string media_host_prefix;  // "https://" + media host + "/"
};

// Covers on the media host go through the service's resize path; any other
// cover is fetched as it is.
std::string artwork_request_url(std::string_view cover, const ArtworkSource& source);

// The picture's bytes, or the failure the media log gets after "cover: ".
Task<Result<std::string>> download_artwork(ArtworkSource source, std::string cover);

// One attempt: download, then hand the picture to the media state, which
// applies it unless a newer display came. A failure writes one "cover: "
// line to the media log.
Task<void> fetch_artwork(std::shared_ptr<Media> media, std::shared_ptr<MediaSession> session,
                         std::uint64_t generation, std::string cover, ArtworkSource source);

}  // namespace qn
