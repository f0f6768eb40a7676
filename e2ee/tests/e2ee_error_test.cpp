/*
 * Pins the exact German texts that E2eeError displays, and checks that guard_mls turns a thrown
 * codec error into an error value while passing a normal result through.
 */
#include "korvane/e2ee/e2ee_error.hpp"

#include <gtest/gtest.h>

namespace korvane::e2ee {
namespace {

TEST(E2eeError, DisplayTexts) {
  using X = E2eeError::Expected;
  // Epochs and speakers appear in decimal, key IDs in lower-case hex without padding: 255 gives
  // 0xff and 0 gives 0x0.
  const std::pair<E2eeError, const char*> cases[] = {
      {E2eeError::mls("bad thing: x"), "MLS: bad thing: x"},
      {E2eeError::invalid_device_state(), "MLS: ungültiger Gerätezustand"},
      {E2eeError::unexpected_message(X::commit_or_message), "unerwartete MLS-Nachricht: Commit oder Nachricht erwartet"},
      {E2eeError::unexpected_message(X::welcome), "unerwartete MLS-Nachricht: Welcome erwartet"},
      {E2eeError::unexpected_message(X::commit), "unerwartete MLS-Nachricht: Commit erwartet"},
      {E2eeError::not_member(), "nicht mehr Mitglied der Gruppe"},
      {E2eeError::sframe("replayed frame"), "SFrame: replayed frame"},
      {E2eeError::unknown_epoch(3), "unbekannte Epoche (untere Bits 3)"},
      {E2eeError::unknown_speaker(4095), "unbekannter Sprecher 4095"},
      {E2eeError::invalid_key_id(255), "ungültige Key-ID 0xff"},
      {E2eeError::invalid_key_id(0), "ungültige Key-ID 0x0"},
      {E2eeError::invalid_key_id(0x80000), "ungültige Key-ID 0x80000"},
      {E2eeError::group_too_large(), "Gruppe zu groß für die Key-ID"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

TEST(E2eeError, MlsFailuresKeepTheirText) {
  // The lambda needs its explicit int return type: its body only throws, so the type would
  // otherwise be deduced as void.
  auto r = guard_mls([]() -> int { throw CodecError("unexpected bytes after the end of the value"); });
  // Stops the test here if a value came back, because the next lines read the error.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), E2eeError::Kind::Mls);
  EXPECT_EQ(r.error().text(), "MLS: unexpected bytes after the end of the value");
  EXPECT_EQ(E2eeError::from_welcome_error(MlsError("no key")).text(), "MLS: no key");
  EXPECT_EQ(guard_mls([] { return 5; }).value(), 5);
}

}  // namespace
}  // namespace korvane::e2ee
