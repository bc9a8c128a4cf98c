// A File wrapper that fails chosen writes or syncs, and records what it was
// asked to do. The plan is shared, so a test arms it after handing the file
// to the code under test:
//
//   auto plan = std::make_shared<FaultPlan>();
//   auto file = std::make_unique<FaultFile>(std::move(base), plan);
//   ...
//   plan->fail_nth_write(2);  // the second write from now fails
#pragma once

#include <fmt/format.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"

namespace fenndb::test {

struct FaultPlan {
  // The nth call from now (1 = the next one) fails once; 0 disarms.
  void fail_nth_write(int n) { write_countdown = n; }
  void fail_nth_sync(int n) { sync_countdown = n; }

  IoError error = IoError::from_errno(EIO);
  bool tear = false;  // a failing write first writes the first half of its bytes

  int writes = 0;  // calls seen, failed ones included
  int syncs = 0;
  std::vector<std::string> events;   // "write <offset> <length>", "sync", "fail ..."
  std::vector<Bytes> header_writes;  // the bytes of each write below offset 512

  int write_countdown = 0;
  int sync_countdown = 0;

  // Called before each read (offset, length), on the reading thread; may
  // block it. Set before the file is handed over.
  std::function<void(uint64_t, size_t)> on_read;
};

class FaultFile final : public File {
 public:
  FaultFile(std::unique_ptr<File> base, std::shared_ptr<FaultPlan> plan)
      : base_(std::move(base)), plan_(std::move(plan)) {}

  Result<size_t, IoError> read_at(uint64_t offset, std::span<uint8_t> buf) override {
    if (plan_->on_read) plan_->on_read(offset, buf.size());
    return base_->read_at(offset, buf);
  }
  Result<void, IoError> write_at(uint64_t offset, ByteView data) override {
    ++plan_->writes;
    if (fires(plan_->write_countdown)) {
      plan_->events.push_back(fmt::format("fail write {} {}", offset, data.size()));
      if (plan_->tear) (void)base_->write_at(offset, data.first(data.size() / 2));
      return plan_->error;
    }
    plan_->events.push_back(fmt::format("write {} {}", offset, data.size()));
    if (offset < 512) plan_->header_writes.emplace_back(data.begin(), data.end());
    return base_->write_at(offset, data);
  }
  Result<void, IoError> sync() override {
    ++plan_->syncs;
    if (fires(plan_->sync_countdown)) {
      plan_->events.push_back("fail sync");
      return plan_->error;
    }
    plan_->events.push_back("sync");
    return base_->sync();
  }
  Result<uint64_t, IoError> size() override { return base_->size(); }
  Result<void, IoError> set_size(uint64_t size) override { return base_->set_size(size); }

 private:
  static bool fires(int& countdown) {
    if (countdown <= 0) return false;
    return --countdown == 0;
  }

  std::unique_ptr<File> base_;
  std::shared_ptr<FaultPlan> plan_;
};

}  // namespace fenndb::test
