// The type every file is served with: content signature first, then the
// extension table, then "text/html".
#include "common/mime.h"

#include <gtest/gtest.h>

#include <string>

namespace qn {
namespace {

using namespace std::string_literals;

// Lays out the marker, four size bytes and then the form name at offset 8. The s suffix keeps the
// zero bytes, which a plain C string would cut off.
std::string riff(const char* form) { return "RIFF\x10\x00\x00\x00"s + form + "VP8 "; }

TEST(Mime, ContentSignatureWinsOverTheName) {
  // The tar marker sits at offset 257, so that many filler bytes have to come before it.
  const std::string tar = std::string(257, '\0') + "ustar\0"s;
  std::string pe(128, '\0');
  // The four bytes at 0x3C give the offset of the PE header, lowest byte first. The rest are
  // already zero, so setting one byte makes the offset 0x40, where the next line writes the
  // header's mark.
  pe[0] = 'M', pe[1] = 'Z', pe[0x3C] = 0x40;
  pe.replace(0x40, 4, "PE\0\0"s);
  struct Case {
    // Held as a string with its own length because many of these samples contain zero bytes.
    std::string bytes;
    const char* type;
  };
  const Case cases[] = {
      {"\x89PNG\r\n\x1a\n\0\0"s, "image/png"},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"GIF89a\x01\0"s, "image/gif"},
      {riff("WEBP"), "image/webp"},
      {"\0\0\1\0\1\0\x10\x10"s, "image/vnd.microsoft.icon"},
      {"\0asm\1\0\0\0"s, "application/wasm"},
      {"PK\x03\x04\x14\0"s, "application/zip"},
      {"%PDF-1.7\n"s, "application/pdf"},
      {"ID3\x04\0\0"s, "audio/mpeg"},
      {"\xFF\xFB\x90\x64"s, "audio/mpeg"},
      {"\0\0\0\x20" "ftypisom\0\0\2\0"s, "video/mp4"},
      {"wOFF\0\1\0\0"s, "application/font-woff"},
      {"wOF2\0\1\0\0"s, "application/font-woff"},
      {"<!DOCTYPE html>\n<html>"s, "text/html"},
      {"\xEF\xBB\xBF\n  <html lang=\"en\">"s, "text/html"},
      {"<!-- comment -->"s, "text/html"},
      {"<?xml version=\"1.0\"?><a/>"s, "text/xml"},
      {"#!/bin/sh\necho hi\n"s, "text/x-shellscript"},
      {"#!/usr/bin/env bash\n"s, "text/x-shellscript"},
      {"\x1F\x8B\x08\0"s, "application/gzip"},
      {tar, "application/x-tar"},
      {"\x7F" "ELF\2\1\1"s, "application/x-executable"},
      {pe, "application/vnd.microsoft.portable-executable"},
  };
  for (const Case& c : cases) {
    // Every sample goes under a .js name, so a type taken from the extension would show up as
    // "text/javascript".
    EXPECT_EQ(mime_type_of(c.bytes, "/file.js"), c.type) << c.type;
  }
}

TEST(Mime, WeakOrAbsentSignaturesFallToTheExtension) {
  struct Case {
    std::string bytes;
    const char* key;
    const char* type;
  };
  // The extension is what follows the last dot of the whole key. "/a.js.map" gives "map" and
  // "/v1.0/js" gives "0/js", both unknown, so they get "text/html". A key without a dot is looked
  // up whole, which is why "js" counts as a script while "/_headers" does not. An HTML opening
  // also gives way to the .svg extension, and a node script line is not taken for a shell script.
  const Case cases[] = {
      // SVG is XML by content but keeps its own type.
      {"<?xml version=\"1.0\"?><svg/>", "/logo.svg", "image/svg+xml"},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "/a.svg", "image/svg+xml"},
      {"<html>", "/page.svg", "image/svg+xml"},
      // Openings that only look like a signature.
      {"<htmlx>", "/a.js", "text/javascript"},
      {"<a-b>", "/a.css", "text/css"},
      {"MZ not an executable", "/a.txt", "text/plain"},
      {"BMW", "/a.csv", "text/csv"},
      {"#!/usr/bin/env node\n", "/cli.mjs", "text/javascript"},
      {"{\"version\":\"1\"}", "/_app/version.json", "application/json"},
      {"{}", "/a.jsonld", "application/ld+json"},
      {"", "/empty.txt", "text/plain"},
      {"x", "/a.less", "text/css"},
      {"x", "/a.sass", "text/css"},
      {"x", "/a.styl", "text/css"},
      {"x", "/a.ico", "image/vnd.microsoft.icon"},
      {"x", "/a.mp4", "video/mp4"},
      {"x", "/a.bin", "application/octet-stream"},
      {"x", "/a.rtf", "application/rtf"},
      {"x", "/a.html", "text/html"},
      // Exact comparison, last dot, and the default.
      {"x", "/a.JS", "text/html"},
      {"x", "/a.min.js", "text/javascript"},
      {"x", "/a.js.map", "text/html"},
      {"/*\n  X-Robots-Tag: noindex\n", "/_headers", "text/html"},
      {"x", "/v1.0/js", "text/html"},
      {"x", "js", "text/javascript"},
      {"x", "/a.woff2", "text/html"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mime_type_of(c.bytes, c.key), c.type) << c.key << " " << c.bytes;
  }
}

}  // namespace
}  // namespace qn
