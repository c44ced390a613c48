/*
 * Serialises processes with a non-blocking flock in the data home and keeps a JSON record beside
 * it that names the holder. AcquireLock repeats TryLock until it succeeds, the context ends or an
 * error other than a refusal comes back. A refusal carries whatever ReadLockHolder could read at
 * that moment. The open descriptor in a Lock doubles as its held flag, and the destructor and move
 * assignment both release through Unlock.
 */
#include "internal/store/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "internal/store/file_util.hpp"

namespace qob::store {

namespace {

constexpr std::string_view kLockFile = "qob.lock";
constexpr std::string_view kLockInfoFile = "qob.lock.info";

base::Error LockedFailure(const LockHolder& holder) {
  LockedError locked{holder};
  // The text is taken before locked is moved into the payload.
  std::string message = locked.Error();
  return base::WithPayload(std::move(message), std::move(locked), {ErrLocked});
}

// A failed encoding gives empty text, which ReadLockHolder rejects as it does any other text that
// is not a JSON object.
std::string EncodeHolder(const LockHolder& h) {
  base::json::Value v = base::json::Value::object();
  v["pid"] = h.PID;
  v["command"] = h.Command;
  v["since"] = base::FormatRFC3339Nano(h.Since);
  base::Result<std::string> text = base::json::Encode(v, {.escape_html = true, .indent = false});
  return text ? std::move(*text) : std::string();
}

}  // namespace

std::string LockHolder::String() const {
  if (PID == 0) return "unknown holder";
  std::string s = fmt::format("pid {}", PID);
  if (!Command.empty()) s += ": " + Command;
  if (!Since.IsZero()) {
    const base::Time local = Since.Local();
    // Padded to two digits: five past nine and seven seconds reads "since 09:05:07".
    s += fmt::format(", since {:02}:{:02}:{:02}", local.Hour(), local.Minute(), local.Second());
  }
  return s;
}

std::string LockedError::Error() const {
  return fmt::format("{} ({})", ErrLocked.message(), Holder.String());
}

std::string LockPath(const std::string& data_home) { return internal::Child(data_home, kLockFile); }
std::string LockInfoPath(const std::string& data_home) {
  return internal::Child(data_home, kLockInfoFile);
}

Lock& Lock::operator=(Lock&& other) noexcept {
  // Self-assignment must not reach Unlock, which would drop the lock being kept. Otherwise the old
  // lock is released first, while the members still describe it.
  if (this != &other) {
    (void)Unlock();
    file_ = std::move(other.file_);
    lock_path_ = std::move(other.lock_path_);
    home_ = std::move(other.home_);
  }
  return *this;
}

Lock::~Lock() { (void)Unlock(); }

base::Error Lock::Unlock() {
  if (!file_) return {};
  (void)home_.Remove(kLockInfoFile);
  base::Error release;
  // The record goes before this call, while the lock still excludes others; afterwards a new
  // holder may already have written its own.
  if (::flock(file_.get(), LOCK_UN) != 0) {
    release = base::fs::MakePathError("unlock", lock_path_, errno);
  }
  // Runs even after a failed unlock, so the descriptor is not kept open.
  base::Error close = file_.Close(lock_path_);
  return release ? release : close;
}

base::Result<Lock> TryLock(const std::string& data_home, const std::string& command) {
  base::Result<base::fs::Root> home = base::fs::Root::Create(data_home, 0755);
  if (!home) return std::unexpected(home.error());
  const std::string path = home->PathOf(kLockFile);
  // Never through a link in qob.lock's place: the lock file is the home's.
  base::Result<base::fs::UniqueFd> file = home->OpenFile(kLockFile, O_RDWR | O_CREAT, 0644);
  if (!file) return std::unexpected(file.error());
  int rc;
  do {
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK; only an interrupted call is
    // repeated.
    rc = ::flock(file->get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved because closing the file may overwrite errno.
    const int lock_errno = errno;
    *file = base::fs::UniqueFd();
    if (lock_errno == EWOULDBLOCK) {
      // The holder takes the lock before it writes its record, so there may be none to read yet;
      // the refusal then says "unknown holder".
      return std::unexpected(LockedFailure(ReadLockHolder(data_home).value_or(LockHolder{})));
    }
    // Without a LockedError payload, this error makes AcquireLock give up instead of polling.
    return std::unexpected(
        base::Errorf("lock {}: {}", path, base::NewError(base::fs::ErrnoText(lock_errno))));
  }

  Lock lock(std::move(*file), path, std::move(*home));
  const LockHolder me{.PID = static_cast<int>(::getpid()),
                      .Command = command,
                      .Since = base::Clock::SystemNow().UTC()};
  // The record only informs waiters; the lock holds without it.
  (void)lock.home_.WriteFileAtomic(kLockInfoFile, EncodeHolder(me), ".qob.lock.info-*", 0600,
                                   base::fs::Root::Flush::kNo);
  return lock;
}

base::Result<Lock> AcquireLock(const base::Context& ctx, const std::string& data_home,
                               const std::string& command, const WaitingFunc& waiting,
                               std::chrono::milliseconds poll) {
  for (bool first = true;; first = false) {
    base::Result<Lock> lock = TryLock(data_home, command);
    if (lock) return lock;
    // Points into the error held by lock, so it is valid only within this iteration.
    const LockedError* locked = base::As<LockedError>(lock.error());
    if (locked == nullptr) return lock;
    if (first && waiting) waiting(locked->Holder);
    // The wait follows the attempt, so a context that has already ended still gets one try at the
    // lock.
    if (ctx.WaitFor(poll)) {
      return std::unexpected(
          base::Errorf("waiting for the store lock ({}): {}", locked->Holder.String(), ctx.Err()));
    }
  }
}

std::optional<LockHolder> ReadLockHolder(const std::string& data_home) {
  base::Result<std::string> data = base::fs::ReadFile(LockInfoPath(data_home));
  if (!data) return std::nullopt;
  base::Result<base::json::Value> v = base::json::Parse(*data);
  if (!v || !v->is_object()) return std::nullopt;
  LockHolder h;
  std::string since;
  // One field that fails to decode discards the whole record, so callers never see a half-filled
  // holder.
  if (base::json::Field(*v, "pid", h.PID) || base::json::Field(*v, "command", h.Command) ||
      base::json::Field(*v, "since", since)) {
    return std::nullopt;
  }
  // An empty time is accepted and leaves Since zero, which String leaves out.
  if (!since.empty()) {
    base::Result<base::Time> t = base::ParseRFC3339(since);
    if (!t) return std::nullopt;
    h.Since = *t;
  }
  return h;
}

}  // namespace qob::store
