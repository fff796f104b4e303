#include "media/mixer_names.h"

#include <stdlib.h>

namespace qn {
namespace {

// A property value in single quotes, as the audio server's property-list
// syntax reads it; a quote or backslash inside is escaped.
std::string quoted(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace

std::string mixer_client_properties(std::string_view existing, std::string_view product_name,
                                    std::string_view icon_name) {
  std::string out(existing);
  if (!out.empty()) out += ' ';
  out += "application.name=" + quoted(product_name);
  out += " application.icon_name=" + quoted(icon_name);
  return out;
}

void name_audio_streams(std::string_view product_name, std::string_view icon_name) {
  const char* existing = ::getenv("PULSE_PROP_OVERRIDE");
  const std::string value = mixer_client_properties(existing != nullptr ? existing : "", product_name, icon_name);
  ::setenv("PULSE_PROP_OVERRIDE", value.c_str(), 1);
}

}  // namespace qn
