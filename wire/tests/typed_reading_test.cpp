/*
 * Pins down how JSON becomes typed records, unions, enums and integers, down to the wording and
 * column of errors. Small sample types are described by RecordInfo and UnionInfo specializations,
 * which hold field names, presence rules and tags and have to be declared before the tests that
 * read those types. Tables of cases go to check_both, which takes the JSON and the expected
 * outcome, with a third string where the value path answers differently from the text path. Single
 * checks use from_text and from_value for an outcome and read_text for the value itself.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "korvane/wire/enums.hpp"
#include "korvane/wire/ids.hpp"
#include "korvane/wire/reader.hpp"
#include "read_helpers.hpp"

// Small records and unions that exercise every reading rule.
namespace korvane::wire::test {

// Covers the three presence rules: id and name are required, limit is optional, tags and flag are
// defaulted.
struct Sample {
  std::uint64_t id = 0;
  std::string name;
  std::optional<std::uint32_t> limit;
  std::vector<std::uint64_t> tags;
  bool flag = true;
};

// The defaulted b sits between two required fields, so a short array can run out at b while c is
// still owed.
struct Gap {
  std::uint64_t a = 0;
  std::uint64_t b = 9;
  std::uint64_t c = 0;
};

// data arrives as a base64 string, so it can be a well-formed JSON string and still fail to
// decode.
struct Blob {
  Bytes data;
  std::uint64_t n = 0;
};

struct Inner {
  std::uint64_t x = 0;
  std::string y;
};

// The fields of inner share one JSON object with own: {"own":true,"x":1,"y":"a"}.
struct Outer {
  Inner inner;
  bool own = false;
};

// Puts a list between the outer object and the Blob that fails, to show which container decides
// the error position.
struct Holder {
  std::vector<Blob> blobs;
  std::uint64_t after = 0;
};

// Adjacently tagged: {"kind": ..., "data": ...}.
struct Shape {
  // A unit alternative carries no content, so its "data" may be absent or null, but not an empty
  // map.
  struct None {
    static constexpr bool unit = true;
  };
  // Content is the bare number itself: {"kind":"size","data":7}, with no inner object.
  struct Size {
    using Content = std::uint32_t;
    std::uint32_t value = 0;
  };
  struct Box {
    std::uint64_t w = 0;
    std::uint64_t h = 0;
  };
  using Variant = std::variant<None, Size, Box>;
  Variant v;
  Shape() = default;
  // Lets an alternative convert to Shape. Shape itself is excluded, which leaves copying and
  // moving to the implicit constructors.
  template <class M>
    requires std::is_constructible_v<Variant, M> && (!std::is_same_v<std::decay_t<M>, Shape>)
  Shape(M m) : v(std::move(m)) {}
};

// Internally tagged: {"type": ..., fields...}.
struct Ping {
  std::uint64_t seq = 0;
};
// Like Gap, it has a defaulted field before a required one, this time behind a union tag.
struct Note {
  std::string text;
  std::uint64_t extra = 3;
  std::uint64_t last = 0;
};
struct Event {
  using Variant = std::variant<Ping, Note>;
  Variant v;
  Event() = default;
  template <class M>
    requires std::is_constructible_v<Variant, M> && (!std::is_same_v<std::decay_t<M>, Event>)
  Event(M m) : v(std::move(m)) {}
};

// The envelope's own seq can come before or after event, which changes the character that follows
// the event and with it the reported column.
struct Envelope {
  Event event;
  std::uint64_t seq = 0;
};

}  // namespace korvane::wire::test

namespace korvane::wire {

using namespace test;

template <>
struct RecordInfo<Sample> {
  static constexpr std::string_view name = "Sample";
  // The order of this tuple is also the order of elements in the array form, so reordering it
  // changes which arrays are accepted.
  static constexpr auto fields =
      std::tuple{field("id", &Sample::id), field("name", &Sample::name),
                 field("limit", &Sample::limit, Presence::optional),
                 field("tags", &Sample::tags, Presence::defaulted), field("flag", &Sample::flag, Presence::defaulted)};
};
template <>
struct RecordInfo<Gap> {
  static constexpr std::string_view name = "Gap";
  static constexpr auto fields =
      std::tuple{field("a", &Gap::a), field("b", &Gap::b, Presence::defaulted), field("c", &Gap::c)};
};
template <>
struct RecordInfo<Blob> {
  static constexpr std::string_view name = "Blob";
  static constexpr auto fields = std::tuple{field("data", &Blob::data), field("n", &Blob::n)};
};
template <>
struct RecordInfo<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::tuple{field("x", &Inner::x), field("y", &Inner::y)};
};
template <>
struct RecordInfo<Outer> {
  static constexpr std::string_view name = "Outer";
  static constexpr auto fields = std::tuple{field("own", &Outer::own)};
  // Names the member whose fields are flattened into the same object. Keys that are not Outer's
  // own are kept until the object ends, because they may belong to inner.
  static constexpr auto inner = &Outer::inner;
};
template <>
struct RecordInfo<Holder> {
  static constexpr std::string_view name = "Holder";
  static constexpr auto fields = std::tuple{field("blobs", &Holder::blobs), field("after", &Holder::after)};
};
template <>
struct RecordInfo<Shape::Box> {
  static constexpr std::string_view name = "Shape::Box";
  // Changes the error wording from "struct" to "struct variant", and as adjacently tagged content
  // Box is accepted as an object but not as an array.
  static constexpr bool variant = true;
  static constexpr auto fields = std::tuple{field("w", &Shape::Box::w), field("h", &Shape::Box::h)};
};
template <>
struct UnionInfo<Shape> {
  static constexpr std::string_view name = "Shape";
  static constexpr std::string_view tag = "kind";
  // Having a content key makes the union adjacently tagged; Event below has none, so its fields
  // sit beside the tag.
  static constexpr std::string_view content = "data";
  // The order must match the alternatives of Variant, because the value path also accepts a tag's
  // index: 2 selects "box".
  static constexpr std::array<std::string_view, 3> tags = {"none", "size", "box"};
  using Variant = Shape::Variant;
};
template <>
struct RecordInfo<Ping> {
  static constexpr std::string_view name = "Event::Ping";
  static constexpr bool variant = true;
  static constexpr auto fields = std::tuple{field("seq", &Ping::seq)};
};
template <>
struct RecordInfo<Note> {
  static constexpr std::string_view name = "Event::Note";
  static constexpr bool variant = true;
  static constexpr auto fields = std::tuple{field("text", &Note::text),
                                            field("extra", &Note::extra, Presence::defaulted),
                                            field("last", &Note::last)};
};
template <>
struct UnionInfo<Event> {
  static constexpr std::string_view name = "Event";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 2> tags = {"ping", "note"};
  using Variant = Event::Variant;
};
template <>
struct RecordInfo<Envelope> {
  static constexpr std::string_view name = "Envelope";
  static constexpr auto fields = std::tuple{field("event", &Envelope::event), field("seq", &Envelope::seq)};
};

namespace {

using namespace korvane::wire::testing;

TEST(Records, ObjectForm) {
  // A column is the 1-based position of the last character consumed. A wrong scalar is reported at
  // its end: in {"id":-1 the digit is column 8. A list of the wrong type is refused before its
  // bracket is taken, so {"id":[7] gives 6, the colon. A missing field is noticed at the closing
  // brace. A duplicate is reported once its key is read, before its value, so the text path names
  // the duplicate where parse() stops at the broken `tru`.
  const Case cases[] = {
      {R"({"id":1,"name":"a"})", "ok"},
      {R"({"name":"a"})", "missing field `id` at line 1 column 12"},
      {R"({})", "missing field `id` at line 1 column 2"},
      {R"({"id":1})", "missing field `name` at line 1 column 8"},
      {R"({"id":1,"id":2,"name":"a"})", "duplicate field `id` at line 1 column 12"},
      {R"({"id":1,"id" : 1,"name":"a"})", "duplicate field `id` at line 1 column 13"},
      {R"({"id":1,"name":"a","id":tru})", "duplicate field `id` at line 1 column 23", "parse: expected ident at line 1 column 28"},
      {R"({"id":null,"name":"a"})", "invalid type: null, expected u64 at line 1 column 10"},
      {R"({"id":5.0,"name":"a"})", "invalid type: floating point `5.0`, expected u64 at line 1 column 9"},
      {R"({"id":1e2,"name":"a"})", "invalid type: floating point `100.0`, expected u64 at line 1 column 9"},
      {R"({"id":-0,"name":"a"})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 8"},
      {R"({"id":-1,"name":"a"})", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {R"({"id":"7","name":"a"})", "invalid type: string \"7\", expected u64 at line 1 column 9"},
      {R"({"id":[7],"name":"a"})", "invalid type: sequence, expected u64 at line 1 column 6"},
      {R"({"id":18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 26"},
      {R"({"id":1,"name":"a","limit":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 37"},
      {R"({"id":1,"name":"a","limit":null})", "ok"},
      {R"({"id":1,"name":"a","tags":null})", "invalid type: null, expected a sequence at line 1 column 30"},
      {R"({"id":1,"name":"a","flag":null})", "invalid type: null, expected a boolean at line 1 column 30"},
      {R"({"id":1,"name":"a","tags":[1,"x"]})", "invalid type: string \"x\", expected u64 at line 1 column 32"},
      {R"({"i\u0064":1,"name":"a"})", "ok"},
      {R"({"ID":"x","id":1,"name":"a"})", "ok"},
      {R"({"x":1,"x":{"y":[]},"id":1,"name":"a"})", "ok"},
      {R"({"x":[1,},"id":1,"name":"a"})", "expected value at line 1 column 9", "parse: expected value at line 1 column 9"},
      {R"(5)", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {R"(null)", "invalid type: null, expected struct Sample at line 1 column 4"},
  };
  // Null suits the optional limit but not tags or flag: a defaulted field may be absent, yet a
  // value that is present must have the right type. Unknown keys may repeat, and their skipped
  // contents must still be valid JSON.
  for (const auto& c : cases) check_both<Sample>(c);

  auto s = read_text<Sample>(R"({"flag":false,"name":"n\u00e4","id":18446744073709551615,"limit":7})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->id, 18446744073709551615u);
  EXPECT_EQ(s->name, "n\xc3\xa4");
  EXPECT_EQ(s->limit, 7u);
  EXPECT_FALSE(s->flag);
  auto d = read_text<Sample>(R"({"id":1,"name":"a"})");
  EXPECT_EQ(d->limit, std::nullopt);
  EXPECT_TRUE(d->tags.empty());
  // An absent defaulted field ends up with the member's initializer, here true, rather than a zero
  // value.
  EXPECT_TRUE(d->flag);
}

TEST(Records, PositionalForm) {
  // An array may stop early only where defaulted fields remain. Three elements are enough for
  // Sample, but two are not: limit may be null, yet its place must be filled. The error still
  // speaks of 5 elements, the full field count.
  const Case cases[] = {
      {R"([1,"a",null])", "ok"},
      {R"([1,"a",null,[2],false])", "ok"},
      {R"([1,"a"])", "invalid length 2, expected struct Sample with 5 elements at line 1 column 7"},
      {R"([])", "invalid length 0, expected struct Sample with 5 elements at line 1 column 2"},
      {R"([1,"a",null,[],true,5])", "trailing characters at line 1 column 21",
       "invalid length 6, expected 5 elements in sequence"},
      {R"([1,"a",null,[],true,])", "trailing comma at line 1 column 21",
       "parse: trailing comma at line 1 column 21"},
      {R"([1,"a",null,[],true )", "EOF while parsing a list at line 1 column 20",
       "parse: EOF while parsing a list at line 1 column 20"},
  };
  for (const auto& c : cases) check_both<Sample>(c);

  // A required field after a defaulted one reports its own position.
  check_both<Gap>({"[1]", "invalid length 2, expected struct Gap with 3 elements at line 1 column 3"});
  // Both arrays report 2, the index of c. In this one that equals the number of elements; in `[1]`
  // it does not, since b was passed over by default.
  check_both<Gap>({"[1,2]", "invalid length 2, expected struct Gap with 3 elements at line 1 column 5"});
  auto g = read_text<Gap>("[1,2,3]");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->b, 2u);
}

TEST(Records, ChecksAfterReadingAreReportedWhereTheContainerIsLeft) {
  // Decoding errors get their position when the object is left. If the closing brace comes next it
  // is consumed first, so "AB==" is reported at the brace, column 21, or 22 with a space before
  // it. If a comma comes next nothing more is consumed, and "AAE" is reported at its closing
  // quote, column 13. "AB==" fails because B, byte 66 at offset 1, has bits set that a one-byte
  // result cannot use.
  const Case cases[] = {
      {R"({"data":"AAE","n":1})", "Invalid padding at line 1 column 13"},
      {R"({"n":1,"data":"AB=="})", "Invalid last symbol 66, offset 1. at line 1 column 21"},
      {R"({"n":1,"data":"AB==" } )", "Invalid last symbol 66, offset 1. at line 1 column 22"},
      {R"({"data":7,"n":1})", "invalid type: integer `7`, expected a string at line 1 column 9"},
      {R"({"data":"","n":1})", "ok"},
  };
  for (const auto& c : cases) check_both<Blob>(c);
  // Inside a list the error lands where the list is left.
  check_both<Holder>({R"({"blobs":[{"data":"A","n":1}],"after":1})",
                      "Invalid input length: 1 at line 1 column 21"});
  // The second blob ends at column 39 and the list at 40. The position set on leaving the blob is
  // kept when the list is left.
  check_both<Holder>({R"({"blobs":[{"data":"AA==","n":1},{"n":2}],"after":1})",
                      "missing field `data` at line 1 column 39"});
}

TEST(Records, FlattenedRecords) {
  // Outer's own fields are checked first, so {"y":"a"} reports own although x is missing too. A
  // repeated own is caught at its key, column 17, but a repeated x or a wrong type for x surfaces
  // at the closing brace, since inner is read from the kept members afterwards. The array form is
  // refused because flattened fields have no fixed positions.
  const Case cases[] = {
      {R"({"x":1,"own":true,"y":"a","z":[1]})", "ok"},
      {R"({"x":1,"y":"a"})", "missing field `own` at line 1 column 15"},
      {R"({"own":true,"y":"a"})", "missing field `x` at line 1 column 20"},
      {R"({"y":"a"})", "missing field `own` at line 1 column 9"},
      {R"({"own":true,"x":1,"x":2,"y":"a"})", "duplicate field `x` at line 1 column 32"},
      {R"({"own":true,"own":true,"x":1,"y":"a"})", "duplicate field `own` at line 1 column 17"},
      {R"({"own":true,"x":"1","y":"a"})", "invalid type: string \"1\", expected u64 at line 1 column 28"},
      {R"([true,1,"a"])", "invalid type: sequence, expected struct Outer at line 1 column 0"},
  };
  for (const auto& c : cases) check_both<Outer>(c);
  auto o = read_text<Outer>(R"({"y":"b","own":true,"x":5})");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->inner.x, 5u);
  EXPECT_EQ(o->inner.y, "b");
}

TEST(Unions, AdjacentlyTagged) {
  // When "data" precedes "kind" its type is still unknown, so it is held back and read once the
  // tag is known. Errors inside it then move to the end of the outer object: the missing h in
  // {"data":{"w":1},"kind":"box"} is reported at column 29, the last brace. The text path wants
  // the tag by name, while the value path also takes an index below 3.
  const Case cases[] = {
      {R"({"kind":"box","data":{"w":1,"h":2}})", "ok"},
      {R"({"data":{"w":1,"h":2},"kind":"box"})", "ok"},
      {R"({"kind":{"box":null},"data":{"w":1,"h":2}})", "ok"},
      {R"({"kind":{"box":{}},"data":{"w":1,"h":2}})", "invalid type: map, expected unit at line 1 column 15", "ok"},
      {R"({"kind":"none"})", "ok"},
      {R"({"kind":"none","data":null,"x":1})", "ok"},
      {R"({"kind":"none","data":{}})", "invalid type: map, expected unit variant Shape::None at line 1 column 22"},
      {R"({"kind":"size","data":7})", "ok"},
      {R"({"kind":"size"})", "missing field `data` at line 1 column 15"},
      {R"({"data":7})", "missing field `kind` at line 1 column 10"},
      {R"({})", "missing field `kind` at line 1 column 2"},
      {R"({"kind":"size","kind":"size","data":7})", "duplicate field `kind` at line 1 column 21"},
      {R"({"kind":"size","data":7,"data":7})", "duplicate field `data` at line 1 column 30"},
      {R"({"data":7,"data":7,"kind":"size"})", "duplicate field `data` at line 1 column 16"},
      {R"({"kind":"circle","data":7})", "unknown variant `circle`, expected one of `none`, `size`, `box` at line 1 column 16"},
      {R"({"kind":"box","data":[1,2]})", "invalid type: sequence, expected struct variant Shape::Box at line 1 column 21"},
      {R"({"data":{"w":1},"kind":"box"})", "missing field `h` at line 1 column 29"},
      {R"({"kind":1,"data":7})", "expected value at line 1 column 9", "invalid type: integer `1`, expected string or map"},
      {R"({"kind":{},"data":7})", "expected value at line 1 column 10", "invalid value: map, expected map with a single key"},
      {R"(["size",7])", "ok"},
      {R"(["none",null])", "ok"},
      {R"([])", "invalid length 0, expected adjacently tagged enum Shape at line 1 column 2"},
      {R"(["size"])", "invalid length 1, expected adjacently tagged enum Shape at line 1 column 8"},
      {R"(["size",7,8])", "trailing characters at line 1 column 11", "invalid length 3, expected 2 elements in sequence"},
      {R"([2,{"w":1,"h":2}])", "invalid type: integer `2`, expected variant identifier at line 1 column 2", "ok"},
      {R"([3,{"w":1,"h":2}])", "invalid type: integer `3`, expected variant identifier at line 1 column 2",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"("size")", "invalid type: string \"size\", expected adjacently tagged enum Shape at line 1 column 6"},
  };
  for (const auto& c : cases) check_both<Shape>(c);
  // The content is given with h before w as well as ahead of its tag; fields are matched by name,
  // so h must still be 2.
  auto s = read_text<Shape>(R"({"data":{"h":2,"w":1},"kind":"box"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(std::get<Shape::Box>(s->v).h, 2u);
}

TEST(Unions, InternallyTagged) {
  // The array form puts the tag first and the member's fields after it, and reported lengths leave
  // the tag out: ["ping",1,2] has length 2. For ["note","t"] the 2 is the index of last, as extra
  // is defaulted. On the value path a numeric tag is an index, so 1 selects note and the complaint
  // becomes the missing text.
  const Case cases[] = {
      {R"({"type":"ping","seq":1})", "ok"},
      {R"({"seq":1,"type":"ping"})", "ok"},
      {R"({"seq":1})", "missing field `type` at line 1 column 9"},
      {R"({"type":"ping","type":"ping","seq":1})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":"pong","seq":1})", "unknown variant `pong`, expected `ping` or `note` at line 1 column 14"},
      {R"({"type":1,"seq":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9",
       "missing field `text`"},
      {R"({"type":0,"seq":1})", "invalid type: integer `0`, expected variant identifier at line 1 column 9", "ok"},
      {R"({"type":2,"seq":1})", "invalid type: integer `2`, expected variant identifier at line 1 column 9",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"type":"ping"})", "missing field `seq` at line 1 column 15"},
      {R"({"type":"ping","seq":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 24"},
      {R"(["ping",1])", "ok"},
      {R"(["ping",1,2])", "invalid length 2, expected 1 element in sequence at line 1 column 12"},
      {R"(["note","t"])", "invalid length 2, expected struct variant Event::Note with 3 elements at line 1 column 12"},
      {R"(["note","t",5])", "invalid length 2, expected struct variant Event::Note with 3 elements at line 1 column 14"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum Event at line 1 column 1"},
  };
  for (const auto& c : cases) check_both<Event>(c);
}

TEST(Unions, MemberErrorsArePositionedByTheEnclosingContainer) {
  // The member is read from buffered values after the event's object was read.
  EXPECT_EQ(from_text<Envelope>(R"({"event":{"type":"ping"},"seq":1})"),
            "missing field `seq` at line 1 column 24");
  // The event closes at column 42, but it is the last member, so leaving the envelope consumes one
  // more brace and the error lands on 43. In the case above a comma follows the event and the
  // column stays at 24.
  EXPECT_EQ(from_text<Envelope>(R"({"seq":1,"event":{"type":"ping","seq":"x"}})"),
            "invalid type: string \"x\", expected u64 at line 1 column 43");
  EXPECT_EQ(from_text<Envelope>("{\"event\":{\"type\":\"ping\"}\n}"), "missing field `seq` at line 2 column 1");
}

TEST(Enums, UnitEnumerationForms) {
  // A unit enumerator is either a string or a map with that single key and a null value. Names are
  // compared after escapes are decoded and with case respected. The text path gives up at the
  // comma before a second key, column 13, while the value path sees the whole map and complains
  // about its size.
  const Case cases[] = {
      {R"("voice")", "ok"},
      {R"({"voice":null})", "ok"},
      {R"({"voice":{}})", "invalid type: map, expected unit at line 1 column 9", "ok"},
      {R"("Voice")", "unknown variant `Voice`, expected `text` or `voice` at line 1 column 7"},
      {R"("vo\u0069ce")", "ok"},
      {R"(1)", "expected value at line 1 column 1", "invalid type: integer `1`, expected string or map"},
      {R"(null)", "expected value at line 1 column 1", "invalid type: null, expected string or map"},
      {R"({"1":null})", "unknown variant `1`, expected `text` or `voice` at line 1 column 4"},
      {R"({"voice":0})", "invalid type: integer `0`, expected unit at line 1 column 10"},
      {R"({})", "expected value at line 1 column 2", "invalid value: map, expected map with a single key"},
      {R"({"text":null,"voice":null})", "expected value at line 1 column 13",
       "invalid value: map, expected map with a single key"},
      {R"({1:null})", "key must be a string at line 1 column 2", "parse: key must be a string at line 1 column 2"},
  };
  for (const auto& c : cases) check_both<ChannelKind>(c);
  EXPECT_EQ(*read_text<ChannelKind>(R"({"voice":null})"), ChannelKind::voice);
  // Two names are joined with "or", as for ChannelKind; three or more are listed after "one of".
  EXPECT_EQ(from_text<JoinPolicy>(R"("closed")"),
            "unknown variant `closed`, expected one of `invite`, `password`, `open` at line 1 column 8");
  // The value path has no text to point into, so its message carries no line or column.
  EXPECT_EQ(from_value<VideoSource>(R"({"screen":0})"), "invalid type: integer `0`, expected unit");
  EXPECT_EQ(from_text<SoundEvent>(R"("voice-join")"),
            "unknown variant `voice-join`, expected one of `voice_join`, `voice_leave`, `connected`, "
            "`disconnected`, `mute`, `unmute`, `deafen`, `undeafen`, `member_join`, `kick`, `ban`, `mention` "
            "at line 1 column 12");
}

TEST(Ids, FullRangeAndStrictIntegers) {
  // An integer outside the target's range is an invalid value, whereas a fraction is an invalid
  // type, even 7.0. One above the 64-bit maximum no longer fits an integer and is treated as
  // floating point, hence the rounded 1.8446744073709552e19.
  const Case cases[] = {
      {"0", "ok"},
      {"18446744073709551615", "ok"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
      {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"7.0", "invalid type: floating point `7.0`, expected u64 at line 1 column 3"},
      {R"("7")", "invalid type: string \"7\", expected u64 at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected u64 at line 1 column 4"},
      {"{}", "invalid type: map, expected u64 at line 1 column 0"},
  };
  for (const auto& c : cases) check_both<UserId>(c);
  // 4294967296 is 2^32, which shows that the id is not cut to 32 bits; the same number is out of
  // range for the plain u32 below.
  EXPECT_EQ(read_text<RoleGroupId>("4294967296")->value, 4294967296u);
  EXPECT_EQ(from_text<std::uint32_t>("4294967296"), "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  EXPECT_EQ(from_text<std::uint16_t>("65536"), "invalid value: integer `65536`, expected u16 at line 1 column 5");
  // 2^63 is one too large for i64 but still fits the unsigned range, so it is reported as an
  // integer and not as floating point.
  EXPECT_EQ(from_text<std::int64_t>("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  EXPECT_EQ(*read_text<std::int64_t>("-9223372036854775808"), INT64_MIN);
}

TEST(Nesting, KeptValuesAreLimitedAndSkippedValuesAreNot) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // A record holds the unknown value: the record is one level, the value 126 more.
  EXPECT_EQ(from_text<Outer>(R"({"own":true,"x":1,"y":"a","z":)" + nested(126) + "}"), "ok");
  // The text before the list is 30 characters long, so column 157 is the 127th opening bracket.
  // With the record itself that would be level 128, one more than is allowed.
  EXPECT_EQ(from_text<Outer>(R"({"own":true,"x":1,"y":"a","z":)" + nested(127) + "}"),
            "recursion limit exceeded at line 1 column 157");
  // Skipped values may be of any depth; this one would overflow any recursive reader.
  std::string deep = R"({"id":1,"name":"a","z":)" + nested(1'000'000) + "}";
  // Sample has no flattened member, so nothing needs to keep an unknown value and it can be
  // skipped without building it.
  EXPECT_EQ(from_text<Sample>(deep), "ok");
  std::string unbalanced = R"({"id":1,"name":"a","z":)" + std::string(1'000'000, '[') + "}";
  // The text before the brackets takes 23 characters and the brackets a million, so the brace
  // stands at column 1000024, where the innermost list still expects a value or its end.
  EXPECT_EQ(from_text<Sample>(unbalanced), "expected value at line 1 column 1000024");
}

}  // namespace
}  // namespace korvane::wire
