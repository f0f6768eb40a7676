// Whether a save's disk writes hold up the instance's other REST calls. The bytes of a download
// are written to disk as they arrive, on the HTTP client's own thread, which every request of
// the instance shares. A small REST call is timed, one after another, on the same client:
//   RestAlone          - nothing else runs (the baseline);
//   RestBesideDownload - a 256 MiB download at about 250 MB/s runs whose bytes are dropped (the
//                        transfer alone);
//   RestBesideSave     - the same download is saved to disk through a temporary file.
// Each row reports the call's median, 99th percentile and longest time in microseconds. The
// disk's share is RestBesideSave against RestBesideDownload; the folder is the system's
// temporary folder (TMPDIR) unless KORVANE_BENCH_DIR names another (a slow disk, say).

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "korvane/sdk/api_client.hpp"
#include "korvane/testing/instance_server.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using korvane::FileId;
using korvane::testing::LocalInstanceServer;
using korvane::testing::RecordedRequest;
using korvane::testing::Reply;

constexpr std::size_t kFileBytes = std::size_t{256} << 20;
constexpr int kAloneCalls = 2000;

enum class Beside { nothing, download, save };

fs::path bench_dir() {
  const char* dir = std::getenv("KORVANE_BENCH_DIR");
  return fs::path(dir != nullptr ? dir : fs::temp_directory_path().string()) / "korvane-bench-transfers";
}

void RestCalls(benchmark::State& state, Beside beside) {
  const std::string file(kFileBytes, 'f');
  LocalInstanceServer server;
  server.set_rest_handler([&](const RecordedRequest& r) {
    if (r.target == "/api/v1/files/1") {
      // Paced at about 250 MB/s, a fast link: the loopback server's one thread then answers
      // the REST calls between the pieces as a real server would.
      Reply reply = Reply::text(200, "application/octet-stream", file);
      reply.piece = std::size_t{1} << 20;
      reply.pace = std::chrono::milliseconds(4);
      return reply;
    }
    return Reply::json(200, R"({"used_bytes":1024,"max_storage":null})");
  });
  korvane::sdk::HttpConfig config;
  config.proxy_from_environment = false;
  auto client = *korvane::sdk::ApiClient::create(server.origin(), config);
  client.token = "bench";
  asio::thread_pool pool(2);  // the desktop runtime's smallest pool
  const fs::path dir = bench_dir();
  fs::remove_all(dir);
  fs::create_directories(dir);

  // Connection and first buffers outside the timing.
  asio::co_spawn(pool, client.storage_usage(), asio::use_future).get();

  std::vector<double> micros;
  for (auto _ : state) {
    std::atomic<bool> done{beside == Beside::nothing};
    std::atomic<bool> ok{true};
    std::future<void> transfer;
    if (beside == Beside::download) {
      transfer = asio::co_spawn(
          pool,
          [&]() -> asio::awaitable<void> {
            std::function<bool(std::string_view)> drop = [](std::string_view) { return true; };
            auto r = co_await client.download_file_into(FileId(1), std::move(drop), kFileBytes);
            ok = r.has_value();
            done = true;
          },
          asio::use_future);
    } else if (beside == Beside::save) {
      transfer = asio::co_spawn(
          pool,
          [&]() -> asio::awaitable<void> {
            auto r = co_await client.download_file_to(FileId(1), dir / "file.bin", kFileBytes);
            ok = r.has_value();
            done = true;
          },
          asio::use_future);
    }
    int calls = 0;
    while (beside == Beside::nothing ? calls < kAloneCalls : !done.load()) {
      const auto start = std::chrono::steady_clock::now();
      auto r = asio::co_spawn(pool, client.storage_usage(), asio::use_future).get();
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
      if (!r) ok = false;
      ++calls;
    }
    if (transfer.valid()) transfer.get();
    if (!ok) state.SkipWithError("a request failed");
    fs::remove(dir / "file.bin");
  }
  fs::remove_all(dir);
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros.empty() ? 0.0 : micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  state.counters["calls"] = static_cast<double>(micros.size());
  state.counters["p50_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = micros.empty() ? 0.0 : micros.back();
}

}  // namespace

BENCHMARK_CAPTURE(RestCalls, RestAlone, Beside::nothing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(RestCalls, RestBesideDownload, Beside::download)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(RestCalls, RestBesideSave, Beside::save)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_MAIN();
