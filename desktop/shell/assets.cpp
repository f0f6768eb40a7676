/*
 * Answers a request path with a whole response built from a table of brotli-compressed files. The
 * server asks its cache first and otherwise unpacks the matching table entry and keeps the result,
 * so a file is unpacked once and later requests copy the kept bytes. A path that yields no body
 * falls back to the start page or to 404. One mutex covers both lookup and unpacking, so
 * concurrent requests take turns there.
 */
#include "assets.hpp"

#include <brotli/decode.h>

namespace korvane::desktop::shell {

std::string_view content_type(std::string_view path) {
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html;charset=utf-8"}, {".js", "text/javascript"},   {".css", "text/css"},
      {".json", "application/json"},        {".svg", "image/svg+xml"},    {".woff2", "font/woff2"},
      {".png", "image/png"},                {".ico", "image/x-icon"},     {".txt", "text/plain;charset=utf-8"},
  };
  for (const auto& e : kTypes) {
    if (path.ends_with(e.ext)) return e.type;
  }
  return "application/octet-stream";
}

std::string content_security_policy(std::span<const std::string_view> hashes) {
  std::string scripts = "script-src 'self'";
  for (auto h : hashes) {
    scripts += ' ';
    scripts += h;
  }
  return "default-src 'self'; " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self'; "
         "connect-src 'self'; media-src 'self' blob: mediastream:; worker-src 'self' blob:; "
         "frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";
}

std::optional<std::string> brotli_decompress(std::string_view data) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  std::size_t avail_in = data.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  BrotliDecoderResult result;
  do {
    std::uint8_t buf[65536];
    std::size_t avail_out = sizeof buf;
    std::uint8_t* next_out = buf;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  // Success with input left over means bytes after the end of the stream, which is refused too.
  // Input that ends early stops the loop with NEEDS_MORE_INPUT and is refused here as well.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::optional<std::string> AssetServer::decompressed(std::string_view path) {
  std::lock_guard lock(mutex_);
  if (auto it = cache_.find(path); it != cache_.end()) return it->second;
  for (const auto& a : assets_) {
    if (a.path != path) continue;
    auto bytes = brotli_decompress(a.brotli);
    // A failed unpacking is not cached, so the next request for this path tries again.
    if (!bytes) return std::nullopt;
    return cache_.emplace(std::string(path), std::move(*bytes)).first->second;
  }
  return std::nullopt;
}

Served AssetServer::serve(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  if (auto body = decompressed(path)) return {200, std::string(content_type(path)), std::move(*body)};
  const auto slash = path.rfind('/');
  // The search starts at the last slash, so a dot in a directory name does not count: /v1.2/room
  // gets index.html, while a missing /v1.2/app.js gets 404.
  const bool has_extension = path.find('.', slash == std::string_view::npos ? 0 : slash) != std::string_view::npos;
  if (!has_extension) {
    if (auto body = decompressed("/index.html")) return {200, std::string(content_type(".html")), std::move(*body)};
  }
  return {404, "text/plain;charset=utf-8", "not found"};
}

}  // namespace korvane::desktop::shell
