/*
 * Turns a serious durability failure into a latched engine and, for the call that sets the latch,
 * a folder of rescued state. latch_durability_failure sets the latch first and then runs
 * create_emergency_spill, which takes its copies of engine state once and reuses them for each
 * base folder until one attempt succeeds. A single EmergencySpillReport passes through all steps:
 * the copy steps fill in positions and counts, the file steps add paths, and build_manifest writes
 * out what has gathered by then. A failed copy or log read adds a line to the report's errors and
 * the work goes on, while a failed hot-tail, index or manifest write ends the attempt in that
 * folder.
 */
#include "engine/emergency_spill.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>

#include "engine/checked_math.h"
#include "engine/engine_logs.h"
#include "engine/format.h"
#include "engine/spill_location.h"
#include "platform/log.h"
#include "platform/private_dir.h"

namespace fenndb::engine {
namespace {

using Clock = std::chrono::system_clock;

// build_manifest picks these two by index, so a note added here reaches the manifest only when
// that code changes too.
constexpr const char* kManifestNotes[] = {
    "Best-effort emergency preservation after a serious durability failure.",
    "WAL bytes are copied from the filesystem view available to this process; OS/page-cache "
    "state may still determine what was recoverable.",
};

// What the spill took from the engine before it touches any file.
struct Copies {
  // Empty when the writer lock was not had. Then there is no log range and no database path, so
  // the log copy is skipped.
  std::optional<SpillWriterState> writer;
  // Stays default-constructed when the key-index lock was not had. It is still encoded and
  // written, so the entry in errors is what tells a missed copy from an empty buffer.
  HotTail hot_tail;
  std::optional<nlohmann::json> index_buffer;
};

// Called twice per spill, for attempted_at and for the folder name, so the two times can differ
// slightly.
Clock::time_point now(const EmergencySpillSources& s) {
  return s.TEST_clock ? s.TEST_clock() : Clock::now();
}

int64_t unix_millis(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// An id outside the known set still gets a usable length, so the hot tail can be encoded; the
// manifest then names the algorithm "Unknown".
size_t hash_len_of(uint16_t id) { return is_valid_hash_algorithm(id) ? hash_length(id) : 32; }

std::string in_dir(const PrivateDir& dir, const char* name) {
  return display_path(dir.path() / name);
}

// --- copies taken under tried locks ---------------------------------------

void copy_writer(const EmergencySpillSources& s, Copies& c, EmergencySpillReport& r) {
  auto w = s.writer();
  if (!w.ok()) {
    r.errors.push_back(fmt::format("writer lock unavailable for emergency spill: {}",
                                   try_lock_error_text(w.error())));
    return;
  }
  // A reference into the result, so the move into the copies must stay the last step, after every
  // read through it.
  const SpillWriterState& st = *w;
  // Saturates because a wrapped sum would put the log start near zero. A sum stuck at the maximum
  // is cut down to writer_offset below and gives an empty tail.
  uint64_t wal_start = saturating_add(st.kv_block_offset, st.kv_block_length);
  r.db_path = display_path(st.db_path);
  r.wal_tail_end = st.writer_offset;
  // The uncovered tail starts at the last persisted hot-tail offset, but never inside the KV block
  // and never past the end. With a block at 4096 of length 8192, the log starts at 12288: a
  // persisted offset of 20000 and a writer at 25000 give 20000, and a persisted offset of 0 gives
  // 12288.
  r.wal_tail_original_start =
      std::min(st.writer_offset, std::max(wal_start, st.persisted_hot_tail_offset));
  c.writer = std::move(*w);
}

void copy_key_index(const EmergencySpillSources& s, Copies& c, EmergencySpillReport& r) {
  auto k = s.key_index();
  if (!k.ok()) {
    r.errors.push_back(
        fmt::format("KV lock unavailable for emergency spill: {}", try_lock_error_text(k.error())));
    return;
  }
  c.hot_tail = std::move(*k);
}

void copy_index_buffer(const EmergencySpillSources& s, Copies& c, EmergencySpillReport& r) {
  auto i = s.index_buffer();
  if (!i.ok()) {
    r.errors.push_back(fmt::format("index buffer lock unavailable for emergency spill: {}",
                                   try_lock_error_text(i.error())));
    return;
  }
  // The result has two layers: the outer one says whether the lock was taken, the inner one
  // whether the snapshot under it worked. Each has its own error text.
  if (!i->ok()) {
    r.errors.push_back(fmt::format("failed to snapshot buffered indexes for emergency spill: {}",
                                   i->error().to_string()));
    return;
  }
  c.index_buffer = std::move(**i);
}

// The JSON library keeps signed and unsigned integers as separate kinds, so both are accepted.
// Negative numbers, fractions and other types count as 0 instead of throwing.
uint64_t unsigned_or_zero(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0)
    return static_cast<uint64_t>(v.get<int64_t>());
  return 0;
}

uint64_t array_length(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_array() ? it->size() : 0;
}

// Must run before any file is written: the three index counts decide whether index-buffer.json is
// created at all. A snapshot that is not an object leaves them at zero.
void count_copies(const Copies& c, EmergencySpillReport& r) {
  r.hot_tail_writes = c.hot_tail.entries.size();
  r.hot_tail_voids = c.hot_tail.voids.size();
  if (!c.index_buffer || !c.index_buffer->is_object()) return;
  const nlohmann::json& obj = *c.index_buffer;
  auto pending = obj.find("pending_mutations");
  r.index_pending_mutations = pending != obj.end() ? unsigned_or_zero(*pending) : 0;
  r.index_dirty_saves = array_length(obj, "dirty_saves");
  r.index_deletes = array_length(obj, "deletes");
}

// --- files ------------------------------------------------------------------

// A new file `name` in `dir` holding `bytes`, flushed to stable storage.
Result<void, IoError> write_file_synced(const PrivateDir& dir, const char* name, ByteView bytes) {
  auto file = FENNDB_TRY(dir.create_file(name));
  FENNDB_TRY(file->write_at(0, bytes));
  // Synced before returning, so that the files written earlier are on stable storage before the
  // manifest is begun.
  return file->sync();
}

Result<std::unique_ptr<File>, IoError> open_log(const EmergencySpillSources& s,
                                                const std::filesystem::path& db) {
  if (s.open_log) return s.open_log(db);
  auto f = FENNDB_TRY(PosixFile::open(db, {.read = true}));
  return std::unique_ptr<File>(std::move(f));
}

// Copies [start, end) of the log into wal-tail.bin; returns the bytes copied.
Result<uint64_t, IoError> copy_log_range(const PrivateDir& dir, const EmergencySpillSources& s,
                                         const std::filesystem::path& db, uint64_t start,
                                         uint64_t end) {
  // Opened before the target is created, so a database file that cannot be opened leaves no empty
  // wal-tail.bin behind.
  auto source = FENNDB_TRY(open_log(s, db));
  auto target = FENNDB_TRY(dir.create_file(kSpillWalTailFile));
  // Needs start <= end, or the subtraction wraps; spill_wal_tail returns early for an empty range.
  const uint64_t total = end - start;
  Bytes buf(static_cast<size_t>(std::min<uint64_t>(total, kWalSpillBufferSize)));
  // Source positions are offset by start, target positions begin at 0. A range of 2.5 MiB moves in
  // steps of 1, 1 and 0.5 MiB.
  for (uint64_t done = 0; done < total;) {
    auto step = std::span<uint8_t>(buf).first(
        static_cast<size_t>(std::min<uint64_t>(total - done, buf.size())));
    FENNDB_TRY(source->read_exact_at(start + done, step));
    FENNDB_TRY(target->write_at(done, step));
    done += step.size();
  }
  FENNDB_TRY(target->sync());
  return total;
}

// The log tail the header does not cover; only listed when it fails.
void spill_wal_tail(const PrivateDir& dir, const EmergencySpillSources& s, const Copies& c,
                    EmergencySpillReport& r) {
  if (!c.writer || !r.wal_tail_original_start || !r.wal_tail_end) return;
  const uint64_t start = *r.wal_tail_original_start;
  const uint64_t end = *r.wal_tail_end;
  // Nothing to copy is not an error: no file is made, and a copy start equal to the end records
  // the empty range.
  if (start >= end) {
    r.wal_tail_copy_start = end;
    return;
  }
  const uint64_t limit = s.wal_spill_max_bytes.value_or(wal_spill_max_bytes());
  // A limit of 0 means no limit.
  const bool truncated = limit != 0 && end - start > limit;
  // When cut, the newest bytes are kept. For 1000..5000 with a limit of 1500 the copy is
  // 3500..5000, so it may begin in the middle of an entry.
  const uint64_t copy_start = truncated ? end - limit : start;
  auto copied = copy_log_range(dir, s, c.writer->db_path, copy_start, end);
  // Listed without ending the attempt, so the hot tail and index work still get their manifest.
  // The report's tail fields are set only after a copy has succeeded.
  if (!copied.ok()) {
    r.errors.push_back(fmt::format("failed to copy WAL tail from {} at {}..{}: {}",
                                   display_path(c.writer->db_path), start, end,
                                   copied.error().message));
    return;
  }
  r.wal_tail_path = in_dir(dir, kSpillWalTailFile);
  r.wal_tail_copy_start = copy_start;
  r.wal_tail_bytes = *copied;
  r.wal_tail_truncated = truncated;
}

// Writes an absent value as an explicit null, so the manifest has the same keys whatever went
// wrong.
template <class T>
nlohmann::json or_null(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

nlohmann::json build_manifest(const EmergencySpillReport& r, uint16_t hash_algorithm,
                              uint64_t wal_tail_max_bytes) {
  // The library's default object sorts its keys, so the order of these assignments does not affect
  // the file.
  nlohmann::json m = nlohmann::json::object();
  m["attempted_at"] = r.attempted_at;
  m["context"] = r.context;
  m["db_path"] = or_null(r.db_path);
  m["errors"] = r.errors;
  m["failure"] = r.failure;
  m["format"] = kSpillManifestFormat;
  m["hash_algorithm"] = hash_algorithm_name(hash_algorithm);
  m["hot_tail_path"] = r.hot_tail_path.value_or("");
  m["hot_tail_voids"] = r.hot_tail_voids;
  m["hot_tail_writes"] = r.hot_tail_writes;
  m["index_buffer_path"] = or_null(r.index_buffer_path);
  m["index_deletes"] = r.index_deletes;
  m["index_dirty_saves"] = r.index_dirty_saves;
  m["index_pending_mutations"] = r.index_pending_mutations;
  m["notes"] = nlohmann::json::array({kManifestNotes[0], kManifestNotes[1]});
  m["pid"] = static_cast<uint64_t>(::getpid());
  m["wal_tail_bytes"] = r.wal_tail_bytes;
  m["wal_tail_copy_start"] = or_null(r.wal_tail_copy_start);
  m["wal_tail_end"] = or_null(r.wal_tail_end);
  m["wal_tail_max_bytes"] = wal_tail_max_bytes;
  m["wal_tail_original_start"] = or_null(r.wal_tail_original_start);
  m["wal_tail_path"] = or_null(r.wal_tail_path);
  m["wal_tail_truncated"] = r.wal_tail_truncated;
  return m;
}

// One attempt in `dir`; the first failing step ends it with its text.
Result<void, std::string> write_emergency_spill(const PrivateDir& dir,
                                                const EmergencySpillSources& s, const Copies& c,
                                                EmergencySpillReport& r) {
  Bytes hot = encode_hot_tail(c.hot_tail, hash_len_of(s.hash_algorithm));
  if (auto w = write_file_synced(dir, kSpillHotTailFile, hot); !w.ok()) return w.error().message;
  r.hot_tail_path = in_dir(dir, kSpillHotTailFile);

  // Skipped when all three counts are zero, which leaves the manifest's path null.
  if (c.index_buffer &&
      (r.index_pending_mutations != 0 || r.index_dirty_saves != 0 || r.index_deletes != 0)) {
    std::string text = FENNDB_TRY(spill_json_text(*c.index_buffer));
    if (auto w = write_file_synced(dir, kSpillIndexBufferFile, as_bytes(text)); !w.ok()) {
      return w.error().message;
    }
    r.index_buffer_path = in_dir(dir, kSpillIndexBufferFile);
  }

  // Comes before the manifest is built, so that the copied range, or the error, is recorded in it.
  spill_wal_tail(dir, s, c, r);
  r.spill_directory = display_path(dir.path());

  std::string manifest = FENNDB_TRY(spill_json_text(
      build_manifest(r, s.hash_algorithm, s.wal_spill_max_bytes.value_or(wal_spill_max_bytes()))));
  if (auto w = write_file_synced(dir, kSpillManifestFile, as_bytes(manifest)); !w.ok()) {
    return w.error().message;
  }
  // Set after the manifest is written, so the path is in the report but not in the manifest
  // itself.
  r.manifest_path = in_dir(dir, kSpillManifestFile);
  return {};
}

// Makes the new names durable too; the spill is complete without it.
void sync_folders(const PrivateDir& base, const PrivateDir& dir) {
  // The spill folder holds the names of the files and the base holds the name of the folder, so
  // both need a sync, inner one first.
  for (const PrivateDir* d : {&dir, &base}) {
    if (auto s = d->sync(); !s.ok()) {
      engine_log()->warn("Could not flush emergency spill folder {}: {}", display_path(d->path()),
                     s.error().message);
    }
  }
}

}  // namespace

EmergencySpillReport create_emergency_spill(std::string_view context, std::string_view failure,
                                            const EmergencySpillSources& sources) {
  EmergencySpillReport r;
  r.attempted_at = format_spill_time(now(sources));
  r.context = context;
  r.failure = failure;

  Copies c;
  copy_writer(sources, c, r);
  copy_key_index(sources, c, r);
  copy_index_buffer(sources, c, r);
  count_copies(c, r);

  std::optional<std::filesystem::path> db;
  if (c.writer) db = c.writer->db_path;
  // Computed once, so each base is tried with the same folder name.
  const std::string name = spill_directory_name(db, unix_millis(now(sources)), ::getpid());
  for (const std::filesystem::path& base : emergency_spill_base_dirs(sources.spill_dir)) {
    const std::string shown = display_path(base / name);
    auto base_dir = PrivateDir::create(base);
    // Folds both failures into one result. A good `dir` therefore implies a good `base_dir`, which
    // the dereference for sync_folders relies on.
    Result<PrivateDir, IoError> dir =
        base_dir.ok() ? base_dir->create_child(name) : std::move(base_dir).error();
    if (!dir.ok()) {
      r.errors.push_back(
          fmt::format("failed to create spill directory {}: {}", shown, dir.error().message));
      continue;
    }
    auto written = write_emergency_spill(*dir, sources, c, r);
    if (written.ok()) {
      r.spill_created = true;
      sync_folders(*base_dir, *dir);
      break;
    }
    // The report carries over to the next base, so a manifest written there also lists why earlier
    // bases failed.
    r.errors.push_back(
        fmt::format("failed to write emergency spill in {}: {}", shown, written.error()));
  }
  return r;
}

EngineError latch_durability_failure(DurabilityLatch& latch, std::string_view context,
                                     std::string_view error, const EmergencySpillSources& sources) {
  const std::string message = fmt::format("{}: {}", context, error);
  // Latching before the spill makes writes fail while the slow file work runs, and lets one of
  // several threads failing at once do that work. The others still return their own message, not
  // the first reason.
  if (!latch.latch(message)) {
    engine_log()->error("Critical durability failure context={} error={}", context, message);
    return EngineError::durability_failure(message);
  }
  // The failure text passed on already includes the context: "log sync" with "disk full" gives
  // "log sync: disk full".
  EmergencySpillReport r = create_emergency_spill(context, message, sources);
  if (r.spill_created) {
    engine_log()->error(
        "Critical durability failure; database latched read-only and emergency spill created "
        "context={} error={} spill_directory={} wal_tail_bytes={} hot_tail_writes={} "
        "hot_tail_voids={}",
        context, message, r.spill_directory.value_or(""), r.wal_tail_bytes, r.hot_tail_writes,
        r.hot_tail_voids);
  } else {
    engine_log()->error(
        "Critical durability failure; database latched read-only and emergency spill failed "
        "context={} error={} spill_errors={}",
        context, message, r.errors);
  }
  return EngineError::durability_failure(message);
}

EngineError latch_durability_failure(DurabilityLatch& latch, std::string_view context,
                                     const EngineError& error,
                                     const EmergencySpillSources& sources) {
  return latch_durability_failure(latch, context, error.to_string(), sources);
}

std::string format_spill_time(Clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // Floors instead of truncating, so the fraction is never negative, even before 1970: one
  // millisecond before the epoch becomes second -1 plus 999,000,000 ns, printed as
  // 1969-12-31T23:59:59.999.
  const auto secs = floor<seconds>(ns);
  const auto day = floor<days>(secs);
  const year_month_day ymd{sys_days(day)};
  const hh_mm_ss<seconds> tod{secs - day};
  const int64_t nanos = (ns - secs).count();
  std::string frac;
  // Picks the shortest form that loses nothing: 120,000,000 ns gives ".120", 120,500,000 gives
  // ".120500" and 1 gives ".000000001". The zero padding keeps the leading zeros of the fraction.
  if (nanos % 1'000'000'000 == 0) {
    frac = "";
  } else if (nanos % 1'000'000 == 0) {
    frac = fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    frac = fmt::format(".{:06}", nanos / 1'000);
  } else {
    frac = fmt::format(".{:09}", nanos);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count(), frac);
}

const char* hash_algorithm_name(uint16_t id) {
  switch (id) {
    case 1:
      return "Blake3_256";
    case 2:
      return "Sha256";
    case 3:
      return "Sha512";
    case 4:
      return "Sha3_256";
    case 5:
      return "Sha3_512";
  }
  return "Unknown";
}

Result<std::string, std::string> spill_json_text(const nlohmann::json& object) {
  try {
    // The replace handler matters because paths and error texts may hold bytes that are not UTF-8,
    // for which the default handler throws. The `false` keeps valid non-ASCII text as it is
    // instead of escaping it.
    return object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return unexpected(std::string(e.what()));
  }
}

}  // namespace fenndb::engine
