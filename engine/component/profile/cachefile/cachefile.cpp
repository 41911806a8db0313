#include "component/profile/cachefile/cachefile.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "common/log/log.h"
#include "component/profile/profile.h"
#include "constant/path.h"

namespace vantorel::cachefile {

namespace {

// Open creates a handle for these names and no others. The count must stay within the 8 named
// databases that openEnv allows.
constexpr const char* kBuckets[] = {"selected", "etag", "storage", "subscriptioninfo", "fakeip", "fakeip6"};

Error mdbError(int rc) { return Error::New(mdb_strerror(rc)); }

// MDB_val has no const form, hence the cast. The result borrows the caller's bytes, which must
// outlive the LMDB call that uses it.
MDB_val val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
std::string_view view(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

// These codes alone let Open delete the file. Other failures, such as a missing directory or
// denied permission, leave it untouched.
bool invalidFile(int rc) { return rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH || rc == MDB_CORRUPTED; }

// Whether the file ends before the last page its meta page names.
bool cutShort(MDB_env* env, const std::string& path) {
  MDB_envinfo info;
  MDB_stat st;
  struct stat file {};
  if (mdb_env_info(env, &info) != 0 || mdb_env_stat(env, &st) != 0 || ::stat(path.c_str(), &file) != 0) return false;
  return static_cast<uint64_t>(file.st_size) < (static_cast<uint64_t>(info.me_last_pgno) + 1) * st.ms_psize;
}

// Reads every entry of one tree, each byte of its keys and values, so that every page it uses is
// touched. False on LMDB's error.
bool readTree(MDB_txn* txn, MDB_dbi dbi, std::vector<std::string>* keys) {
  MDB_cursor* c = nullptr;
  if (mdb_cursor_open(txn, dbi, &c) != 0) return false;
  MDB_val k, v;
  int rc;
  volatile uint8_t sum = 0;
  for (rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
    for (size_t i = 0; i < k.mv_size; i++) sum = sum + static_cast<const uint8_t*>(k.mv_data)[i];
    for (size_t i = 0; i < v.mv_size; i++) sum = sum + static_cast<const uint8_t*>(v.mv_data)[i];
    if (keys) keys->emplace_back(view(k));
  }
  mdb_cursor_close(c);
  return rc == MDB_NOTFOUND;
}

// Whether the file's pages are sound, as far as a reader can reach them: its meta page, the list
// of free pages, the buckets and every entry. 0: sound, or not a store file at all (the open that
// follows reports that); 1: damaged.
int checkPages(const std::string& path) {
  MDB_env* env = nullptr;
  if (mdb_env_create(&env) != 0) return 0;
  mdb_env_set_maxdbs(env, 8);
  mdb_env_set_mapsize(env, size_t{1} << 30);
  // No lock file: this process holds the file (holdFile), and the child leaves no reader behind.
  if (mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS | MDB_RDONLY | MDB_NOLOCK, 0600) != 0) return 0;
  if (cutShort(env, path)) return 1;
  MDB_txn* txn = nullptr;
  if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) != 0) return 1;
  MDB_dbi main;
  std::vector<std::string> buckets;
  if (!readTree(txn, 0, nullptr) || mdb_dbi_open(txn, nullptr, 0, &main) != 0 || !readTree(txn, main, &buckets))
    return 1;
  for (const auto& b : buckets) {
    MDB_dbi d;
    if (mdb_dbi_open(txn, b.c_str(), 0, &d) != 0 || !readTree(txn, d, nullptr)) return 1;
  }
  return 0;
}

// LMDB maps the file and trusts its pages: a file cut short (a full disk, a copy that stopped) or
// with pages zeroed or overwritten (a crash of the disk or the system) ends the process at the
// first read of a bad page, at any later moment, and again at every start. So the pages are read
// once, in a child process, before the file is opened here: a child that fails or dies tells
// that the file is damaged.
bool damaged(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  pid_t pid = ::fork();
  if (pid < 0) return false;  // left unchecked rather than refused
  if (pid == 0) {
    // A bad page ends the child quietly: no dump of the whole engine's memory, no crash report.
    ::prctl(PR_SET_DUMPABLE, 0);
    std::signal(SIGBUS, SIG_DFL);
    std::signal(SIGSEGV, SIG_DFL);
    ::_exit(checkPages(path));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// LMDB sizes its lock file and writes the table of readers through a map of it: on a full disk
// the first write to that map ends the process with SIGBUS instead of failing the open. So its
// blocks are taken first (enough for LMDB's default of 126 readers of 64 bytes and the header);
// 0 or the error of taking them.
int reserveLockFile(const std::string& path) {
  int fd = ::open((path + "-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 0;  // the open that follows reports what keeps it from the file
  int rc = ::posix_fallocate(fd, 0, 3 * 4096);
  ::close(fd);
  return rc == ENOSPC || rc == EDQUOT ? rc : 0;
}

constexpr int kHeldElsewhere = -2;

// Takes the file for this process. LMDB lets processes share a file, but a second core on the same
// home would give the first one's fake-IP addresses to other names and overwrite its bindings. A
// core that is ending may still hold it: the wait is a second at most. The descriptor that holds
// it; -1 when it cannot be opened (the store's open reports why); kHeldElsewhere.
int holdFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  for (int tries = 0; ::flock(fd, LOCK_EX | LOCK_NB) != 0; tries++) {
    if (errno != EWOULDBLOCK || tries == 20) {
      ::close(fd);
      return errno == EWOULDBLOCK ? kHeldElsewhere : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fd;
}

// The environment at path, or LMDB's code.
int openEnv(const std::string& path, bool durable, MDB_env** out) {
  if (int rc = reserveLockFile(path); rc != 0) return rc;
  if (damaged(path)) return MDB_CORRUPTED;
  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc != 0) return rc;
  mdb_env_set_maxdbs(env, 8);
  // Address space only: the file grows with the pages in use.
  mdb_env_set_mapsize(env, size_t{1} << 30);
  rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS | (durable ? 0 : MDB_NOSYNC), 0600);
  if (rc != 0) {
    mdb_env_close(env);
    return rc;
  }
  *out = env;
  return 0;
}

}  // namespace

// Scope guard for one transaction. The constructor only records its result, so callers must check
// rc before they use t. LMDB admits a single writer at a time, so opening a second write Txn while
// the same thread still holds one would block forever.
struct CacheFile::Txn {
  MDB_txn* t = nullptr;
  int rc = 0;
  Txn(MDB_env* env, bool write) { rc = mdb_txn_begin(env, nullptr, write ? 0 : MDB_RDONLY, &t); }
  ~Txn() {
    if (t) mdb_txn_abort(t);
  }
  // LMDB frees the transaction whether or not the commit succeeds. Clearing t in both cases keeps
  // the destructor from aborting freed memory.
  int Commit() {
    int r = mdb_txn_commit(t);
    t = nullptr;
    return r;
  }
};

std::unique_ptr<CacheFile> CacheFile::Open(const std::string& path, bool durable) {
  std::unique_ptr<CacheFile> cf(new CacheFile());
  cf->path_ = path;
  const Error heldElsewhere = Error::New("held by another process");
  cf->hold_ = holdFile(path);
  if (cf->hold_ == kHeldElsewhere) {
    log::Warnln("[CacheFile] can't open cache file: %s", heldElsewhere);
    return cf;
  }
  MDB_env* env = nullptr;
  int rc = openEnv(path, durable, &env);
  std::optional<Error> err;
  if (rc != 0) err = mdbError(rc);
  if (invalidFile(rc)) {
    if (std::remove(path.c_str()) != 0) {
      err = Error::FromCode(std::error_code(errno, std::generic_category()), "remove " + path);
      log::Warnln("[CacheFile] remove invalid cache file error: %s", *err);
    } else {
      std::remove((path + "-lock").c_str());
      log::Infoln("[CacheFile] remove invalid cache file and create new one");
      if (cf->hold_ >= 0) ::close(cf->hold_);
      cf->hold_ = holdFile(path);
      rc = cf->hold_ == kHeldElsewhere ? 0 : openEnv(path, durable, &env);
      err = cf->hold_ == kHeldElsewhere ? std::optional<Error>(heldElsewhere)
            : rc != 0                   ? std::optional<Error>(mdbError(rc))
                                        : std::nullopt;
    }
  }
  if (!err) {
    // Every bucket exists from the start, so later transactions only look handles up.
    Txn txn(env, true);
    rc = txn.rc;
    for (const char* b : kBuckets) {
      if (rc != 0) break;
      MDB_dbi d;
      rc = mdb_dbi_open(txn.t, b, MDB_CREATE, &d);
      if (rc == 0) cf->dbis_.emplace(b, d);
    }
    if (rc == 0) rc = txn.Commit();
    if (rc != 0) {
      err = mdbError(rc);
      mdb_env_close(env);
    }
  }
  if (err) {
    log::Warnln("[CacheFile] can't open cache file: %s", *err);
    cf->dbis_.clear();
    if (cf->hold_ >= 0) ::close(cf->hold_);
    cf->hold_ = -1;
    return cf;
  }
  // Files made by an older build may be wider open; the store holds the user's choices only.
  ::chmod(path.c_str(), 0600);
  ::chmod((path + "-lock").c_str(), 0600);
  cf->env_ = env;
  return cf;
}

CacheFile::~CacheFile() {
  if (env_) mdb_env_close(env_);
  if (hold_ >= 0) ::close(hold_);
}

// The bucket must be one of kBuckets and the store must be open, because the result of find is
// dereferenced without a check.
unsigned CacheFile::dbi(std::string_view bucket) const { return dbis_.find(bucket)->second; }

void CacheFile::logWrite(const Error& e) const { log::Warnln("[CacheFile] write cache to %s failed: %s", path_, e); }

Result<void> CacheFile::Put(std::string_view bucket, std::string_view key, std::string_view value) {
  // A closed store counts as success, so callers see an error only when LMDB itself failed.
  if (!env_) return {};
  Txn txn(env_, true);
  if (txn.rc != 0) return Fail(mdbError(txn.rc));
  MDB_val k = val(key), v = val(value);
  if (int rc = mdb_put(txn.t, dbi(bucket), &k, &v, 0); rc != 0) return Fail(mdbError(rc));
  if (int rc = txn.Commit(); rc != 0) return Fail(mdbError(rc));
  return {};
}

std::optional<std::string> CacheFile::Get(std::string_view bucket, std::string_view key) {
  if (!env_ || key.empty()) return std::nullopt;
  Txn txn(env_, false);
  if (txn.rc != 0) return std::nullopt;
  MDB_val k = val(key), v;
  if (mdb_get(txn.t, dbi(bucket), &k, &v) != 0) return std::nullopt;
  // LMDB's pointer is valid only while the transaction lives. The copy is made before txn is
  // destroyed.
  return std::string(view(v));
}

void CacheFile::SetSelected(std::string_view group, std::string_view member) {
  if (!profile::StoreSelected() || group.empty()) return;
  if (auto r = Put("selected", group, member); !r) logWrite(r.error());
}

// An empty map differs from none: it means the store is open but holds no selections, or that
// reading could not start.
std::optional<std::map<std::string, std::string>> CacheFile::SelectedMap() {
  if (!profile::StoreSelected() || !env_) return std::nullopt;
  std::map<std::string, std::string> out;
  Txn txn(env_, false);
  if (txn.rc != 0) return out;
  MDB_cursor* c = nullptr;
  if (mdb_cursor_open(txn.t, dbi("selected"), &c) != 0) return out;
  MDB_val k, v;
  for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT))
    out.emplace(view(k), view(v));
  mdb_cursor_close(c);
  return out;
}

void CacheFile::SetETagWithHash(std::string_view url, const EtagWithHash& record) {
  if (url.empty()) return;
  if (auto r = Put("etag", url, Encode(record)); !r) logWrite(r.error());
}

EtagWithHash CacheFile::GetETagWithHash(std::string_view url) {
  auto v = Get("etag", url);
  if (!v) return {};
  // A record that does not decode reads as an empty one. Unlike GetStorage, this leaves the stored
  // bytes in place.
  auto r = DecodeEtagWithHash({reinterpret_cast<const uint8_t*>(v->data()), v->size()});
  return r ? *r : EtagWithHash{};
}

void CacheFile::SetSubscriptionInfo(std::string_view provider, std::string_view info) {
  if (provider.empty()) return;
  if (auto r = Put("subscriptioninfo", provider, info); !r) logWrite(r.error());
}

std::string CacheFile::GetSubscriptionInfo(std::string_view provider) {
  return Get("subscriptioninfo", provider).value_or("");
}

std::vector<uint8_t> CacheFile::GetStorage(std::string_view key) {
  auto v = Get("storage", key);
  if (!v) return {};
  auto r = DecodeStorageData({reinterpret_cast<const uint8_t*>(v->data()), v->size()});
  if (!r) {
    log::Warnln("[CacheFile] read cache for key %s failed: %s", key, r.error());
    // Get has already ended its read transaction and v is a copy, so the write transaction opened
    // here does not overlap it.
    DeleteStorage(key);
    return {};
  }
  return r->Data.value_or(std::vector<uint8_t>{});
}

void CacheFile::SetStorage(std::string_view key, std::span<const uint8_t> data) {
  if (!env_) return;
  if (key.size() > kMaxStorageKey) {
    log::Warnln("[CacheFile] skip storage for key %s: key exceeds %d bytes", key, kMaxStorageKey);
    return;
  }
  // Data over the total could not fit even after evicting every other entry, so it is refused
  // before anything is touched.
  if (data.size() > kMaxStorageTotal) {
    log::Warnln("[CacheFile] skip storage for key %s: payload exceeds %d bytes", key, kMaxStorageTotal);
    return;
  }
  // The time of writing decides the order of eviction. Reading an entry does not renew it.
  StorageData rec{std::vector<uint8_t>(data.begin(), data.end()), Timestamp::Now()};
  const std::string encoded = Encode(rec);

  // Scan, eviction and insert share one write transaction, so no other writer can change the
  // totals in between. An early return drops the deletions as well.
  auto run = [&]() -> Result<void> {
    Txn txn(env_, true);
    if (txn.rc != 0) return Fail(mdbError(txn.rc));
    const MDB_dbi d = dbi("storage");
    struct Entry {
      std::string key;
      Timestamp time;
      size_t size;
    };
    std::vector<Entry> others;
    std::vector<std::string> corrupted;
    size_t n = 0, sum = 0;
    MDB_cursor* c = nullptr;
    if (int rc = mdb_cursor_open(txn.t, d, &c); rc != 0) return Fail(mdbError(rc));
    MDB_val k, v;
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
      auto r = DecodeStorageData({static_cast<const uint8_t*>(v.mv_data), v.mv_size});
      if (!r) {
        log::Warnln("[CacheFile] drop corrupted storage entry %s: %s", view(k), r.error());
        // The key is copied because view points into LMDB's pages, and deletion waits until the
        // cursor is closed.
        corrupted.emplace_back(view(k));
        continue;
      }
      // The put below replaces this entry, so counting it would evict others without need.
      if (view(k) == key) continue;
      size_t size = r->Data ? r->Data->size() : 0;
      ++n;
      sum += size;
      others.push_back({std::string(view(k)), r->Time, size});
    }
    mdb_cursor_close(c);
    for (const auto& ck : corrupted) {
      MDB_val kk = val(ck);
      if (int rc = mdb_del(txn.t, d, &kk, nullptr); rc != 0) return Fail(mdbError(rc));
    }
    // Oldest first, with the key as the last resort so that equal times still give a fixed order.
    std::stable_sort(others.begin(), others.end(), [](const Entry& a, const Entry& b) {
      if (a.time.Sec != b.time.Sec) return a.time.Sec < b.time.Sec;
      if (a.time.Nsec != b.time.Nsec) return a.time.Nsec < b.time.Nsec;
      return a.key < b.key;
    });
    for (const auto& e : others) {
      // n and sum leave out the new entry, hence the strict test on n. With others of 600000 and
      // 400000 bytes and 100000 new ones, the total of 1100000 exceeds 1048576; evicting the older
      // one leaves 500000, and the loop stops.
      if (data.size() + sum <= kMaxStorageTotal && n < kMaxStorageEntries) break;
      MDB_val kk = val(e.key);
      if (int rc = mdb_del(txn.t, d, &kk, nullptr); rc != 0) return Fail(mdbError(rc));
      log::Infoln("[CacheFile] evict storage entry %s to make room for %s", e.key, key);
      --n;
      sum -= e.size;
    }
    MDB_val kk = val(key), vv = val(encoded);
    if (int rc = mdb_put(txn.t, d, &kk, &vv, 0); rc != 0) return Fail(mdbError(rc));
    if (int rc = txn.Commit(); rc != 0) return Fail(mdbError(rc));
    return {};
  };
  if (auto r = run(); !r) logWrite(r.error());
}

void CacheFile::DeleteStorage(std::string_view key) {
  if (!env_ || key.empty()) return;
  Txn txn(env_, true);
  int rc = txn.rc;
  if (rc == 0) {
    MDB_val k = val(key);
    rc = mdb_del(txn.t, dbi("storage"), &k, nullptr);
    // Deleting an absent key is a success, here and in Write.
    if (rc == MDB_NOTFOUND) rc = 0;
    if (rc == 0) rc = txn.Commit();
  }
  if (rc != 0) log::Warnln("[CacheFile] delete cache from %s failed: %s", path_, mdbError(rc));
}

// The views handed to fn point into LMDB's pages and end with the read transaction, so fn must
// copy what it keeps.
void CacheFile::ForEach(std::string_view bucket, const std::function<void(std::string_view, std::string_view)>& fn) {
  if (!env_) return;
  Txn txn(env_, false);
  if (txn.rc != 0) return;
  MDB_cursor* c = nullptr;
  if (mdb_cursor_open(txn.t, dbi(bucket), &c) != 0) return;
  MDB_val k, v;
  for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT))
    fn(view(k), view(v));
  mdb_cursor_close(c);
}

// Changes apply in order, so the last one for a repeated key wins. The first error returns before
// the commit and discards the whole batch.
Result<void> CacheFile::Write(std::string_view bucket, const std::vector<Change>& changes) {
  if (!env_ || changes.empty()) return {};
  Txn txn(env_, true);
  if (txn.rc != 0) return Fail(mdbError(txn.rc));
  const MDB_dbi d = dbi(bucket);
  for (const auto& [key, value] : changes) {
    // LMDB refuses zero-length keys, and one such change would otherwise fail the batch.
    if (key.empty()) continue;
    MDB_val k = val(key);
    int rc;
    if (value) {
      MDB_val v = val(*value);
      rc = mdb_put(txn.t, d, &k, &v, 0);
    } else {
      rc = mdb_del(txn.t, d, &k, nullptr);
      if (rc == MDB_NOTFOUND) rc = 0;
    }
    if (rc != 0) return Fail(mdbError(rc));
  }
  if (int rc = txn.Commit(); rc != 0) return Fail(mdbError(rc));
  return {};
}

Result<void> CacheFile::Drop(std::string_view bucket) {
  if (!env_) return {};
  Txn txn(env_, true);
  if (txn.rc != 0) return Fail(mdbError(txn.rc));
  // The 0 empties the database but keeps it and its handle, so the entry in dbis_ stays valid.
  if (int rc = mdb_drop(txn.t, dbi(bucket), 0); rc != 0) return Fail(mdbError(rc));
  if (int rc = txn.Commit(); rc != 0) return Fail(mdbError(rc));
  return {};
}

CacheFile& Cache() {
  // Initialisation of a local static runs once even when several threads call at the same time.
  // The environment is closed at normal process exit.
  static const std::unique_ptr<CacheFile> c = [] {
    std::string home = constant::Path().HomeDir();
    return CacheFile::Open(constant::CleanPath(home + "/cache.db"));
  }();
  return *c;
}

}  // namespace vantorel::cachefile
