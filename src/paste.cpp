#include "paste.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/ascii.hpp"
#include "base/fd.hpp"
#include "base/lines.hpp"
#include "base/log.hpp"
#include "base/mounts.hpp"
#include "base/mutex.hpp"
#include "base/sha256.hpp"
#include "base/staged.hpp"
#include "config.hpp"

namespace quippa {

namespace {

// Candidate IDs are the 16-digit windows of the digest at offsets 0 to 47; the window at 48, the
// digest's last 16 digits, is never tried.
constexpr size_t kIdLength = 16;
constexpr size_t kCandidates = 48;

// Title and language: the text between the first and the second ":", or empty without a ":".
std::string secondPiece(std::string_view line) {
  size_t first = line.find(':');
  if (first == std::string_view::npos) return {};
  std::string_view rest = line.substr(first + 1);
  return std::string(trim(rest.substr(0, rest.find(':')), " "));
}

// Date: everything after the first ":", or empty without a ":".
std::string afterFirstColon(std::string_view line) {
  size_t first = line.find(':');
  if (first == std::string_view::npos) return {};
  return std::string(trim(line.substr(first + 1), " "));
}

// Seconds on the steady clock.
int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// After the staging directory failed a store, stores make their temporary files in the paste
// directory itself for this long before they set the staging directory up again.
constexpr int64_t kStagingRetrySeconds = 60;
constexpr int64_t kNever = INT64_MIN;

// The paste directory as stores keep it open from one paste to the next, so that a store does
// not open it again; opened anew when its path comes to name another directory, or after a store
// in which every candidate failed.
struct KeptDir {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  UniqueFd dir;
  // Where hidden temporary files are made when the file system has no unnamed ones: a directory
  // of its own, so that their names come and go without holding the paste directory, which every
  // store and view of the server (and, on a shared volume, of every server) needs. Not open:
  // temporary files are made in the paste directory itself.
  UniqueFd staging;
  // When the staging directory failed a store (steady-clock seconds), or kNever: stores leave it
  // alone from then.
  mutable std::atomic<int64_t> stagingFailedAt{kNever};
  // GlusterFS answers a directory's fsync without doing anything on its bricks: the sync is a
  // round trip that buys nothing there.
  bool syncDir = true;
};

constexpr const char* kStagingDir = ".tmp";

}  // namespace

// The store's state: the paste directory as it keeps it, and the tests' switch.
struct Store::State {
  Mutex keptMutex;
  std::shared_ptr<const KeptDir> kept GUARDED_BY(keptMutex);
  // Set for tests: stores stage their files under hidden names, as on a file system without
  // unnamed files.
  std::atomic<bool> hiddenNamesOnly{false};
};

namespace {

using State = Store::State;

// The mount `fd` is on, or 0 when the kernel does not say.
uint64_t mountId(int fd) {
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID))
    return 0;
  return sx.stx_mnt_id;
}

// The staging directory inside `dir`, or nothing when unnamed files work there (or cannot be told
// apart from a directory that refuses every file) or the staging directory cannot be had. Made
// with the paste directory's permission bits, so that whoever may store there may stage there.
UniqueFd openStaging(int dir, const struct stat& dirSt, bool hiddenNamesOnly) {
  if (!hiddenNamesOnly && !refusesUnnamedFiles(dir)) return {};
  const mode_t mode = dirSt.st_mode & 07777;
  bool made = ::mkdirat(dir, kStagingDir, mode) == 0;
  if (!made && errno != EEXIST) return {};
  UniqueFd staging(::openat(dir, kStagingDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!staging) return {};
  if (made) ::fchmod(staging.get(), mode);  // the umask took bits the paste directory has
  // A link works only within one mount: something mounted there is no staging directory.
  struct stat st;
  if (::fstat(staging.get(), &st) != 0 || st.st_dev != dirSt.st_dev) return {};
  uint64_t dirMount = mountId(dir), stagingMount = mountId(staging.get());
  if (dirMount != stagingMount) return {};
  return staging;
}

// The kept paste directory `path`, opened when it is not kept yet, its path now names another
// directory, or its staging directory failed long enough ago to be tried again; null when it
// cannot be opened.
std::shared_ptr<const KeptDir> storeDir(State& s, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return nullptr;
  {
    MutexLock lock(s.keptMutex);
    std::shared_ptr<const KeptDir> kept = s.kept;  // a copy, so that every read of s.kept is seen
    if (kept && kept->path == path && kept->dev == st.st_dev && kept->ino == st.st_ino &&
        (kept->stagingFailedAt.load() == kNever ||
         nowSeconds() - kept->stagingFailedAt.load() < kStagingRetrySeconds)) {
      return kept;
    }
  }
  auto d = std::make_shared<KeptDir>();
  d->path = path;
  d->dir.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d->dir || ::fstat(d->dir.get(), &st) != 0) return nullptr;
  d->dev = st.st_dev;
  d->ino = st.st_ino;
  d->staging = openStaging(d->dir.get(), st, s.hiddenNamesOnly.load(std::memory_order_relaxed));
  d->syncDir = mountTypeOf(st.st_dev) != "fuse.glusterfs";
  MutexLock lock(s.keptMutex);
  s.kept = d;
  return d;
}

// Leaves the staging directory of `d` alone from now on, for a while.
void stagingFailed(const KeptDir& d) {
  int64_t never = kNever;
  d.stagingFailedAt.compare_exchange_strong(never, nowSeconds());
}

// Forgets the kept directory `d`, so that the next store opens the directory anew.
void dropKept(State& s, const std::shared_ptr<const KeptDir>& d) {
  MutexLock lock(s.keptMutex);
  if (s.kept == d) s.kept.reset();
}

// One candidate: stage the contents unless an earlier candidate already did, then publish them
// under `pasteName`. Returns 0 when the paste is on disk under that name, else the errno of the
// step that failed.
int createPaste(State& s, std::shared_ptr<const KeptDir>& dir, StagedFile& file,
                const std::string& pasteDir, const std::string& pasteName,
                std::string_view contents) {
  if (!dir) dir = storeDir(s, pasteDir);
  if (!dir) return errno ? errno : EIO;
  if (!file.staged()) {
    int staging = dir->stagingFailedAt.load() == kNever ? dir->staging.get() : -1;
    int e = file.stage(dir->dir.get(), contents, 0644, staging);
    if (file.leftStaging()) stagingFailed(*dir);
    if (e != 0) return e;
  }
  int e = file.publish(pasteName, dir->syncDir);
  if (e == EXDEV) {
    // The staging directory became another mount since it was opened: stage here from now on,
    // and offer this candidate again.
    stagingFailed(*dir);
    if (int staged = file.stage(dir->dir.get(), contents, 0644)) return staged;
    e = file.publish(pasteName, dir->syncDir);
  }
  return e;
}

}  // namespace

std::string headerValue(std::string_view value) {
  std::string s(value);
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return s;
}

Store::Store() : state_(std::make_unique<State>()) {}

Store::~Store() = default;

Result<std::string> Store::store(const std::string& rawTitle, const std::string& date,
                                 const std::string& content, const std::string& destDir,
                                 const std::string& rawLang) {
  const std::string title = headerValue(rawTitle);
  const std::string lang = headerValue(rawLang);
  std::string pasteHash = sha256Hex({title, date, lang, content});
  log::info("  `-- hash: {}\n", pasteHash);
  std::string pasteDir = destDir + "/";

  std::string contents;
  contents.reserve(34 + title.size() + date.size() + lang.size() + content.size());
  contents.append("# Title: ").append(title);
  contents.append("\n# Date: ").append(date);
  contents.append("\n# Language: ").append(lang);
  contents.append("\n").append(content);

  // The file is written and flushed once, into a temporary file, and then offered to each free
  // candidate name in turn; a candidate that fails leaves nothing behind. Publishing fails on a
  // name that exists, so a candidate's status is asked only after a failure, which saves a round
  // trip per paste on a network file system: a candidate that exists, or whose status cannot be
  // had, counts as taken and is passed over with no record.
  std::shared_ptr<const KeptDir> dir;
  StagedFile file(state_->hiddenNamesOnly.load(std::memory_order_relaxed)
                      ? StagedFile::Temp::hiddenName
                      : StagedFile::Temp::anonymous);
  int firstFailure = 0;  // the errno of the first candidate that could not be created, taken or not
  int firstFree = 0;     // the same of the first such candidate whose name was free
  for (size_t i = 0; i < kCandidates; ++i) {
    std::string pasteName = pasteHash.substr(i, kIdLength);
    std::string path = pasteDir + pasteName;
    int e = createPaste(*state_, dir, file, pasteDir, pasteName, contents);
    if (e == 0) {
      log::info("  `-- saving new paste to : {}", path);
      return {std::move(pasteName), {}};
    }
    if (!firstFailure) firstFailure = e;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) continue;
    if (!firstFree) firstFree = e;
    log::error("Cannot create the paste: {}!\n", path);
  }
  // Whatever failed every candidate may lie in the kept descriptor (a directory removed and made
  // again under the same inode number on a network file system): the next store opens it anew.
  if (dir) dropKept(*state_, dir);
  return {{},
          Error{"cannot store the paste...sorry", Error::Kind::system,
                firstFree ? firstFree : firstFailure}};
}

namespace {

// The content a reading gives: the line reader's (as the page views show it) or the bytes exactly.
enum class ReadAs { lines, exact };

// Opens the paste file `URI` for reading; only a regular file is a paste. Its size goes to `size`.
Result<UniqueFd> openPaste(const std::string& URI, uint64_t& size, FileStamp* stamp) {
  // Non-blocking, so that a FIFO or a device placed under a paste's name cannot hold the open.
  auto [fCont, err] = openFile(URI, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (err) return {{}, std::move(err)};
  struct stat st;
  if (::fstat(fCont.get(), &st) != 0) return {{}, osError("stat", URI, errno)};
  // A directory opens but cannot be read: say so rather than show an empty paste.
  if (S_ISDIR(st.st_mode)) return {{}, osError("read", URI, EISDIR)};
  if (!S_ISREG(st.st_mode)) return {{}, Error{"open " + URI + ": not a regular file"}};
  if (stamp) *stamp = stampOf(st);
  size = static_cast<uint64_t>(st.st_size);
  return {std::move(fCont), {}};
}

// The one parser of a paste file's header lines: the title, date and language of the file `all`
// into `p`, each line ending at a line feed with one CR before it dropped. Returns where the
// content begins, or npos when the file ends within the three lines. With `lineLimit` a line
// longer than the line reader's limit ends the reading there, as it would for the line reader.
size_t parseHeader(std::string_view all, bool lineLimit, Paste& p) {
  std::string* fields[] = {&p.title, &p.date, &p.lang};
  size_t pos = 0;
  for (int i = 0; i < 3 && pos < all.size(); ++i) {
    size_t end = all.find('\n', pos);
    std::string_view line = all.substr(pos, end == std::string_view::npos ? end : end - pos);
    if (lineLimit && line.size() > LineReader::kMaxLine) return std::string_view::npos;
    if (line.ends_with('\r') && end != std::string_view::npos) line.remove_suffix(1);
    *fields[i] = i == 1 ? afterFirstColon(line) : secondPiece(line);
    if (end == std::string_view::npos) return end;
    pos = end + 1;
  }
  return pos < all.size() ? pos : std::string_view::npos;
}

// The paste file `URI` read whole, its content in `form`.
Result<Paste> readPaste(const std::string& URI, ReadAs form, FileStamp* stamp) {
  uint64_t size = 0;
  auto [f, err] = openPaste(URI, size, stamp);
  if (err) return {{}, std::move(err)};
  // Paste files are regular files, whole from the moment they appear under their name.
  FileBytes file;
  if (int e = readRegular(f.get(), size, file)) {
    // The page views' reading keeps no errno: on a regular file a failed read is an I/O error.
    return {{}, osError("read", URI, form == ReadAs::lines ? EIO : e)};
  }
  Paste p;
  std::string_view all = file.view();
  size_t from = parseHeader(all, form == ReadAs::lines, p);
  if (from == std::string_view::npos) return {std::move(p), {}};
  // The content's one copy, from the bytes read into the paste (room for the line feed the line
  // reader gives an unfinished last line).
  if (form == ReadAs::lines) {
    p.content.reserve(all.size() - from + 1);
    LineReader(all.substr(from)).appendRest(p.content);
  } else {
    p.content.assign(all.substr(from));
  }
  return {std::move(p), {}};
}

}  // namespace

Result<Paste> retrieve(const std::string& URI, FileStamp* stamp) {
  return readPaste(URI, ReadAs::lines, stamp);
}

Result<Paste> retrieveStored(const std::string& URI, FileStamp* stamp) {
  return readPaste(URI, ReadAs::exact, stamp);
}

void Store::stageUnderHiddenNames(bool on) {
  state_->hiddenNamesOnly.store(on, std::memory_order_relaxed);
}

std::string pastePath(std::string_view id) {
  std::string path;
  path.reserve(pConf.pasteDir.size() + 1 + id.size());
  return path.append(pConf.pasteDir).append("/").append(id);
}

}  // namespace quippa
