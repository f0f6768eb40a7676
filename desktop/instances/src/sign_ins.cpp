/*
 * Stores sign-ins in accounts.json inside an optional folder, and their tokens separately in a
 * secret store. The public methods hand their work to a pool with a single thread, so file and
 * store access happens one task at a time, in call order, without locks. The first task that needs
 * the file loads it, and its entries then wait under numeric keys until an instance adopts them or
 * a save names them as held or removed. A save writes the held sign-ins followed by those still
 * waiting, so an entry nobody has picked up yet survives.
 */
#include "korvane/desktop/sign_ins.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvane/desktop/files.hpp"
#include "korvane/desktop/log.hpp"
#include "korvane/desktop/os_error.hpp"
#include "korvane/desktop/pretty_json.hpp"
#include "korvane/desktop/secret_store.hpp"
#include "korvane/wire/reader.hpp"

namespace korvane::desktop {

namespace {

struct SignInsFile {
  std::uint32_t version = 0;
  std::vector<SavedSignIn> accounts;
};

}  // namespace

}  // namespace korvane::desktop

namespace korvane::wire {

// These specialisations stand before parse_sign_ins because read_text<SignInsFile> needs them
// there. A token in the file is still accepted on reading, though write_sign_ins puts none back;
// the next save offers it to the secret store.
template <>
struct RecordInfo<desktop::SavedSignIn> {
  using T = desktop::SavedSignIn;
  static constexpr std::string_view name = "SavedAccount";
  static constexpr auto fields =
      std::tuple{field("server_url", &T::server_url), field("username", &T::username),
                 field("token", &T::token, Presence::optional_defaulted), field("name", &T::name, Presence::optional_defaulted)};
};

template <>
struct RecordInfo<desktop::SignInsFile> {
  using T = desktop::SignInsFile;
  static constexpr std::string_view name = "AccountsFile";
  static constexpr auto fields = std::tuple{field("version", &T::version), field("accounts", &T::accounts)};
};

}  // namespace korvane::wire

namespace korvane::desktop {

namespace asio = boost::asio;
namespace fs = std::filesystem;

ReadSignIns parse_sign_ins(std::string_view text) {
  auto file = wire::read_text<SignInsFile>(text);
  // Another version is treated like malformed text: no entries, and save() renames the file before
  // writing a new one.
  if (!file || file->version != 1) return {SignInFile::unusable, {}};
  return {SignInFile::ok, std::move(file->accounts)};
}

std::string write_sign_ins(const std::vector<SavedSignIn>& entries) {
  wire::Array accounts;
  accounts.reserve(entries.size());
  for (const auto& e : entries) {
    accounts.emplace_back(wire::Object{
        {"server_url", e.server_url},
        {"username", e.username},
        {"name", e.name ? wire::Value(*e.name) : wire::Value(nullptr)},
    });
  }
  return to_pretty_json(wire::Value(wire::Object{{"version", std::uint64_t{1}}, {"accounts", std::move(accounts)}}));
}

namespace {

using Key = std::pair<std::string, std::string>;

// Server URL and user name together identify a sign-in, compared as exact text; the display name
// plays no part.
Key key_of(const SavedSignIn& s) { return {s.server_url, s.username}; }

}  // namespace

// Everything but the worker is touched only on the worker's thread.
struct SavedSignIns::Impl {
  Impl(std::optional<fs::path> f, SecretStore* s, std::function<void(std::string)> n)
      : folder(std::move(f)), secrets(s), notify(std::move(n)) {}

  // Without a folder pending() yields an empty list, and save() returns before it touches the
  // secret store.
  std::optional<fs::path> folder;
  // Not owned and may be null; it has to outlive the tasks on the worker.
  SecretStore* secrets;
  // Called on the worker's thread; may be empty.
  std::function<void(std::string)> notify;
  asio::thread_pool worker{1};

  bool loaded = false;
  SignInFile state = SignInFile::missing;
  struct Pending {
    // Handed out from next_key and not reused within a run, so adopt() can name an entry without
    // comparing its contents.
    std::uint64_t key;
    SavedSignIn sign_in;
  };
  std::vector<Pending> waiting;  // saved, and held by no instance yet
  std::uint64_t next_key = 1;
  std::map<Key, std::string> stored;  // the tokens this run put into the secret store
  std::set<Key> to_remove;            // items of sign-ins this run removed
  // Limits the renaming to once per run. Otherwise a second save would move the good file just
  // written over the .broken one.
  bool set_aside = false;
  bool warned_unreadable = false;
  bool warned_no_store = false;

  fs::path target() const { return *folder / "accounts.json"; }

  void load() {
    if (loaded) return;
    // Set before reading, so a failed read is not tried again and `state` keeps the first outcome.
    loaded = true;
    if (!folder) return;
    FileContent file = read_whole_file(target());
    if (file.status == ReadStatus::missing) return;
    if (file.status == ReadStatus::unreadable) {
      state = SignInFile::unreadable;
      return;
    }
    ReadSignIns read = parse_sign_ins(file.bytes);
    state = read.state;
    for (auto& e : read.entries) waiting.push_back({next_key++, std::move(e)});
  }

  std::vector<PendingSignIn> pending() {
    load();
    std::vector<PendingSignIn> out;
    for (const auto& p : waiting) {
      PendingSignIn item{p.key, p.sign_in, {}};
      // A token from the file takes precedence over the store. A failed lookup still returns the
      // entry, with the reason in token_error.
      if (!item.sign_in.token) {
        if (secrets == nullptr) {
          item.token_error = "kein Schlüsselbund";
        } else if (auto token = secrets->lookup(p.sign_in.server_url, p.sign_in.username); token) {
          item.sign_in.token = std::move(*token);
        } else {
          item.token_error = std::move(token.error());
        }
      }
      out.push_back(std::move(item));
    }
    return out;
  }

  // Changes memory only. An adopted entry drops out of the file at the next save unless that
  // save's `remembered` contains it.
  void adopt(const std::vector<std::uint64_t>& keys) {
    std::erase_if(waiting, [&](const Pending& p) { return std::find(keys.begin(), keys.end(), p.key) != keys.end(); });
  }

  // Leaves `failure` alone on success, so an error from an earlier sign-in is still reported.
  void keep_token(const SavedSignIn& s, std::string& failure) {
    if (!s.token) return;
    const Key key = key_of(s);
    if (auto it = stored.find(key); it != stored.end() && it->second == *s.token) return;
    if (secrets == nullptr) {
      failure = "kein Schlüsselbund";
      return;
    }
    if (auto ok = secrets->store(s.server_url, s.username, *s.token); !ok) {
      failure = ok.error();
      return;
    }
    stored[key] = *s.token;
  }

  void save(const std::vector<SavedSignIn>& remembered, const std::vector<SavedSignIn>& removed) {
    // Must precede the write, or entries in the file that this run has not read would be lost.
    load();
    if (!folder) return;
    std::set<Key> kept;
    for (const auto& r : remembered) kept.insert(key_of(r));
    for (const auto& r : removed) to_remove.insert(key_of(r));
    // A sign-in an instance holds, or one this run removed, is no longer waiting.
    std::erase_if(waiting, [&](const Pending& p) {
      const Key k = key_of(p.sign_in);
      return kept.contains(k) || to_remove.contains(k);
    });

    std::string failure;
    for (const auto& r : remembered) keep_token(r, failure);
    for (const auto& p : waiting) keep_token(p.sign_in, failure);
    for (auto it = to_remove.begin(); it != to_remove.end();) {
      // Removed earlier but held again: the item stays, since keep_token may just have stored its
      // new token there.
      if (kept.contains(*it)) {
        it = to_remove.erase(it);
        continue;
      }
      if (secrets == nullptr) break;
      if (auto ok = secrets->remove(it->first, it->second); !ok) {
        failure = ok.error();
        // The key stays in to_remove, so the next save tries the removal again.
        ++it;
        continue;
      }
      // Forgetting the token makes a later sign-in with the same one reach the store again.
      stored.erase(*it);
      it = to_remove.erase(it);
    }
    if (!failure.empty() && !warned_no_store) {
      warned_no_store = true;
      std::string text = fmt::format(
          "Schlüsselbund nicht verfügbar ({}): Anmeldungen werden ohne Sitzungsschlüssel gespeichert und müssen nach "
          "einem Neustart erneuert werden",
          failure);
      log_warn(kTargetClient, "{}", text);
      if (notify) notify(std::move(text));
    }

    // The file may hold good entries that could not be read, so it is left alone; the token
    // changes above still apply.
    if (state == SignInFile::unreadable) {
      if (!warned_unreadable) {
        warned_unreadable = true;
        log_warn(kTargetClient, "accounts.json ist nicht lesbar und wird in dieser Sitzung nicht überschrieben");
      }
      return;
    }
    if (int error = create_private_dirs(*folder); error != 0) {
      log_warn(kTargetClient, "Anmeldungen konnten nicht gespeichert werden: {}", os_error_text(error));
      return;
    }
    if (state == SignInFile::unusable && !set_aside) {
      fs::path broken = target();
      broken += ".broken";
      // ENOENT means there is nothing left to set aside. After another error the save stops,
      // keeping the old file, and the next save retries.
      if (::rename(target().c_str(), broken.c_str()) != 0 && errno != ENOENT) {
        log_warn(kTargetClient, "Unbrauchbare accounts.json ließ sich nicht beiseitelegen: {}", os_error_text(errno));
        return;
      }
      set_aside = true;
      log_warn(kTargetClient, "accounts.json war unbrauchbar, liegt jetzt unter {}", broken.string());
    }
    // No sign-in appears twice across the two groups, because waiting entries with a held key were
    // erased above.
    std::vector<SavedSignIn> entries = remembered;
    for (const auto& p : waiting) entries.push_back(p.sign_in);
    auto written = write_file_atomically(target(), *folder / "accounts.tmp", write_sign_ins(entries), 0600);
    if (!written) log_warn(kTargetClient, "Anmeldungen konnten nicht gespeichert werden: {}", written.error());
  }
};

namespace {

asio::awaitable<void> nothing() { co_return; }

}  // namespace

SavedSignIns::SavedSignIns(std::optional<fs::path> folder, SecretStore* secrets, std::function<void(std::string)> notify)
    : impl_(std::make_shared<Impl>(std::move(folder), secrets, std::move(notify))) {}

// Waits for queued tasks, so saves already posted are carried out and the raw Impl pointers they
// captured stay valid.
SavedSignIns::~SavedSignIns() { impl_->worker.join(); }

asio::awaitable<std::vector<PendingSignIn>> SavedSignIns::pending() {
  // The function object lives in the spawned task's frame until the task ends.
  auto on_worker = [impl = impl_.get()]() -> asio::awaitable<std::vector<PendingSignIn>> { co_return impl->pending(); };
  co_return co_await asio::co_spawn(impl_->worker, std::move(on_worker), asio::use_awaitable);
}

void SavedSignIns::adopt(std::vector<std::uint64_t> keys) {
  asio::post(impl_->worker, [impl = impl_.get(), keys = std::move(keys)] { impl->adopt(keys); });
}

// Returns at once; the lists travel inside the task, and failures show up only in the log or
// through notify.
void SavedSignIns::save(std::vector<SavedSignIn> remembered, std::vector<SavedSignIn> removed) {
  asio::post(impl_->worker, [impl = impl_.get(), remembered = std::move(remembered), removed = std::move(removed)] {
    impl->save(remembered, removed);
  });
}

// Completes once the empty task has had its turn on the single thread, that is, after the work
// queued before it.
asio::awaitable<void> SavedSignIns::flush() { co_await asio::co_spawn(impl_->worker, nothing(), asio::use_awaitable); }

}  // namespace korvane::desktop
