// The registry kept in SQLite files. Schema: a tree of keys (parent id, name as
// written, case-folded name unique per parent) and values (key id, name, folded name,
// type, bytes). Ids are never reused, so a handle to a deleted key cannot reach a
// later key of the same id.
#include "platform/registry.h"

#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "common/format.h"
#include "log/log.h"
#include "platform/paths.h"

namespace mirlot::platform::registry {

namespace fs = std::filesystem;

namespace {

constexpr int kApplicationId = 0x4D524731;  // "MRG1": tells our stores from other SQLite files
// How long SQLite retries a locked database before failing with SQLITE_BUSY, which Fail turns into
// the file-in-use text.
constexpr int kBusyTimeoutMs = 10000;

// Keys with parent 0 are the hive roots, and UNIQUE(parent, folded) makes two names that differ
// only in ASCII case the same key. AUTOINCREMENT keeps ids and seq from being reused after
// deletes, and seq gives the order in which values were first written.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL,"
    " name TEXT NOT NULL, folded TEXT NOT NULL, UNIQUE(parent, folded));"
    "CREATE TABLE IF NOT EXISTS vals("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT, key INTEGER NOT NULL,"
    " name TEXT NOT NULL, folded TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL,"
    " UNIQUE(key, folded));";

// Lowercases ASCII letters only; all other bytes, UTF-8 sequences included, pass unchanged.
std::string Fold(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Accepts well-formed UTF-8 only: overlong forms, surrogates and code points above U+10FFFF fail.
// NUL passes here; callers test for it separately.
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    // A lead byte at index i with n continuation bytes needs i + n < size, so a two-byte lead as
    // the last byte fails.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Smallest code point for each length, which rejects overlong encodings such as C0 80.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

bool ValidKeyName(std::string_view n) {
  return !n.empty() && n.size() <= kMaxKeyNameSize && n.find('\0') == std::string_view::npos && ValidUtf8(n);
}

// An empty name is allowed: it names the default value.
bool ValidValueName(std::string_view n) { return n.size() <= kMaxValueNameSize && ValidUtf8(n); }

/// Splits "a\b\c" into its names; a trailing "\" is allowed. Empty vector for "".
Result<std::vector<std::string>> SplitPath(std::string_view path) {
  std::vector<std::string> names;
  // Only one trailing separator is dropped; a leading separator or two in a row leave an empty
  // name, which fails ValidKeyName.
  if (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  if (path.empty()) return names;
  size_t start = 0;
  for (;;) {
    const size_t end = path.find('\\', start);
    const std::string_view n = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    if (!ValidKeyName(n)) return Error(std::string(kInvalidParameter));
    names.emplace_back(n);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return names;
}

// UTC time to the second, used in the name of a store that is set aside.
std::string NowStamp() {
  const auto t = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(t - day);
  return Format("%04d%02d%02dT%02d%02d%02dZ", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                hms.seconds().count());
}

/// A prepared statement, finalized on every way out.
class Stmt {
 public:
  // A failed prepare leaves st_ null, which Ok reports; sqlite3_finalize accepts null.
  Stmt(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool Ok() const { return rc_ == SQLITE_OK; }
  int PrepareCode() const { return rc_; }
  Stmt& Bind(int i, int64_t v) { sqlite3_bind_int64(st_, i, v); return *this; }
  Stmt& Bind(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the viewed string may end before Step.
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& BindBlob(int i, std::string_view v) {
    sqlite3_bind_blob(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  int Step() { return sqlite3_step(st_); }
  int64_t Int(int col) { return sqlite3_column_int64(st_, col); }
  std::string Text(int col) {
    // Read as a blob so text and blob columns come back byte for byte, embedded NULs included.
    const auto* p = sqlite3_column_blob(st_, col);
    return p ? std::string(static_cast<const char*>(p), sqlite3_column_bytes(st_, col)) : std::string();
  }

 private:
  sqlite3_stmt* st_ = nullptr;
  int rc_ = SQLITE_OK;
};

}  // namespace

/// One open store file, shared by every key of its hives in this process.
class Store {
 public:
  // Opens at once. A foreign or damaged file is set aside and replaced; any other failure stays in
  // open_error_, which every key operation returns through Check.
  explicit Store(std::string path, bool rollback_journal) : path_(std::move(path)), rollback_(rollback_journal) {
    Error e = Open();
    if (e == kInvalidStoreText) {
      SetAside();
    } else {
      open_error_ = e;
    }
  }
  ~Store() { sqlite3_close(db_); }

  // Serializes all use of db_ within this process; the connection is opened with NOMUTEX, so
  // SQLite does not lock it itself.
  std::mutex mu;

  const Error& OpenError() const { return open_error_; }
  bool ReadOnly() const { return read_only_; }
  sqlite3* Db() const { return db_; }

  /// The id of a hive's root key, or 0 when the store has none (an empty read-only store).
  int64_t RootId(Hive hive) {
    Stmt st(db_, "SELECT id FROM keys WHERE parent = 0 AND folded = ?");
    st.Bind(1, Fold(HiveName(hive)));
    return st.Step() == SQLITE_ROW ? st.Int(0) : 0;
  }

  /// Maps an SQLite result code to the registry's error texts.
  Error Fail(int rc) const {
    // Only the primary result code is looked at.
    switch (rc & 0xFF) {
      case SQLITE_READONLY:
      case SQLITE_PERM:
      case SQLITE_AUTH:
        return Error(std::string(kAccessDenied));
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
        return Error("The process cannot access the file because it is being used by another process.");
      default:
        return Error(Format("registry store %s: %s", path_, sqlite3_errstr(rc)));
    }
  }

  Error Exec(const char* sql) {
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? Error() : Fail(rc);
  }

 private:
  // Marks a foreign or damaged file, so the constructor sets it aside instead of keeping the
  // error.
  static constexpr std::string_view kInvalidStoreText = "not a registry store";
  static Error InvalidStore() { return Error(std::string(kInvalidStoreText)); }

  Error Open() {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    std::error_code ec;
    // Tested before opening, since sqlite3_open_v2 creates the file; only a file made here is
    // restricted to its owner.
    const bool fresh = !fs::exists(path_, ec);
    int rc = sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
      // A file we may only read (the machine hive under /etc for a normal user).
      sqlite3_close(db_);
      db_ = nullptr;
      rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
      if (rc != SQLITE_OK) {
        Error e = Fail(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        return e;
      }
    }
    if (fresh) fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write, ec);
    // True after the read-only fallback, and also when SQLite opened the file read-only on its
    // own.
    read_only_ = sqlite3_db_readonly(db_, "main") == 1;
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    // Plain result codes keep the masking in Fail and Verdict simple.
    sqlite3_extended_result_codes(db_, 0);

    // Is this one of ours, or empty? Other SQLite files and damaged ones are not.
    {
      Stmt id(db_, "PRAGMA application_id");
      if (!id.Ok()) return Verdict(id.PrepareCode());
      rc = id.Step();
      if (rc != SQLITE_ROW) return Verdict(rc);
      const int64_t app = id.Int(0);
      Stmt count(db_, "SELECT count(*) FROM sqlite_master");
      if (!count.Ok()) return Verdict(count.PrepareCode());
      rc = count.Step();
      if (rc != SQLITE_ROW) return Verdict(rc);
      // An empty file has no tables whatever its id and is taken as new; a file with tables and
      // another id belongs to something else.
      if (app != kApplicationId && count.Int(0) != 0) return InvalidStore();
      Stmt check(db_, "PRAGMA quick_check");
      if (!check.Ok()) return Verdict(check.PrepareCode());
      rc = check.Step();
      if (rc != SQLITE_ROW) return Verdict(rc);
      // quick_check returns the single row "ok" only when it finds no problem.
      if (check.Text(0) != "ok") return InvalidStore();
    }
    // A read-only store is used as found, with no journal change and no schema, so RootId may find
    // no root.
    if (read_only_) return {};
    // The machine file under /etc keeps a rollback journal, so readers need no -wal and -shm files
    // next to it.
    if (Error e = Exec(rollback_ ? "PRAGMA journal_mode=DELETE" : "PRAGMA journal_mode=WAL")) return e;
    // NORMAL in WAL mode: a killed process loses nothing committed; only a power cut
    // may drop the last commits, never corrupt the file.
    if (Error e = Exec(rollback_ ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL")) return e;
    // BEGIN IMMEDIATE takes the write lock first, so processes opening the same new file one after
    // another each see either no schema or all of it; INSERT OR IGNORE keeps the roots from being
    // added twice.
    if (Error e = Exec("BEGIN IMMEDIATE")) return e;
    const std::string init = std::string(kSchema) + Format("PRAGMA application_id=%d;", kApplicationId) +
                             "INSERT OR IGNORE INTO keys(parent, name, folded) VALUES"
                             " (0, 'HKEY_CURRENT_USER', 'hkey_current_user'),"
                             " (0, 'HKEY_LOCAL_MACHINE', 'hkey_local_machine'),"
                             " (0, 'HKEY_CLASSES_ROOT', 'hkey_classes_root');";
    if (Error e = Exec(init.c_str())) {
      // The result of ROLLBACK is ignored; the first error is the one returned.
      Exec("ROLLBACK");
      return e;
    }
    return Exec("COMMIT");
  }

  Error Verdict(int rc) {
    const int code = rc & 0xFF;
    // These codes mean a damaged or foreign file; anything else, such as a busy lock, is returned
    // as is and the file is kept.
    if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT || code == SQLITE_FORMAT) return InvalidStore();
    return Fail(rc);
  }

  /// Keeps a damaged file (and its journal files) under a new name and starts afresh.
  /// When it cannot be moved, this process works on an empty store in memory.
  void SetAside() {
    sqlite3_close(db_);
    db_ = nullptr;
    // Named after the path and the UTC time; a counter is appended while that name is taken.
    std::string aside = path_ + ".corrupt-" + NowStamp();
    std::error_code ec;
    for (int n = 1; fs::exists(aside, ec); ++n) aside = path_ + ".corrupt-" + NowStamp() + "-" + std::to_string(n);
    fs::rename(path_, aside, ec);
    if (ec) {
      logging::Level(logging::Severity::Error,
                     "Registry store %s is damaged and cannot be moved to %s (%s): using an empty store in memory",
                     path_, aside, ec.message());
      // Nothing written to the in-memory store outlives this process.
      sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
      read_only_ = false;
      Exec("BEGIN");
      Exec((std::string(kSchema) +
            "INSERT INTO keys(parent, name, folded) VALUES (0, 'HKEY_CURRENT_USER', 'hkey_current_user'),"
            " (0, 'HKEY_LOCAL_MACHINE', 'hkey_local_machine'), (0, 'HKEY_CLASSES_ROOT', 'hkey_classes_root');")
               .c_str());
      Exec("COMMIT");
      return;
    }
    // The journal files move along with it, so the fresh store cannot pick up a journal of the
    // damaged one.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      if (fs::exists(path_ + suffix, ec)) fs::rename(path_ + suffix, aside + suffix, ec);
    }
    logging::Level(logging::Severity::Error, "Registry store %s is damaged: kept as %s, starting with an empty store",
                   path_, aside);
    // Opens the now free path again, which creates a fresh store there.
    open_error_ = Open();
  }

  std::string path_;
  bool rollback_;
  sqlite3* db_ = nullptr;
  bool read_only_ = false;
  Error open_error_;
};

namespace {

struct StoreChoice {
  std::string path;
  bool rollback = false;
};

// Runs on every call, so a changed MIRLOT_MACHINE_REGISTRY or a newly made /etc file applies to
// the next root key; LocalMachine and ClassesRoot always get the same choice.
StoreChoice ChooseStore(Hive hive) {
  const std::string mirlot_dir = ConfigHome() + "/MIRLOT";
  if (hive == Hive::CurrentUser) return {mirlot_dir + "/registry.db", false};
  if (std::string env = GetEnv("MIRLOT_MACHINE_REGISTRY"); !env.empty()) return {env, false};
  std::error_code ec;
  if (fs::exists("/etc/mirlot/registry.db", ec)) return {"/etc/mirlot/registry.db", true};
  return {mirlot_dir + "/machine.db", false};
}

// Stores are cached by path for the life of the process, so two hives in one file share one
// connection and one mutex.
std::shared_ptr<Store> StoreFor(Hive hive) {
  static std::mutex mu;
  static auto* stores = new std::map<std::string, std::shared_ptr<Store>>;  // lives until exit
  const StoreChoice choice = ChooseStore(hive);
  std::lock_guard lock(mu);
  auto& slot = (*stores)[choice.path];
  if (!slot) {
    std::error_code ec;
    // SQLite does not create folders, so the store's folder is made first.
    fs::create_directories(fs::path(choice.path).parent_path(), ec);
    slot = std::make_shared<Store>(choice.path, choice.rollback);
  }
  return slot;
}

/// Runs `body` inside one write transaction; rolls back when it fails.
template <class F>
Error WriteTransaction(Store& store, F&& body) {
  // The caller holds the store's mutex. BEGIN IMMEDIATE takes the database's write lock before
  // `body` reads, so what it checks still holds at COMMIT; a failed COMMIT is rolled back too.
  if (store.ReadOnly()) return Error(std::string(kAccessDenied));
  if (Error e = store.Exec("BEGIN IMMEDIATE")) return e;
  Error e = body();
  if (!e) e = store.Exec("COMMIT");
  if (e) store.Exec("ROLLBACK");
  return e;
}

bool KeyExists(Store& store, int64_t id) {
  // Check runs this on every call, so a handle to a deleted key fails at once.
  Stmt st(store.Db(), "SELECT 1 FROM keys WHERE id = ?");
  st.Bind(1, id);
  return st.Step() == SQLITE_ROW;
}

/// The id of the child `name` of `parent`, 0 when absent, negative on a store failure.
int64_t ChildId(Store& store, int64_t parent, std::string_view name, int* rc) {
  Stmt st(store.Db(), "SELECT id FROM keys WHERE parent = ? AND folded = ?");
  st.Bind(1, parent).Bind(2, Fold(name));
  *rc = st.Step();
  if (*rc == SQLITE_ROW) return st.Int(0);
  // -1 leaves the step's code in `rc` for Fail.
  return *rc == SQLITE_DONE ? 0 : -1;
}

// 0x01020304 with 4 bytes gives the bytes 04 03 02 01.
std::string LittleEndian(uint64_t v, int bytes) {
  std::string out(bytes, '\0');
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

}  // namespace

std::string_view HiveName(Hive hive) {
  switch (hive) {
    case Hive::CurrentUser: return "HKEY_CURRENT_USER";
    case Hive::LocalMachine: return "HKEY_LOCAL_MACHINE";
    case Hive::ClassesRoot: return "HKEY_CLASSES_ROOT";
  }
  return "";
}

std::string StorePath(Hive hive) { return ChooseStore(hive).path; }

Key::Key(Key&& other) noexcept
    : store_(std::move(other.store_)), id_(other.id_), access_(other.access_), path_(std::move(other.path_)) {
  // The moved-from key holds no store, so IsOpen is false and its destructor does nothing.
  other.store_.reset();
}

Key& Key::operator=(Key&& other) noexcept {
  // Moving a key onto itself changes nothing.
  if (this != &other) {
    store_ = std::move(other.store_);
    other.store_.reset();
    id_ = other.id_;
    access_ = other.access_;
    path_ = std::move(other.path_);
  }
  return *this;
}

// Only this handle's share is dropped; the store stays cached in StoreFor's map.
void Key::Close() { store_.reset(); }

// Called with the store's lock held.
Error Key::Check(Access needed) const {
  if (!store_) return Error(std::string(kInvalidHandle));
  if (store_->OpenError()) return store_->OpenError();
  // Rights are checked against the handle alone; 0 asks for none but still checks the store and
  // that the key exists.
  if ((access_ & needed) != needed) return Error(std::string(kAccessDenied));
  if (!KeyExists(*store_, id_)) return Error(std::string(kKeyDeleted));
  return {};
}

Key RootKey(Hive hive) {
  Key key;
  key.store_ = StoreFor(hive);
  key.access_ = kKeyAll;
  key.path_ = std::string(HiveName(hive));
  std::lock_guard lock(key.store_->mu);
  // The root's id is looked up on each call; 0 from an empty read-only store makes every later
  // Check report kKeyDeleted.
  if (!key.store_->OpenError()) key.id_ = key.store_->RootId(hive);
  return key;
}

Result<Key> OpenKey(const Key& parent, std::string_view path, Access access) {
  auto names = SplitPath(path);
  if (!names) return names.error;
  if (!parent.store_) return Error(std::string(kInvalidHandle));
  std::lock_guard lock(parent.store_->mu);
  // A deleted parent reads as not found, so a path under it looks missing.
  if (Error e = parent.Check(0)) return e == kKeyDeleted ? Error(std::string(kNotFound)) : e;
  int64_t id = parent.id_;
  for (const auto& n : names.value) {
    int rc;
    id = ChildId(*parent.store_, id, n, &rc);
    if (id < 0) return parent.store_->Fail(rc);
    if (id == 0) return Error(std::string(kNotFound));
  }
  Key key;
  key.store_ = parent.store_;
  key.id_ = id;
  // The new handle gets the rights asked for; the parent's rights do not limit them.
  key.access_ = access;
  // The path is kept as the caller wrote it, so its letter case may differ from the stored names.
  key.path_ = path.empty() ? parent.path_ : parent.path_ + "\\" + std::string(path);
  return key;
}

Result<Created> CreateKey(const Key& parent, std::string_view path, Access access) {
  auto names = SplitPath(path);
  if (!names) return names.error;
  if (!parent.store_) return Error(std::string(kInvalidHandle));
  Store& store = *parent.store_;
  std::lock_guard lock(store.mu);
  if (Error e = parent.Check(0)) return e;
  // Look first: opening an existing key needs neither write access nor a writable store.
  int64_t id = parent.id_;
  size_t found = 0;
  for (; found < names.value.size(); ++found) {
    int rc;
    const int64_t child = ChildId(store, id, names.value[found], &rc);
    if (child < 0) return store.Fail(rc);
    if (child == 0) break;
    id = child;
  }
  const bool existed = found == names.value.size();
  if (!existed) {
    // Only a path that needs new keys asks for kCreateSubKey.
    if ((parent.access_ & kCreateSubKey) == 0) return Error(std::string(kAccessDenied));
    Error e = WriteTransaction(store, [&]() -> Error {
      // Walk again inside the transaction: another process may have made part of it.
      id = parent.id_;
      for (const auto& n : names.value) {
        int rc;
        int64_t child = ChildId(store, id, n, &rc);
        if (child < 0) return store.Fail(rc);
        if (child == 0) {
          Stmt ins(store.Db(), "INSERT INTO keys(parent, name, folded) VALUES (?, ?, ?)");
          ins.Bind(1, id).Bind(2, n).Bind(3, Fold(n));
          if (const int r = ins.Step(); r != SQLITE_DONE) return store.Fail(r);
          // The new row's id becomes the parent of the next name.
          child = sqlite3_last_insert_rowid(store.Db());
        }
        id = child;
      }
      return {};
    });
    if (e) return e;
  }
  Created c;
  c.existed = existed;
  c.key.store_ = parent.store_;
  c.key.id_ = id;
  c.key.access_ = access;
  c.key.path_ = path.empty() ? parent.path_ : parent.path_ + "\\" + std::string(path);
  return c;
}

Error DeleteKey(const Key& parent, std::string_view path) {
  auto names = SplitPath(path);
  if (!names) return names.error;
  // An empty path would name the parent itself, which cannot be deleted this way.
  if (names.value.empty()) return Error(std::string(kInvalidParameter));
  if (!parent.store_) return Error(std::string(kInvalidHandle));
  Store& store = *parent.store_;
  std::lock_guard lock(store.mu);
  if (Error e = parent.Check(0)) return e;
  return WriteTransaction(store, [&]() -> Error {
    int64_t id = parent.id_;
    for (const auto& n : names.value) {
      int rc;
      id = ChildId(store, id, n, &rc);
      if (id < 0) return store.Fail(rc);
      if (id == 0) return Error(std::string(kNotFound));
    }
    // Only a key without subkeys is deleted; otherwise kAccessDenied comes back and nothing
    // changes.
    Stmt sub(store.Db(), "SELECT 1 FROM keys WHERE parent = ? LIMIT 1");
    sub.Bind(1, id);
    if (sub.Step() == SQLITE_ROW) return Error(std::string(kAccessDenied));
    // Values go first, in the same transaction, so no value is left without its key.
    Stmt dv(store.Db(), "DELETE FROM vals WHERE key = ?");
    dv.Bind(1, id);
    if (const int rc = dv.Step(); rc != SQLITE_DONE) return store.Fail(rc);
    Stmt dk(store.Db(), "DELETE FROM keys WHERE id = ?");
    dk.Bind(1, id);
    if (const int rc = dk.Step(); rc != SQLITE_DONE) return store.Fail(rc);
    return {};
  });
}

Result<std::vector<std::string>> Key::SubKeyNames() const {
  if (!store_) return Error(std::string(kInvalidHandle));
  std::lock_guard lock(store_->mu);
  if (Error e = Check(kEnumerateSubKeys)) return e;
  // Sorting by the folded name gives case-insensitive order while returning names as written.
  Stmt st(store_->Db(), "SELECT name FROM keys WHERE parent = ? ORDER BY folded");
  st.Bind(1, id_);
  std::vector<std::string> names;
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) names.push_back(st.Text(0));
  if (rc != SQLITE_DONE) return store_->Fail(rc);
  return names;
}

Result<std::vector<std::string>> Key::ValueNames() const {
  if (!store_) return Error(std::string(kInvalidHandle));
  std::lock_guard lock(store_->mu);
  if (Error e = Check(kQueryValue)) return e;
  // An update keeps its row and seq, so a rewritten value keeps its place in this order.
  Stmt st(store_->Db(), "SELECT name FROM vals WHERE key = ? ORDER BY seq");
  st.Bind(1, id_);
  std::vector<std::string> names;
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) names.push_back(st.Text(0));
  if (rc != SQLITE_DONE) return store_->Fail(rc);
  return names;
}

Result<Value> Key::GetValue(std::string_view name) const {
  if (!store_) return Error(std::string(kInvalidHandle));
  if (!ValidValueName(name)) return Error(std::string(kInvalidParameter));
  std::lock_guard lock(store_->mu);
  if (Error e = Check(kQueryValue)) return e;
  Stmt st(store_->Db(), "SELECT type, data FROM vals WHERE key = ? AND folded = ?");
  st.Bind(1, id_).Bind(2, Fold(name));
  const int rc = st.Step();
  if (rc == SQLITE_DONE) return Error(std::string(kNotFound));
  if (rc != SQLITE_ROW) return store_->Fail(rc);
  // The stored type number is returned without checking it against the enum.
  return Value{static_cast<ValueType>(st.Int(0)), st.Text(1)};
}

Result<std::string> Key::GetString(std::string_view name, ValueType* type) const {
  auto v = GetValue(name);
  if (!v) return v.error;
  if (type) *type = v.value.type;
  if (v.value.type != ValueType::Sz && v.value.type != ValueType::ExpandSz) return Error(std::string(kUnexpectedType));
  return std::move(v.value.data);
}

Result<uint64_t> Key::GetInteger(std::string_view name, ValueType* type) const {
  auto v = GetValue(name);
  if (!v) return v.error;
  if (type) *type = v.value.type;
  // A DWORD must be exactly 4 bytes and a QWORD 8; any other size counts as the wrong type.
  const size_t width = v.value.type == ValueType::Dword ? 4 : v.value.type == ValueType::Qword ? 8 : 0;
  if (width == 0 || v.value.data.size() != width) return Error(std::string(kUnexpectedType));
  uint64_t out = 0;
  // Little-endian assembly: bytes 04 03 02 01 as a DWORD give 0x01020304.
  for (size_t i = 0; i < width; ++i) out |= uint64_t(static_cast<unsigned char>(v.value.data[i])) << (8 * i);
  return out;
}

Result<std::vector<std::string>> Key::GetStrings(std::string_view name) const {
  auto v = GetValue(name);
  if (!v) return v.error;
  if (v.value.type != ValueType::MultiSz) return Error(std::string(kUnexpectedType));
  std::vector<std::string> out;
  std::string_view rest = v.value.data;
  // Each string ends at a NUL: "a", NUL, NUL, "b", NUL yields "a", "" and "b". A last string
  // without NUL is still returned, and empty data gives no strings.
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    out.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

Result<std::string> Key::GetBinary(std::string_view name) const {
  auto v = GetValue(name);
  if (!v) return v.error;
  if (v.value.type != ValueType::Binary) return Error(std::string(kUnexpectedType));
  return std::move(v.value.data);
}

Error Key::SetValue(std::string_view name, const Value& value) {
  if (!store_) return Error(std::string(kInvalidHandle));
  // Name and size are checked before the lock is taken.
  if (!ValidValueName(name) || value.data.size() > kMaxDataSize) return Error(std::string(kInvalidParameter));
  std::lock_guard lock(store_->mu);
  if (Error e = Check(kSetValue)) return e;
  return WriteTransaction(*store_, [&]() -> Error {
    // On a clash only type and data change, so the row keeps its seq and the name keeps the
    // spelling of its first write.
    Stmt st(store_->Db(),
            "INSERT INTO vals(key, name, folded, type, data) VALUES (?, ?, ?, ?, ?)"
            " ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data");
    st.Bind(1, id_).Bind(2, name).Bind(3, Fold(name)).Bind(4, static_cast<int64_t>(value.type)).BindBlob(5, value.data);
    const int rc = st.Step();
    return rc == SQLITE_DONE ? Error() : store_->Fail(rc);
  });
}

Error Key::SetString(std::string_view name, std::string_view text) {
  // Text is checked for NUL and UTF-8 here; SetBinary and the integer setters pass bytes
  // unchecked.
  if (text.find('\0') != std::string_view::npos || !ValidUtf8(text)) return Error(std::string(kInvalidParameter));
  return SetValue(name, Value{ValueType::Sz, std::string(text)});
}

Error Key::SetExpandString(std::string_view name, std::string_view text) {
  if (text.find('\0') != std::string_view::npos || !ValidUtf8(text)) return Error(std::string(kInvalidParameter));
  return SetValue(name, Value{ValueType::ExpandSz, std::string(text)});
}

Error Key::SetStrings(std::string_view name, const std::vector<std::string>& texts) {
  // A NUL follows each string, so an empty list stores empty data and a list of one empty string
  // stores a single NUL.
  Value v{ValueType::MultiSz, {}};
  for (const auto& t : texts) {
    if (t.find('\0') != std::string::npos || !ValidUtf8(t)) return Error(std::string(kInvalidParameter));
    v.data += t;
    v.data.push_back('\0');
  }
  return SetValue(name, v);
}

Error Key::SetDword(std::string_view name, uint32_t v) {
  return SetValue(name, Value{ValueType::Dword, LittleEndian(v, 4)});
}

Error Key::SetQword(std::string_view name, uint64_t v) {
  return SetValue(name, Value{ValueType::Qword, LittleEndian(v, 8)});
}

Error Key::SetBinary(std::string_view name, std::string_view bytes) {
  return SetValue(name, Value{ValueType::Binary, std::string(bytes)});
}

Error Key::DeleteValue(std::string_view name) {
  if (!store_) return Error(std::string(kInvalidHandle));
  if (!ValidValueName(name)) return Error(std::string(kInvalidParameter));
  std::lock_guard lock(store_->mu);
  if (Error e = Check(kSetValue)) return e;
  return WriteTransaction(*store_, [&]() -> Error {
    Stmt st(store_->Db(), "DELETE FROM vals WHERE key = ? AND folded = ?");
    st.Bind(1, id_).Bind(2, Fold(name));
    const int rc = st.Step();
    if (rc != SQLITE_DONE) return store_->Fail(rc);
    // No deleted row means the value was absent; the error rolls back the empty transaction.
    return sqlite3_changes(store_->Db()) == 0 ? Error(std::string(kNotFound)) : Error();
  });
}

}  // namespace mirlot::platform::registry
