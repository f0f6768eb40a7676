#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/desktop/args.hpp"
#include "korvane/desktop/ui_error.hpp"

namespace korvane::desktop {

class Dispatcher;
class Events;
class Instances;
class Opener;
struct Dirs;

// A header of a raw-body call whose value is usable: every byte visible ASCII or a tab.
std::optional<std::string_view> usable_header(const Args& args, std::string_view name);
// An instance id as a header gives it: decimal, one optional leading "+", at most 4294967295.
std::optional<std::uint32_t> parse_instance_id(std::string_view text);
// "%XX" becomes its byte (a "%" without two hex digits stays), then ill-formed UTF-8 becomes
// U+FFFD.
std::string percent_decode_name(std::string_view value);

// What files_upload reads of its call before it contacts anyone: the instance, the decoded
// name, the body (metadata stripped unless "strip-metadata" is exactly "0") and the optional
// transfer name for progress events (header "transfer").
struct UploadRequest {
  std::uint32_t instance = 0;
  std::string name;
  std::string body;
  std::string transfer;
};
std::expected<UploadRequest, UiError> read_upload_request(Args& args);

struct FileCommandOptions {
  // Looked up on every call.
  std::function<std::optional<std::filesystem::path>()> download_dir;
};

// What the file commands use of the program: the profile's folders (own sounds), the UI's
// events (progress), the signed-in instances, and the shell's opener, which the shell sets
// after the commands are registered (none: files_reveal fails).
struct FileCommandContext {
  const Dirs& dirs;
  Events& events;
  Instances& instances;
  Opener* const& opener;
};

// The file commands of an instance (files_upload, files_save, files_get, files_delete,
// files_set_avatar, files_list, files_usage), files_reveal and the own-sound commands
// (sounds_own_set, sounds_own_get, sounds_own_remove). Uploads, saves and files_get report
// progress as korvane://file_progress events when the call names a transfer: the header
// "transfer" of an upload, the argument "transfer" of the others.
void register_file_commands(Dispatcher& dispatcher, FileCommandContext context, FileCommandOptions options = {});

}  // namespace korvane::desktop
