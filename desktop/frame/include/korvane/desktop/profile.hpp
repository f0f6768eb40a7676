#pragma once

#include <optional>
#include <span>
#include <string>

namespace korvane::desktop {

struct ProfileChoice {
  std::optional<std::string> profile;
  // The notice for a rejected name, without the line feed.
  std::optional<std::string> notice;
};

// The selection rules: the last --profile X / --profile=X wins, a trailing --profile clears,
// KORVANE_PROFILE is the fallback; the name must be 1 to 32 of [A-Za-z0-9_-].
// `args` are the arguments after the program name; `env` the variable's value when it is set
// and valid UTF-8.
ProfileChoice select_profile(std::span<const std::string> args, const std::optional<std::string>& env);

bool is_valid_profile_name(std::string_view name);

// The process's profile, selected on the first call (from /proc/self/cmdline and the
// environment), which also prints the notice for a rejected name on standard error.
const std::optional<std::string>& profile();

}  // namespace korvane::desktop
