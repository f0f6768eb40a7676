// Screen sharing: the cost of one captured frame (conversion to I420 and H.264 encoding) at
// 1080p and 1440p, and a sustained 1080p30 share of a 60 Hz screen with the CPU it costs. Each figure of ours
// stands next to OpenH264 alone on the same pictures in the same run.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>
#include <vector>

#include "korvane/capture/encoder.hpp"
#include "korvane/capture/i420.hpp"
#include "korvane/capture/pipeline.hpp"

namespace {

using namespace korvane::capture;
using namespace std::chrono_literals;

constexpr int kFrames = 6;

// Desktop-like BGRx pictures: a light background with rows of dark "text", a window whose
// contents scroll a few lines per frame, and a moving cursor-sized block.
std::vector<std::vector<std::uint8_t>> screen_frames(std::uint32_t w, std::uint32_t h) {
  std::vector<std::vector<std::uint8_t>> frames;
  for (int f = 0; f < kFrames; ++f) {
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
        const bool window = x > w / 4 && x < 3 * w / 4 && y > h / 6 && y < 5 * h / 6;
        const std::uint32_t line = window ? y + 3 * f : y;
        const bool ink = (line / 4) % 5 == 0 && ((x * 7 + line * 3) / 5) % 3 != 0;
        const std::uint8_t bg = window ? 250 : 215;
        const std::uint8_t v = ink ? 40 : bg;
        p[0] = window ? v : 180;
        p[1] = v;
        p[2] = window ? v : static_cast<std::uint8_t>(120 + x % 64);
        p[3] = 255;
        const bool cursor = x >= 100u + 40u * f && x < 120u + 40u * f && y >= 200 && y < 220;
        if (cursor) p[0] = p[1] = p[2] = 0;
      }
    }
    frames.push_back(std::move(px));
  }
  return frames;
}

CapturedFrame captured(const std::vector<std::uint8_t>& px, std::uint32_t w, std::uint32_t h) {
  return {px, w, h, w * 4};
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Conversion alone: BGRx to BT.709 limited-range I420 of the same size, or 1440p scaled to 1080p.
void BM_ConvertToI420(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  const auto out = PictureSize{static_cast<std::uint32_t>(state.range(2)), static_cast<std::uint32_t>(state.range(3))};
  const auto frames = screen_frames(w, h);
  I420Planes planes;
  planes.allocate(out);
  int i = 0;
  const double cpu_before = cpu_seconds();
  for (auto _ : state) {
    convert_to_i420(captured(frames[i++ % kFrames], w, h), planes);
    benchmark::DoNotOptimize(planes.y.data());
  }
  state.counters["cpu_ms_per_frame"] = (cpu_seconds() - cpu_before) * 1e3 / double(state.iterations());
}
BENCHMARK(BM_ConvertToI420)->Args({1920, 1080, 1920, 1080})->Args({2560, 1440, 2560, 1440})
    ->Args({2560, 1440, 1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();

// One frame of a share: conversion and encoding (ours), next to encoding the same pictures
// already converted (OpenH264 alone).
void encode_frames(benchmark::State& state, bool convert) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  const auto frames = screen_frames(w, h);
  std::vector<I420Planes> converted(kFrames);
  for (int f = 0; f < kFrames; ++f) {
    converted[f].allocate({w, h});
    convert_to_i420(captured(frames[f], w, h), converted[f]);
  }
  H264Encoder encoder(30, 8'000'000);
  // The first picture (the instance's set-up and an IDR picture) is not part of the figure.
  benchmark::DoNotOptimize(encoder.encode(converted[0].picture(), false, 0ms));
  I420Planes planes;
  planes.allocate({w, h});
  int i = 1;
  const double cpu_before = cpu_seconds();
  for (auto _ : state) {
    const int f = i++ % kFrames;
    if (convert) convert_to_i420(captured(frames[f], w, h), planes);
    auto out = encoder.encode(convert ? planes.picture() : converted[f].picture(), false, i * 33ms);
    benchmark::DoNotOptimize(out);
  }
  state.counters["cpu_ms_per_frame"] = (cpu_seconds() - cpu_before) * 1e3 / double(state.iterations());
}
void BM_ConvertAndEncode(benchmark::State& state) { encode_frames(state, true); }
void BM_OpenH264Alone(benchmark::State& state) { encode_frames(state, false); }
BENCHMARK(BM_ConvertAndEncode)->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenH264Alone)->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConvertAndEncode)->Args({2560, 1440})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenH264Alone)->Args({2560, 1440})->Unit(benchmark::kMillisecond)->UseRealTime();

// A 1080p share at 30 fps for three seconds of a 60 Hz screen: frames arrive every 1/60 s and go
// through the whole pipeline (pacing, conversion, encoding, sink). Then OpenH264 alone on the
// same pictures at 30 per second. Counters: frames delivered per second, and CPU cores busy on
// average.
void BM_Sustained1080p30(benchmark::State& state) {
  constexpr std::uint32_t w = 1920, h = 1080, fps = 30, screen_hz = 60;
  constexpr int kSeconds = 3;
  const auto frames = screen_frames(w, h);
  std::vector<I420Planes> converted(kFrames);
  for (int f = 0; f < kFrames; ++f) {
    converted[f].allocate({w, h});
    convert_to_i420(captured(frames[f], w, h), converted[f]);
  }
  const auto run = [&](std::uint32_t rate, const std::function<void(int)>& frame) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    for (int n = 0; n < kSeconds * int(rate); ++n) {
      std::this_thread::sleep_until(start + n * std::chrono::microseconds(1'000'000 / rate));
      frame(n);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return std::pair{wall, (cpu_seconds() - cpu_start) / wall};
  };
  for (auto _ : state) {
    int delivered = 0;
    Share share(std::make_unique<H264Encoder>(fps, 8'000'000), [&](EncodedFrame&&, std::uint32_t) {
      ++delivered;
      return true;
    }, {w, h, fps}, [] {});
    const auto [wall, cores] =
        run(screen_hz, [&](int n) { handle_captured_frame(share, captured(frames[n / 2 % kFrames], w, h)); });
    H264Encoder alone(fps, 8'000'000);
    int encoded = 0;
    const auto [alone_wall, alone_cores] = run(fps, [&](int n) {
      auto out = alone.encode(converted[n % kFrames].picture(), false, n * 33ms);
      if (out && *out) ++encoded;
    });
    state.counters["fps"] = delivered / wall;
    state.counters["cpu_cores"] = cores;
    state.counters["openh264_alone_fps"] = encoded / alone_wall;
    state.counters["openh264_alone_cpu_cores"] = alone_cores;
  }
}
BENCHMARK(BM_Sustained1080p30)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
