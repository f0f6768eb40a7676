// Reading a large document of many small objects with u64 numbers: our text path and value
// path next to nlohmann-json's and simdjson's DOM parses of the same bytes.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <random>
#include <simdjson.h>
#include <string>

#include "korvane/wire/ids.hpp"
#include "korvane/wire/json_writer.hpp"
#include "korvane/wire/reader.hpp"
#include "korvane/wire/records.hpp"
#include "korvane/wire/events.hpp"
#include "../wire/tests/generate_snapshot.hpp"

namespace bench {

// Builds fixed JSON inputs in memory and times how fast they decode into C++ records. The text
// benchmarks read records straight from the bytes, while the value benchmarks first parse a tree
// and then read the same records from it. Three further cases stop at the tree, so they compare
// with each other and not with the record benchmarks. Inputs come from accessors that each
// benchmark calls before its timed loop, which keeps generation out of the figures.
struct Item {
  korvane::UserId user;
  korvane::ChannelId channel;
  std::uint64_t timestamp_ms = 0;
  std::string name;
  std::vector<std::uint64_t> tags;
  bool bot = false;
  std::optional<korvane::FileId> avatar;
};

}  // namespace bench

// Ties each JSON key to a member of Item, which lets the generic readers decode a vector of them.
// The keys must match the ones document() writes by hand. The presence of avatar has to allow a
// missing key, since document() leaves it out of two items in three.
template <>
struct korvane::wire::RecordInfo<bench::Item> {
  static constexpr std::string_view name = "Item";
  static constexpr auto fields = std::tuple{
      field("user", &bench::Item::user),
      field("channel", &bench::Item::channel),
      field("timestamp_ms", &bench::Item::timestamp_ms),
      field("name", &bench::Item::name),
      field("tags", &bench::Item::tags, Presence::defaulted),
      field("bot", &bench::Item::bot, Presence::defaulted),
      field("avatar", &bench::Item::avatar, Presence::optional_defaulted)};
};

namespace {

const std::string& document() {
  // The library may call a benchmark function several times while it settles on an iteration
  // count; the static keeps the text from being built again each time.
  static const std::string doc = [] {
    // The fixed seed gives the same draws on every run. Adding, removing or reordering a call to
    // rng() changes all the values drawn after it.
    std::mt19937_64 rng(7);
    korvane::wire::JsonWriter w;
    w.begin_array();
    for (int i = 0; i < 40000; ++i) {
      // The user id uses the full 64 bits, so a reader going through double would lose digits.
      // Every seventh name holds a non-ASCII letter and quotes, which makes the reader handle
      // escapes.
      w.begin_object()
          .field("user", rng())
          .field("channel", rng() >> 20)
          .field("timestamp_ms", std::uint64_t{1765000000000} + rng() % 100000000)
          .field("name", "member " + std::to_string(i) + (i % 7 == 0 ? " \u00e4\"q\"" : ""));
      w.key("tags").begin_array();
      // The bound is drawn anew at each check. The loop goes on with chance 3/4 at t = 0, 1/2 at t
      // = 1 and 1/4 at t = 2, and it must stop at t = 3, so an item has zero to three tags, about
      // 1.2 on average.
      for (std::uint64_t t = 0; t < rng() % 4; ++t) w.value(rng() % 1000);
      w.end_array();
      w.field("bot", i % 13 == 0);
      if (i % 3 == 0) w.field("avatar", rng());
      w.end_object();
    }
    w.end_array();
    return w.take();
  }();
  return doc;
}

void TextPath(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) {
    auto items = korvane::wire::read_text<std::vector<bench::Item>>(doc);
    if (!items) state.SkipWithError(items.error().text().c_str());
    // Keeps the compiler from dropping a decode whose result is otherwise unused. The records are
    // also destroyed inside the loop, so freeing them is part of the time.
    benchmark::DoNotOptimize(items);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// Times both steps together; the gap to ParseOnly is roughly the cost of turning the tree into
// records.
void ValuePath(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) {
    auto v = korvane::wire::parse(doc);
    auto items = korvane::wire::read_value<std::vector<bench::Item>>(*v);
    if (!items) state.SkipWithError(items.error().text().c_str());
    benchmark::DoNotOptimize(items);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void ParseOnly(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) benchmark::DoNotOptimize(korvane::wire::parse(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void NlohmannDom(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void SimdjsonDom(benchmark::State& state) {
  const auto& doc = document();
  simdjson::dom::parser parser;
  // simdjson needs spare readable bytes after the input, so the padded copy is made once, outside
  // the timing. The parser is also reused, and its buffers carry over between passes.
  simdjson::padded_string padded(doc);
  for (auto _ : state) {
    auto result = parser.parse(padded);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// A community of 5k members x 3 role assignments, 300 channels x 5 overrides, 50 roles,
// 2k files, 500 invites, 200 emoji.
const std::string& snapshot_text() {
  static const std::string text = korvane::wire::testing::generate_snapshot({});
  return text;
}

void SnapshotText(benchmark::State& state) {
  const auto& text = snapshot_text();
  for (auto _ : state) {
    korvane::wire::TextReader r(text);
    auto s = korvane::wire::read_snapshot(r);
    if (!s) state.SkipWithError(s.error().text().c_str());
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void SnapshotValue(benchmark::State& state) {
  const auto& text = snapshot_text();
  for (auto _ : state) {
    auto v = korvane::wire::parse(text);
    auto s = korvane::wire::read_snapshot(*v);
    if (!s) state.SkipWithError(s.error().text().c_str());
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Typical message_created events of about 300 bytes, some with attachments and mentions.
const std::vector<std::string>& message_events() {
  static const std::vector<std::string> events = [] {
    std::vector<std::string> out;
    std::mt19937_64 rng(3);
    for (int i = 0; i < 1000; ++i) {
      korvane::wire::JsonWriter w;
      // Shifts bind tighter than the bitwise or: rng() >> 30 leaves at most 34 bits, so bit 40
      // stays set and each id has 13 digits.
      w.begin_object().field("type", "message_created").field("message", std::uint64_t{1} << 40 | rng() >> 30)
          .field("channel", 100 + rng() % 300).field("author", 1000 + rng() % 5000)
          .key("body").begin_object().field("kind", "plaintext")
          .field("data", "Hallo zusammen, das Treffen ist morgen um 10 Uhr im Raum " + std::to_string(i) + " ð")
          .end_object();
      w.key("attachments").begin_array();
      // 200 of the 1000 events carry an attachment and 334 a mention; the others write empty
      // arrays, so the keys are present in every event.
      if (i % 5 == 0) {
        w.begin_object().field("id", 50000 + i).field("name", "plan.pdf").field("content_type", "application/pdf")
            .field("size", 123456).end_object();
      }
      w.end_array().field("timestamp_ms", std::uint64_t{1765000000000} + rng() % 1000000);
      w.key("mentions").begin_array();
      if (i % 3 == 0) w.value(1000 + rng() % 5000);
      w.end_array().field("mention_everyone", false).end_object();
      out.push_back(w.take());
    }
    return out;
  }();
  return events;
}

// One iteration decodes all 1000 events, so a reported 500 microseconds means 500 nanoseconds per
// event.
void EventsText(benchmark::State& state) {
  const auto& events = message_events();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& e : events) {
      korvane::wire::TextReader r(e);
      auto ev = korvane::wire::read_domain_event(r);
      if (!ev) state.SkipWithError(ev.error().text().c_str());
      benchmark::DoNotOptimize(ev);
      // Events differ in length, so bytes are summed as they are read. The sum already covers all
      // iterations and, unlike the item count, must not be multiplied by them.
      bytes += e.size();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void EventsValue(benchmark::State& state) {
  const auto& events = message_events();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& e : events) {
      auto v = korvane::wire::parse(e);
      auto ev = korvane::wire::read_domain_event(*v);
      if (!ev) state.SkipWithError(ev.error().text().c_str());
      benchmark::DoNotOptimize(ev);
      bytes += e.size();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

}  // namespace

BENCHMARK(EventsText)->Unit(benchmark::kMicrosecond);
BENCHMARK(EventsValue)->Unit(benchmark::kMicrosecond);
BENCHMARK(SnapshotText)->Unit(benchmark::kMillisecond);
BENCHMARK(SnapshotValue)->Unit(benchmark::kMillisecond);
BENCHMARK(TextPath)->Unit(benchmark::kMillisecond);
BENCHMARK(ValuePath)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(NlohmannDom)->Unit(benchmark::kMillisecond);
BENCHMARK(SimdjsonDom)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
