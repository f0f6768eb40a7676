/*
 * Determines the profile the process runs under, from its command line or the KORVANE_PROFILE
 * environment variable. profile() does this on its first call: it reads the arguments from /proc,
 * lets select_profile pick and validate a name, and prints a notice if the name was refused.
 * Having no profile is a normal result, also after a refusal.
 */
#include "korvane/desktop/profile.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/core.h>

#include "korvane/desktop/log.hpp"
#include "korvane/wire/unicode.hpp"

namespace korvane::desktop {

namespace {

constexpr std::string_view kFlag = "--profile";
constexpr std::string_view kFlagEq = "--profile=";

// Arguments in cmdline end with a NUL: "app\0--profile\0dev\0" gives "--profile" and "dev" once
// the program name is dropped. If the file can't be read, the list is empty.
std::vector<std::string> process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

std::optional<std::string> select_now() {
  std::optional<std::string> env;
  if (const char* v = std::getenv("KORVANE_PROFILE")) {
    std::string_view s(v);
    // A value that is not UTF-8 throughout counts as unset, without a notice.
    if (wire::unicode::valid_utf8_prefix(s) == s.size()) env = std::string(s);
  }
  const std::vector<std::string> args = process_args();
  ProfileChoice choice = select_profile(args, env);
  if (choice.notice) {
    const std::string line = *choice.notice + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
  return choice.profile;
}

}  // namespace

bool is_valid_profile_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The last option wins. A name from the command line beats `env` even when it is invalid: it is
// then refused, not replaced by `env`.
ProfileChoice select_profile(std::span<const std::string> args, const std::optional<std::string>& env) {
  std::optional<std::string> from_args;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == kFlag) {
      if (i + 1 < args.size()) {
        from_args = args[i + 1];
        ++i;  // the taken value is not examined as an option
      } else {
        // A trailing --profile without a value cancels earlier ones, so `env` applies again.
        from_args.reset();
      }
    } else if (a.starts_with(kFlagEq)) {
      from_args = a.substr(kFlagEq.size());
    }
  }
  const std::optional<std::string>& chosen = from_args ? from_args : env;
  if (!chosen) return {};
  if (is_valid_profile_name(*chosen)) return {*chosen, std::nullopt};
  // The name is echoed with control characters escaped, so it cannot drive the terminal.
  return {std::nullopt, fmt::format("Ungültiges Profil „{}“ ignoriert (erlaubt: A-Z, a-z, 0-9, - und _)",
                                    escape_controls(*chosen))};
}

const std::optional<std::string>& profile() {
  // Initialised once, even with concurrent first calls, so the notice appears at most once.
  static const std::optional<std::string> selected = select_now();
  return selected;
}

}  // namespace korvane::desktop
