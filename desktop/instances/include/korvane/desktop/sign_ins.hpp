#pragma once

// Saved sign-ins: accounts.json in the data folder, with the session tokens in the secret
// store. The file never holds a token; files of earlier versions that do are still read, and
// their tokens move into the secret store at the next save.
//
// Every file and secret-store operation runs on one worker thread of its own, in the order
// the operations were queued: callers queue while they hold the registry lock, so the saves
// follow the registry's changes, and the slow parts (disk, D-Bus) never run under it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace korvane::desktop {

class SecretStore;

// One saved sign-in: the file's entry, and the session token where one is known.
struct SavedSignIn {
  std::string server_url;
  std::string username;
  std::optional<std::string> token;
  std::optional<std::string> name;
  friend bool operator==(const SavedSignIn&, const SavedSignIn&) = default;
};

// What reading accounts.json gave.
enum class SignInFile : std::uint8_t {
  missing,     // no file (or no data folder)
  ok,          // read
  unreadable,  // could not be read; it is never written in this run
  unusable,    // not the file's form, or another version; set aside at the first save
};

struct ReadSignIns {
  SignInFile state = SignInFile::missing;
  std::vector<SavedSignIn> entries;  // in file order, tokens only from the file
};

// The strict reader: "version" and "accounts" required; per entry "server_url" and
// "username" required, "token" and "name" optional; unknown keys ignored; a key given twice,
// a wrong type or trailing text make the file unusable, and so does any version but 1.
ReadSignIns parse_sign_ins(std::string_view text);
// {"version": 1, "accounts": [...]} indented by two spaces, without tokens and without a
// final line break.
std::string write_sign_ins(const std::vector<SavedSignIn>& entries);

// A saved sign-in that no instance holds yet, as restore gets it.
struct PendingSignIn {
  std::uint64_t key = 0;    // names it for `adopt`
  SavedSignIn sign_in;      // with the token from the file or the secret store, if any
  std::string token_error;  // why the secret store gave no token, if it failed
};

class SavedSignIns {
 public:
  // No folder: nothing is read or written. No secret store: tokens are kept nowhere. A secret
  // store that cannot keep a token is told once to `notify` (a display text for the window).
  SavedSignIns(std::optional<std::filesystem::path> folder, SecretStore* secrets,
               std::function<void(std::string)> notify = {});
  // Waits for the queued work.
  ~SavedSignIns();
  SavedSignIns(const SavedSignIns&) = delete;
  SavedSignIns& operator=(const SavedSignIns&) = delete;

  // The saved sign-ins no instance holds yet (read from the file on first use), each with its
  // token. Runs on the worker.
  boost::asio::awaitable<std::vector<PendingSignIn>> pending();
  // These pending sign-ins are instances now: they are saved from the registry from here on.
  void adopt(std::vector<std::uint64_t> keys);

  // Queues a save of the remembered instances (by instance id; each with its token). The
  // sign-ins named in `removed` left this run: their secret-store items are removed unless
  // they are remembered again, and saved entries of theirs that no instance holds are
  // dropped. Every other saved entry that no instance holds yet stays in the file as it is.
  void save(std::vector<SavedSignIn> remembered, std::vector<SavedSignIn> removed = {});
  // Waits until everything queued so far is done.
  boost::asio::awaitable<void> flush();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvane::desktop
