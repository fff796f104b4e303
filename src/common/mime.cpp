/*
 * Picks a MIME type by trying content first and the name second. The content pass compares fixed
 * signatures from a table, then runs a chain of small checks for formats that need more than one
 * fixed string; an empty result means "not mine" and lets the next check run. If the whole chain
 * stays empty, the text after the key's last dot is looked up. The returned views point to string
 * literals, so they stay valid after the input bytes are gone.
 */
#include "common/mime.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/ascii.h"

namespace qn {
namespace {

using namespace std::string_view_literals;

struct Magic {
  std::size_t offset;
  // Given as sv literals, whose length counts zero bytes: the icon signature is 4 bytes long,
  // where a plain C string would end at its first byte.
  std::string_view bytes;
  std::string_view type;
};

// Fixed-position signatures, checked in order. Types are the ones browsers
// and the page expect; both web font containers share one type.
constexpr std::array kMagic{
    // images
    Magic{0, "\x89PNG\r\n\x1a\n"sv, "image/png"},
    Magic{0, "\xFF\xD8\xFF"sv, "image/jpeg"},
    Magic{0, "GIF87a"sv, "image/gif"},
    Magic{0, "GIF89a"sv, "image/gif"},
    Magic{0, "\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"},
    Magic{0, "II*\x00"sv, "image/tiff"},
    Magic{0, "MM\x00*"sv, "image/tiff"},
    Magic{0, "8BPS"sv, "image/vnd.adobe.photoshop"},
    Magic{0, "\xFF\x0A"sv, "image/jxl"},
    Magic{0, "\x00\x00\x00\x0CJXL \x0D\x0A\x87\x0A"sv, "image/jxl"},
    // fonts
    Magic{0, "wOFF"sv, "application/font-woff"},
    Magic{0, "wOF2"sv, "application/font-woff"},
    Magic{0, "\x00\x01\x00\x00\x00"sv, "application/font-sfnt"},
    Magic{0, "OTTO"sv, "application/font-sfnt"},
    // audio
    Magic{0, "ID3"sv, "audio/mpeg"},
    Magic{0, "\xFF\xFB"sv, "audio/mpeg"},
    Magic{0, "\xFF\xF3"sv, "audio/mpeg"},
    Magic{0, "\xFF\xF2"sv, "audio/mpeg"},
    Magic{0, "\xFF\xF1"sv, "audio/aac"},
    Magic{0, "\xFF\xF9"sv, "audio/aac"},
    Magic{0, "OggS"sv, "audio/ogg"},
    Magic{0, "fLaC"sv, "audio/x-flac"},
    Magic{0, "MThd"sv, "audio/midi"},
    Magic{0, "#!AMR"sv, "audio/amr"},
    // video
    Magic{0, "FLV\x01"sv, "video/x-flv"},
    // archives
    Magic{0, "PK\x03\x04"sv, "application/zip"},
    Magic{0, "PK\x05\x06"sv, "application/zip"},
    Magic{0, "PK\x07\x08"sv, "application/zip"},
    Magic{0, "\x1F\x8B"sv, "application/gzip"},
    Magic{0, "BZh"sv, "application/x-bzip2"},
    Magic{0, "7z\xBC\xAF\x27\x1C"sv, "application/x-7z-compressed"},
    Magic{0, "\xFD" "7zXZ\x00"sv, "application/x-xz"},
    Magic{0, "\x28\xB5\x2F\xFD"sv, "application/zstd"},
    Magic{0, "Rar!\x1A\x07"sv, "application/vnd.rar"},
    Magic{257, "ustar"sv, "application/x-tar"},
    // documents
    Magic{0, "%PDF-"sv, "application/pdf"},
    Magic{0, "{\\rtf"sv, "application/rtf"},
    Magic{0, "%!PS"sv, "application/postscript"},
    Magic{0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv, "application/x-ole-storage"},
    Magic{0, "SQLite format 3\x00"sv, "application/vnd.sqlite3"},
    // executables
    Magic{0, "\x7F" "ELF"sv, "application/x-executable"},
    Magic{0, "\x00" "asm"sv, "application/wasm"},
    Magic{0, "\xFE\xED\xFA\xCE"sv, "application/x-mach-binary"},
    Magic{0, "\xFE\xED\xFA\xCF"sv, "application/x-mach-binary"},
    Magic{0, "\xCE\xFA\xED\xFE"sv, "application/x-mach-binary"},
    Magic{0, "\xCF\xFA\xED\xFE"sv, "application/x-mach-binary"},
    Magic{0, "dex\n"sv, "application/vnd.android.dex"},
};

// The size test must come first: substr throws when the offset lies past the end, and the public
// callers are noexcept, so a short file would end the program.
bool has_at(std::string_view bytes, std::size_t offset, std::string_view magic) {
  return bytes.size() >= offset + magic.size() && bytes.substr(offset, magic.size()) == magic;
}

// The caller must make sure that b holds at + 4 bytes. Going through unsigned char stops sign
// extension: the bytes 80 00 00 00 give 128, while a signed 0x80 would fill the upper 24 bits with
// ones.
std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// RIFF containers name their format at offset 8.
std::string_view riff_type(std::string_view b) {
  // Bytes 4 to 7 are the container's size field, which differs from file to file and is therefore
  // not compared.
  if (!has_at(b, 0, "RIFF")) return {};
  if (has_at(b, 8, "WEBP")) return "image/webp";
  if (has_at(b, 8, "WAVE")) return "audio/x-wav";
  if (has_at(b, 8, "AVI ")) return "video/x-msvideo";
  return {};
}

// ISO base media files: "ftyp" at offset 4, then the major brand.
std::string_view iso_media_type(std::string_view b) {
  // 12 bytes are the box size, "ftyp" and the brand, 4 each, so the brand below is always
  // complete.
  if (!has_at(b, 4, "ftyp") || b.size() < 12) return {};
  const std::string_view brand = b.substr(8, 4);
  if (brand == "avif" || brand == "avis") return "image/avif";
  if (brand == "heic" || brand == "heix" || brand == "mif1" || brand == "msf1") return "image/heif";
  // Brands are padded with spaces to four characters, and the padding is part of the comparison.
  if (brand == "M4A " || brand == "M4B ") return "audio/mp4";
  if (brand == "qt  ") return "video/quicktime";
  if (brand.substr(0, 3) == "3gp") return "video/3gpp";
  // Any other brand, such as "isom" or "mp42", counts as plain MP4.
  return "video/mp4";
}

// WebM is a profile of Matroska and starts with the same four bytes. The document type that tells
// them apart is searched for as text in the first 64 bytes instead of parsing the header's
// elements.
std::string_view matroska_type(std::string_view b) {
  if (!has_at(b, 0, "\x1A\x45\xDF\xA3")) return {};
  return b.substr(0, 64).find("webm") != std::string_view::npos ? "video/webm" : "video/x-matroska";
}

// "MZ" alone is too weak a sign for text files; a PE image names its header.
std::string_view pe_type(std::string_view b) {
  // 64 bytes make the read at 0x3C possible, as it takes bytes 60 to 63.
  if (!has_at(b, 0, "MZ") || b.size() < 64) return {};
  // This offset comes from the file and may point anywhere; has_at turns one past the end into "no
  // match".
  const std::uint32_t pe = le32(b, 0x3C);
  // The explicit length keeps the two zero bytes; without it the view would be just "PE".
  return has_at(b, pe, std::string_view("PE\0\0", 4)) ? "application/vnd.microsoft.portable-executable"
                                                     : std::string_view{};
}

// "BM" alone is too weak as well: the header's reserved words must be zero.
std::string_view bmp_type(std::string_view b) {
  if (!has_at(b, 0, "BM") || b.size() < 26) return {};
  // Covers bytes 6 to 9, the two 16-bit reserved words, in one comparison.
  return le32(b, 6) == 0 ? "image/bmp" : std::string_view{};
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// HTML and XML by their first tag after white space, the way browsers sniff
// them: an HTML tag must be followed by a space or ">".
std::string_view markup_type(std::string_view b) {
  // The byte order mark goes first, since is_space does not know it and the scan for "<" would
  // stop there.
  if (has_at(b, 0, "\xEF\xBB\xBF")) b.remove_prefix(3);
  while (!b.empty() && is_space(b.front())) b.remove_prefix(1);
  if (b.empty() || b.front() != '<') return {};
  // Tags that begin alike, such as "<B", "<BODY" and "<BR", can stand in any order, because the
  // character after the tag must match too.
  static constexpr std::array<std::string_view, 17> kHtmlTags{
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (std::string_view tag : kHtmlTags) {
    // The size must be strictly greater so that the character after the tag exists. "<b>" matches
    // "<B", "<bold>" does not because "o" follows, and a text that ends right after "<html" does
    // not either.
    if (b.size() > tag.size() && equals_ignore_ascii_case(b.substr(0, tag.size()), tag) &&
        (b[tag.size()] == ' ' || b[tag.size()] == '>')) {
      return "text/html";
    }
  }
  // Compared with exact case, unlike the HTML tags.
  if (has_at(b, 0, "<?xml")) return "text/xml";
  return {};
}

// "#!" naming a shell, directly or through env.
std::string_view shell_type(std::string_view b) {
  if (!has_at(b, 0, "#!")) return {};
  // For "#!/bin/sh" and a line feed, find gives 7 and the line is "/bin/sh". Without a line feed
  // find gives npos, and substr takes all that is left.
  std::string_view line = b.substr(2, b.substr(2).find('\n'));
  while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
  // The carriage return ends the word as well, so a script with CRLF line ends still gives "sh".
  std::string_view program = line.substr(0, line.find_first_of(" \t\r"));
  std::string_view rest = line.substr(program.size());
  // Keeps what follows the last slash: "/usr/bin/env" becomes "env", a bare "sh" stays whole.
  program = program.substr(program.rfind('/') == std::string_view::npos ? 0 : program.rfind('/') + 1);
  // env takes the program as its argument, so the next word is the one to compare: "#!/usr/bin/env
  // bash -e" gives "bash".
  if (program == "env") {
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    program = rest.substr(0, rest.find_first_of(" \t\r"));
  }
  static constexpr std::array<std::string_view, 10> kShells{"sh",  "bash", "zsh",  "dash", "ksh",
                                                            "csh", "tcsh", "fish", "ash",  "mksh"};
  // Whole names are compared, so another interpreter, such as python3, gives an empty result.
  for (std::string_view shell : kShells) {
    if (program == shell) return "text/x-shellscript";
  }
  return {};
}

}  // namespace

std::string_view mime_type_from_signature(std::string_view bytes) noexcept {
  // The first match wins, so a signature that is the beginning of another must stand after it in
  // the table.
  for (const Magic& m : kMagic) {
    if (has_at(bytes, m.offset, m.bytes)) return m.type;
  }
  // Each check looks for its own opening bytes and returns empty otherwise. The markup and shell
  // checks, which read text, run last.
  for (auto check : {riff_type, iso_media_type, matroska_type, pe_type, bmp_type, markup_type, shell_type}) {
    if (std::string_view t = check(bytes); !t.empty()) return t;
  }
  return {};
}

// "app.min.js" gives "js". The last dot may also sit in a folder name: "/v1.2/intro" gives
// "2/intro", which is in no row and so ends at the default.
std::string_view mime_type_from_extension(std::string_view key) noexcept {
  const std::size_t dot = key.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? key : key.substr(dot + 1);
  struct Row {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr std::array kTable{
      Row{"js", "text/javascript"},         Row{"mjs", "text/javascript"},
      Row{"css", "text/css"},               Row{"less", "text/css"},
      Row{"sass", "text/css"},              Row{"styl", "text/css"},
      Row{"csv", "text/csv"},               Row{"html", "text/html"},
      Row{"ico", "image/vnd.microsoft.icon"}, Row{"json", "application/json"},
      Row{"jsonld", "application/ld+json"}, Row{"mp4", "video/mp4"},
      Row{"bin", "application/octet-stream"}, Row{"rtf", "application/rtf"},
      Row{"svg", "image/svg+xml"},          Row{"txt", "text/plain"},
  };
  for (const Row& r : kTable) {
    if (r.ext == ext) return r.type;
  }
  return "text/html";
}

// JPEG bytes under "/logo.png" are served as image/jpeg, while a script under "/app.js" has no
// signature and gets text/javascript from its extension.
std::string_view mime_type_of(std::string_view bytes, std::string_view key) noexcept {
  if (!key.ends_with(".svg")) {
    const std::string_view sniffed = mime_type_from_signature(bytes);
    if (!sniffed.empty() && sniffed != "text/plain") return sniffed;
  }
  return mime_type_from_extension(key);
}

}  // namespace qn
