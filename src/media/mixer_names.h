#pragma once
// How the program's sound appears in the sound settings and mixers. The
// page's sound plays in the web engine's child processes, which would be
// listed under the engine's name; the audio server's client properties,
// put in the environment before any thread or child process exists, are
// inherited by those processes and name every stream at birth with the
// product name and the program's icon.

#include <string>
#include <string_view>

namespace qn {

// The PULSE_PROP_OVERRIDE value: what was there already (the user's own
// properties), then the product's name and icon, which win over it.
std::string mixer_client_properties(std::string_view existing, std::string_view product_name,
                                    std::string_view icon_name);

// Sets PULSE_PROP_OVERRIDE for this process and its children. Call at the
// very start of main, before any thread exists (setenv is not thread-safe).
void name_audio_streams(std::string_view product_name, std::string_view icon_name);

}  // namespace qn
