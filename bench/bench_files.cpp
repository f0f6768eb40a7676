// Uploading a 20 MB JPEG: metadata stripping beside a plain copy of the same bytes, and the
// upload through the loopback instance server with and without stripping, all in one run.
// The stripped share of an upload is (StripAndUpload - Upload) / Upload.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstring>
#include <optional>
#include <random>
#include <string>

#include "korvane/desktop/file_transfers.hpp"
#include "korvane/desktop/image_metadata.hpp"
#include "korvane/sdk/api_client.hpp"
#include "korvane/testing/instance_server.hpp"

namespace {

namespace asio = boost::asio;
using korvane::testing::LocalInstanceServer;
using korvane::testing::RecordedRequest;
using korvane::testing::Reply;

constexpr std::size_t kScanBytes = 20u << 20;

std::string segment(unsigned char marker, const std::string& payload) {
  const std::size_t n = payload.size() + 2;
  return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)} + payload;
}

// A camera-like JPEG: Exif with an orientation, XMP, an ICC profile, tables, then 20 MB of
// scan data with its FF bytes stuffed as an encoder writes them, and an appended preview.
const std::string& camera_jpeg() {
  static const std::string jpeg = [] {
    std::string exif("Exif\0\0II\x2A\x00\x08\x00\x00\x00\x01\x00\x12\x01\x03\x00\x01\x00\x00\x00\x06\x00\x00\x00\x00\x00\x00\x00", 32);
    exif += std::string(60000, 'e');
    std::string out("\xFF\xD8", 2);
    out += segment(0xE0, std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14));
    out += segment(0xE1, exif);
    out += segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + std::string(20000, 'x'));
    out += segment(0xE2, std::string("ICC_PROFILE\0\x01\x01", 14) + std::string(3000, 'i'));
    out += segment(0xDB, std::string(65, '\x02'));
    out += segment(0xC0, std::string("\x08\x10\x00\x10\x00\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 15));
    out += segment(0xC4, std::string(17, '\x01') + "\x05");
    out += segment(0xDA, std::string("\x03\x01\x00\x02\x11\x03\x11\x00\x3F\x00", 10));
    std::mt19937 gen(20);
    out.reserve(out.size() + kScanBytes + kScanBytes / 128 + 100000);
    for (std::size_t i = 0; i < kScanBytes; ++i) {
      const char c = static_cast<char>(gen() & 0xFF);
      out += c;
      if (c == '\xFF') out += '\0';
    }
    out += "\xFF\xD9";
    out += "\xFF\xD8" + segment(0xE1, exif) + std::string(80000, 'p') + "\xFF\xD9";
    return out;
  }();
  return jpeg;
}

void PlainCopy(benchmark::State& state) {
  const std::string& in = camera_jpeg();
  for (auto _ : state) {
    std::string copy(in);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void StripMetadata(benchmark::State& state) {
  const std::string& in = camera_jpeg();
  std::size_t out_size = 0;
  for (auto _ : state) {
    std::string out = korvane::desktop::strip_metadata(in);
    out_size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
  state.counters["removed_bytes"] = static_cast<double>(in.size() - out_size);
}

// Uploads through the loopback server with one shared HTTP client, as a session does.
class Uploader {
 public:
  Uploader() {
    server_.set_rest_handler([](const RecordedRequest&) { return Reply::json(201, R"({"id":1})"); });
    korvane::sdk::HttpConfig config;
    config.proxy_from_environment = false;
    client_.emplace(*korvane::sdk::ApiClient::create(server_.origin(), config));
    client_->token = "bench";
  }
  bool upload(std::string bytes) {
    std::optional<bool> ok;
    asio::co_spawn(io_, korvane::desktop::upload_file(*client_, "photo.jpg", std::move(bytes), nullptr),
                   [&](std::exception_ptr, auto id) { ok = id.has_value(); });
    io_.restart();
    while (!ok && io_.run_one() > 0) {
    }
    return ok.value_or(false);
  }

 private:
  asio::io_context io_;
  LocalInstanceServer server_;
  std::optional<korvane::sdk::ApiClient> client_;
};

void Upload(benchmark::State& state) {
  const std::string& in = camera_jpeg();
  Uploader uploader;
  uploader.upload(in);  // connection and first buffers outside the timing
  for (auto _ : state) {
    if (!uploader.upload(in)) state.SkipWithError("upload failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void StripAndUpload(benchmark::State& state) {
  const std::string& in = camera_jpeg();
  Uploader uploader;
  uploader.upload(in);
  for (auto _ : state) {
    if (!uploader.upload(korvane::desktop::strip_metadata(in))) state.SkipWithError("upload failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

}  // namespace

BENCHMARK(PlainCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(StripMetadata)->Unit(benchmark::kMillisecond);
BENCHMARK(Upload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);
BENCHMARK(StripAndUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);
BENCHMARK_MAIN();
