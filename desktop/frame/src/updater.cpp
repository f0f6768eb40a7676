/*
 * Looks for a newer release and fetches its package. check() asks the configured endpoints in turn
 * and builds an UpdateInfo from the first usable answer; download() takes that UpdateInfo, streams
 * the package into an unnamed temporary file and returns the bytes once the minisign signature
 * matches the configured key. An empty optional from check() means there is nothing newer, while
 * problems come back as error texts.
 */
#include "korvane/desktop/updater.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <memory>

#include "korvane/desktop/files.hpp"
#include "korvane/desktop/minisign.hpp"
#include "korvane/desktop/os_error.hpp"
#include "korvane/wire/base64.hpp"

namespace korvane::desktop {

namespace {

// Reads up to three dot-separated numbers and leaves the rest at 0: "v1.4" gives {1, 4, 0} and
// "1.2.3-beta" gives {1, 2, 3}. Parsing stops at the first part that is not a number or does not
// fit, so "1.x.5" gives {1, 0, 0}.
std::array<unsigned long, 3> version_parts(std::string_view v) {
  if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.remove_prefix(1);
  std::array<unsigned long, 3> out{};
  for (auto& part : out) {
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), part);
    if (ec != std::errc()) break;
    v.remove_prefix(static_cast<std::size_t>(p - v.data()));
    if (v.empty() || v[0] != '.') break;
    v.remove_prefix(1);
  }
  return out;
}

const std::string* string_member(const wire::Value& v, std::string_view key) {
  const wire::Value* m = v.find(key);
  return m != nullptr && m->is_string() ? &m->as_string() : nullptr;
}

}  // namespace

bool version_newer(std::string_view candidate, std::string_view current) {
  // Arrays compare part by part as numbers, so 0.10.0 is newer than 0.9.9, and equal versions are
  // not newer.
  return version_parts(candidate) > version_parts(current);
}

UpdaterConfig UpdaterConfig::from_plugins(const wire::Value& plugins, std::string current_version) {
  UpdaterConfig c;
  c.current_version = std::move(current_version);
  const wire::Value* u = plugins.find("updater");
  // A missing updater section is no error here; the endpoint list stays empty and check() reports
  // it. Endpoints that are not strings are skipped.
  if (u == nullptr || !u->is_object()) return c;
  if (const auto* key = string_member(*u, "pubkey")) c.pubkey = *key;
  if (const wire::Value* e = u->find("endpoints"); e != nullptr && e->is_array()) {
    for (const auto& url : e->as_array()) {
      if (url.is_string()) c.endpoints.push_back(url.as_string());
    }
  }
  return c;
}

boost::asio::awaitable<std::expected<std::optional<UpdateInfo>, std::string>> Updater::check() const {
  if (config_.endpoints.empty()) co_return std::unexpected(std::string("keine Update-Adresse eingerichtet"));
  std::string last_error;
  // A failed request or an unexpected status moves on to the next endpoint. A 204 or 200 settles
  // the matter, even if the manifest then proves unusable, and when no endpoint answers so, the
  // last error is returned.
  for (const auto& endpoint : config_.endpoints) {
    if (!endpoint.starts_with("https://")) {
      last_error = "Update-Adresse ist nicht https";
      continue;
    }
    sdk::HttpRequest request;
    request.url = endpoint;
    request.headers.push_back("Accept: application/json");
    auto response = co_await http_.perform(std::move(request));
    if (!response) {
      last_error = response.error();
      continue;
    }
    if (response->status == 204) co_return std::optional<UpdateInfo>();
    if (response->status != 200) {
      last_error = "Update-Server antwortet mit " + std::to_string(response->status);
      continue;
    }
    auto manifest = wire::parse(response->body);
    if (!manifest || !manifest->is_object()) co_return std::unexpected(std::string("Update-Beschreibung ist unlesbar"));
    const std::string* version = string_member(*manifest, "version");
    if (version == nullptr) co_return std::unexpected(std::string("Update-Beschreibung ohne Version"));
    // The same or an older version counts as no update, before the platform entry is looked at.
    if (!version_newer(*version, config_.current_version)) co_return std::optional<UpdateInfo>();
    const wire::Value* platforms = manifest->find("platforms");
    const wire::Value* entry = platforms ? platforms->find(config_.target) : nullptr;
    const std::string* url = entry ? string_member(*entry, "url") : nullptr;
    const std::string* signature = entry ? string_member(*entry, "signature") : nullptr;
    if (url == nullptr || signature == nullptr) co_return std::unexpected(std::string("kein Update für dieses System"));
    // The manifest carries the signature file as base64. It is only unpacked here; download()
    // checks it against the package.
    auto sig_file = wire::base64_decode(*signature);
    if (!sig_file) co_return std::unexpected(std::string("Signatur ist unlesbar"));
    UpdateInfo info{*version, *url, std::string(sig_file->begin(), sig_file->end()), std::nullopt};
    if (const auto* notes = string_member(*manifest, "notes")) info.notes = *notes;
    co_return std::optional(std::move(info));
  }
  co_return std::unexpected(last_error);
}

namespace {

// A file without a name in the temporary folder: nothing is left behind however the download
// ends. Closed with the object.
struct TemporaryFile {
  int fd = -1;
  TemporaryFile() {
    std::error_code ec;
    std::string path = (std::filesystem::temp_directory_path(ec) / "korvane-update-XXXXXX").string();
    if (ec) path = "/tmp/korvane-update-XXXXXX";
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    // Removing the name right away leaves the open descriptor usable, and the system frees the
    // space when it is closed. mkostemp has filled in the X characters of path, so this is the
    // real name.
    if (fd >= 0) ::unlink(path.c_str());
  }
  ~TemporaryFile() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor a second time.
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  std::expected<std::string, std::string> read_all() const {
    std::string out;
    char buf[1 << 16];
    for (off_t at = 0;;) {
      // pread takes its own offset, so reading starts at byte 0 although the writes left the file
      // position at the end. A 150000-byte file takes at least three reads, then one returning 0
      // ends the loop.
      const ssize_t n = ::pread(fd, buf, sizeof buf, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(os_error_text(errno));
      if (n == 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
  }
};

}  // namespace

boost::asio::awaitable<std::expected<std::string, std::string>> Updater::download(const UpdateInfo& update,
                                                                                  Progress progress) const {
  // The key is parsed before the network is used, so a bad key costs no transfer.
  auto key = parse_minisign_key(config_.pubkey);
  if (!key) co_return std::unexpected(key.error());
  if (!update.url.starts_with("https://")) co_return std::unexpected(std::string("Update-Adresse ist nicht https"));
  // The file and the two flags are shared with the callbacks, which are moved away inside the
  // request, so both sides see the same objects.
  auto file = std::make_shared<TemporaryFile>();
  if (file->fd < 0) co_return std::unexpected("Update-Datei: " + os_error_text(errno));
  auto started = std::make_shared<bool>(false);
  auto write_error = std::make_shared<std::string>();
  sdk::HttpRequest request;
  request.url = update.url;
  request.body_start = [progress, started](std::optional<std::uint64_t> length) {
    *started = true;
    if (progress.started) progress.started(length);
  };
  request.body_sink = [progress, file, write_error](std::string_view piece) {
    if (auto written = write_fd_all(file->fd, piece); !written) {
      *write_error = written.error();
      return false;
    }
    if (progress.chunk) progress.chunk(piece.size());
    return true;
  };
  auto response = co_await http_.perform(std::move(request));
  // Checked first because a failed write makes the sink return false, and its own reason says more
  // than the error of the interrupted request.
  if (!write_error->empty()) co_return std::unexpected("Update-Datei: " + *write_error);
  if (!response) co_return std::unexpected(response.error());
  if (response->status != 200) co_return std::unexpected("Update-Server antwortet mit " + std::to_string(response->status));
  // An empty package still has its start.
  if (!*started && progress.started) progress.started(std::uint64_t{0});
  auto bytes = file->read_all();
  if (!bytes) co_return std::unexpected("Update-Datei: " + bytes.error());
  // The signature covers the whole package, so the bytes are read back in full and leave this
  // function only after the check.
  if (auto ok = minisign_verify(*key, update.signature, *bytes); !ok) co_return std::unexpected(ok.error());
  co_return std::move(*bytes);
}

}  // namespace korvane::desktop
