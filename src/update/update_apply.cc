/*
 * Carries an update from its status record to a started relauncher. The manifest is verified
 * again, this platform's file is downloaded beside the running executable, and its digest is
 * checked before it gets execute permission and is handed over with this process's pid and
 * arguments. Progress events go out along the way, and the first failing step ends the work with
 * one error event. After success the caller's hook runs; nothing here ends the process, yet the
 * relauncher swaps the files only once it has ended.
 */
#include "update/update_apply.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/log.h"
#include "platform/process.h"
#include "remote/http_client.h"
#include "update/file_digest.h"
#include "update/manifest_signature.h"
#include "update/relauncher.h"
#include "update/update_check.h"
#include "update/update_origin.h"

namespace fenndb::update {
namespace {

using Clock = std::chrono::steady_clock;
using Phase = UpdateProgress::Phase;

// Dropped when the reader has gone; the apply goes on regardless.
void report(ProgressChannel& progress, UpdateProgress event) { (void)progress.send(std::move(event)); }

// A missing, overflowing or partly numeric header gives 0: "1024" gives 1024, but "1024, 1024"
// stops at the comma and gives 0. The result only feeds progress reports and does not limit the
// download.
uint64_t content_length(const remote::HttpResponse& head) {
  auto value = head.header("content-length");
  if (!value) return 0;
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  return ec == std::errc() && end == value->data() + value->size() ? n : 0;
}

// A fresh, private, regular file at `path`, never reached through a link.
Result<std::unique_ptr<PosixFile>, std::string> open_staged(const std::filesystem::path& path) {
  std::error_code ec;
  // The error is ignored because a folder that is still missing makes the open below fail with its
  // own message.
  std::filesystem::create_directories(path.parent_path(), ec);
  auto file = PosixFile::open(path, OpenOptions{.read = false, .write = true, .create = true, .no_follow = true,
                                                .mode = 0600});
  if (!file) return file.error().message;
  struct stat st {};
  // These checks use the open descriptor, so they describe the file that will be written even if
  // the path changes meanwhile. A link count above 1 means another name shares the contents, which
  // truncating would destroy.
  if (::fstat((*file)->fd(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    return std::string("not a private regular file");
  }
  // The mode given at open applies only to a newly created file; a leftover one keeps its old bits
  // until this call.
  if (::fchmod((*file)->fd(), 0600) != 0) return std::string("cannot make it private");
  // Truncation comes after the checks, so a refused file keeps its contents. Without it, a longer
  // leftover would keep its tail behind the new download.
  if (auto cut = (*file)->set_size(0); !cut) return cut.error().message;
  return std::move(*file);
}

// Bytes of a download as they arrive, into the staged file.
struct StagedDownload {
  // Both references must outlive this object; it lives on the stack of download for a single
  // request.
  const std::filesystem::path& staged;
  ProgressChannel& progress;
  std::unique_ptr<PosixFile> file = nullptr;
  uint64_t bytes = 0;
  uint64_t total = 0;
  bool failed = false;
  Clock::time_point last_report = Clock::now();

  void begin(const remote::HttpResponse& head) {
    total = content_length(head);
    auto opened = open_staged(staged);
    if (!opened) {
      // This callback returns nothing, so the failure is remembered for take and for the final
      // test in download.
      failed = true;
      return;
    }
    file = std::move(*opened);
    report(progress, UpdateProgress::downloading(0, total));
    last_report = Clock::now();
  }

  bool take(std::string_view block) {
    if (failed || !file) return false;
    // The running count is also the write offset: after blocks of 4096 and 1000 bytes the next one
    // goes to 5096.
    if (!file->write_at(bytes, as_bytes(block))) {
      failed = true;
      return false;
    }
    bytes += block.size();
    // Limits progress events to one per interval, however small the blocks are.
    if (Clock::now() - last_report >= kProgressInterval) {
      report(progress, UpdateProgress::downloading(bytes, total));
      last_report = Clock::now();
    }
    return true;
  }
};

Result<void, std::string> download(const std::string& url, const std::filesystem::path& staged,
                                   ProgressChannel& progress, const std::function<bool()>& keep_going) {
  const std::string failure = fmt::format("download {} -> {}", url, staged.string());
  remote::HttpClientOptions options;
  options.timeout = kDownloadTimeout;
  options.max_redirects = kUpdateRedirects;
  options.direct_to_loopback = true;
  remote::HttpClient client(options);
  StagedDownload sink{staged, progress};
  remote::HttpRequest request;
  request.url = url;
  request.keep_going = keep_going;
  request.on_head = [&sink](const remote::HttpResponse& head) { sink.begin(head); };
  request.body_sink = [&sink](const remote::HttpResponse&, std::string_view block) { return sink.take(block); };
  auto answer = client.send(request);
  // Asked once more after the transfer, so a cancellation that arrives after the last block still
  // counts. An empty function means the download cannot be cancelled.
  const bool abandoned = keep_going && !keep_going();
  // The file is null when the head callback never ran, so a success status alone is not enough.
  if (!answer || answer->status < 200 || answer->status > 299 || sink.failed || !sink.file || abandoned) {
    return failure;
  }
  // The last blocks may have fallen within the report interval, so the final count is sent here.
  report(progress, UpdateProgress::downloading(sink.bytes, sink.total));
  // On disk before it is checked, so what was checked is what runs.
  if (!sink.file->sync()) return failure;
  // Closes the file before it is handed over: Linux refuses to execute a file that is still open
  // for writing.
  sink.file.reset();
  return {};
}

// The staged file takes the running executable's permission bits.
bool make_executable(const std::filesystem::path& staged, const std::filesystem::path& exe) {
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0) return false;
  // The mask drops the file type and keeps the permission and special bits: 0100755 becomes 0755.
  return ::chmod(staged.c_str(), st.st_mode & 07777) == 0;
}

// Leaves out argv[0], which the relauncher fills with the executable's path. Unreadable arguments
// do not stop the update; the new process then starts with none.
std::vector<std::string> old_arguments() {
  auto all = current_process_arguments();
  if (!all || all->empty()) return {};
  return std::vector<std::string>(all->begin() + 1, all->end());
}

// Steps 1 to 11; the message of the first that fails.
Result<void, std::string> apply_steps(const records::UpdateStatus& status, ProgressChannel& progress,
                                      const std::function<bool()>& keep_going) {
  if (!status.latest_version) return std::string("no latest_version in update info");
  // Success also proves that signed_manifest holds a value, which the dereference below relies on.
  if (!verify_signed_manifest(status.signed_manifest, status.key_id, status.signature, *status.latest_version)) {
    return std::string("manifest signature verify failed at apply time");
  }
  auto envelope = records::signed_manifest_from_value(*status.signed_manifest);
  if (!envelope) return std::string("parse signed envelope");
  const std::string key(platform_key());
  auto entry = envelope->platforms.find(key);
  if (entry == envelope->platforms.end()) return fmt::format("signed envelope has no entry for platform {}", key);
  // Must precede the URL being built, since the name is appended to the download base as it
  // stands.
  if (!safe_download_name(entry->second.file)) {
    return fmt::format("signed envelope has an unsafe file name for platform {}", key);
  }
  const std::string url = update_download_base() + entry->second.file;
  const std::string expected = entry->second.sha256;
  auto exe = current_executable_path();
  if (!exe) return std::string("failed to determine current exe path");
  const pid_t pid = ::getpid();
  if (!exe->has_parent_path()) return std::string("current_exe has no parent");
  const std::filesystem::path staged = exe->parent_path() / staged_exe_name();
  if (auto got = download(url, staged, progress, keep_going); !got) return got;
  report(progress, UpdateProgress::of(Phase::kVerifying));
  // A mismatch leaves the staged file in place with mode 0600; the next attempt empties and reuses
  // it.
  if (!verify_file_sha256(staged, expected)) return fmt::format("sha256 verify failed for {}", staged.string());
  report(progress, UpdateProgress::of(Phase::kStaging));
  const RelaunchPlan plan{pid, *exe, staged, expected, old_arguments()};
  // The order matters: the relauncher may run the staged file once this process ends, so its
  // permissions are set first, and a failure there starts nothing.
  if (!make_executable(staged, *exe) || !spawn_relauncher(*exe, plan)) {
    return std::string("failed to spawn relauncher");
  }
  return {};
}

}  // namespace

// Refuses ".." anywhere, not just as a whole name: "client-1.2" passes, while "client..2" does
// not.
bool safe_download_name(std::string_view file) {
  if (file.empty() || file == "." || file.find("..") != std::string_view::npos) return false;
  for (char c : file) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == '?' || c == '#' || c == ' ' || u < 0x20 || u == 0x7f) return false;
  }
  // White space beyond ASCII: U+0085, U+00A0, U+1680, U+2000-U+200A,
  // U+2028, U+2029, U+202F, U+205F, U+3000.
  for (std::string_view ws : {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
                              "\xe2\x81\x9f", "\xe3\x80\x80"}) {
    if (file.find(ws) != std::string_view::npos) return false;
  }
  // Adding to i instead of subtracting from size() avoids unsigned wrap-around for names shorter
  // than three bytes.
  for (size_t i = 0; i + 2 < file.size(); ++i) {
    const auto b2 = static_cast<unsigned char>(file[i + 2]);
    if (file[i] == '\xe2' && file[i + 1] == '\x80' && b2 >= 0x80 && b2 <= 0x8a) return false;
  }
  // C1 controls (U+0080-U+009F).
  for (size_t i = 0; i + 1 < file.size(); ++i) {
    const auto b1 = static_cast<unsigned char>(file[i + 1]);
    if (file[i] == '\xc2' && b1 >= 0x80 && b1 <= 0x9f) return false;
  }
  return true;
}

// Blocks for the whole download and the exit delay. Both outcomes close the channel after their
// last event, so the reader sees the result before the end.
bool run_update_apply(const records::UpdateStatus& status, std::shared_ptr<ProgressChannel> progress,
                      const ApplyHooks& hooks) {
  auto done = apply_steps(status, *progress, hooks.keep_going);
  if (!done) {
    report(*progress, UpdateProgress::error(std::move(done).error()));
    progress->close_sender();
    return false;
  }
  report(*progress, UpdateProgress::of(Phase::kComplete));
  progress->close_sender();
  // Lets the stream deliver "complete" and its end before the process goes.
  std::this_thread::sleep_for(kExitDelay);
  log::get(kApplyLogTarget)->info("update applied — exiting to let relauncher swap in new binary");
  if (hooks.on_complete) hooks.on_complete();
  return true;
}

}  // namespace fenndb::update
