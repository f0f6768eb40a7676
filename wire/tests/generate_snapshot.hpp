/*
 * Builds one large JSON text from a set of counts and a seed. A single random engine is drawn from
 * in writing order, so equal counts and seeds give equal text, and adding or removing a draw
 * shifts the random values that follow it. The sections go through one JsonWriter, with
 * write_target filling in the target of each override. Records mix object and array form, present,
 * null and missing keys, and numbers beyond 32 bits, so one text takes a reader through many of
 * its branches.
 */
#pragma once

// A realistic community snapshot as JSON text, generated from a seed: for tests that compare
// the reading paths and for the reader benchmarks.

#include <cstdint>
#include <random>
#include <string>

#include "korvane/wire/json_writer.hpp"

namespace korvane::wire::testing {

// roles and members must be at least 1, because random ids are drawn modulo these counts even when
// there are no channels. The other counts may be zero and then give empty arrays. The defaults
// make 5000 * 3 = 15000 assignments and 300 * 5 = 1500 channel overrides.
struct CommunitySize {
  int members = 5000;
  int assignments_per_member = 3;
  int channels = 300;
  int overrides_per_channel = 5;
  int roles = 50;
  int files = 2000;
  int invites = 500;
  int emojis = 200;
};

// Writes the object that belongs after key("target"). One draw picks the kind and a second the id,
// so everyone takes one draw and the other kinds take two. A member has its id before its type, so
// a reader must hold the id until it knows the kind.
inline void write_target(JsonWriter& w, std::mt19937_64& rng, int roles, int members) {
  switch (rng() % 3) {
    case 0: w.begin_object().field("type", "everyone").end_object(); break;
    case 1: w.begin_object().field("type", "role").field("id", 1 + rng() % static_cast<unsigned>(roles)).end_object(); break;
    default: w.begin_object().field("id", 1000 + rng() % static_cast<unsigned>(members)).field("type", "member").end_object();
  }
}

inline std::string generate_snapshot(const CommunitySize& size, std::uint64_t seed = 1) {
  std::mt19937_64 rng(seed);
  // Gives 0 to n - 1, and n must be positive. The remainder of the raw engine output is the same
  // with every standard library, which the results of the standard distributions need not be.
  auto pick = [&](int n) { return static_cast<std::uint64_t>(rng() % static_cast<unsigned>(n)); };
  JsonWriter w;
  w.begin_object().field("name", "Gemeinschaft \"Nord\"").field("owner", 1000).field("default_role", 1);
  w.key("roles").begin_array();
  for (int i = 1; i <= size.roles; ++i) {
    w.begin_object().field("id", i).field("name", "Rolle " + std::to_string(i));
    if (i % 2) w.field("color", "#a1B2c3"); else w.key("color").null();
    // Every fourth role gets a group from 4294967296 to 4294967298. Cut to 32 bits these would
    // become 0 to 2, the range of the other groups, so a narrowed id would go unnoticed without
    // comparing values.
    w.field("position", i).field("permissions", rng()).field("group", i % 4 == 0 ? std::uint64_t{4294967296} + pick(3) : pick(3));
    w.end_object();
  }
  w.end_array();
  w.key("categories").begin_array();
  for (int i = 1; i <= 20; ++i) {
    // Categories 5, 10, 15 and 20 are arrays of id and name, which leaves position to its default.
    if (i % 5 == 0) w.begin_array().value(i).value("Kat " + std::to_string(i)).end_array();
    else w.begin_object().field("id", i).field("name", "Kategorie " + std::to_string(i)).field("position", i).end_object();
  }
  w.end_array();
  w.key("category_overrides").begin_array();
  for (int i = 1; i <= 20; i += 3) {
    w.begin_object().field("category", i).key("overrides").begin_array();
    w.begin_object().key("target");
    write_target(w, rng, size.roles, size.members);
    w.field("allow", rng() % 4096).field("deny", rng() % 4096).end_object();
    w.end_array().end_object();
  }
  w.end_array();
  w.key("channels").begin_array();
  for (int i = 1; i <= size.channels; ++i) {
    w.begin_object().field("name", "kanal-" + std::to_string(i)).field("id", 100 + i);
    if (i % 3) w.field("category", 1 + pick(20));
    w.key("overrides").begin_array();
    for (int o = 0; o < size.overrides_per_channel; ++o) {
      w.begin_object().key("target");
      write_target(w, rng, size.roles, size.members);
      w.field("allow", rng() % 4194304).field("deny", rng() % 4194304).end_object();
    }
    w.end_array().field("kind", i % 10 == 0 ? "voice" : "text").field("position", i).field("topic", "ignored").end_object();
  }
  w.end_array();
  w.key("members").begin_array();
  for (int i = 0; i < size.members; ++i) {
    w.begin_object().field("user", 1000 + i).key("assignments").begin_array();
    for (int a = 0; a < size.assignments_per_member; ++a) {
      w.begin_object().field("role", 1 + pick(size.roles)).key("scope");
      // The first assignment covers the server, the second a channel and later ones a category.
      // The id lies in 1 to 300 whatever size.channels is.
      if (a == 0) w.begin_object().field("type", "server").end_object();
      else w.begin_object().field("type", a == 1 ? "channel" : "category").field("id", 1 + pick(300)).end_object();
      w.end_object();
    }
    w.end_array().key("profile").begin_object().field("username", "user" + std::to_string(i));
    if (i % 2) w.field("display_name", "Nutzer \u00e4 " + std::to_string(i));
    if (i % 7 == 0) w.field("about", "Hallo\nWelt \xf0\x9f\x98\x80");
    w.field("bot", i % 50 == 0);
    if (i % 3 == 0) w.field("avatar", 50000 + i);
    w.end_object();
    if (i % 11 == 0) w.field("server_muted", true);
    w.end_object();
  }
  w.end_array();
  w.key("voice_states").begin_array();
  // One state per 50 members, so fewer than 50 give an empty array. Channel 110 comes from i = 10
  // above, the first voice channel, and exists when size.channels is at least 10.
  for (int i = 0; i < size.members / 50; ++i) {
    w.begin_object().field("user", 1000 + i).field("channel", 110).field("self_muted", i % 2 == 0).field("self_deafened", false);
    if (i % 3 == 0) w.field("self_video", true);
    w.end_object();
  }
  w.end_array();
  w.key("settings").begin_object().field("description", "Ein Server").field("join_policy", "password")
      .key("upload").begin_object().field("max_storage", std::uint64_t{5000000000}).key("allowed_types").begin_array()
      .value("image/*").value("text/plain").end_array().end_object()
      .key("sounds").begin_object().field("mention", 7).field("voice_join", 3).end_object().end_object();
  w.key("emojis").begin_array();
  for (int i = 0; i < size.emojis; ++i) {
    w.begin_object().field("id", 7000 + i).field("name", "emoji_" + std::to_string(i)).field("file", 8000 + i)
        .field("animated", i % 9 == 0).field("creator", 1000 + pick(size.members)).end_object();
  }
  w.end_array();
  w.key("invites").begin_array();
  for (int i = 0; i < size.invites; ++i) {
    w.begin_object().field("id", 9000 + i).field("prefix", "abc" + std::to_string(i)).field("creator", 1000 + pick(size.members))
        .field("created_ms", std::uint64_t{1765000000000} + rng() % 1000000);
    if (i % 2) w.field("expires_ms", std::uint64_t{1766000000000});
    if (i % 3) w.field("max_uses", 10); else w.key("max_uses").null();
    w.field("uses", i % 10);
    if (i % 4 == 0) w.field("role", 1 + pick(size.roles));
    w.end_object();
  }
  w.end_array();
  w.key("bans").begin_array();
  for (int i = 0; i < 30; ++i) {
    w.begin_array().value(20000 + i).value("banned" + std::to_string(i)).value(1000);
    if (i % 2) w.value("Spam"); else w.null();
    w.value(std::uint64_t{1765000000000}).end_array();
  }
  w.end_array();
  w.key("files").begin_array();
  for (int i = 0; i < size.files; ++i) {
    w.begin_object().field("id", 50000 + i).field("uploader", 1000 + pick(size.members)).field("name", "bild " + std::to_string(i) + ".png")
        .field("content_type", "image/png").field("size", rng() % 10000000)
        .field("sha256", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08")
        .field("created_ms", std::uint64_t{1765000000000} + rng() % 1000000).end_object();
  }
  w.end_array();
  w.key("conversations").begin_array();
  for (int i = 0; i < 40; ++i) {
    w.begin_object().field("id", 60000 + i).key("members").begin_array().value(1000 + i).value(1001 + i).end_array();
    if (i % 2) w.field("title", "Gespräch");
    // The first epoch is the largest unsigned 64-bit value, which does not survive a detour
    // through double or a signed integer.
    w.field("epoch", i == 0 ? std::uint64_t{18446744073709551615u} : static_cast<std::uint64_t>(i)).end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

}  // namespace korvane::wire::testing
